// The output file: the write loop, and the ordered segment writer that
// gathers each part's bytes and writes them at the part's own offset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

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

struct wrtdatafn__ {
    // Pending bytes of the part, not yet in the file. Sized once (at most
    // the threshold) and reused; the delivery that triggers a flush is
    // written straight from libcurl's buffer behind the pending bytes, in
    // the same single write, so it is never copied.
    // Left uninitialised: every byte is written before it is read.
    std::unique_ptr<char[]> data;
    std::uint64_t capacity = 0;   // bytes allocated in data
    std::uint64_t length = 0;     // pending byte count
    output_sink* sink = nullptr;  // the shared output file
    std::uint64_t start = 0;      // offset of the part's first byte
    std::uint64_t written = 0;    // bytes of the part in the file
    // Length of the part's range; the single stream's, whose length is not
    // known, has no end (the largest value).
    std::uint64_t expected = 0;
    std::uint64_t received = 0;  // bytes of the part delivered so far

    // Checks done by the driver on the first delivery of each attempt; the
    // writer refuses the delivery (libcurl then ends the transfer) when the
    // check says no. Null means every delivery is accepted.
    bool (*accept_first)(wrtdatafn__& part) = nullptr;
    void* owner = nullptr;  // the driver's per-part record
    // Told of every run of bytes that reached the file (offset, count).
    void (*on_written)(wrtdatafn__& part, std::uint64_t offset, std::uint64_t count) = nullptr;
    bool attempt_started = false;  // first delivery of this attempt seen
    bool overflow = false;         // a delivery reached past the range
    // The range was cut short after its request went out: bytes past the
    // new end end the transfer instead of failing it.
    bool shortened = false;
    // Asked, when a shortened part's delivery reaches past its end, whether
    // it may read on: true once expected has grown. Null: it may not.
    bool (*reach_on)(wrtdatafn__& part) = nullptr;
    // Bytes at the start of this attempt's answer that are not the part's
    // (another connection brought them): taken and dropped, after the first
    // delivery's check.
    std::uint64_t skip = 0;
};

// Write callback of a segment handle; userdata is the part's record.
std::size_t data_writer(char* data, std::size_t size, std::size_t nmemb, void* userdata);

// Writes the part's pending bytes, followed by the extra bytes of the
// current delivery if any, at start + written. Returns false (and notes the
// error in the sink) when the file refused them; written then stays put.
bool flush_part(wrtdatafn__& part, const char* extra = nullptr, std::size_t extra_count = 0);

}  // namespace rapello
