// Bytes stored out of order in a scratch file, passed on in order: what
// lets a segmented download write to a pipe.
#include <algorithm>
#include <cerrno>
#include <iterator>
#include <memory>
#include <new>

#include "rapello/output.h"

namespace rapello {

ordered_relay::ordered_relay(int scratch, int out, const std::string& algorithm,
                             std::function<void(int err)> failed)
    : scratch_(scratch), out_(out), failed_(std::move(failed)) {
    // A digest that cannot be made fails the run at its end: a check asked
    // for is never left out.
    if (!algorithm.empty()) {
        if (const result<void> made = digest_.begin(algorithm); !made)
            digest_error_ = made.error().code;
    }
    thread_ = std::thread([this] { run(); });
}

ordered_relay::~ordered_relay() { finish(); }

void ordered_relay::stored(std::uint64_t offset, std::uint64_t count) {
    if (count == 0) return;
    std::uint64_t end = offset + count;
    bool grew = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (end <= stored_) return;
        // Joined with the intervals it touches, so that they stay apart
        // from one another and their count stays that of the gaps.
        auto next = ahead_.lower_bound(offset);
        if (next != ahead_.begin()) {
            auto before = std::prev(next);
            if (before->second >= offset) {
                offset = before->first;
                end = std::max(end, before->second);
                next = ahead_.erase(before);
            }
        }
        while (next != ahead_.end() && next->first <= end) {
            end = std::max(end, next->second);
            next = ahead_.erase(next);
        }
        if (offset <= stored_) {
            stored_ = end;
            grew = true;
        } else {
            ahead_.emplace(offset, end);
        }
    }
    if (grew) cv_.notify_all();
}

std::uint64_t ordered_relay::passed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return passed_;
}

int ordered_relay::finish() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        done_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
        if (error_ == 0) error_ = digest_error_;
        if (error_ == 0 && digest_.started()) {
            if (result<std::string> value = digest_.hex())
                digest_hex_ = std::move(*value);
            else
                error_ = value.error().code;
        }
    }
    return error_;
}

void ordered_relay::run() {
    sys::broken_pipe_as_error();
    // Made once, on first use: a run that stores nothing allocates nothing.
    std::unique_ptr<char[]> buffer;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        cv_.wait(lock, [this] { return done_ || stored_ > passed_; });
        if (stored_ == passed_) return;  // done, and nothing left to pass on
        const std::uint64_t from = passed_;
        const std::uint64_t to = stored_;
        lock.unlock();
        if (!buffer) buffer.reset(new (std::nothrow) char[copy_chunk]);
        const bool copied = copy(buffer.get(), from, to);
        lock.lock();
        if (!copied) return;
    }
}

// Copies bytes [from, to) of the scratch file through buffer (copy_chunk
// bytes); false once a call failed.
bool ordered_relay::copy(char* buffer, std::uint64_t from, std::uint64_t to) {
    const auto fail = [this](int err) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            error_ = err != 0 ? err : EIO;
        }
        if (failed_) failed_(err != 0 ? err : EIO);
        return false;
    };
    if (buffer == nullptr) return fail(ENOMEM);
    while (from < to) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(to - from, copy_chunk));
        const std::int64_t got = sys::positioned_read(scratch_, buffer, want, from);
        if (got < 0 && errno == EINTR) continue;
        // Stored bytes that cannot be read back: the file was cut short.
        if (got <= 0) return fail(got < 0 ? errno : EIO);
        const auto length = static_cast<std::size_t>(got);
        for (std::size_t at = 0; at < length;) {
            const std::int64_t wrote = sys::write_some(out_, buffer + at, length - at);
            if (wrote < 0 && errno == EINTR) continue;
            if (wrote <= 0) return fail(wrote < 0 ? errno : EIO);
            at += static_cast<std::size_t>(wrote);
        }
        if (digest_.started() && !digest_.add(buffer, length)) return fail(EIO);
        from += length;
        std::lock_guard<std::mutex> lock(mutex_);
        passed_ = from;
    }
    return true;
}

}  // namespace rapello
