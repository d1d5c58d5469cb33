#include "connection_cap.h"

#include <algorithm>

namespace rapello::engine_detail {

namespace {

connection_cap::time_point in(connection_cap::time_point now, double s) {
    return now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                     std::chrono::duration<double>(s));
}

}  // namespace

bool connection_cap::may_start(time_point now, int running) const {
    // A connection this program closed may still take a place at the server.
    if (now < closed_until_) ++running;
    if (running < live_) return true;
    return running == live_ && now >= next_step_;
}

bool connection_cap::steps_up(time_point now, int running) const {
    return running + (now < closed_until_ ? 1 : 0) >= live_;
}

bool connection_cap::just_after_close(time_point start) const {
    // A server sees a connection closed at its next read or write there,
    // and one that paces its answers may write only a second later.
    return closed_at_ != time_point{} && start - closed_at_ < std::chrono::seconds(1);
}

bool connection_cap::serve(int served) {
    if (served <= live_) return false;
    live_ = served;
    step_refusals_ = 0;
    late_refusals_ = 0;
    rests_ = 0;
    return true;
}

// The count is lowered to what the server serves; a refusal at that count
// is a step up refused. Either way the step beyond what the server serves
// was turned away: a server that refuses three connections of the first
// requests at once has refused that step three times.
connection_cap::outcome connection_cap::refused(time_point now, int others, bool after_close,
                                                const backoff& pause, double longest_pause_s) {
    // The longest back-off pause, doubled at each rest after the first.
    const auto rest = [&] {
        return in(now, longest_pause_s * static_cast<double>(1 << (rests_ - 1)));
    };
    if (after_close) {
        closed_until_ = std::max(closed_until_, in(now, pause(1)));
        // A step tried while the server may count a closed connection
        // still waits out the rest it came after, or it would be tried
        // again at every back-off.
        if (rests_ > 0) next_step_ = std::max(next_step_, rest());
        return {};
    }
    others = std::max(others, 1);
    ++step_refusals_;
    const bool lowered = others < live_;
    if (lowered)
        live_ = others;
    else
        ++late_refusals_;
    auto next = in(now, pause(late_refusals_ + 1));
    if (step_refusals_ >= max_step_tries) {
        // Refusals of requests that went out before the rest began (the
        // round's first requests, all at once) are of the same rest.
        if (rests_ == 0 || now >= next_step_) rests_ = std::min(rests_ + 1, most_rests);
        next = std::max(next, rest());
    }
    next_step_ = std::max(next_step_, next);
    return {true, lowered};
}

}  // namespace rapello::engine_detail
