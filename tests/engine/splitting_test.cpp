// When an idle connection takes over work, and when a slow one is replaced.
#include "../../src/engine/splitting.h"

#include <gtest/gtest.h>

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
         {{0, 0, 2 * mib - 1, 8 * mibps}, {1, 4 * mib, 6 * mib - 1, 8 * mibps}},
         8 * mibps,
         std::nullopt},
        {"one slow interval: both end together",
         {{0, 10 * mib, 16 * mib - 1, 1 * mibps}, {1, 20 * mib, 21 * mib - 1, 8 * mibps}},
         8 * mibps,
         // keeps 6 MiB * 1/9
         split_plan{0, 10 * mib + 699050}},
        {"the one expected to finish last is chosen, not the largest",
         {{0, 0, 40 * mib - 1, 20 * mibps}, {1, 50 * mib, 60 * mib - 1, 2 * mibps}},
         2 * mibps,
         split_plan{1, 55 * mib}},
        {"a remainder under the minimum piece stays",
         {{0, 0, mib + 200000, 0.1 * mibps}},
         8 * mibps,
         std::nullopt},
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
         // median of 1 and 3 MiB/s is 2: the victim keeps a third
         split_plan{0, 3495253}},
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
    // Three connections stand idle at once; each takes its share in turn,
    // and each new piece is a candidate for the next one.
    std::vector<busy_interval> busy = {{0, 0, 64 * mib - 1, 1 * mibps}};
    std::vector<split_plan> plans;
    for (int idle = 1; idle <= 3; ++idle) {
        const auto plan = plan_split(busy, 8 * mibps, 1.0);
        ASSERT_TRUE(plan.has_value()) << idle;
        plans.push_back(*plan);
        for (busy_interval& b : busy) {
            if (b.owner != plan->victim) continue;
            const std::uint64_t old_last = b.last;
            b.last = plan->at - 1;
            busy.push_back({idle, plan->at, old_last, 8 * mibps});
            break;
        }
    }
    // First the slow interval (64 s left); then whichever is expected to
    // finish last: the first piece handed over, then the slow one again.
    EXPECT_EQ(plans[0], (split_plan{0, 7456540}));
    EXPECT_EQ(plans[1].victim, 1);
    EXPECT_EQ(plans[2].victim, 0);
    // Every byte is still asked for by exactly one connection.
    std::uint64_t covered = 0;
    for (const busy_interval& b : busy) covered += b.last - b.next + 1;
    EXPECT_EQ(covered, 64 * mib);
}

TEST(plan_split, the_victim_keeps_its_share_against_every_idle_connection) {
    const std::vector<busy_interval> busy = {{0, 0, 10 * mib - 1, 1 * mibps}};
    const struct {
        int idle_count;
        std::uint64_t at;
    } cases[] = {
        {1, 1165084},  // 10 MiB * 1/9
        {3, 419430},   // 10 MiB * 1/25
        {20, 262144},  // below what it keeps at least
        {0, 1165084},  // counts as one
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.idle_count);
        const auto plan = plan_split(busy, 8 * mibps, 1.0, split_rules{}, c.idle_count);
        ASSERT_TRUE(plan.has_value());
        EXPECT_EQ(plan->at, c.at);
    }
}

TEST(plan_split, the_wait_must_be_long_against_the_round_so_far) {
    // 1 MiB/s with 3 MiB to go: three seconds of idling for the others.
    const std::vector<busy_interval> busy = {{0, 0, 3 * mib - 1, 1 * mibps}};
    const struct {
        double elapsed_s;
        bool split;
    } cases[] = {{1.0, true}, {5.9, true}, {6.1, false}, {60, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.elapsed_s);
        EXPECT_EQ(plan_split(busy, 1 * mibps, c.elapsed_s).has_value(), c.split);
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
        {"not slow for long enough yet", {0, 0, 8 * mib - 1, 0.5 * mibps}, 1.0, false},
        {"little left: splitting is cheaper", {0, 0, 2 * mib - 1, 0.5 * mibps}, 10, false},
        {"speed not known", {0, 0, 8 * mib - 1, -1}, 10, false},
    };
    for (const auto& d : decisions) {
        SCOPED_TRACE(d.name);
        EXPECT_EQ(should_replace(d.candidate, d.slow_for_s), d.replace);
    }
}

}  // namespace
}  // namespace rapello::engine_detail
