// The lead's rules: what the first request asks for, and when the first
// part reads into the next region.
#include <gtest/gtest.h>

#include <cstdint>

#include "../../src/engine/lead.h"

namespace rapello::engine_detail {
namespace {

TEST(lead_rules, the_first_request_asks_the_first_mebibyte_when_parts_are_asked) {
    const struct {
        int parts;
        std::uint64_t bytes;
    } cases[] = {{-1, 0}, {0, 0}, {1, 0}, {2, 1048576}, {8, 1048576}, {20, 1048576}};
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.parts);
        EXPECT_EQ(first_answer_bytes(tc.parts), tc.bytes);
    }
    // No part of a first round is shorter: the first answer never runs past
    // the first part.
    EXPECT_EQ(lead_first_bytes, 1048576u);
}

TEST(lead_rules, reads_into_the_next_region_only_while_its_request_costs_nothing) {
    next_region_facts ready;
    ready.running = true;
    ready.planned = true;
    ready.whole = true;
    EXPECT_TRUE(may_read_into(ready));
    // Each fact that makes the region's own request matter, alone.
    const struct {
        const char* name;
        bool next_region_facts::*fact;
        bool value;
    } cases[] = {
        {"its request went out", &next_region_facts::request_sent, true},
        {"its answer began", &next_region_facts::brought, true},
        {"a split waits on it", &next_region_facts::split_linked, true},
        {"it waits to ask again, or is done", &next_region_facts::running, false},
        {"its work moved, or the lead is inside it", &next_region_facts::planned, false},
        {"part of it went elsewhere", &next_region_facts::whole, false},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        next_region_facts f = ready;
        f.*tc.fact = tc.value;
        EXPECT_FALSE(may_read_into(f));
    }
}

}  // namespace
}  // namespace rapello::engine_detail
