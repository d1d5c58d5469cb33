// When an idle connection takes over work, and when a slow one is replaced.
#include "../../src/engine/splitting.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

namespace rapello::engine_detail {
namespace {

constexpr std::uint64_t mib = 1048576;
constexpr double mibps = 1048576.0;

TEST(plan_split, table) {
    const struct {
        const char* name;
        std::vector<busy_interval> busy;
        double idle_speed;
        std::optional<split_plan> expected;
    } cases[] = {
        {"equal speeds: the others end within the wait threshold",
         {{0, 0, 3 * mib / 2 - 1, 16 * mibps}, {1, 4 * mib, 4 * mib + 3 * mib / 2 - 1, 16 * mibps}},
         16 * mibps,
         std::nullopt},
        {"one slow interval: both end together",
         {{0, 10 * mib, 16 * mib - 1, 1 * mibps}, {1, 20 * mib, 21 * mib - 1, 8 * mibps}},
         8 * mibps,
         // the idle one takes its share of all that is left: 7 MiB * 8/17
         split_plan{0, 16 * mib - 3454132}},
        {"the one expected to finish last is chosen, not the largest",
         {{0, 0, 40 * mib - 1, 20 * mibps}, {1, 50 * mib, 60 * mib - 1, 2 * mibps}},
         2 * mibps,
         // 50 MiB * 2/24 from the slow one's tail
         split_plan{1, 60 * mib - 4369066}},
        {"a remainder under the minimum piece stays",
         {{0, 0, mib + 200000, 2.1 * mibps}},
         4 * mibps,
         std::nullopt},
        // A clearly slower one would hold the round for 12 s: it keeps only
        // what is on its way.
        {"a clearly slower victim gives a piece under the minimum",
         {{0, 0, mib + 200000, 0.1 * mibps}},
         8 * mibps,
         split_plan{0, 262144}},
        {"the victim keeps at least what is on its way",
         {{0, 0, 8 * mib - 1, 0}},
         8 * mibps,
         split_plan{0, 262144}},
        {"an interval that finished while being split is no victim",
         {{0, 5 * mib, 5 * mib - 1, 1 * mibps}, {1, 9 * mib, 9 * mib + 10, 1 * mibps}},
         8 * mibps,
         std::nullopt},
        {"a victim whose speed is not known yet waits",
         {{0, 0, 30 * mib - 1, -1}},
         8 * mibps,
         std::nullopt},
        {"an idle connection of unknown speed counts as the median",
         {{0, 0, 10 * mib - 1, 1 * mibps}, {1, 20 * mib, 20 * mib + 10, 3 * mibps}},
         -1,
         // median of 1 and 3 MiB/s is 2: (10 MiB + 11) * 2/6
         split_plan{0, 10 * mib - 3495257}},
        {"nothing known at all", {{0, 0, 30 * mib - 1, -1}}, -1, std::nullopt},
        {"nothing busy", {}, 8 * mibps, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto plan = plan_split(c.busy, c.idle_speed, 1.0);
        ASSERT_EQ(plan.has_value(), c.expected.has_value());
        if (plan) {
            EXPECT_EQ(plan->victim, c.expected->victim);
            EXPECT_EQ(plan->at, c.expected->at);
        }
    }
}

TEST(plan_split, many_idle_connections_share_one_slow_interval) {
    // Three connections stand idle at once; each takes its share of the slow
    // interval's tail in turn, as the run asks them: three, two, one left.
    std::vector<busy_interval> busy = {{0, 0, 64 * mib - 1, 1 * mibps}};
    std::vector<std::uint64_t> pieces;
    for (int idle = 1; idle <= 3; ++idle) {
        const auto plan = plan_split(busy, 8 * mibps, 1.0, split_rules{}, 4 - idle);
        ASSERT_TRUE(plan.has_value()) << idle;
        // The slow interval stays the one expected to finish last.
        EXPECT_EQ(plan->victim, 0);
        pieces.push_back(busy[0].last - plan->at + 1);
        busy.push_back({idle, plan->at, busy[0].last, 8 * mibps});
        busy[0].last = plan->at - 1;
    }
    // Equal pieces, and the slow connection keeps an eighth of one: all four
    // are expected to finish together.
    for (std::uint64_t piece : pieces)
        EXPECT_NEAR(static_cast<double>(piece), 64 * mibps * 8 / 25, 2);
    EXPECT_NEAR(static_cast<double>(busy[0].last + 1) * 8, static_cast<double>(pieces[0]), 32);
    // Every byte is still asked for by exactly one connection.
    std::uint64_t covered = 0;
    for (const busy_interval& b : busy) covered += b.last - b.next + 1;
    EXPECT_EQ(covered, 64 * mib);
}

TEST(plan_split, the_share_counts_every_idle_connection) {
    const std::vector<busy_interval> busy = {{0, 0, 10 * mib - 1, 1 * mibps}};
    const struct {
        int idle_count;
        std::uint64_t at;
    } cases[] = {
        {1, 1165085},   // takes 10 MiB * 8/9
        {3, 7130317},   // takes 10 MiB * 8/25
        {20, 9437184},  // 8/161 is below the minimum piece: takes that
        {0, 1165085},   // counts as one
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.idle_count);
        const auto plan = plan_split(busy, 8 * mibps, 1.0, split_rules{}, c.idle_count);
        ASSERT_TRUE(plan.has_value());
        EXPECT_EQ(plan->at, c.at);
    }
}

TEST(plan_split, a_victim_of_the_same_pace_must_keep_the_others_waiting_long) {
    // 3 MiB to go: three seconds at 1 MiB/s, a third of a second at 8.
    const struct {
        double victim_speed, idle_speed, elapsed_s;
        bool split;
    } cases[] = {
        // The planned interval of the same pace: the wait must be half the
        // round so far.
        {1, 1, 1.0, true},
        {1, 1, 5.9, true},
        {1, 1, 6.1, false},
        {1, 1.9, 60, false},
        // Clearly slower than the idle connection: a tenth of a second is
        // enough.
        {1, 2.1, 60, true},
        {16, 40, 0.1, true},
        {32, 80, 0.1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.victim_speed << " " << c.idle_speed << " " << c.elapsed_s);
        const std::vector<busy_interval> busy = {{0, 0, 3 * mib - 1, c.victim_speed * mibps, true}};
        EXPECT_EQ(plan_split(busy, c.idle_speed * mibps, c.elapsed_s).has_value(), c.split);
    }
}

TEST(plan_split, a_slow_start_on_the_server_is_counted) {
    // 10 MiB at 1 MiB/s on the victim; the idle connection is 8 times faster.
    const std::vector<busy_interval> one = {{0, 0, 10 * mib - 1, 1 * mibps}};
    // 3 MiB at 1 MiB/s: three seconds to go.
    const std::vector<busy_interval> three = {{0, 0, 3 * mib - 1, 1 * mibps}};
    const struct {
        const char* name;
        std::vector<busy_interval> busy;
        double start_s;
        int idle_count;
        std::optional<split_plan> expected;
        double idle_speed = 8 * mibps;
    } cases[] = {
        {"no slow start: as before", one, 0, 1, split_plan{0, 1165085}},
        {"a new request starts two seconds late: the idle one takes less", one, 2, 1,
         // together after (10 MiB + 8 MiB/s * 2 s) / 9 MiB/s = 26/9 s; the
         // idle one brings 8 MiB/s for 8/9 s of it
         split_plan{0, 10 * mib - 7456540}},
        {"the same with three idle connections: each its share from then on", one, 2, 3,
         // together after (10 + 3 * 16) / 25 = 2.32 s: 0.32 s at 8 MiB/s
         split_plan{0, 10 * mib - 2684354}},
        {"the victim finishes before a new request would start", three, 8, 1, std::nullopt},
        {"the victim finishes just after: the wait is not worth a split", three, 2.95, 1,
         std::nullopt},
        {"long before a new request would start: split", three, 1, 1,
         // together after (3 + 8) / 9 s; 8 MiB/s for 2/9 s
         split_plan{0, 3 * mib - 1864135}},
        {"an idle connection as slow as the victim, no slow start",
         {{0, 0, 1468005, 1 * mibps}},
         0,
         1,
         // its share is below the minimum piece, which it takes: 1 s
         // against the victim's 1.4 s
         split_plan{0, 1468006 - mib},
         1 * mibps},
        {"the same with half a second to start: the piece would end later",
         {{0, 0, 1468005, 1 * mibps}},
         0.5,
         1,
         std::nullopt,
         1 * mibps},
        {"an interval waiting for a split's answer is no victim",
         {{0, 0, 30 * mib - 1, 1 * mibps, false, true}},
         0,
         1,
         std::nullopt},
        {"the next one is chosen instead",
         {{0, 0, 30 * mib - 1, 1 * mibps, false, true}, {1, 40 * mib, 44 * mib - 1, 2 * mibps}},
         0,
         1,
         // (34 MiB) / 11 MiB/s, 8 MiB/s of it: the victim keeps its minimum
         split_plan{1, 40 * mib + 262144}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        split_rules rules;
        rules.start_s = c.start_s;
        const auto plan = plan_split(c.busy, c.idle_speed, 1.0, rules, c.idle_count);
        ASSERT_EQ(plan.has_value(), c.expected.has_value());
        if (plan) {
            EXPECT_EQ(plan->victim, c.expected->victim);
            EXPECT_EQ(plan->at, c.expected->at);
        }
    }
}

TEST(replacement, slow_threshold_and_decision) {
    const struct {
        const char* name;
        std::vector<double> others;
        double threshold;
    } thresholds[] = {
        {"a quarter of the median", {8 * mibps, 8 * mibps, 4 * mibps}, 2 * mibps},
        {"unknown speeds are left out", {-1, 4 * mibps, -1}, 1 * mibps},
        {"nothing known", {-1, -1}, -1},
        {"no others", {}, -1},
    };
    for (const auto& t : thresholds) {
        SCOPED_TRACE(t.name);
        EXPECT_DOUBLE_EQ(slow_threshold(t.others), t.threshold);
    }

    const struct {
        const char* name;
        busy_interval candidate;
        double slow_for_s;
        bool replace;
    } decisions[] = {
        {"slow for long enough with much left", {0, 0, 8 * mib - 1, 0.5 * mibps}, 2.5, true},
        {"not slow for long enough yet", {0, 0, 8 * mib - 1, 0.5 * mibps}, 0.5, false},
        {"little left: splitting is cheaper", {0, 0, 2 * mib - 1, 0.5 * mibps}, 10, false},
        {"speed not known", {0, 0, 8 * mib - 1, -1}, 10, false},
    };
    for (const auto& d : decisions) {
        SCOPED_TRACE(d.name);
        EXPECT_EQ(should_replace(d.candidate, d.slow_for_s), d.replace);
    }

    // 8 MiB at 0.5 MiB/s: 16 seconds to go, against a new request's start.
    const busy_interval slow{0, 0, 8 * mib - 1, 0.5 * mibps};
    const struct {
        double start_s;
        bool replace;
    } starts[] = {{0, true}, {10, true}, {15.9, true}, {16.1, false}, {60, false}};
    for (const auto& s : starts) {
        SCOPED_TRACE(s.start_s);
        replace_rules rules;
        rules.start_s = s.start_s;
        EXPECT_EQ(should_replace(slow, 2.5, rules), s.replace);
    }
}

// The speed rules as one round applies them, with the time passed in.
using time_point = speed_policy::time_point;
const time_point t0 = time_point{} + std::chrono::hours(1);
time_point at(int ms) { return t0 + std::chrono::milliseconds(ms); }

// A running connection of owner with 8 MiB to go, at rate MiB/s over a
// look of span_s and of late as well, its request sent at attempt_ms.
speed_look fetching(int owner, double rate, double span_s, int attempt_ms = 0) {
    return speed_look{owner,  true,         true, at(attempt_ms), rate * mibps,
                      span_s, rate * mibps, 0,    8 * mib - 1};
}

TEST(speed_policy, which_connection_is_replaced_and_when) {
    struct step {
        int at_ms;
        std::vector<speed_look> looks;
        std::vector<int> replaced;
    };
    const auto slow_among_fast = [](double span_s, int attempt_ms = 0) {
        return std::vector<speed_look>{fetching(0, 8, span_s), fetching(1, 8, span_s),
                                       fetching(2, 1, span_s, attempt_ms), fetching(3, 8, span_s)};
    };
    speed_look done_fast{1, false, false, {}, 8 * mibps, 0, -1, 0, 0};
    // Slow since its start, but at the others' pace of late.
    const auto caught_up = [](double span_s) {
        speed_look c = fetching(2, 1, span_s);
        c.recent = 8 * mibps;
        return std::vector<speed_look>{fetching(0, 8, span_s), fetching(1, 8, span_s), c};
    };
    // Its recent rate not seen yet.
    speed_look unseen = fetching(2, 1, 0.3);
    unseen.recent = -1;
    speed_look pending = fetching(2, 1, 0.3);
    pending.movable = false;
    speed_look little_left = fetching(2, 1, 0.3);
    little_left.last = 3 * mib;
    const struct {
        const char* name;
        int parts;
        bool rate_capped;
        std::vector<step> steps;
    } cases[] = {
        {"an eighth of the others' pace for a quarter second, over a quarter second's look",
         4,
         false,
         {{0, slow_among_fast(0.25), {}},
          {200, slow_among_fast(0.45), {}},
          {250, slow_among_fast(0.5), {2}},
          {300, slow_among_fast(0.55), {}}}},
        {"looks shorter than a quarter second judge nothing",
         4,
         false,
         {{0, slow_among_fast(0.2), {}}, {500, slow_among_fast(0.2), {}}}},
        {"under a cap on the total rate: a half second's look, a second below",
         4,
         true,
         {{0, slow_among_fast(0.45), {}},
          {100, slow_among_fast(0.5), {}},
          {1000, slow_among_fast(1.4), {}},
          {1100, slow_among_fast(1.5), {2}}}},
        {"back at the others' pace: the quarter second starts again",
         4,
         false,
         {{0, slow_among_fast(0.3), {}},
          {100, {fetching(0, 8, 0.4), fetching(2, 8, 0.4)}, {}},
          {200, slow_among_fast(0.5), {}},
          {400, slow_among_fast(0.7), {}},
          {450, slow_among_fast(0.75), {2}}}},
        {"a new request is judged afresh",
         4,
         false,
         {{0, slow_among_fast(0.3), {}},
          {200, slow_among_fast(0.3, 200), {}},
          {300, slow_among_fast(0.4, 200), {}},
          {450, slow_among_fast(0.55, 200), {2}}}},
        {"one that has caught up with the others of late stays",
         4,
         false,
         {{0, caught_up(0.3), {}}, {500, caught_up(0.8), {}}}},
        {"one whose recent rate is not seen yet is not judged",
         4,
         false,
         {{0, {fetching(0, 8, 1), unseen}, {}}, {1000, {fetching(0, 8, 2), unseen}, {}}}},
        {"under a cap on the total rate the rate since its start decides",
         4,
         true,
         {{0, caught_up(0.5), {}}, {1000, caught_up(1.5), {2}}}},
        {"one whose split awaits its answer stays",
         4,
         false,
         {{0, {fetching(0, 8, 1), pending}, {}}, {1000, {fetching(0, 8, 2), pending}, {}}}},
        {"one with less than 4 MiB to go stays: splitting is cheaper",
         4,
         false,
         {{0, {fetching(0, 8, 1), little_left}, {}}, {1000, {fetching(0, 8, 2), little_left}, {}}}},
        {"a done connection's speed counts among the others",
         4,
         false,
         {{0, {done_fast, fetching(2, 1, 0.3), fetching(3, -1, 0)}, {}},
          {250, {done_fast, fetching(2, 1, 0.3), fetching(3, -1, 0)}, {2}}}},
        {"no more replacements than parts",
         2,
         false,
         {{0, {fetching(0, 1, 0.3), fetching(1, 1, 0.3), fetching(2, 8, 0.3)}, {}},
          {250, {fetching(0, 1, 0.5), fetching(1, 1, 0.5), fetching(2, 8, 0.5)}, {0, 1}},
          {300, {fetching(0, 1, 0.5, 250), fetching(1, 8, 0.5, 250), fetching(2, 8, 0.5)}, {}},
          {600, {fetching(0, 1, 0.5, 250), fetching(1, 8, 0.5, 250), fetching(2, 8, 0.5)}, {}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        speed_policy policy(c.parts);
        for (const step& s : c.steps) {
            SCOPED_TRACE(s.at_ms);
            std::vector<int> replaced;
            for (const slow_connection& slow : policy.look(at(s.at_ms), s.looks, c.rate_capped))
                replaced.push_back(slow.owner);
            EXPECT_EQ(replaced, s.replaced);
        }
    }
}

TEST(speed_policy, says_why) {
    speed_policy policy(4);
    const std::vector<speed_look> looks = {fetching(0, 8, 0.5), fetching(1, 0.5, 0.5),
                                           fetching(2, 4, 0.5)};
    EXPECT_TRUE(policy.look(at(0), looks, false).empty());
    const std::vector<slow_connection> slow = policy.look(at(300), looks, false);
    ASSERT_EQ(slow.size(), 1u);
    EXPECT_EQ(slow[0].owner, 1);
    EXPECT_DOUBLE_EQ(slow[0].rate, 0.5 * mibps);
    // A quarter of the median of 8 and 4 MiB/s.
    EXPECT_DOUBLE_EQ(slow[0].threshold, 1.5 * mibps);
    EXPECT_DOUBLE_EQ(slow[0].slow_for_s, 0.3);
    EXPECT_EQ(policy.replaced(), 1);
}

// A cap on the total rate that binds moves no work: what the connections
// together get is the cap's, whoever fetches what. One that no longer binds
// lets work move again, and slowness is counted afresh from then.
TEST(speed_policy, a_binding_cap_moves_no_work) {
    // An idle connection at 8 MiB/s beside one at a tenth of that, 8 MiB to
    // go; four connections, one at an eighth of the others' pace.
    const std::vector<busy_interval> busy = {{0, 0, 8 * mib - 1, 0.8 * mibps}};
    const std::vector<speed_look> slow_one = {fetching(0, 8, 2), fetching(1, 1, 2),
                                              fetching(2, 8, 2), fetching(3, 8, 2)};
    const struct {
        const char* name;
        bool rate_capped;
        // Whether the cap binds at 0, 1000 and 2000 ms.
        std::vector<bool> binds;
        bool split;  // at the last look
        std::vector<std::vector<int>> replaced;
    } cases[] = {
        {"no cap", false, {false, false, false}, true, {{}, {1}, {}}},
        {"a cap that does not bind", true, {false, false, false}, true, {{}, {1}, {}}},
        {"a cap that binds", true, {true, true, true}, false, {{}, {}, {}}},
        {"a cap that binds no more: a second below from then",
         true,
         {true, false, false},
         true,
         {{}, {}, {1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        speed_policy policy(4);
        for (std::size_t i = 0; i < c.binds.size(); ++i) {
            SCOPED_TRACE(i);
            policy.set_cap_binds(c.binds[i]);
            std::vector<int> replaced;
            for (const slow_connection& slow :
                 policy.look(at(static_cast<int>(i) * 1000), slow_one, c.rate_capped))
                replaced.push_back(slow.owner);
            EXPECT_EQ(replaced, c.replaced[i]);
        }
        EXPECT_EQ(policy.plan(busy, 8 * mibps, 1.0, 1, c.rate_capped).has_value(), c.split);
    }
}

TEST(speed_policy, speeds_and_pieces_under_a_rate_cap_and_without) {
    const speed_policy policy;
    const struct {
        double rate, span_s;
        bool full_look;  // under a cap, or for a planned interval
        double speed;
    } speeds[] = {
        {3 * mibps, 0.2, false, -1}, {3 * mibps, 0.25, false, 3 * mibps},
        {3 * mibps, 0.4, true, -1},  {3 * mibps, 0.5, true, 3 * mibps},
        {-1, 1, false, -1},
    };
    for (const auto& s : speeds) {
        SCOPED_TRACE(testing::Message() << s.span_s << " " << s.full_look);
        EXPECT_DOUBLE_EQ(policy.speed_of(s.rate, s.span_s, s.full_look), s.speed);
    }
    // A clearly slower victim's last 1.2 MiB: handed over but for what is on
    // its way, unless a cap on the rate may be what holds it back.
    const std::vector<busy_interval> busy = {{0, 0, mib + 200000, 0.1 * mibps}};
    EXPECT_EQ(policy.plan(busy, 8 * mibps, 1.0, 1, false), (split_plan{0, 262144}));
    EXPECT_EQ(policy.plan(busy, 8 * mibps, 1.0, 1, true), std::nullopt);
    // 3 MiB at 8 MiB/s to go, 3/8 s: worth a split, unless under a cap.
    const std::vector<busy_interval> near_end = {{0, 0, 3 * mib - 1, 8 * mibps}};
    EXPECT_TRUE(policy.plan(near_end, 8 * mibps, 1.0, 1, false).has_value());
    EXPECT_EQ(policy.plan(near_end, 8 * mibps, 1.0, 1, true), std::nullopt);
}

}  // namespace
}  // namespace rapello::engine_detail
