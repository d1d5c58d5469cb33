#include "rapello/single_line.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "recording_terminal.h"

namespace {

using rapello::single_speed_text;
using rapello::timer__;
using std::chrono::milliseconds;
using std::chrono::seconds;
using clock_type = rapello::timer__::clock;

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
    const auto before = clock_type::now();
    timer__ t(3);
    EXPECT_EQ(t.interval, 3u);
    EXPECT_GE(t.last_time, before);
    EXPECT_LE(t.last_time, clock_type::now());

    // Inside the interval: false, and neither the start nor elapsed moves.
    const auto start = clock_type::now();
    t.last_time = start;
    double elapsed = -1.0;
    EXPECT_FALSE(t.interval_elapsed(&elapsed, start + seconds(1)));
    EXPECT_EQ(t.last_time, start);
    EXPECT_EQ(elapsed, -1.0);

    // Past it: true, the elapsed seconds are reported and a new interval begins.
    EXPECT_TRUE(t.interval_elapsed(&elapsed, start + milliseconds(5250)));
    EXPECT_DOUBLE_EQ(elapsed, 5.25);
    EXPECT_EQ(t.last_time, start + milliseconds(5250));
    EXPECT_FALSE(t.interval_elapsed(nullptr, start + milliseconds(8000)));
    EXPECT_TRUE(t.interval_elapsed(nullptr, start + milliseconds(8250)));

    // A time before the start: nothing until it is again an interval past it.
    t.last_time = start + seconds(3600);
    EXPECT_FALSE(t.interval_elapsed(nullptr, start));
    EXPECT_EQ(t.last_time, start + seconds(3600));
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
        line_.figure_bytes = 1000;
        line_.figure_at.row = 6;
        line_.figure_at.col = 16;
        line_.timer.last_time = start_;
    }

    const clock_type::time_point start_ = clock_type::now();
    rapello_test::captured_cout cout_;
    rapello_test::recording_terminal term_;
    rapello::single_line line_{term_};
};

TEST_F(single_line, figures_are_bytes_per_second_of_the_time_that_passed) {
    EXPECT_EQ(line_.timer.interval, 1u);
    // Each step: when, the bytes so far, whether a figure comes, which.
    struct step {
        int at_ms;
        std::uint64_t received;
        bool refreshed;
        const char* figure;
    };
    static const step steps[] = {
        // Within the interval: no figure, the reference bytes stay.
        {500, 400000, false, ""},
        // 1.5 MB since the reference, in one second.
        {1000, 1501000, true, " 1.43 MB/s"},
        {1500, 9000000, false, " 1.43 MB/s"},
        // Three seconds later, 4.5 MB more: the same speed.
        {4000, 6001000, true, " 1.43 MB/s"},
        // Reports come when the transfer has something to say: 1 MB after
        // four quiet seconds is 250 kB a second.
        {8000, 7001000, true, "  250 kB/s"},
    };
    for (const step& s : steps) {
        SCOPED_TRACE(testing::Message() << s.at_ms << " ms");
        EXPECT_EQ(line_.update(s.received, start_ + milliseconds(s.at_ms)), s.refreshed);
        EXPECT_EQ(line_.last_figure, s.figure);
    }
    EXPECT_EQ(line_.figure_bytes, 7001000u);
    EXPECT_EQ(term_.text(), "");
}

TEST_F(single_line, draws_the_figure_at_its_cell_in_its_colour) {
    line_.draw();
    EXPECT_EQ(term_.text(), "");  // no figure yet
    line_.update(1501000, start_ + seconds(1));
    line_.draw();
    EXPECT_EQ(term_.text(), "<mv 6,16><col 11> 1.43 MB/s<col 7>");
    EXPECT_EQ(line_.end_col(), 26);
    EXPECT_EQ(cout_.text(), "");
}

TEST_F(single_line, begin_writes_the_label_and_takes_the_cell_after_it) {
    term_.cursor_row = 4;
    term_.cursor_col = 0;
    rapello::single_line fresh(term_);
    fresh.begin();
    EXPECT_EQ(term_.text(), "\n\tDownloading : ");
    EXPECT_EQ(fresh.figure_at.row, 5);
    EXPECT_EQ(fresh.figure_at.col, 22);
}

TEST_F(single_line, the_first_interval_runs_from_the_programs_start) {
    const auto before = clock_type::now();
    std::this_thread::sleep_for(milliseconds(10));
    const rapello::single_line fresh(term_);
    EXPECT_LT(fresh.timer.last_time, before);
    EXPECT_EQ(fresh.timer.interval, 1u);
    EXPECT_EQ(fresh.figure_bytes, 0u);
}

}  // namespace
