// The ordered segment writer: each part's bytes are gathered and written at
// the part's own offset of the shared output file.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

namespace rapello {

// Bytes pending before a part is flushed: MB2B(1.0).
constexpr std::uint64_t flush_threshold = 1048576;

struct wrtdatafn__ {
    // Pending bytes of the part, not yet in the file. Sized once (at most
    // the threshold) and reused; the delivery that triggers a flush is
    // written straight from libcurl's buffer behind the pending bytes, in
    // the same single write, so it is never copied.
    // Left uninitialised: every byte is written before it is read.
    std::unique_ptr<char[]> data;
    std::uint64_t capacity = 0;  // bytes allocated in data
    std::uint64_t length = 0;    // pending byte count
    int file = -1;               // the shared output file's descriptor
    std::uint64_t start = 0;     // offset of the part's first byte
    std::uint64_t written = 0;   // bytes of the part in the file
    std::uint64_t expected = 0;  // length of the part's range
    std::uint64_t received = 0;  // bytes of the part delivered so far

    // Checks done by the driver on the first delivery of each attempt; the
    // writer refuses the delivery (libcurl then ends the transfer) when the
    // check says no. Null means every delivery is accepted.
    bool (*accept_first)(wrtdatafn__& part) = nullptr;
    void* owner = nullptr;        // the driver's per-part record
    bool attempt_started = false; // first delivery of this attempt seen
    bool overflow = false;        // a delivery reached past the range
};

extern wrtdatafn__* wdfpg;  // one record per part
extern std::mutex mvar;
extern std::condition_variable cvar;
extern std::atomic<int> thread_flag;

// Positioned gathering write used by every flush; tests replace it to
// simulate a full disk or a short write.
using pwritev_function = ssize_t (*)(int fd, const struct iovec* pieces, int count, off_t offset);
extern pwritev_function output_pwritev;

// First write failure of the run (errno), 0 while every write succeeded.
// Once set, every writer refuses further data so the transfers stop.
extern std::atomic<int> write_error;

// Write callback of a segment handle; userdata is the part's record.
std::size_t data_writer(char* data, std::size_t size, std::size_t nmemb, void* userdata);

// Writes the part's pending bytes, followed by the extra bytes of the
// current delivery if any, at start + written. Returns false (and sets
// write_error) when the file refused them; written then stays put.
bool flush_part(wrtdatafn__& part, const char* extra = nullptr, std::size_t extra_count = 0);

// Writes all of the pieces, one after the other, at offset, retrying short
// writes and EINTR. Returns 0 or the errno of the failure.
int write_pieces_at(int fd, struct iovec* pieces, int count, std::uint64_t offset);
int write_all_at(int fd, const char* buffer, std::size_t count, std::uint64_t offset);

}  // namespace rapello
