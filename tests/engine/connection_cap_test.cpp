// The count of connections a run lets fetch from a server that serves only
// so many, with the time passed in and the back-off that ships.
#include "../../src/engine/connection_cap.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "rapello/transfer.h"

namespace rapello::engine_detail {
namespace {

using time_point = connection_cap::time_point;

// Far from the clock's zero, which the cap takes for "never".
const time_point t0 = time_point{} + std::chrono::hours(1);

time_point at(int ms) { return t0 + std::chrono::milliseconds(ms); }

int ms_after_t0(time_point t) {
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(t - t0).count());
}

enum class event { refused, refused_after_close, served };

// One event, then the cap as it stands.
struct step {
    int at_ms;
    event what;
    int n;  // refused: the others that fetch; served: those served at once
    int live;
    int step_refusals;
    int rests;
    int next_step_ms;  // after t0
};

void apply(connection_cap& cap, const step& s, long long retry_after) {
    const transfer_limits limits;
    const auto pause = [&](int n) { return retry_delay_s(limits, n, retry_after); };
    switch (s.what) {
        case event::refused:
            EXPECT_TRUE(cap.refused(at(s.at_ms), s.n, false, pause, limits.backoff_s[3]).counted);
            break;
        case event::refused_after_close:
            EXPECT_FALSE(cap.refused(at(s.at_ms), s.n, true, pause, limits.backoff_s[3]).counted);
            break;
        case event::served:
            cap.serve(s.n);
            break;
    }
}

TEST(connection_cap, table) {
    const struct {
        const char* name;
        int count;
        long long retry_after;  // -1: none
        std::vector<step> steps;
    } cases[] = {
        {"refusals of the first requests lower the count to what is served",
         8,
         -1,
         {{0, event::refused, 7, 7, 1, 0, 1000}, {0, event::refused, 6, 6, 2, 0, 1000}}},
        {"the third refusal begins a rest of 8 s; the first requests' fourth is of the same rest",
         8,
         -1,
         {{0, event::refused, 7, 7, 1, 0, 1000},
          {0, event::refused, 6, 6, 2, 0, 1000},
          {0, event::refused, 5, 5, 3, 1, 8000},
          {10, event::refused, 4, 4, 4, 1, 8010}}},
        {"no other fetching still counts one", 4, -1, {{0, event::refused, 0, 1, 1, 0, 1000}}},
        {"refused steps back off, then rest 8, 16, 32, then 64 s",
         8,
         -1,
         {{0, event::refused, 3, 3, 1, 0, 1000},
          {1000, event::refused, 3, 3, 2, 0, 3000},
          {3000, event::refused, 3, 3, 3, 1, 11000},
          {11000, event::refused, 3, 3, 4, 2, 27000},
          {27000, event::refused, 3, 3, 5, 3, 59000},
          {59000, event::refused, 3, 3, 6, 4, 123000},
          {123000, event::refused, 3, 3, 7, 4, 187000}}},
        {"a served step climbs and starts the counters and rests again",
         8,
         -1,
         {{0, event::refused, 3, 3, 1, 0, 1000},
          {1000, event::refused, 3, 3, 2, 0, 3000},
          {3000, event::refused, 3, 3, 3, 1, 11000},
          {12000, event::served, 3, 3, 3, 1, 11000},
          {12000, event::served, 4, 4, 0, 0, 11000},
          {20000, event::refused, 4, 4, 1, 0, 22000}}},
        {"a refusal right after our own close changes nothing",
         8,
         -1,
         {{0, event::refused, 3, 3, 1, 0, 1000},
          {500, event::refused_after_close, 3, 3, 1, 0, 1000}}},
        {"during a rest it keeps the rest",
         8,
         -1,
         {{0, event::refused, 3, 3, 1, 0, 1000},
          {1000, event::refused, 3, 3, 2, 0, 3000},
          {3000, event::refused, 3, 3, 3, 1, 11000},
          {5000, event::refused_after_close, 3, 3, 3, 1, 13000}}},
        {"Retry-After sets the back-off", 8, 30, {{0, event::refused, 3, 3, 1, 0, 30000}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        connection_cap cap(c.count);
        EXPECT_EQ(cap.live(), c.count);
        for (const step& s : c.steps) {
            SCOPED_TRACE(s.at_ms);
            apply(cap, s, c.retry_after);
            EXPECT_EQ(cap.live(), s.live);
            EXPECT_EQ(cap.step_refusals(), s.step_refusals);
            EXPECT_EQ(cap.rests(), s.rests);
            EXPECT_EQ(ms_after_t0(cap.next_step()), s.next_step_ms);
        }
    }
}

// Who may start: below the count at once, the step up once its wait has
// passed, and a place held for a connection the server may still count.
TEST(connection_cap, may_start) {
    const transfer_limits limits;
    const auto pause = [&](int n) { return retry_delay_s(limits, n, -1); };
    connection_cap cap(8);
    EXPECT_TRUE(cap.may_start(at(0), 7));
    EXPECT_TRUE(cap.may_start(at(0), 8));  // no step has been refused
    EXPECT_FALSE(cap.may_start(at(0), 9));
    cap.refused(at(0), 5, false, pause, limits.backoff_s[3]);
    cap.refused(at(0), 5, false, pause, limits.backoff_s[3]);
    cap.refused(at(0), 5, false, pause, limits.backoff_s[3]);
    ASSERT_EQ(cap.live(), 5);
    const struct {
        int at_ms;
        int running;
        bool may;
        bool steps_up;
    } cases[] = {
        {0, 4, true, false},   {7999, 4, true, false}, {7999, 5, false, true},
        {8000, 5, true, true}, {8000, 6, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.at_ms);
        SCOPED_TRACE(c.running);
        EXPECT_EQ(cap.may_start(at(c.at_ms), c.running), c.may);
        EXPECT_EQ(cap.steps_up(at(c.at_ms), c.running), c.steps_up);
    }
    // A refusal right after our own close holds a place for 1 s (the first
    // back-off), and the step waits out the rest it came after again.
    cap.closed(at(9000));
    EXPECT_TRUE(cap.just_after_close(at(9999)));
    EXPECT_FALSE(cap.just_after_close(at(10000)));
    EXPECT_FALSE(cap.refused(at(9500), 4, true, pause, limits.backoff_s[3]).counted);
    EXPECT_EQ(ms_after_t0(cap.closed_until()), 10500);
    EXPECT_EQ(ms_after_t0(cap.next_step()), 17500);
    EXPECT_TRUE(cap.steps_up(at(10499), 4));
    EXPECT_FALSE(cap.may_start(at(10499), 4));
    EXPECT_FALSE(cap.steps_up(at(10500), 4));
    EXPECT_TRUE(cap.may_start(at(10500), 4));
    EXPECT_FALSE(cap.may_start(at(17499), 5));
    EXPECT_TRUE(cap.may_start(at(17500), 5));
}

// Before any close, no request comes after one, even within a second of
// the clock's zero.
TEST(connection_cap, nothing_closed_nothing_is_after_a_close) {
    const connection_cap cap(4);
    EXPECT_FALSE(cap.just_after_close(time_point{} + std::chrono::milliseconds(500)));
}

}  // namespace
}  // namespace rapello::engine_detail
