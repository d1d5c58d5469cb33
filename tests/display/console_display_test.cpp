#include "rapello/console_display.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>

#include "rapello/totals.h"
#include "recording_terminal.h"

namespace {

using clock_type = rapello::console_display::clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

std::string rep(char c, int n) { return std::string(static_cast<std::size_t>(n), c); }

// The display's clock, stepped by hand.
const clock_type::time_point fake_base = clock_type::now() + std::chrono::hours(1);
std::atomic<long long> fake_ms{0};
clock_type::time_point fake_now() { return fake_base + milliseconds(fake_ms.load()); }
void set_time(double seconds_in) { fake_ms = std::llround(seconds_in * 1000.0); }

// A log stream that the display thread may write while the test reads it.
class locked_log : public std::streambuf {
public:
    std::string text() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return text_;
    }
    bool wait_for_text(std::chrono::milliseconds timeout) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (!text().empty()) return true;
            std::this_thread::sleep_for(milliseconds(10));
        }
        return false;
    }

protected:
    int_type overflow(int_type c) override {
        if (c != traits_type::eof()) {
            std::lock_guard<std::mutex> lock(mutex_);
            text_ += static_cast<char>(c);
        }
        return c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        std::lock_guard<std::mutex> lock(mutex_);
        text_.append(s, static_cast<std::size_t>(n));
        return n;
    }

private:
    mutable std::mutex mutex_;
    std::string text_;
};

// Three parts of 1000, 2000 and 4000 bytes with 0, 1000 and 4000 received;
// the cursor on row 4 when the display starts.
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
        term_.set_window(24, 80);
        set_time(0);
    }

    rapello::progress_board board() { return rapello::progress_board{parts_, 3, &total_}; }

    // A display whose thread draws once at the start of a round and once
    // at its end, with a clock that moves only when the test says so.
    std::unique_ptr<rapello::console_display> make(std::ostream& log) {
        auto display = std::make_unique<rapello::console_display>(term_, log);
        display->now = fake_now;
        display->cycle_pause = std::chrono::hours(1);
        display->begin();
        return display;
    }

    // One drawing of the three parts below an anchor on row a, the bars
    // width cells wide.
    static std::string cycle(int a, const std::string& figure, int width = 50) {
        const int half = width / 2;
        const auto row = [&](int r) { return std::to_string(a + r); };
        return "<mv " + row(1) + ",21><col 11>" + figure + "<col 7>" +               //
               "<mv " + row(3) + ",0><col 2>" + rep('-', width) + "<col 7>   0 %" +  //
               "<mv " + row(4) + ",0><col 3>" + rep('=', half - 1) + ">" +           //
               rep('-', width - half) + "<col 7>  50 %" +                            //
               "<mv " + row(5) + ",0><col 4>" + rep('=', width) + "<col 7> 100 %" +  //
               "<mv " + row(0) + ",0>";
    }
    // Taking an anchor on row a, and erasing and reserving a full display.
    static std::string fresh(int a) {
        return "<anchor " + std::to_string(a) + "><cur 0><echo 0>" + redraw(a);
    }
    static std::string redraw(int a) {
        return "<mv " + std::to_string(a + 1) + ",0><clr><mv " + std::to_string(a + 6) + ",0>";
    }
    static std::string leave(int row) {
        return "<mv " + std::to_string(row) + ",0><cur 1><echo 1>";
    }
    // The end of a round anchored on row a: the speed figure's row erased,
    // then the cursor below the display of rows rows.
    static std::string ended(int a, int rows = 7) {
        return "<mv " + std::to_string(a + 1) + ",0><erl>" + leave(a + rows);
    }

    bool first_cycle_drawn() { return term_.wait_for_moves(7, seconds(30)); }

    rapello_test::captured_cout cout_;
    std::ostringstream log_;
    rapello_test::recording_terminal term_;
    rapello::progress__ parts_[3];
    std::atomic<std::uint64_t> total_{0};
};

const std::string zero = "    0 kB/s\n";

TEST_F(console_display, a_round_is_drawn_below_the_cursor_and_left_below_the_display) {
    auto display = make(log_);
    display->segments_started(board());
    ASSERT_TRUE(first_cycle_drawn());
    display->segments_ended();
    // Anchored on row 4: erased below, seven rows reserved; the figure on
    // row 5, the bars on 7 to 9, the cursor back on row 4 between drawings;
    // the final drawing repeats the figure; then the row below the display.
    EXPECT_EQ(term_.text(), fresh(4) + cycle(4, zero) + cycle(4, zero) + ended(4));
    EXPECT_EQ(cout_.text(), "");
    EXPECT_EQ(log_.str(), "");
}

// The wait is counted down to on the display's own clock, the one the
// drawings are timed by.
TEST_F(console_display, a_parts_wait_is_counted_on_the_displays_clock) {
    parts_[1].attempt = 2;
    parts_[1].attempt_limit = 5;
    parts_[1].retry_at = (fake_now() + milliseconds(3500)).time_since_epoch().count();
    parts_[1].state = rapello::part_state::waiting;
    auto display = make(log_);
    display->segments_started(board());
    ASSERT_TRUE(first_cycle_drawn());
    set_time(1.0);
    display->segments_ended();
    std::string first = cycle(4, zero), last = cycle(4, zero);
    const std::string percent = "<col 7>  50 %";
    first.insert(first.find(percent) + percent.size(), "  retry 2/5 in 4 s");
    last.insert(last.find(percent) + percent.size(), "  retry 2/5 in 3 s");
    EXPECT_EQ(term_.text(), fresh(4) + first + last + ended(4));
}

TEST_F(console_display, a_second_round_starts_below_whatever_came_before_it) {
    auto display = make(log_);
    display->segments_started(board());
    ASSERT_TRUE(first_cycle_drawn());
    display->segments_ended();
    const std::string first_round = term_.text();
    const int moves_before = term_.moves();

    // The server ignored the ranges: one part, half of it there.
    rapello::progress__ whole[1];
    whole[0].total = 500;
    whole[0].downloaded = 250;
    std::atomic<std::uint64_t> whole_total{2000000};
    display->segments_started(rapello::progress_board{whole, 1, &whole_total});
    ASSERT_TRUE(term_.wait_for_moves(moves_before + 5, seconds(30)));
    display->segments_ended();
    const std::string one_bar = "<mv 13,21><col 11>" + zero + "<col 7><mv 15,0><col 2>" +
                                rep('=', 24) + ">" + rep('-', 25) + "<col 7>  50 %<mv 12,0>";
    EXPECT_EQ(term_.text(), first_round + "<anchor 12><cur 0><echo 0><mv 13,0><clr><mv 16,0>" +
                                one_bar + one_bar + ended(12, 5));
}

TEST_F(console_display, a_short_window_gets_the_compact_form_and_a_resize_redraws_it_all) {
    term_.set_window(6, 80);  // the full form needs 7 rows
    auto display = make(log_);
    display->segments_started(board());
    ASSERT_TRUE(term_.wait_for_moves(5, seconds(30)));
    const std::string compact = "<mv 5,21><col 11>" + zero + "<col 7><mv 6,0><col 2>" +
                                rep('=', 34) + ">" + rep('-', 15) + "<col 7>  71 %<mv 4,0>";
    EXPECT_EQ(term_.text(), "<anchor 4><cur 0><echo 0><mv 5,0><clr><mv 6,0>" + compact);

    // Taller and narrower: the display starts again on the cursor's line,
    // everything from there down erased, the full form at the new width.
    term_.clear_text();
    term_.set_window(24, 40);
    display->resized();
    const std::string again = "<anchor 7><erl>" + redraw(7) + cycle(7, zero, 33);
    EXPECT_EQ(term_.text(), again);

    display->segments_ended();
    EXPECT_EQ(term_.text(), again + cycle(7, zero, 33) + ended(7));
}

TEST_F(console_display, a_stop_leaves_the_terminal_as_it_was_and_a_continue_draws_afresh) {
    auto display = make(log_);
    display->segments_started(board());
    ASSERT_TRUE(first_cycle_drawn());
    term_.clear_text();

    display->stop_requested();
    EXPECT_EQ(term_.text(), leave(11));
    // Stopped: nothing is drawn, whatever happens.
    display->resized();
    EXPECT_EQ(term_.text(), leave(11));

    // The shell wrote below the display meanwhile: the display starts on the
    // line the cursor is on now.
    display->continued();
    display->segments_ended();
    EXPECT_EQ(term_.text(), leave(11) + fresh(12) + cycle(12, zero) + cycle(12, zero) + ended(12));
    // A SIGCONT after the process continued by itself changes nothing.
    const std::string before = term_.text();
    display->continued();
    EXPECT_EQ(term_.text(), before);
}

TEST_F(console_display, in_the_background_nothing_is_drawn_until_the_foreground) {
    term_.set_foreground(false);
    auto display = make(log_);
    display->segments_started(board());
    // The round's first drawing found the process in the background.
    ASSERT_TRUE(term_.wait_for_foreground_checks(1, seconds(30)));
    display->continued();  // bg
    display->resized();
    EXPECT_EQ(term_.text(), "");

    term_.set_foreground(true);
    display->continued();  // fg
    display->segments_ended();
    EXPECT_EQ(term_.text(), fresh(4) + cycle(4, zero) + cycle(4, zero) + ended(4));
}

TEST_F(console_display, single_stream_line_measured_over_the_time_passed) {
    auto display = make(log_);
    display->single_started();
    // The label below the anchor; no figure yet.
    std::string expected = "<anchor 4><cur 0><echo 0>\n\tDownloading : <mv 4,0>";
    EXPECT_EQ(term_.text(), expected);

    struct step {
        double at;
        std::uint64_t received;
        const char* drawn;  // "" when nothing is drawn
    };
    static const step steps[] = {
        // Long after the program started: the first report draws at once.
        {10.0, 0, "<mv 5,22><col 11>    0 kB/s<col 7><mv 4,0>"},
        {10.5, 1000000, ""},
        {12.0, 3000000, "<mv 5,22><col 11> 1.43 MB/s<col 7><mv 4,0>"},
    };
    for (const step& s : steps) {
        SCOPED_TRACE(testing::Message() << s.at << " s");
        set_time(s.at);
        display->single_progress(s.received);
        expected += s.drawn;
        EXPECT_EQ(term_.text(), expected);
    }
    display->single_ended();
    // After the figure, where "Done..." follows.
    EXPECT_EQ(term_.text(), expected + "<mv 5,32><cur 1><echo 1>");
    EXPECT_EQ(cout_.text(), "");
}

TEST_F(console_display, single_stream_figure_left_out_where_it_does_not_fit) {
    auto display = make(log_);
    display->single_started();
    set_time(10.0);
    display->single_progress(0);
    const std::string wide =
        "<anchor 4><cur 0><echo 0>\n\tDownloading : <mv 4,0>"
        "<mv 5,22><col 11>    0 kB/s<col 7><mv 4,0>";
    EXPECT_EQ(term_.text(), wide);

    // Narrower: the line starts again on the cursor's line, erased from
    // there down, and the figure would reach the last column.
    term_.set_window(24, 30);
    display->resized();
    set_time(12.0);
    display->single_progress(5000000);
    display->single_ended();
    // Left after the label, where "Done..." follows.
    EXPECT_EQ(term_.text(), wide + "<anchor 6><erl><mv 7,0><clr>\tDownloading : <mv 6,0>" +
                                "<mv 6,0><mv 7,22><cur 1><echo 1>");
}

// Standard output a file or pipe: the label alone there, progress lines in
// the log.
TEST_F(console_display, not_a_terminal_single_stream_writes_progress_lines_to_the_log) {
    term_.style_value = rapello::terminal_style{false, false, false};
    auto display = make(log_);
    display->single_started();
    struct step {
        double at;
        std::uint64_t received;
        const char* line;  // "" when none is due
    };
    static const step steps[] = {
        {1.0, 1048576, ""},  {2.5, 3145728, "rapello: 3.0 MiB at 1.2 MiB/s, 2.5 s\n"},
        {7.0, 6291456, ""},  {7.5, 8388608, "rapello: 8.0 MiB at 1.0 MiB/s, 7.5 s\n"},
        {12.0, 9437184, ""},
    };
    std::string expected;
    for (const step& s : steps) {
        SCOPED_TRACE(testing::Message() << s.at << " s");
        set_time(s.at);
        display->single_progress(s.received);
        expected += s.line;
        EXPECT_EQ(log_.str(), expected);
    }
    display->single_ended();
    EXPECT_EQ(term_.text(), "\n\tDownloading : ");
}

TEST_F(console_display, not_a_terminal_segments_write_progress_lines_to_the_log) {
    term_.style_value = rapello::terminal_style{false, false, false};
    locked_log sink;
    std::ostream log(&sink);
    auto display = make(log);
    set_time(3.0);
    display->segments_started(board());
    ASSERT_TRUE(sink.wait_for_text(seconds(30)));
    display->segments_ended();
    EXPECT_EQ(sink.text(), "rapello: 4.9 KiB of 6.8 KiB (71 %) at 0 B/s, 3.0 s\n");
    EXPECT_EQ(term_.text(), "");
}

// Once the file is named, a totals row: right of the speed figure's widest
// text where it fits, else on the blank row below the bars; what does not
// fit goes, the name first (shortened in its middle before that).
TEST_F(console_display, the_totals_row_fits_the_window) {
    const std::string figures = "4.9 KiB of 6.8 KiB  71 %  ETA --:--";
    const struct {
        int rows, cols;
        std::string drawn;
    } cases[] = {
        {24, 100, "<mv 5,34>" + figures + "  a-rather-lon...r-the-row.iso"},
        {24, 80, "<mv 5,34>" + figures},
        {24, 40, "<mv 10,0>" + figures},
        {24, 33, "<mv 10,0>71 %  ETA --:--"},
        {6, 80, "<mv 5,34>" + figures},  // the compact form
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cols);
        rapello_test::recording_terminal term;
        term.cursor_row = 4;
        term.set_window(c.rows, c.cols);
        rapello::console_display display(term, log_);
        display.now = fake_now;
        display.cycle_pause = std::chrono::hours(1);
        display.describe("a-rather-long-file-name-for-the-row.iso");
        display.segments_started(board());
        ASSERT_TRUE(term.wait_for_moves(5, seconds(30)));
        display.segments_ended();
        const std::string text = term.text();
        // Drawn by the first drawing and again by the final one, last before
        // the cursor goes back to the anchor row.
        const std::size_t first = text.find(c.drawn + "<mv 4,0>");
        ASSERT_NE(first, std::string::npos) << text;
        EXPECT_NE(text.find(c.drawn + "<mv 4,0>", first + 1), std::string::npos) << text;
    }
}

// Once a round is over the summary line tells the pace: the last drawing's
// speed figure (0 kB/s for a run shorter than a drawing) would stand beside
// it as a second figure, and the totals row as a stale one. Both go; the
// bars stay as the last drawing left them, and the cursor goes below them.
TEST_F(console_display, the_end_of_a_round_leaves_the_bars_and_no_live_figure) {
    const struct {
        const char* form;
        int rows, cols;
        int end_row;
    } cases[] = {
        {"full, totals right of the figure", 24, 100, 11},
        {"full, totals below the bars", 24, 40, 11},
        {"compact", 6, 80, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.form);
        rapello_test::recording_terminal term;
        term.cursor_row = 4;
        term.set_window(c.rows, c.cols);
        rapello::console_display display(term, log_);
        display.now = fake_now;
        display.cycle_pause = std::chrono::hours(1);
        display.describe("f.iso");
        display.segments_started(board());
        ASSERT_TRUE(term.wait_for_moves(5, seconds(30)));
        display.segments_ended();
        const std::string text = term.text();
        // The final drawing, the figure on row 5 among it, ends with the
        // cursor back on the anchor row; after it only erasing is done.
        const std::size_t figure = text.rfind("<mv 5,21><col 11>" + zero);
        ASSERT_NE(figure, std::string::npos) << text;
        const std::size_t drawn = text.find("<mv 4,0>", figure);
        ASSERT_NE(drawn, std::string::npos) << text;
        const std::string after = text.substr(drawn + std::string("<mv 4,0>").size());
        const std::string end = "<mv 5,0><erl>" + leave(c.end_row);
        ASSERT_GE(after.size(), end.size()) << text;
        EXPECT_EQ(after.substr(after.size() - end.size()), end) << text;
        // Before that, the totals row blanked where it stood, and nothing else.
        EXPECT_TRUE(std::regex_match(after.substr(0, after.size() - end.size()),
                                     std::regex("<mv [0-9]+,[0-9]+> +")))
            << text;
    }
}

TEST_F(console_display, progress_lines_name_the_file_and_the_time_left) {
    term_.style_value = rapello::terminal_style{false, false, false};
    locked_log sink;
    std::ostream log(&sink);
    auto display = make(log);
    display->describe("film.mkv");
    set_time(3.0);
    display->segments_started(board());
    ASSERT_TRUE(sink.wait_for_text(seconds(30)));
    display->segments_ended();
    // Nothing came since the round started: the time left is unknown.
    EXPECT_EQ(sink.text(),
              "rapello: film.mkv: 4.9 KiB of 6.8 KiB (71 %) at 0 B/s, 3.0 s, ETA --:--\n");
}

TEST(time_left, follows_the_last_seconds_and_never_goes_below_zero) {
    using clock = rapello::time_left::clock;
    const clock::time_point t0{};
    const auto at = [&](double s) {
        return t0 + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(s));
    };
    rapello::time_left left;
    const std::uint64_t total = 20000;
    EXPECT_EQ(left.seconds(total), std::nullopt);  // no speed yet
    left.sample(at(0), 0);
    EXPECT_EQ(left.seconds(total), std::nullopt);
    left.sample(at(1), 1000);
    EXPECT_EQ(left.seconds(total), 19u);
    left.sample(at(2), 2000);
    EXPECT_EQ(left.seconds(total), 18u);
    // Twice as fast now: the time left follows the last five seconds (3 s),
    // not the average since the start (4 s).
    for (int s = 3; s <= 8; ++s)
        left.sample(at(s), 2000 + static_cast<std::uint64_t>(s - 2) * 2000);
    EXPECT_EQ(left.seconds(total), 3u);
    // Everything waits: once the window holds no byte, the time is unknown.
    for (int s = 9; s <= 15; ++s) left.sample(at(s), 14000);
    EXPECT_EQ(left.seconds(total), std::nullopt);
    // More than the total (a region counted twice): 0, not a wrapped figure.
    left.sample(at(16), 22000);
    EXPECT_EQ(left.seconds(total), 0u);
    EXPECT_EQ(rapello::eta_text(std::nullopt), "ETA --:--");
    EXPECT_EQ(rapello::eta_text(8), "ETA 0:08");
    EXPECT_EQ(rapello::eta_text(3723), "ETA 1:02:03");
}

TEST_F(console_display, a_dumb_terminal_gets_progress_lines_and_no_escapes) {
    term_.style_value = rapello::terminal_style{true, false, false};
    auto display = make(log_);
    display->single_started();
    set_time(2.0);
    display->single_progress(2097152);
    display->single_ended();
    // The line starts on a line of its own, after the label.
    const std::string single = "\n\tDownloading : \nrapello: 2.0 MiB at 1.0 MiB/s, 2.0 s\n";
    EXPECT_EQ(term_.text(), single);

    // The segments' lines too, the first after a line end.
    set_time(8.0);
    display->segments_started(board());
    ASSERT_TRUE(term_.wait_for_text("8.0 s", seconds(30)));
    display->segments_ended();
    EXPECT_EQ(term_.text(), single + "\nrapello: 4.9 KiB of 6.8 KiB (71 %) at 0 B/s, 8.0 s\n");
    EXPECT_EQ(log_.str(), "");
}

}  // namespace
