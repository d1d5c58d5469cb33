// What a segmented run of a list's file owes the run's pool of
// connections: it opens no connection the pool does not grant, and tells
// the pool how many it has open and how long it would still take.
#include <algorithm>

#include "job.h"

namespace rapello::engine_detail {

bool segmented_job::granted(int running) const {
    return grant_ == nullptr || grant_->open_one(running);
}

bool segmented_job::grant_room(int running) const {
    return grant_ == nullptr || grant_->may_open(running);
}

// Its time left at the speed of its running connections; unknown (-1)
// until one of them has a speed.
void segmented_job::report_to_pool() {
    if (grant_ == nullptr) return;
    double speed = 0;
    // A connection that has just started on new work is not measured yet:
    // its last interval's speed stands for it meanwhile.
    for (const auto& c : round_.connections) {
        if (c->phase != connection_phase::running) continue;
        const double measured = c->attempt.speed > 0 ? c->attempt.speed : c->last_speed;
        if (measured > 0) speed += measured;
    }
    std::uint64_t have = 0;
    for (std::size_t r = 0; r < round_.regions.size(); ++r)
        have += round_.bars[r].downloaded.load();
    const std::uint64_t left = size_ > have ? size_ - have : 0;
    const int running = running_count();
    const double seconds_left = speed > 0 ? static_cast<double>(left) / speed : -1;
    grant_->report(running, seconds_left);
    const int target = grant_->target();
    if (target == granted_) return;
    trace(trace_, [&] {
        return "pool: " + std::to_string(target) + " connections granted (was " +
               std::to_string(granted_) + "), " + std::to_string(running) + " open, " +
               (seconds_left < 0 ? std::string("time left not known")
                                 : trace_seconds(seconds_left) + " left");
    });
    granted_ = target;
    keep_connections(static_cast<int>(round_.connections.size()), target);
}

// What libcurl keeps open when a transfer ends: those beyond it close then
// (it counts the busy ones too, the file's whole share).
void segmented_job::keep_connections(int parts, int target) const {
    if (!multi_) return;
    const int keep = target > 0 ? std::min(parts, target) : parts;
    curl_multi_setopt(multi_.get(), CURLMOPT_MAXCONNECTS, static_cast<long>(std::max(keep, 1)));
}

}  // namespace rapello::engine_detail
