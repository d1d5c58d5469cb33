#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "rapello/display.h"
#include "recording_terminal.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

std::string rep(char c, int n) { return std::string(static_cast<std::size_t>(n), c); }

// One cycle of the meter: the speed figure on row speed_row, then the bars
// given as "<mv ...><col ...>bar<col 7>percent" texts.
std::string cycle(int speed_row, const std::string& speed, const std::string& bars) {
    return "<mv " + std::to_string(speed_row) + ",21><col 11>" + speed + "<col 7>" + bars;
}

// Three parts, the run starting on row 4: speed on row 5, bars on 7 to 9,
// the row below the display 11.
class console_display : public testing::Test {
protected:
    void SetUp() override {
        const std::uint64_t totals[3] = {1000, 2000, 4000};
        const std::uint64_t received[3] = {0, 1000, 4000};
        for (int i = 0; i < 3; ++i) {
            parts_[i].total = totals[i];
            parts_[i].downloaded = received[i];
        }
        total_ = 1500000;
        term_.cursor_row = 4;
        term_.cursor_col = 0;
        term_.mark_reads = true;
    }

    rapello::progress_board board() { return rapello::progress_board{parts_, 3, &total_}; }

    static std::string bars() {
        return "<mv 7,0><col 2>" + rep('-', 50) + "<col 7>   0 %" +     //
               "<mv 8,0><col 3>" + rep('=', 24) + ">" + rep('-', 25) +  //
               "<col 7>  50 %" +                                        //
               "<mv 9,0><col 4>" + rep('=', 50) + "<col 7> 100 %";
    }

    rapello_test::captured_cout cout_;
    rapello_test::recording_terminal term_;
    rapello::progress__ parts_[3];
    std::atomic<std::uint64_t> total_{0};
};

TEST_F(console_display, a_second_round_draws_below_the_first) {
    rapello::console_display display(term_);
    display.begin();
    EXPECT_EQ(term_.text(), "<cur 0><rd>");

    display.segments_started(board());
    // The reserve move, then the four moves of the first cycle.
    EXPECT_TRUE(term_.wait_for_moves(5, seconds(30)));
    display.segments_ended();
    const std::string first_round = std::string("<cur 0><rd>") +        //
                                    "<mv 11,0><cur 0>" +                //
                                    cycle(5, "  1.4 MB/s\n", bars()) +  //
                                    cycle(5, "  1.4 MB/s\n", bars()) +  //
                                    "<mv 11,0>";
    EXPECT_EQ(term_.text(), first_round);

    // The server ignored the ranges: one part, its bar half full, and a new
    // total; the round's first figure counts from 0 again.
    rapello::progress__ whole[1];
    whole[0].total = 500;
    whole[0].downloaded = 250;
    std::atomic<std::uint64_t> whole_total{2000000};
    display.segments_started(rapello::progress_board{whole, 1, &whole_total});
    EXPECT_TRUE(term_.wait_for_moves(10 + 3, seconds(30)));
    display.segments_ended();
    const std::string bar =
        "<mv 13,0><col 2>" + rep('=', 24) + ">" + rep('-', 25) + "<col 7>  50 %";
    EXPECT_EQ(term_.text(), first_round +                         //
                                "<mv 15,0><cur 0>" +              //
                                cycle(11, "  1.9 MB/s\n", bar) +  //
                                cycle(11, "  1.9 MB/s\n", bar) +  //
                                "<mv 15,0>");
    EXPECT_EQ(cout_.text(), "");
}

TEST_F(console_display, ending_with_the_display_thread_running_stops_it) {
    {
        rapello::console_display display(term_);
        display.begin();
        display.segments_started(board());
        EXPECT_TRUE(term_.wait_for_moves(5, seconds(30)));
    }
    // One final cycle, and no move below the display: the round did not end.
    EXPECT_EQ(term_.text(), "<cur 0><rd><mv 11,0><cur 0>" + cycle(5, "  1.4 MB/s\n", bars()) +
                                cycle(5, "  1.4 MB/s\n", bars()));
}

TEST_F(console_display, single_stream_line) {
    term_.cursor_row = 6;
    term_.cursor_col = 16;
    rapello::console_display display(term_);
    display.single_started();
    EXPECT_EQ(term_.text(), "\n\tDownloading : <col 11><rd><cur 0>");

    // A second after the program started at the latest, every byte so far
    // counts, drawn at the cell read; the next report falls in the new
    // interval.
    std::this_thread::sleep_for(milliseconds(1100));
    display.single_progress(1501000);
    display.single_progress(9000000);
    display.single_ended();
    EXPECT_EQ(term_.text(),
              "\n\tDownloading : <col 11><rd><cur 0><mv 6,16> 1.43 MB/s<cur 1><col 7>");
    EXPECT_EQ(cout_.text(), "");
}

}  // namespace
