#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <new>

#include "output.h"

namespace rapello {

wrtdatafn__* wdfpg = nullptr;
std::mutex mvar;
std::condition_variable cvar;
std::atomic<int> thread_flag{0};
pwrite_function output_pwrite = ::pwrite;
std::atomic<int> write_error{0};

namespace {

// libcurl hands over at most this much per call unless told otherwise; the
// pending buffer is sized for the flush threshold plus one such delivery.
constexpr std::size_t typical_delivery = 16384;

bool append_pending(wrtdatafn__& part, const char* data, std::uint64_t n) {
    const std::uint64_t needed = part.length + n;
    if (part.data.size() < needed) {
        // First delivery of the part: size the buffer once for everything it
        // can hold before a flush, never more than the part itself needs.
        std::uint64_t want = flush_threshold + typical_delivery;
        const std::uint64_t rest = part.expected - part.written;
        if (rest < want) want = rest;
        if (want < needed) want = needed;
        try {
            part.data.resize(static_cast<std::size_t>(want));
        } catch (const std::bad_alloc&) {
            return false;
        }
    }
    std::copy(data, data + n, part.data.data() + part.length);
    part.length = needed;
    return true;
}

}  // namespace

int write_all_at(int fd, const char* buffer, std::size_t count, std::uint64_t offset) {
    while (count > 0) {
        const ssize_t n = output_pwrite(fd, buffer, count, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno != 0 ? errno : EIO;
        }
        // A write that takes nothing would repeat forever; a full device is
        // the usual reason.
        if (n == 0) return ENOSPC;
        buffer += n;
        count -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return 0;
}

bool flush_part(wrtdatafn__& part) {
    bool ok = true;
    {
        std::unique_lock<std::mutex> lock(mvar);
        cvar.wait(lock, [] { return thread_flag.load() != 0; });
        thread_flag.store(0);
        const int err =
            write_all_at(part.file, part.data.data(), part.length, part.start + part.written);
        if (err != 0) {
            int expected_zero = 0;
            write_error.compare_exchange_strong(expected_zero, err);
            ok = false;
        } else {
            part.written += part.length;
            part.length = 0;
            if (part.received == part.expected) {
                // The part is complete: its buffer is never used again.
                std::vector<char>().swap(part.data);
            }
        }
        thread_flag.store(1);
    }
    cvar.notify_all();
    return ok;
}

std::size_t data_writer(char* data, std::size_t size, std::size_t nmemb, void* userdata) {
    auto& part = *static_cast<wrtdatafn__*>(userdata);
    const std::uint64_t n = static_cast<std::uint64_t>(size) * nmemb;
    // After a failed write no part may go on: the file is no longer sound.
    if (write_error.load() != 0) return 0;
    if (!part.attempt_started) {
        part.attempt_started = true;
        if (part.accept_first != nullptr && !part.accept_first(part)) return 0;
    }
    if (n > part.expected - part.received) {
        // Bytes past the part's range would land in its neighbour's region.
        part.overflow = true;
        return 0;
    }
    if (!append_pending(part, data, n)) {
        std::cout << "\n\tMemory Error...\n";
        return 0;
    }
    part.received += n;
    if (part.received == part.expected || part.length >= flush_threshold) {
        if (!flush_part(part)) return 0;
    }
    return n;
}

}  // namespace rapello
