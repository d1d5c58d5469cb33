#include "rapello/speed.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "recording_terminal.h"

namespace {

using rapello::speed_text;
using std::chrono::duration_cast;
using std::chrono::milliseconds;

std::string rep(char c, int n) { return std::string(static_cast<std::size_t>(n), c); }

TEST(speed_text, unit_switches_on_the_rounded_megabyte_figure) {
    struct row {
        std::uint64_t bytes;
        const char* text;
    };
    static const row rows[] = {
        {0, "    0 kB/s\n"},
        {996147, "  996 kB/s\n"},
        {996148, "    1 MB/s\n"},
        {1500000, "  1.4 MB/s\n"},
        {12582912, "   12 MB/s\n"},
        // 1234.5 MB: one character wider than the field, written in full.
        {1294467072, "1234.5 MB/s\n"},
        {999, "    1 kB/s\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.bytes << " bytes");
        EXPECT_EQ(speed_text(r.bytes), r.text);
    }
}

// Three parts below a start cell on row 4: speed on row 5, bars on 7 to 9.
class meter : public testing::Test {
protected:
    using clock = rapello::speed_meter::clock;

    void SetUp() override {
        const std::uint64_t totals[3] = {1000, 2000, 4000};
        const std::uint64_t received[3] = {0, 1000, 4000};
        for (int i = 0; i < 3; ++i) {
            parts_[i].total = totals[i];
            parts_[i].downloaded = received[i];
        }
        meter_.start.row = 4;
        meter_.take(rapello::progress_board{parts_, 3, &total_}, t0_);
    }

    static clock::time_point at(double seconds) {
        return t0_ + duration_cast<clock::duration>(std::chrono::duration<double>(seconds));
    }

    static std::string full_bars(int width) {
        const int half = width / 2;
        return "<mv 7,0><col 2>" + rep('-', width) + "<col 7>   0 %" +                  //
               "<mv 8,0><col 3>" + rep('=', half - 1) + ">" + rep('-', width - half) +  //
               "<col 7>  50 %" +                                                        //
               "<mv 9,0><col 4>" + rep('=', width) + "<col 7> 100 %";
    }

    static inline const clock::time_point t0_ = clock::now();
    rapello_test::captured_cout cout_;
    rapello_test::recording_terminal term_;
    rapello::progress__ parts_[3];
    std::atomic<std::uint64_t> total_{0};
    rapello::speed_meter meter_{term_};
};

TEST_F(meter, lays_the_display_out_below_its_start_row) {
    struct row {
        int rows, columns;
        int startx, starty, endx;
    };
    static const row rows[] = {
        {24, 80, 5, 21, 11},  // full: start, speed, blank, 3 bars, blank
        {6, 80, 5, 21, 7},    // compact: start, speed, one bar
        {6, 20, 5, 0, 7},     // compact and narrow: the figure at column 0
        {2, 80, 5, 0, 5},     // nothing fits: the row below the start row
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.columns << "x" << r.rows);
        meter_.lay_out(rapello::choose_layout(meter_.part_count(), r.rows, r.columns));
        EXPECT_EQ(meter_.figure_at.row, r.startx);
        EXPECT_EQ(meter_.figure_at.col, r.starty);
        EXPECT_EQ(meter_.end_row, r.endx);
    }
}

TEST_F(meter, the_figure_counts_the_bytes_over_the_time_measured) {
    // Each step: when, the round's total then, and the figure shown.
    struct step {
        double at;
        std::uint64_t total;
        const char* figure;
    };
    static const step steps[] = {
        // Too soon after the start to measure: nothing yet, so 0.
        {0.05, 1000, "    0 kB/s\n"},
        // 1.5 MB in one second, counted from the start.
        {1.0, 1500000, "  1.4 MB/s\n"},
        // 3 MB in two seconds is the same speed...
        {3.0, 4500000, "  1.4 MB/s\n"},
        // ... and 750 kB in half a second too.
        {3.5, 5250000, "  1.4 MB/s\n"},
        // A tenth of a second is too short: the last figure stays, and the
        // bytes count into the next measure.
        {3.6, 5400000, "  1.4 MB/s\n"},
        {4.5, 6750000, "  1.4 MB/s\n"},
        {5.5, 6750000, "    0 kB/s\n"},
    };
    for (const step& s : steps) {
        SCOPED_TRACE(testing::Message() << s.at << " s");
        total_ = s.total;
        EXPECT_EQ(meter_.measure(at(s.at)), s.figure);
        EXPECT_EQ(meter_.last_speed, s.figure);
    }
}

TEST_F(meter, draws_the_figure_and_one_bar_per_part_at_the_width_laid_out) {
    for (int columns : {80, 40}) {
        SCOPED_TRACE(testing::Message() << columns << " columns");
        term_.clear_text();
        meter_.lay_out(rapello::choose_layout(3, 24, columns));
        meter_.draw("  1.4 MB/s\n", t0_);
        EXPECT_EQ(term_.text(), "<mv 5,21><col 11>  1.4 MB/s\n<col 7>" +
                                    full_bars(rapello::bar_width_for(columns)));
    }
    EXPECT_EQ(cout_.text(), "");
}

// The first part waits to retry, the second has stalled: each state right of its bar's
// percentage, as far as it fits before the last column.
TEST_F(meter, a_parts_state_follows_its_bar_only_where_it_fits) {
    parts_[0].attempt = 2;
    parts_[0].attempt_limit = 5;
    parts_[0].retry_at = at(3.2).time_since_epoch().count();
    parts_[0].state = rapello::part_state::waiting;
    parts_[1].state = rapello::part_state::stalled;
    const struct {
        int columns;
        const char* after0;
        const char* after1;
    } cases[] = {
        {80, "  retry 2/5 in 4 s", "  stalled"},
        // 56 columns of bar and percentage, the last column never written.
        {75, "  retry 2/5 in 4 s", "  stalled"},
        {74, "", "  stalled"},
        {66, "", "  stalled"},
        {65, "", ""},
        {40, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.columns << " columns");
        term_.clear_text();
        meter_.lay_out(rapello::choose_layout(3, 24, c.columns));
        meter_.draw("  1.4 MB/s\n", t0_);
        const int width = rapello::bar_width_for(c.columns);
        const int half = width / 2;
        EXPECT_EQ(term_.text(), std::string("<mv 5,21><col 11>  1.4 MB/s\n<col 7>") +        //
                                    "<mv 7,0><col 2>" + rep('-', width) + "<col 7>   0 %" +  //
                                    c.after0 + "<mv 8,0><col 3>" + rep('=', half - 1) + ">" +
                                    rep('-', width - half) + "<col 7>  50 %" + c.after1 +
                                    "<mv 9,0><col 4>" + rep('=', width) + "<col 7> 100 %");
    }
}

// The wait counts down with the drawings; a state that ends or shrinks
// leaves no character of the longer one behind.
TEST_F(meter, a_parts_state_counts_down_and_is_erased_when_it_ends) {
    meter_.lay_out(rapello::choose_layout(3, 24, 80));
    parts_[0].attempt = 4;
    parts_[0].attempt_limit = 5;
    parts_[0].retry_at = at(3.2).time_since_epoch().count();
    const struct {
        double at;
        rapello::part_state state;
        std::string after;
    } steps[] = {
        {0.0, rapello::part_state::waiting, "  retry 4/5 in 4 s"},
        {2.5, rapello::part_state::waiting, "  retry 4/5 in 1 s"},
        // Due, and the engine has not started it yet.
        {3.5, rapello::part_state::waiting, "  retry 4/5 in 0 s"},
        {4.0, rapello::part_state::stalled, "  stalled" + rep(' ', 9)},
        {5.0, rapello::part_state::none, rep(' ', 9)},
        {6.0, rapello::part_state::none, ""},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(testing::Message() << s.at << " s");
        parts_[0].state = s.state;
        term_.clear_text();
        meter_.draw("  1.4 MB/s\n", at(s.at));
        const std::string row0 = "<mv 7,0><col 2>" + rep('-', 50) + "<col 7>   0 %" + s.after;
        EXPECT_EQ(term_.text().substr(0, term_.text().find("<mv 8,0>")),
                  "<mv 5,21><col 11>  1.4 MB/s\n<col 7>" + row0);
    }
}

TEST_F(meter, the_compact_form_draws_one_bar_for_the_whole_file) {
    meter_.lay_out(rapello::choose_layout(3, 6, 80));
    meter_.draw("  1.4 MB/s\n", t0_);
    // 5000 of 7000 bytes: 35 of 50 cells.
    EXPECT_EQ(term_.text(), "<mv 5,21><col 11>  1.4 MB/s\n<col 7><mv 6,0><col 2>" + rep('=', 34) +
                                ">" + rep('-', 15) + "<col 7>  71 %");
    EXPECT_EQ(meter_.done_bytes(), 5000u);
    EXPECT_EQ(meter_.total_bytes(), 7000u);
}

TEST_F(meter, nothing_is_drawn_when_nothing_fits) {
    meter_.lay_out(rapello::choose_layout(3, 2, 80));
    meter_.draw("  1.4 MB/s\n", t0_);
    EXPECT_EQ(term_.text(), "");
}

}  // namespace
