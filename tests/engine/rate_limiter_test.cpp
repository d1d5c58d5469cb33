// The budget behind --limit-rate, with the time passed in.
#include "../../src/engine/rate_limiter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

namespace rapello::engine_detail {
namespace {

constexpr std::uint64_t kib = 1024;
constexpr std::uint64_t mib = 1048576;
constexpr double least_burst = 256.0 * kib;

// One call at a time after the start: take count bytes (refill only when
// count is 0), then what was said and what the budget holds.
struct step {
    int at_ms;
    std::uint64_t take;
    bool allowed;  // for a take: the delivery went on; for a refill: the budget has bytes
    double budget;
};

TEST(rate_limiter, table) {
    const struct {
        const char* name;
        std::uint64_t limit;
        std::vector<step> steps;
    } cases[] = {
        {"the budget starts empty", mib, {{0, 16 * kib, false, 0}}},
        {"it fills at the cap and a delivery may take it below zero",
         mib,
         {{100, 128 * kib, true, 104857.6 - 131072}, {100, 1, false, 104857.6 - 131072}}},
        {"the debt is paid back by the time that passes",
         mib,
         {{100, 128 * kib, true, 104857.6 - 131072},
          {120, 0, false, 125829.12 - 131072},
          {150, 0, true, 157286.4 - 131072},
          {150, 64 * kib, true, 157286.4 - 131072 - 65536}}},
        {"a slow cap still lets one buffer through",
         10 * kib,
         {{60000, 0, true, least_burst}, {60000, 128 * kib, true, least_burst - 131072}}},
        {"a fast cap holds an eighth of a second",
         80 * mib,
         {{1000, 0, true, 10.0 * mib}, {3000, 0, true, 10.0 * mib}}},
        {"refills at the same moment add nothing",
         mib,
         {{10, 0, true, 10485.76}, {10, 0, true, 10485.76}, {10, 4 * kib, true, 6389.76}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::chrono::steady_clock::time_point t0{std::chrono::seconds(1000)};
        rate_limiter limiter(least_burst);
        limiter.start(c.limit, t0);
        EXPECT_TRUE(limiter.limited());
        for (const step& s : c.steps) {
            const auto now = t0 + std::chrono::milliseconds(s.at_ms);
            if (s.take > 0) {
                EXPECT_EQ(limiter.take(now, s.take), s.allowed) << s.at_ms;
            } else {
                limiter.refill(now);
                EXPECT_EQ(limiter.has_budget(), s.allowed) << s.at_ms;
            }
            EXPECT_NEAR(limiter.budget(), s.budget, 1e-6) << s.at_ms;
        }
    }
}

TEST(rate_limiter, no_cap_and_a_new_start) {
    const std::chrono::steady_clock::time_point t0{std::chrono::seconds(5)};
    rate_limiter limiter(least_burst);
    limiter.start(0, t0);
    EXPECT_FALSE(limiter.limited());
    // A new round starts with an empty budget, whatever the last one left.
    limiter.start(mib, t0);
    limiter.refill(t0 + std::chrono::seconds(1));
    EXPECT_DOUBLE_EQ(limiter.budget(), least_burst);
    limiter.start(mib, t0 + std::chrono::seconds(1));
    EXPECT_DOUBLE_EQ(limiter.budget(), 0);
    EXPECT_FALSE(limiter.take(t0 + std::chrono::seconds(1), 1));
}

// Whether the cap held a delivery back of late: the sign that the
// connections together would go past it.
TEST(rate_limiter, binds_while_it_holds_deliveries_back) {
    const std::chrono::steady_clock::time_point t0{std::chrono::seconds(50)};
    const auto at = [&](int ms) { return t0 + std::chrono::milliseconds(ms); };
    rate_limiter limiter(least_burst);
    limiter.start(mib, t0);
    EXPECT_FALSE(limiter.binds(at(0), 0.5));
    // Let through: not held back.
    EXPECT_TRUE(limiter.take(at(100), 16 * kib));
    EXPECT_FALSE(limiter.binds(at(100), 0.5));
    // Past the budget: held back, and binding for the window after.
    EXPECT_TRUE(limiter.take(at(100), 128 * kib));
    EXPECT_FALSE(limiter.take(at(110), 16 * kib));
    EXPECT_TRUE(limiter.binds(at(110), 0.5));
    EXPECT_TRUE(limiter.binds(at(609), 0.5));
    EXPECT_FALSE(limiter.binds(at(610), 0.5));
    // A new round has not been held back yet.
    EXPECT_TRUE(limiter.take(at(700), mib));
    EXPECT_FALSE(limiter.take(at(700), 1));
    EXPECT_TRUE(limiter.binds(at(700), 0.5));
    limiter.start(mib, at(700));
    EXPECT_FALSE(limiter.binds(at(700), 0.5));
    // No cap never binds.
    limiter.start(0, at(800));
    EXPECT_FALSE(limiter.binds(at(800), 0.5));
}

}  // namespace
}  // namespace rapello::engine_detail
