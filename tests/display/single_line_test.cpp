#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "rapello/display.h"
#include "recording_terminal.h"

namespace {

using rapello::single_speed_text;
using rapello::timer__;
using std::chrono::seconds;
using std::chrono::system_clock;

TEST(single_speed_text, unit_switches_on_the_unrounded_figure) {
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

TEST(interval_timer, reports_only_once_the_interval_has_passed) {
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

TEST(interval_timer, zero_keeps_the_default_interval) {
    timer__ t(0);
    EXPECT_EQ(t.interval, 0u);
    // Left at 0, every call reports an elapsed interval.
    EXPECT_TRUE(t.interval_elapsed(nullptr));
}

class single_line : public testing::Test {
protected:
    void SetUp() override {
        line_.no_dl_size_downloaded_bytes = 1000;
        line_.no_dl_size_pos_X = 6;
        line_.no_dl_size_pos_Y = 16;
    }

    rapello_test::captured_cout cout_;
    rapello_test::recording_terminal term_;
    rapello::single_line line_{term_};
};

TEST_F(single_line, draws_once_per_interval_counting_all_bytes_since_the_last_refresh) {
    EXPECT_EQ(line_.timer.interval, 1u);

    // Within the interval: nothing drawn, the reference figure stays.
    line_.timer.last_time = system_clock::now();
    line_.update(400000);
    EXPECT_EQ(term_.text(), "");
    EXPECT_EQ(line_.no_dl_size_downloaded_bytes, 1000u);

    // Past it: every byte since the last refresh counts.
    line_.timer.last_time = system_clock::now() - seconds(2);
    line_.update(1501000);
    EXPECT_EQ(term_.text(), "<mv 6,16> 1.43 MB/s");
    EXPECT_EQ(line_.no_dl_size_downloaded_bytes, 1501000u);

    // The refresh began a new interval: the next call draws nothing.
    line_.update(9000000);
    EXPECT_EQ(term_.text(), "<mv 6,16> 1.43 MB/s");
    EXPECT_EQ(line_.no_dl_size_downloaded_bytes, 1501000u);

    line_.timer.last_time = system_clock::now() - seconds(1);
    line_.update(1501000);
    EXPECT_EQ(term_.text(), "<mv 6,16> 1.43 MB/s<mv 6,16>    0 kB/s");
    EXPECT_EQ(cout_.text(), "");
}

TEST_F(single_line, the_first_interval_runs_from_the_programs_start) {
    const auto before = system_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const rapello::single_line fresh(term_);
    EXPECT_LT(fresh.timer.last_time, before);
    EXPECT_EQ(fresh.timer.interval, 1u);
    EXPECT_EQ(fresh.no_dl_size_downloaded_bytes, 0u);
}

}  // namespace
