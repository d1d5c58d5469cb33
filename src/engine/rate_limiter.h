// The cap on the total rate of a segmented run (--limit-rate): one budget of
// bytes that all connections draw on.
#pragma once

#include <chrono>
#include <cstdint>

namespace rapello::engine_detail {

// The budget fills at the cap and holds at most a fraction of a second of
// it, so no connection can run ahead of the others by much. libcurl's own
// per-transfer limit is not used: it reads whatever the kernel has buffered
// before it looks at the clock, and loopback buffers hold megabytes.
//
// A delivery is let through while the budget has any bytes left and is
// then taken from it whole (the budget may go below zero); once it is
// empty, deliveries wait (the run pauses their transfers) until it has
// refilled. Time is always passed in, so the budget can be tested without
// waiting.
class rate_limiter {
public:
    using time_point = std::chrono::steady_clock::time_point;

    // least_burst: what the budget may always hold, however low the cap:
    // a delivery of libcurl's buffer is never held back for good.
    explicit rate_limiter(double least_burst);

    // A new round: the cap in bytes per second (0: none) and an empty
    // budget as of now.
    void start(std::uint64_t limit, time_point now);
    bool limited() const { return limit_ > 0; }
    // Refills for the time up to now; then, if the budget has bytes left,
    // takes count from it and says yes, else says no (the delivery waits).
    bool take(time_point now, std::uint64_t count);
    // Refills for the time up to now.
    void refill(time_point now);
    // Whether a waiting delivery may go on.
    bool has_budget() const { return tokens_ > 0; }
    double budget() const { return tokens_; }
    // Whether the cap held a delivery back within the last window_s: the
    // connections together would fetch more than it, so they get all of it,
    // and moving work between them cannot end the round sooner.
    bool binds(time_point now, double window_s) const;

private:
    double least_burst_;
    std::uint64_t limit_ = 0;
    double tokens_ = 0;
    time_point refilled_at_;
    bool held_back_ = false;
    time_point held_back_at_;
};

}  // namespace rapello::engine_detail
