// The write loop every write of the program goes through, and the ordered
// segment writer. All of it runs on the engine thread (see output_sink).
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "rapello/output.h"

namespace rapello {

output_sink::output_sink(int fd, pwritev_function write)
    : fd_(fd), write_(write != nullptr ? write : sys::positioned_write) {}

namespace {

bool append_pending(wrtdatafn__& part, const char* data, std::uint64_t n) {
    const std::uint64_t needed = part.length + n;
    if (part.capacity < needed) {
        // Sized once per part for everything it can hold between flushes:
        // below the threshold, and never more than the part still needs.
        std::uint64_t want = flush_threshold;
        const std::uint64_t rest = part.expected - part.written;
        if (rest < want) want = rest;
        if (want < needed) want = needed;
        char* grown = new (std::nothrow) char[static_cast<std::size_t>(want)];
        if (grown == nullptr) return false;
        if (part.length > 0) std::memcpy(grown, part.data.get(), part.length);
        part.data.reset(grown);
        part.capacity = want;
    }
    std::memcpy(part.data.get() + part.length, data, n);
    part.length = needed;
    return true;
}

}  // namespace

result<void> write_pieces_at(pwritev_function write, int fd, sys::io_piece* pieces, int count,
                             std::uint64_t offset) {
    while (count > 0) {
        if (pieces->length == 0) {
            ++pieces;
            --count;
            continue;
        }
        const std::int64_t n = write(fd, pieces, count, offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno_error(errno != 0 ? errno : EIO);
        }
        // A write that takes nothing would repeat forever; a full device is
        // the usual reason.
        if (n == 0) return errno_error(ENOSPC);
        offset += static_cast<std::uint64_t>(n);
        auto left = static_cast<std::size_t>(n);
        while (count > 0 && left >= pieces->length) {
            left -= pieces->length;
            ++pieces;
            --count;
        }
        if (count > 0) {
            pieces->base += left;
            pieces->length -= left;
        }
    }
    return {};
}

result<void> write_all(pwritev_function write, int fd, const char* buffer, std::size_t count,
                       std::uint64_t offset) {
    sys::io_piece piece{buffer, count};
    return write_pieces_at(write, fd, &piece, 1, offset);
}

bool flush_part(wrtdatafn__& part, const char* extra, std::size_t extra_count) {
    output_sink& sink = *part.sink;
    const std::uint64_t offset = part.start + part.written;
    const std::uint64_t count = part.length + extra_count;
    sys::io_piece pieces[2] = {{part.data.get(), static_cast<std::size_t>(part.length)},
                               {extra, extra_count}};
    const result<void> stored =
        write_pieces_at(sink.writer(), sink.fd(), pieces, extra_count > 0 ? 2 : 1, offset);
    if (!stored) {
        sink.note_error(stored.error().code);
        return false;
    }
    part.written += count;
    part.length = 0;
    if (part.written == part.expected) {
        // The part is complete: its buffer is never used again.
        part.data.reset();
        part.capacity = 0;
    }
    if (count > 0 && part.on_written != nullptr) part.on_written(part, offset, count);
    return true;
}

namespace {

std::size_t store_delivery(wrtdatafn__& part, char* data, std::uint64_t n) {
    while (n > part.expected - part.received && part.shortened && part.reach_on != nullptr &&
           part.reach_on(part)) {
    }
    if (n > part.expected - part.received) {
        if (part.shortened) {
            // Another connection fetches the rest: keep what is still ours
            // and end the transfer with a short count.
            const std::uint64_t ours = part.expected - part.received;
            if (ours > 0 && !flush_part(part, data, static_cast<std::size_t>(ours))) return 0;
            part.received += ours;
            return static_cast<std::size_t>(ours);
        }
        // Bytes past the part's range would land in its neighbour's region.
        part.overflow = true;
        return 0;
    }
    if (part.received + n == part.expected || part.length + n >= flush_threshold) {
        // This delivery completes the part or brings a whole threshold:
        // write the pending bytes and it now.
        if (!flush_part(part, data, static_cast<std::size_t>(n))) return 0;
        part.received += n;
        return n;
    }
    if (!append_pending(part, data, n)) {
        // Refusing the delivery ends this part's transfer; the run reports
        // the shortage once the display has stopped.
        part.sink->note_out_of_memory();
        return 0;
    }
    part.received += n;
    return n;
}

}  // namespace

std::size_t data_writer(char* data, std::size_t size, std::size_t nmemb, void* userdata) {
    auto& part = *static_cast<wrtdatafn__*>(userdata);
    const std::uint64_t n = static_cast<std::uint64_t>(size) * nmemb;
    // After a failed write no part may go on: the file is no longer sound.
    if (part.sink->error() != 0) return 0;
    if (!part.attempt_started) {
        part.attempt_started = true;
        if (part.accept_first != nullptr && !part.accept_first(part)) return 0;
    }
    const std::uint64_t skipped = std::min(part.skip, n);
    part.skip -= skipped;
    if (skipped == n) return static_cast<std::size_t>(n);
    const std::size_t stored = store_delivery(part, data + skipped, n - skipped);
    return stored == 0 ? 0 : stored + static_cast<std::size_t>(skipped);
}

}  // namespace rapello
