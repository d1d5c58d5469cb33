#include "splitting.h"

#include <algorithm>
#include <cmath>

namespace rapello::engine_detail {

namespace {

std::uint64_t remaining(const busy_interval& b) {
    return b.next > b.last ? 0 : b.last - b.next + 1;
}

double median_of(std::vector<double> speeds) {
    if (speeds.empty()) return -1;
    std::sort(speeds.begin(), speeds.end());
    const std::size_t mid = speeds.size() / 2;
    return speeds.size() % 2 == 1 ? speeds[mid] : (speeds[mid - 1] + speeds[mid]) / 2;
}

double median_speed(const std::vector<busy_interval>& busy, int except) {
    std::vector<double> speeds;
    for (const busy_interval& b : busy)
        if (b.owner != except && b.speed >= 0) speeds.push_back(b.speed);
    return median_of(std::move(speeds));
}

// Seconds until b is expected to finish; infinite when it does not move.
double finish_time(const busy_interval& b) {
    const auto left = static_cast<double>(remaining(b));
    if (left == 0) return 0;
    return b.speed > 0 ? left / b.speed : INFINITY;
}

}  // namespace

std::optional<split_plan> plan_split(const std::vector<busy_interval>& busy, double idle_speed,
                                     double elapsed_s, const split_rules& rules, int idle_count) {
    if (idle_speed < 0) idle_speed = median_speed(busy, -1);
    // Without a speed for the victim or the idle connection nothing can be
    // weighed: wait until they are measured.
    const auto least = [&](const busy_interval& b) {
        return idle_speed > 0 && b.speed < rules.slower * idle_speed
                   ? std::min(rules.slow_piece, rules.min_piece)
                   : rules.min_piece;
    };
    const busy_interval* victim = nullptr;
    for (const busy_interval& b : busy) {
        if (b.pending || b.speed < 0 || remaining(b) < least(b) + rules.min_keep) continue;
        if (victim == nullptr || finish_time(b) > finish_time(*victim) ||
            (finish_time(b) == finish_time(*victim) && remaining(b) > remaining(*victim)))
            victim = &b;
    }
    if (victim == nullptr || idle_speed <= 0) return std::nullopt;
    // A victim clearly slower than the idle connection is worth a split as
    // soon as the wait is meaningful; one of about the same pace only when
    // it would make the round last much longer than it has.
    // A new request here brings its first bytes only after start_s: the
    // wait must be worth that too.
    const double start = std::max(rules.start_s, 0.0);
    const double v = std::max(victim->speed, 0.0);
    double wait = rules.min_wait_s;
    if (victim->planned && v >= rules.slower * idle_speed)
        wait = std::max(wait, rules.min_wait_share * elapsed_s);
    if (finish_time(*victim) < wait + start) return std::nullopt;

    // With k idle connections of speed t that start bringing bytes after s,
    // everything left ends together after
    // T = (sum of what is left + k t s) / (sum of the busy speeds + k t):
    // each idle connection takes t (T - s) bytes (at least the minimum
    // piece) from the tail of the interval expected to finish last, one
    // after the other.
    double left = 0;
    double speeds = 0;
    for (const busy_interval& b : busy) {
        left += static_cast<double>(remaining(b));
        speeds += std::max(b.speed, 0.0);
    }
    const double k = std::max(idle_count, 1);
    const double together = (left + k * idle_speed * start) / (speeds + k * idle_speed);
    auto take =
        static_cast<std::uint64_t>(std::floor(idle_speed * std::max(together - start, 0.0)));
    take = std::max(take, rules.min_piece);
    const std::uint64_t r = remaining(*victim);
    if (take > r - rules.min_keep) take = r - rules.min_keep;
    if (take < least(*victim)) return std::nullopt;
    // The piece must end sooner on the idle connection, slow start and all,
    // than on the victim.
    if (start + static_cast<double>(take) / idle_speed >= finish_time(*victim)) return std::nullopt;
    return split_plan{victim->owner, victim->next + (r - take)};
}

double slow_threshold(const std::vector<double>& other_speeds, const replace_rules& rules) {
    std::vector<double> known;
    for (double speed : other_speeds)
        if (speed >= 0) known.push_back(speed);
    const double median = median_of(std::move(known));
    return median < 0 ? -1 : median * rules.slow_fraction;
}

bool should_replace(const busy_interval& candidate, double slow_for_s, const replace_rules& rules) {
    return candidate.speed >= 0 && remaining(candidate) >= rules.min_remaining &&
           slow_for_s >= rules.min_slow_s && finish_time(candidate) > std::max(rules.start_s, 0.0);
}

std::optional<split_plan> speed_policy::plan(const std::vector<busy_interval>& busy,
                                             double idle_speed, double elapsed_s, int idle_count,
                                             bool rate_capped) const {
    if (cap_binds_) return std::nullopt;
    split_rules rules = split_;
    if (rate_capped) {
        rules.slow_piece = rules.min_piece;
        rules.min_wait_s = std::max(rules.min_wait_s, rules.capped_wait_s);
    }
    return plan_split(busy, idle_speed, elapsed_s, rules, idle_count);
}

std::vector<slow_connection> speed_policy::look(time_point now, const std::vector<speed_look>& all,
                                                bool rate_capped) {
    std::vector<slow_connection> out;
    // Under a binding cap every pace is the cap's: no slowness is counted.
    if (cap_binds_) watches_.clear();
    if (cap_binds_ || replaced_ >= most_replaced_) return out;
    replace_rules rules = replace_;
    rules.min_slow_s = rate_capped ? replace_.min_slow_s : replace_.early_slow_s;
    // A running connection's rate counts once it is over a long enough
    // look; a done one's is of its whole last interval.
    const auto known = [&](const speed_look& c) {
        return c.running ? speed_of(c.rate, c.span_s, rate_capped) : c.rate;
    };
    for (const speed_look& c : all) {
        if (!c.running || !c.movable || known(c) < 0) continue;
        std::vector<double> others;
        for (const speed_look& o : all)
            if (&o != &c) others.push_back(known(o));
        const double threshold = slow_threshold(others, rules);
        const auto watch = std::find_if(watches_.begin(), watches_.end(),
                                        [&](const slow_watch& w) { return w.owner == c.owner; });
        const bool recent_slow = rate_capped || (c.recent >= 0 && c.recent < threshold);
        if (threshold <= 0 || c.rate >= threshold || !recent_slow) {
            if (watch != watches_.end()) watches_.erase(watch);
            continue;
        }
        time_point since = now;
        if (watch == watches_.end())
            watches_.push_back(slow_watch{c.owner, c.attempt_start, now});
        else if (watch->attempt != c.attempt_start)
            *watch = slow_watch{c.owner, c.attempt_start, now};
        else
            since = watch->since;
        const double slow_for = std::chrono::duration<double>(now - since).count();
        if (!should_replace(busy_interval{c.owner, c.next, c.last, c.rate}, slow_for, rules))
            continue;
        out.push_back(slow_connection{c.owner, c.rate, threshold, slow_for});
        watches_.erase(std::find_if(watches_.begin(), watches_.end(),
                                    [&](const slow_watch& w) { return w.owner == c.owner; }));
        if (++replaced_ >= most_replaced_) break;
    }
    return out;
}

}  // namespace rapello::engine_detail
