/*
 * Replays the progress reports of a multi-part download and checks that xferinfo keeps one shared
 * byte total in step with them. run_calls feeds a table of reports to an array of parts and checks
 * three things after each: the return value, the part's own count and the total. download_bytes
 * outlives a test, so every test sets it to 0 before its first report.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "display.h"

namespace {

using rapello::download_bytes;
using rapello::progress__;
using rapello::xferinfo;

// part indexes the array given to run_calls. total_after depends on all earlier rows, so rows
// can't be reordered on their own.
struct call {
    int part;
    std::int64_t dlnow;
    std::uint64_t total_after;  // download_bytes after the call
};

void run_calls(progress__* parts, const call* calls, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const call& c = calls[i];
        SCOPED_TRACE(testing::Message()
                     << "call " << i << ": part " << c.part << " dlnow " << c.dlnow);
        EXPECT_EQ(xferinfo(&parts[c.part], 0, c.dlnow, 0, 0), 0);
        // The cast needs dlnow to be 0 or more, which holds for the tables here.
        EXPECT_EQ(parts[c.part].downloaded.load(),
                  parts[c.part].base + static_cast<std::uint64_t>(c.dlnow));
        EXPECT_EQ(download_bytes.load(), c.total_after);
    }
}

TEST(Xferinfo, TotalFollowsTheLatestFigureOfEveryPart) {
    progress__ parts[3];
    download_bytes = 0;
    // A first report of nothing changes nothing, a repeated figure changes
    // nothing, and part 2 dropping from 5000 to 0 takes 5000 off the total.
    static const call calls[] = {
        {0, 0, 0},      {1, 100, 100},   {0, 250, 350},   {2, 4000, 4350},
        {1, 100, 4350}, {2, 5000, 5350}, {1, 900, 6150},  {0, 250, 6150},
        {2, 0, 1150},   {2, 70, 1220},   {0, 1000, 1970},
    };
    run_calls(parts, calls, sizeof calls / sizeof calls[0]);
    EXPECT_EQ(download_bytes.load(),
              parts[0].downloaded + parts[1].downloaded + parts[2].downloaded);
}

TEST(Xferinfo, RetriedPartContinuesFromItsBase) {
    progress__ parts[2];
    download_bytes = 0;
    static const call first_attempt[] = {{0, 3000, 3000}, {1, 500, 3500}};
    run_calls(parts, first_attempt, 2);
    // Part 0 restarts after 3000 bytes: its new transfer counts from 0 again.
    parts[0].base = 3000;
    // With base 3000 the report of 0 leaves part 0 at 3000 and the total at 3500; 1200 then makes
    // 4200 and 4700.
    static const call second_attempt[] = {{0, 0, 3500}, {0, 1200, 4700}, {1, 600, 4800}};
    run_calls(parts, second_attempt, 3);
}

TEST(Xferinfo, NeverAbortsWhateverTheArguments) {
    progress__ part;
    download_bytes = 0;
    const std::int64_t extremes[] = {std::numeric_limits<std::int64_t>::min(), -1, 0,
                                     std::numeric_limits<std::int64_t>::max()};
    for (std::int64_t a : extremes) {
        for (std::int64_t b : extremes) {
            SCOPED_TRACE(testing::Message() << a << " " << b);
            EXPECT_EQ(xferinfo(&part, a, b, b, a), 0);
            // With a single part, its count and the total must agree whatever the extremes
            // produce.
            EXPECT_EQ(download_bytes.load(), part.downloaded.load());
        }
    }
}

}  // namespace
