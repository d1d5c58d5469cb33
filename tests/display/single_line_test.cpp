#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "display.h"
#include "recording_terminal.h"

namespace {

using rapello::single_speed_text;
using rapello::timer__;
using std::chrono::seconds;
using std::chrono::system_clock;

TEST(SingleSpeedText, UnitSwitchesOnTheUnroundedFigure) {
    struct row {
        std::uint64_t bytes;
        const char* text;
    };
    static const row rows[] = {
        {0, "    0 kB/s"},
        {1048575, " 1049 kB/s"},
        {1048576, "    1 MB/s"},
        {1500000, " 1.43 MB/s"},
        {12345678, "11.77 MB/s"},
        // One character wider than the field, written in full.
        {129456789, "123.46 MB/s"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.bytes << " bytes");
        EXPECT_EQ(single_speed_text(r.bytes), r.text);
    }
}

TEST(IntervalTimer, ReportsOnlyOnceTheIntervalHasPassed) {
    const auto before = system_clock::now();
    timer__ t(3);
    EXPECT_EQ(t.interval, 3u);
    EXPECT_GE(t.last_time, before);
    EXPECT_LE(t.last_time, system_clock::now());

    // Inside the interval: false, and neither the start nor elapsed moves.
    const auto start = system_clock::now() - seconds(1);
    t.last_time = start;
    double elapsed = -1.0;
    EXPECT_FALSE(t.interval_elapsed(&elapsed));
    EXPECT_EQ(t.last_time, start);
    EXPECT_EQ(elapsed, -1.0);

    // Past it: true, the elapsed seconds are reported and a new interval begins.
    t.last_time = system_clock::now() - seconds(5);
    const auto call_time = system_clock::now();
    EXPECT_TRUE(t.interval_elapsed(&elapsed));
    EXPECT_GE(elapsed, 5.0);
    EXPECT_GE(t.last_time, call_time);
    EXPECT_FALSE(t.interval_elapsed(nullptr));

    // A clock set back: nothing until it is again an interval past the start.
    const auto future = system_clock::now() + seconds(3600);
    t.last_time = future;
    EXPECT_FALSE(t.interval_elapsed(nullptr));
    EXPECT_EQ(t.last_time, future);
}

TEST(IntervalTimer, ZeroKeepsTheDefaultInterval) {
    timer__ t(0);
    EXPECT_EQ(t.interval, 0u);
    // Left at 0, every call reports an elapsed interval.
    EXPECT_TRUE(t.interval_elapsed(nullptr));
}

class SingleLine : public testing::Test {
protected:
    void SetUp() override {
        saved_time_ = rapello::timer.last_time;
        rapello::no_dl_size_downloaded_bytes = 1000;
        rapello::no_dl_size_pos_X = 6;
        rapello::no_dl_size_pos_Y = 16;
    }
    void TearDown() override { rapello::timer.last_time = saved_time_; }

private:
    system_clock::time_point saved_time_;
};

TEST_F(SingleLine, DrawsOncePerIntervalCountingAllBytesSinceTheLastRefresh) {
    rapello_test::captured_console console;
    EXPECT_EQ(rapello::timer.interval, 1u);

    // Within the interval: nothing drawn, the reference figure stays.
    rapello::timer.last_time = system_clock::now();
    EXPECT_EQ(rapello::xferinfo_no_dl_size(nullptr, 0, 400000, 0, 0), 0);
    EXPECT_EQ(console.text(), "");
    EXPECT_EQ(rapello::no_dl_size_downloaded_bytes, 1000u);

    // Past it: every byte since the last refresh counts.
    rapello::timer.last_time = system_clock::now() - seconds(2);
    EXPECT_EQ(rapello::xferinfo_no_dl_size(nullptr, 0, 1501000, 0, 0), 0);
    EXPECT_EQ(console.text(), "<mv 6,16> 1.43 MB/s");
    EXPECT_EQ(rapello::no_dl_size_downloaded_bytes, 1501000u);

    // The refresh began a new interval: the next call draws nothing.
    EXPECT_EQ(rapello::xferinfo_no_dl_size(nullptr, 0, 9000000, 0, 0), 0);
    EXPECT_EQ(console.text(), "<mv 6,16> 1.43 MB/s");
    EXPECT_EQ(rapello::no_dl_size_downloaded_bytes, 1501000u);

    rapello::timer.last_time = system_clock::now() - seconds(1);
    EXPECT_EQ(rapello::xferinfo_no_dl_size(nullptr, 0, 1501000, 0, 0), 0);
    EXPECT_EQ(console.text(), "<mv 6,16> 1.43 MB/s<mv 6,16>    0 kB/s");
}

}  // namespace
