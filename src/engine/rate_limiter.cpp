/*
 * A token bucket on the caller's clock: take refills before it spends and notes each refusal,
 * which binds reads.
 */
#include "rate_limiter.h"

#include <algorithm>

namespace rapello::engine_detail {

rate_limiter::rate_limiter(double least_burst) : least_burst_(least_burst) {}

void rate_limiter::start(std::uint64_t limit, time_point now) {
    limit_ = limit;
    tokens_ = 0;
    refilled_at_ = now;
    held_back_ = false;
}

void rate_limiter::refill(time_point now) {
    const double rate = static_cast<double>(limit_);
    tokens_ = std::min(tokens_ + std::chrono::duration<double>(now - refilled_at_).count() * rate,
                       std::max(rate / 8, least_burst_));
    refilled_at_ = now;
}

// Without a cap nothing refills and this refuses everything: ask limited() first.
bool rate_limiter::take(time_point now, std::uint64_t count) {
    refill(now);
    if (tokens_ <= 0) {
        held_back_ = true;
        held_back_at_ = now;
        return false;
    }
    // 100 less 500 leaves -400: half a second's wait at 800 bytes/s.
    tokens_ -= static_cast<double>(count);
    return true;
}

bool rate_limiter::binds(time_point now, double window_s) const {
    // A later successful take leaves held_back_ set: only the window running out or start ends it.
    return limited() && held_back_ &&
           std::chrono::duration<double>(now - held_back_at_).count() < window_s;
}

}  // namespace rapello::engine_detail
