// Which moves between a connection's roles are allowed, and what each role
// answers to the questions the run asks of it.
#include "../../src/engine/roles.h"

#include <gtest/gtest.h>

namespace rapello::engine_detail {
namespace {

using r = connection_role;

TEST(connection_role, moves_table) {
    const struct {
        r from;
        r to;
        bool allowed;
    } cases[] = {
        {r::planned, r::planned, true},
        {r::planned, r::lead, true},   // adopts the probe's answer
        {r::planned, r::led, true},    // the lead reads into it
        {r::planned, r::moved, true},  // takes a tail, or replaced
        {r::lead, r::planned, true},   // stops leading
        {r::lead, r::lead, true},
        {r::lead, r::led, false},    // the lead is never led
        {r::lead, r::moved, true},   // replaced
        {r::led, r::planned, true},  // handed back, withdrawn
        {r::led, r::lead, false},
        {r::led, r::led, true},
        {r::led, r::moved, true},  // idle, then takes work
        // Once its work moved, a connection never holds the round's first
        // interval again.
        {r::moved, r::planned, false},
        {r::moved, r::lead, false},
        {r::moved, r::led, false},
        {r::moved, r::moved, true},
    };
    ASSERT_EQ(std::size(cases), connection_role_count * connection_role_count);
    for (const auto& c : cases)
        EXPECT_EQ(role_move_allowed(c.from, c.to), c.allowed)
            << static_cast<int>(c.from) << " -> " << static_cast<int>(c.to);
}

TEST(connection_role, accessors) {
    const struct {
        r role;
        bool planned, leads, lead_inside;
    } cases[] = {
        {r::planned, true, false, false},
        {r::lead, true, true, false},
        {r::led, true, false, true},
        {r::moved, false, false, false},
    };
    for (const auto& c : cases) {
        role_state s;
        s.set(c.role, "test");
        EXPECT_EQ(s.role(), c.role);
        EXPECT_EQ(s.planned(), c.planned) << static_cast<int>(c.role);
        EXPECT_EQ(s.leads(), c.leads) << static_cast<int>(c.role);
        EXPECT_EQ(s.lead_inside(), c.lead_inside) << static_cast<int>(c.role);
    }
}

// leave: "no longer the lead" of one that is not the lead keeps its role.
TEST(connection_role, leave_only_the_role_held) {
    role_state s;
    s.set(r::lead, "test");
    s.leave(r::led, "test");
    EXPECT_EQ(s.role(), r::lead);
    s.leave(r::lead, "test");
    EXPECT_EQ(s.role(), r::planned);
    s.set(r::moved, "test");
    s.leave(r::lead, "test");
    EXPECT_EQ(s.role(), r::moved);
}

// A refused move stops a debug build at once.
TEST(connection_role_death, refused_move_asserts) {
#ifdef NDEBUG
    GTEST_SKIP() << "release builds do not check the moves";
#endif
    EXPECT_DEATH(
        {
            role_state s;
            s.set(r::moved, "test");
            s.set(r::lead, "test");
        },
        "role_move_allowed");
}

}  // namespace
}  // namespace rapello::engine_detail
