// The part count policy.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "rapello/engine.h"

namespace rapello {
namespace {

// The count is settled in two steps: the whole mebibytes in the size cap the request, then the
// result is held between 1 and 20, or to 1 without ranges. So 3.5 MiB with 5 requested gives 3 and
// stays 3, while 500 KiB gives 0 and ends as 1.
TEST(part_count, by_size_then_final) {
    const std::uint64_t mib = 1048576;
    const struct {
        std::uint64_t size;
        // A negative request takes as many as the size allows, so -1 on 100 MiB gives 100 before
        // the final cap; the lowest int, whose negation would overflow, must do the same.
        int requested;
        bool ranges;
        int limited;  // after the size limit
        int final_count;
    } cases[] = {
        {3 * mib + mib / 2, 5, true, 3, 3},
        {500 * 1024, 5, true, 0, 1},
        {20 * mib, 30, true, 20, 20},
        {100 * mib, -1, true, 100, 20},
        {100 * mib, 0, true, 0, 1},
        {mib, 5, true, 1, 1},
        {10 * mib + mib / 2, 20, true, 10, 10},
        {100 * mib, 30, true, 30, 20},
        {52428800, 8, true, 8, 8},
        {52428800, 8, false, 8, 1},
        {1, 5, true, 0, 1},
        {100 * mib, -2147483647 - 1, true, 100, 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << " bytes, " << c.requested << " requested");
        const int limited = limit_by_size(c.requested, c.size);
        EXPECT_EQ(limited, c.limited);
        // Takes the computed value rather than the table's, so the two steps are tested chained.
        EXPECT_EQ(final_part_count(limited, c.ranges), c.final_count);
    }
}

// The whole line must match, with case ignored: exactly one space after the colon and nothing
// after the value.
TEST(part_count, accept_ranges_exact_line_only) {
    // Stops before the blank line, so that each case can append its own header line and then end
    // the head.
    const std::string ok_head = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n";
    const struct {
        std::string headers;
        bool accepted;
    } cases[] = {
        {ok_head + "Accept-Ranges: bytes\r\n\r\n", true},
        {ok_head + "ACCEPT-RANGES: BYTES\r\n\r\n", true},
        {ok_head + "accept-ranges: Bytes\r\n\r\n", true},
        {"HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\n", true},  // last line
        {"Accept-Ranges: bytes\r\n", true},                     // first line
        {ok_head + "Accept-Ranges: none\r\n\r\n", false},
        {ok_head + "\r\n", false},
        {ok_head + "Accept-Ranges:bytes\r\n\r\n", false},
        {ok_head + "Accept-Ranges:  bytes\r\n\r\n", false},
        {ok_head + "Accept-Ranges: bytes \r\n\r\n", false},
        {ok_head + "Accept-Ranges: bytes, none\r\n\r\n", false},
        {ok_head + "X-Accept-Ranges: bytes\r\n\r\n", false},
        {ok_head + "Accept-Ranges : bytes\r\n\r\n", false},
        // Carriage returns anywhere go before the test.
        {ok_head + "Accept-Ranges: by\rtes\r\n\r\n", true},
        // A redirect's headers count as well.
        {"HTTP/1.1 301 Moved\r\nAccept-Ranges: bytes\r\nLocation: /b\r\n\r\n" + ok_head + "\r\n",
         true},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.headers);
        EXPECT_EQ(header_accepts_ranges(c.headers), c.accepted);
    }
}

}  // namespace
}  // namespace rapello
