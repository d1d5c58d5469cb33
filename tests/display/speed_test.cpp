#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "rapello/display.h"
#include "recording_terminal.h"

namespace {

using rapello::speed_text;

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
class print_speed : public testing::Test {
protected:
    void SetUp() override {
        const std::uint64_t totals[3] = {1000, 2000, 4000};
        const std::uint64_t received[3] = {0, 1000, 4000};
        for (int i = 0; i < 3; ++i) {
            parts_[i].total = totals[i];
            parts_[i].downloaded = received[i];
        }
        meter_.start_pt.X = 4;
        meter_.startx = 5;
        meter_.lay_out(rapello::progress_board{parts_, 3, &total_});
    }

    // One cycle as it should appear: speed text, then the three bars.
    static std::string cycle(const std::string& speed) {
        return "<mv 5,21><col 11>" + speed + "<col 7>" +                //
               "<mv 7,0><col 2>" + rep('-', 50) + "<col 7>   0 %" +     //
               "<mv 8,0><col 3>" + rep('=', 24) + ">" + rep('-', 25) +  //
               "<col 7>  50 %" +                                        //
               "<mv 9,0><col 4>" + rep('=', 50) + "<col 7> 100 %";
    }

    rapello_test::captured_cout cout_;
    rapello_test::recording_terminal term_;
    rapello::progress__ parts_[3];
    std::atomic<std::uint64_t> total_{0};
    rapello::speed_meter meter_{term_};
};

TEST_F(print_speed, lays_the_bars_out_below_the_speed_figure) {
    EXPECT_EQ(meter_.endx, 11);
    rapello::progress__ one[1];
    one[0].total = 1;
    meter_.lay_out(rapello::progress_board{one, 1, &total_});
    EXPECT_EQ(meter_.endx, 9);
    // No parts: the row below the display stays where it was.
    meter_.lay_out(rapello::progress_board{one, 0, &total_});
    EXPECT_EQ(meter_.endx, 9);
}

TEST_F(print_speed, with_done_already_set_draws_one_cycle_with_the_previous_figure) {
    meter_.last_speed = "  1.4 MB/s\n";
    total_ = 12582912 + 77;
    meter_.last_downloaded = 77;
    meter_.done = 1;
    meter_.print_speed();
    EXPECT_EQ(term_.text(), "<cur 0>" + cycle("  1.4 MB/s\n"));
    EXPECT_EQ(meter_.last_speed, "   12 MB/s\n");
    EXPECT_EQ(meter_.last_downloaded, 12582912u + 77u);
    EXPECT_EQ(cout_.text(), "");
}

TEST_F(print_speed, done_cuts_the_pause_short_and_one_final_cycle_follows) {
    total_ = 1500000;
    std::promise<void> ended;
    std::future<void> ended_future = ended.get_future();
    std::thread display([this, &ended] {
        meter_.print_speed();
        ended.set_value();
    });
    // The fourth move is the last bar of the first cycle.
    const bool first_cycle_drawn = term_.wait_for_moves(4, std::chrono::seconds(30));
    meter_.signal_done();
    // The pause is 1000 ms; ending well before that shows the wait was cut
    // short instead of running out.
    const bool ended_early =
        ended_future.wait_for(std::chrono::milliseconds(900)) == std::future_status::ready;
    display.join();
    EXPECT_TRUE(first_cycle_drawn);
    EXPECT_TRUE(ended_early);
    // The final cycle measured nothing new and repeats the first figure.
    EXPECT_EQ(term_.text(), "<cur 0>" + cycle("  1.4 MB/s\n") + cycle("  1.4 MB/s\n"));
    EXPECT_EQ(meter_.last_speed, "    0 kB/s\n");
    EXPECT_EQ(cout_.text(), "");
}

}  // namespace
