#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "cli.h"
#include "display.h"
#include "recording_terminal.h"

namespace {

using rapello::speed_text;

std::string rep(char c, int n) { return std::string(static_cast<std::size_t>(n), c); }

TEST(SpeedText, UnitSwitchesOnTheRoundedMegabyteFigure) {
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
class PrintSpeed : public testing::Test {
protected:
    void SetUp() override {
        saved_threads_ = rapello::threads;
        rapello::threads = 3;
        const std::uint64_t totals[3] = {1000, 2000, 4000};
        const std::uint64_t received[3] = {0, 1000, 4000};
        for (int i = 0; i < 3; ++i) {
            parts_[i].total = totals[i];
            parts_[i].downloaded = received[i];
            parts_[i].pos.X = static_cast<std::int16_t>(7 + i);
            parts_[i].pos.Y = 0;
            parts_[i].color = i + 2;
        }
        rapello::progress = parts_;
        rapello::startx = 5;
        rapello::done = 0;
        rapello::last_speed.clear();
        rapello::last_downloaded = 0;
        rapello::download_bytes = 0;
    }
    void TearDown() override {
        rapello::threads = saved_threads_;
        rapello::progress = nullptr;
        rapello::done = 0;
    }

    // One cycle as it should appear: speed text, then the three bars.
    static std::string cycle(const std::string& speed) {
        return "<mv 5,21><col 11>" + speed + "<col 7>" +                //
               "<mv 7,0><col 2>" + rep('-', 50) + "<col 7>   0 %" +     //
               "<mv 8,0><col 3>" + rep('=', 24) + ">" + rep('-', 25) +  //
               "<col 7>  50 %" +                                        //
               "<mv 9,0><col 4>" + rep('=', 50) + "<col 7> 100 %";
    }

    rapello::progress__ parts_[3];

private:
    int saved_threads_ = 5;
};

TEST_F(PrintSpeed, WithDoneAlreadySetDrawsOneCycleWithThePreviousFigure) {
    rapello::last_speed = "  1.4 MB/s\n";
    rapello::download_bytes = 12582912 + 77;
    rapello::last_downloaded = 77;
    rapello::done = 1;
    rapello_test::captured_console console;
    rapello::print_speed();
    EXPECT_EQ(console.text(), "<cur 0>" + cycle("  1.4 MB/s\n"));
    EXPECT_EQ(rapello::last_speed, "   12 MB/s\n");
    EXPECT_EQ(rapello::last_downloaded.load(), 12582912u + 77u);
}

TEST_F(PrintSpeed, DoneCutsThePauseShortAndOneFinalCycleFollows) {
    rapello::download_bytes = 1500000;
    rapello_test::captured_console console;
    std::promise<void> ended;
    std::future<void> ended_future = ended.get_future();
    std::thread display([&ended] {
        rapello::print_speed();
        ended.set_value();
    });
    // The fourth move is the last bar of the first cycle.
    const bool first_cycle_drawn = console.term.wait_for_moves(4, std::chrono::seconds(30));
    rapello::signal_done();
    // The pause is 1000 ms; ending well before that shows the wait was cut
    // short instead of running out.
    const bool ended_early =
        ended_future.wait_for(std::chrono::milliseconds(900)) == std::future_status::ready;
    display.join();
    EXPECT_TRUE(first_cycle_drawn);
    EXPECT_TRUE(ended_early);
    // The final cycle measured nothing new and repeats the first figure.
    EXPECT_EQ(console.text(), "<cur 0>" + cycle("  1.4 MB/s\n") + cycle("  1.4 MB/s\n"));
    EXPECT_EQ(rapello::last_speed, "    0 kB/s\n");
}

}  // namespace
