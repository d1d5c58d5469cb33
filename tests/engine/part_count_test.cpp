// The part count policy and the progress accounting the bars read.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "rapello/engine.h"

namespace rapello {
namespace {

TEST(part_count, by_size_then_final) {
    const std::uint64_t mib = 1048576;
    const struct {
        std::uint64_t size;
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
        EXPECT_EQ(final_part_count(limited, c.ranges), c.final_count);
    }
}

TEST(part_count, accept_ranges_exact_line_only) {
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

struct progress_call {
    int part;
    std::int64_t dlnow;
    std::uint64_t total_after;  // the run's total after the call
};

// Regions wired to one total, as a run wires them.
struct regions {
    explicit regions(std::size_t count) : parts(count) {
        for (auto& p : parts) p.sum = &total;
    }
    std::atomic<std::uint64_t> total{0};
    std::vector<progress__> parts;
};

void run_calls(regions& r, const progress_call* calls, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const progress_call& c = calls[i];
        SCOPED_TRACE(testing::Message()
                     << "call " << i << ": part " << c.part << " dlnow " << c.dlnow);
        progress__& part = r.parts[static_cast<std::size_t>(c.part)];
        EXPECT_EQ(xferinfo(&part, 0, c.dlnow, 0, 0), 0);
        EXPECT_EQ(part.downloaded.load(), part.base + static_cast<std::uint64_t>(c.dlnow));
        EXPECT_EQ(r.total.load(), c.total_after);
    }
}

TEST(xferinfo, total_follows_the_latest_figure_of_every_part) {
    regions r(3);
    // A first report of nothing changes nothing, a repeated figure changes
    // nothing, and part 2 dropping from 5000 to 0 takes 5000 off the total.
    static const progress_call calls[] = {
        {0, 0, 0},      {1, 100, 100},   {0, 250, 350},   {2, 4000, 4350},
        {1, 100, 4350}, {2, 5000, 5350}, {1, 900, 6150},  {0, 250, 6150},
        {2, 0, 1150},   {2, 70, 1220},   {0, 1000, 1970},
    };
    run_calls(r, calls, sizeof calls / sizeof calls[0]);
    EXPECT_EQ(r.total.load(),
              r.parts[0].downloaded + r.parts[1].downloaded + r.parts[2].downloaded);
}

TEST(xferinfo, retried_part_continues_from_its_base) {
    regions r(2);
    static const progress_call first_attempt[] = {{0, 3000, 3000}, {1, 500, 3500}};
    run_calls(r, first_attempt, 2);
    // Part 0 restarts after 3000 bytes: its new transfer counts from 0 again.
    r.parts[0].base = 3000;
    static const progress_call second_attempt[] = {{0, 0, 3500}, {0, 1200, 4700}, {1, 600, 4800}};
    run_calls(r, second_attempt, 3);
}

TEST(xferinfo, never_aborts_whatever_the_arguments) {
    regions r(1);
    progress__& part = r.parts[0];
    const std::int64_t extremes[] = {std::numeric_limits<std::int64_t>::min(), -1, 0,
                                     std::numeric_limits<std::int64_t>::max()};
    for (std::int64_t a : extremes) {
        for (std::int64_t b : extremes) {
            SCOPED_TRACE(testing::Message() << a << " " << b);
            EXPECT_EQ(xferinfo(&part, a, b, b, a), 0);
            EXPECT_EQ(r.total.load(), part.downloaded.load());
        }
    }
    EXPECT_EQ(xferinfo(nullptr, 0, 5, 0, 0), 0);
}

}  // namespace
}  // namespace rapello
