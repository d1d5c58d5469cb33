// The output file: the write loop, and the ordered segment writer that
// gathers each part's bytes and writes them at the part's own offset.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "rapello/file_system.h"
#include "rapello/result.h"
#include "rapello/unique_fd.h"

namespace rapello {

// Positioned gathering write; tests replace it to simulate a full disk or a
// short write.
using pwritev_function = std::int64_t (*)(int fd, const sys::io_piece* pieces, int count,
                                          std::uint64_t offset);

// Writes all of the pieces, one after the other, at offset, retrying short
// writes and EINTR: the one loop every write of the program goes through.
// The errno of the failure otherwise; ENOSPC for a write that takes nothing.
result<void> write_pieces_at(pwritev_function write, int fd, sys::io_piece* pieces, int count,
                             std::uint64_t offset);
// All count bytes of buffer at offset, the same way.
result<void> write_all(pwritev_function write, int fd, const char* buffer, std::size_t count,
                       std::uint64_t offset);

// The digest of the file at path in lower-case hexadecimal, for
// "sha-256", "sha-512", "sha-1" or "md5"; EINVAL for another name.
result<std::string> file_digest(const std::string& path, const std::string& algorithm);

// The same digest made of bytes as they go by.
class running_digest {
public:
    running_digest();
    ~running_digest();
    running_digest(const running_digest&) = delete;
    running_digest& operator=(const running_digest&) = delete;
    // EINVAL for a name not listed above, ENOMEM when it cannot be made.
    result<void> begin(const std::string& algorithm);
    bool started() const { return state_ != nullptr; }
    // EIO when the library refuses them.
    result<void> add(const char* bytes, std::size_t count);
    // The value in lower-case hexadecimal; the digest is over then.
    result<std::string> hex();

private:
    struct state;
    std::unique_ptr<state> state_;
};

// Passes the bytes a download stores anywhere in a scratch file on to
// another descriptor (standard output) in file order: each time the bytes
// stored from the start on reach further, a thread of its own copies what
// was added, through a buffer of copy_chunk bytes. What waits for earlier
// bytes stays in the scratch file, so memory does not grow with the
// download; the intervals stored past the first gap are as many as the
// connections that brought them.
class ordered_relay {
public:
    static constexpr std::size_t copy_chunk = 1024 * 1024;
    // failed is called once, on the relay's thread, when a read or write
    // fails (EPIPE: the reader of a pipe went away); no byte is passed on
    // after it. algorithm: a digest to make of the bytes passed on, or
    // empty.
    ordered_relay(int scratch, int out, const std::string& algorithm,
                  std::function<void(int err)> failed);
    ~ordered_relay();
    ordered_relay(const ordered_relay&) = delete;
    ordered_relay& operator=(const ordered_relay&) = delete;

    // count bytes from offset on are in the scratch file. Bytes stored again
    // (the same bytes once more) change nothing.
    void stored(std::uint64_t offset, std::uint64_t count);
    // Passes on what is still to go of the bytes stored from the start on,
    // then ends the thread. Returns the errno of the failure, or 0.
    int finish();
    // Bytes passed on so far; the digest of them once finish returned.
    std::uint64_t passed() const;
    const std::string& digest() const { return digest_hex_; }

private:
    void run();
    bool copy(char* buffer, std::uint64_t from, std::uint64_t to);

    const int scratch_;
    const int out_;
    std::function<void(int)> failed_;
    running_digest digest_;
    std::string digest_hex_;
    int digest_error_ = 0;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::map<std::uint64_t, std::uint64_t> ahead_;  // stored past the first gap: first, end
    std::uint64_t stored_ = 0;                      // bytes stored from the start on
    std::uint64_t passed_ = 0;
    int error_ = 0;
    bool done_ = false;
    std::thread thread_;  // last: it starts once the rest is set
};

// Bytes pending before a part is flushed. Small enough that the pending
// bytes of twenty parts together stay in a processor's cache between their
// copy in and their write out (a mebibyte each cost sixteen parts a fifth
// more CPU per byte), and large enough that one write carries a dozen or
// more deliveries.
constexpr std::uint64_t flush_threshold = 256 * 1024;

// The file every part of one run writes to, and what the writers share:
// the write seam and the first failure. Every write goes from the engine
// thread: the segmented mode's writers run inside libcurl's multi handle,
// which the engine drives on its own thread, as do its final flushes, and
// the single stream writes from its one blocking transfer there too. The
// display and persister threads never write the output, so no lock guards
// the writes.
class output_sink {
public:
    // write null means the system's positioned write.
    explicit output_sink(int fd, pwritev_function write = nullptr);

    int fd() const { return fd_; }
    pwritev_function writer() const { return write_; }
    // errno of the first failed write, 0 while every write succeeded. Once
    // set, every writer refuses further data so the transfers stop.
    int error() const { return error_; }
    void note_error(int err) {
        if (error_ == 0) error_ = err;
    }
    // A part's buffer could not be allocated.
    bool out_of_memory() const { return out_of_memory_; }
    void note_out_of_memory() { out_of_memory_ = true; }

private:
    int fd_;
    pwritev_function write_;
    int error_ = 0;
    bool out_of_memory_ = false;
};

// One part's ordered writer. It owns the part's interval and what of it has
// come: the engine moves the interval only through the operations below,
// which keep received and written within it. The delivery path reads the
// fields directly (data_writer, flush_part), so owning them costs a
// delivery nothing.
struct wrtdatafn__ {
    output_sink* sink = nullptr;  // the shared output file
    // Checks done by the driver on the first delivery of each attempt; the
    // writer refuses the delivery (libcurl then ends the transfer) when the
    // check says no. Null means every delivery is accepted.
    bool (*accept_first)(wrtdatafn__& part) = nullptr;
    void* owner = nullptr;  // the driver's per-part record
    // Told of every run of bytes that reached the file (offset, count).
    void (*on_written)(wrtdatafn__& part, std::uint64_t offset, std::uint64_t count) = nullptr;
    // Asked, when a shortened part's delivery reaches past its end, whether
    // it may read on: true once the end has moved on (extend_to). Null: it
    // may not.
    bool (*reach_on)(wrtdatafn__& part) = nullptr;

    // A new interval, first to last, for new work: nothing of it has come,
    // nothing is pending, and its request asks for exactly it.
    void retarget(std::uint64_t first, std::uint64_t last);
    // The single stream's: from the file's start, with no end, since its
    // length is not known.
    void unbounded();
    // The interval ends at last after its request went out (a split, a
    // hand-back, an answer asked for beyond the part): bytes past the new
    // end end the transfer instead of failing it. Refused (false, nothing
    // changes) for an end before a byte already received or past the
    // current end.
    bool end_at(std::uint64_t last);
    // The interval reads on to last (the lead into the next region).
    // Refused for an end before the current one.
    bool extend_to(std::uint64_t last);
    // The interval's first bytes are another's before any byte of it has
    // come: it starts at first, keeping its end, and the first skip bytes of
    // the answer (asked for all the same) are dropped. Refused once a byte
    // has come, or for a start outside the interval.
    bool begin_at(std::uint64_t first, std::uint64_t skip);
    // A new attempt at what is left: its first delivery is checked again,
    // and none of its answer is skipped.
    void new_attempt() {
        attempt_started_ = false;
        skip_ = 0;
    }
    // The attempt's answer was judged without a delivery (a bodiless one,
    // or one turned away at the end of its head).
    void note_attempt_started() { attempt_started_ = true; }

    std::uint64_t start() const { return start_; }  // offset of the first byte
    // Length of the interval; the single stream's has no end (the largest
    // value).
    std::uint64_t expected() const { return expected_; }
    std::uint64_t received() const { return received_; }  // bytes delivered so far
    std::uint64_t written() const { return written_; }    // bytes in the file
    std::uint64_t pending() const { return length_; }     // received, not yet in the file
    std::uint64_t capacity() const { return capacity_; }  // bytes allocated for pending
    const char* buffer() const { return data_.get(); }
    // The offsets of the next byte to come and of the first not in the file.
    std::uint64_t next_received() const { return start_ + received_; }
    std::uint64_t next_written() const { return start_ + written_; }
    // Every byte of the interval came and is in the file.
    bool complete() const { return received_ == expected_ && length_ == 0; }
    bool attempt_started() const { return attempt_started_; }  // first delivery seen
    bool overflow() const { return overflow_; }                // a delivery reached past the end
    bool shortened() const { return shortened_; }              // the end moved in after the request
    std::uint64_t skip() const { return skip_; }               // answer bytes still to drop

private:
    friend std::size_t data_writer(char* data, std::size_t size, std::size_t nmemb, void* userdata);
    friend bool flush_part(wrtdatafn__& part, const char* extra, std::size_t extra_count);
    // The delivery's steps, defined beside data_writer only, so that they
    // are inlined there as one function.
    struct delivery;

    // Pending bytes of the part, not yet in the file. Sized once (at most
    // the threshold) and reused; the delivery that triggers a flush is
    // written straight from libcurl's buffer behind the pending bytes, in
    // the same single write, so it is never copied.
    // Left uninitialised: every byte is written before it is read.
    std::unique_ptr<char[]> data_;
    std::uint64_t capacity_ = 0;  // bytes allocated in data_
    std::uint64_t length_ = 0;    // pending byte count
    std::uint64_t start_ = 0;
    std::uint64_t written_ = 0;
    std::uint64_t expected_ = 0;
    std::uint64_t received_ = 0;
    bool attempt_started_ = false;
    bool overflow_ = false;
    // The range was cut short after its request went out.
    bool shortened_ = false;
    // Bytes at the start of this attempt's answer that are not the part's
    // (another connection brought them): taken and dropped, after the first
    // delivery's check.
    std::uint64_t skip_ = 0;
};

// Write callback of a segment handle; userdata is the part's record.
std::size_t data_writer(char* data, std::size_t size, std::size_t nmemb, void* userdata);

// Writes the part's pending bytes, followed by the extra bytes of the
// current delivery if any, at start + written. Returns false (and notes the
// error in the sink) when the file refused them; written then stays put.
bool flush_part(wrtdatafn__& part, const char* extra = nullptr, std::size_t extra_count = 0);

}  // namespace rapello
