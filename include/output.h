// The ordered segment writer: each part's bytes are gathered and written at
// the part's own offset of the shared output file.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace rapello {

// Bytes pending before a part is flushed: MB2B(1.0).
constexpr std::uint64_t flush_threshold = 1048576;

struct wrtdatafn__ {
    // Pending bytes of the part, not yet in the file. Reserved once (the
    // threshold plus one delivery) and reused, so a flush never reallocates.
    std::vector<char> data;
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

// Positioned write used by every flush; tests replace it to simulate a full
// disk or a short write.
using pwrite_function = ssize_t (*)(int fd, const void* buffer, std::size_t count, off_t offset);
extern pwrite_function output_pwrite;

// First write failure of the run (errno), 0 while every write succeeded.
// Once set, every writer refuses further data so the transfers stop.
extern std::atomic<int> write_error;

// Write callback of a segment handle; userdata is the part's record.
std::size_t data_writer(char* data, std::size_t size, std::size_t nmemb, void* userdata);

// Writes the part's pending bytes at start + written. Returns false (and
// sets write_error) when the file refused them; written then stays put.
bool flush_part(wrtdatafn__& part);

// Writes all of buffer at offset, retrying short writes and EINTR.
// Returns 0 or the errno of the failure.
int write_all_at(int fd, const char* buffer, std::size_t count, std::uint64_t offset);

}  // namespace rapello
