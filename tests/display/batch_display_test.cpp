#include "rapello/batch_display.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "rapello/totals.h"
#include "recording_terminal.h"

namespace {

using clock_type = rapello::batch_display::clock;
using std::chrono::milliseconds;

// The display's clock, stepped by hand.
const clock_type::time_point fake_base = clock_type::now() + std::chrono::hours(1);
// Atomic because the display's own thread may read the clock through fake_now while a test is
// setting it.
std::atomic<long long> fake_ms{0};
clock_type::time_point fake_now() { return fake_base + milliseconds(fake_ms.load()); }
// Rounds instead of truncating, so a decimal such as 1.9 becomes 1900 ms even if the product lands
// just below it.
void set_time(double seconds_in) { fake_ms = std::llround(seconds_in * 1000.0); }

// What a window of the given width shows after the recorded drawing: the
// rows by the terminal's row numbers, and whether any text ran past the
// last column and wrapped.
struct screen {
    // Sparse and ordered by row: a row without an entry is blank, and the order lets an erase drop
    // everything after the cursor's row.
    std::map<int, std::string> rows;
    bool wrapped = false;
    int cursor_row = 0;
    int cursor_col = 0;
    bool cursor_shown = true;
    bool echo = true;

    // Trailing blanks are cut, so a row that was overwritten with spaces compares equal to one
    // that was never drawn.
    std::string at(int row) const {
        const auto it = rows.find(row);
        if (it == rows.end()) return {};
        const std::size_t end = it->second.find_last_not_of(' ');
        return end == std::string::npos ? std::string() : it->second.substr(0, end + 1);
    }
    // The rows that hold anything from row on, in order.
    std::vector<std::string> from(int row) const {
        std::vector<std::string> shown;
        // Starting one above row makes the result empty when nothing is there. Blank rows before
        // the last filled one are kept as empty strings: with text on rows 9 and 10 only, from(8)
        // gives three entries, the first empty.
        int last = row - 1;
        for (const auto& [r, text] : rows)
            if (r >= row && !at(r).empty()) last = r;
        for (int r = row; r <= last; ++r) shown.push_back(at(r));
        return shown;
    }
};

// Plain characters are put at the cursor, and text in angle brackets is a mark that moves, erases
// or sets a flag. Marks it has no branch for, such as the colours, are skipped. Names and messages
// in these tests must therefore not contain '<'. One byte counts as one column, which holds for
// the ASCII text used here.
screen replay(const std::string& recorded, int columns) {
    screen s;
    const auto put = [&](char c) {
        if (c == '\n') {
            ++s.cursor_row;
            s.cursor_col = 0;
            return;
        }
        // The wrap is put off until a character follows a full row, as terminals do. In 80 columns
        // the 80th character leaves wrapped false and the 81st sets it. The newline is tested
        // first, so one after a full row moves down a single row, not two.
        if (s.cursor_col >= columns) {
            s.wrapped = true;
            ++s.cursor_row;
            s.cursor_col = 0;
        }
        std::string& line = s.rows[s.cursor_row];
        // Writing to the right of the row's present end fills the gap with spaces, so columns stay
        // true after a cursor move.
        if (static_cast<int>(line.size()) <= s.cursor_col)
            line.resize(static_cast<std::size_t>(s.cursor_col) + 1, ' ');
        line[static_cast<std::size_t>(s.cursor_col++)] = c;
    };
    for (std::size_t i = 0; i < recorded.size(); ++i) {
        if (recorded[i] != '<') {
            put(recorded[i]);
            continue;
        }
        const std::size_t close = recorded.find('>', i);
        const std::string mark = recorded.substr(i + 1, close - i - 1);
        // Left on the '>' so that the loop's own increment goes on to the character after the
        // mark.
        i = close;
        if (mark.rfind("mv ", 0) == 0) {
            const std::size_t comma = mark.find(',');
            // For "mv 8,0" the comma is at index 4: the row is the one character from index 3, and
            // the column is what follows the comma.
            s.cursor_row = std::stoi(mark.substr(3, comma - 3));
            s.cursor_col = std::stoi(mark.substr(comma + 1));
        } else if (mark.rfind("anchor ", 0) == 0) {
            s.cursor_row = std::stoi(mark.substr(7));
            s.cursor_col = 0;
        } else if (mark == "clr") {
            // Erases from the cursor to the end of its row, then every row below. The resize only
            // ever shortens, so a row that ends before the cursor is left as it is.
            std::string& line = s.rows[s.cursor_row];
            if (static_cast<int>(line.size()) > s.cursor_col)
                line.resize(static_cast<std::size_t>(s.cursor_col));
            for (auto it = s.rows.upper_bound(s.cursor_row); it != s.rows.end();)
                it = s.rows.erase(it);
        } else if (mark == "erl") {
            // Takes out the whole row whatever the cursor's column, and leaves the cursor where it
            // stands.
            s.rows.erase(s.cursor_row);
        } else if (mark == "cur 0" || mark == "cur 1") {
            s.cursor_shown = mark == "cur 1";
        } else if (mark == "echo 0" || mark == "echo 1") {
            s.echo = mark == "echo 1";
        }
    }
    return s;
}

// One file of the list, as its engine would report it: one round of one
// part, done bytes of size.
struct fake_file {
    // The board handed to progress points at this object's own part and received, so a fake_file
    // has to stay at one address while in use. Since progress is declared last it is destroyed
    // first, before the counters its board points at.
    fake_file(const std::string& name, std::uint64_t size, std::uint64_t done) {
        part[0].total = size;
        part[0].downloaded = done;
        received = done;
        progress.set_name(name);
        progress.set_state(rapello::file_state::running);
        progress.segments_started(rapello::progress_board{part, 1, &received});
    }
    rapello::progress__ part[1];
    std::atomic<std::uint64_t> received{0};
    rapello::file_progress progress;
};

// The display is a local of each test body, so it is destroyed before the terminal, the log and
// the files of the fixture that it refers to.
class batch_display : public testing::Test {
protected:
    void SetUp() override {
        // The display starts below the cursor's row, which is why the tests look for the first
        // frame from row 5 on.
        term_.cursor_row = 4;
        term_.set_window(24, 80);
        set_time(0);
    }

    // A display whose thread never draws by itself: the frames come from
    // the files' starts and ends, on a clock the test moves.
    std::unique_ptr<rapello::batch_display> make() {
        // The clock and the pause are replaced before the test calls begin; a test that wants
        // another pause changes it in that same gap.
        auto display = std::make_unique<rapello::batch_display>(term_, log_);
        display->now = fake_now;
        display->cycle_pause = std::chrono::hours(1);
        return display;
    }

    fake_file& add(const std::string& name, std::uint64_t size, std::uint64_t done) {
        // Held by pointer so that the reference returned here, and the display's use of the file's
        // progress, survive the vector growing.
        files_.push_back(std::make_unique<fake_file>(name, size, done));
        return *files_.back();
    }

    // Replays the whole record at the window's present width, including frames drawn when the
    // window was wider.
    screen shown() const { return replay(term_.text(), term_.cols); }

    rapello_test::captured_cout cout_;
    std::ostringstream log_;
    rapello_test::recording_terminal term_;
    std::vector<std::unique_ptr<fake_file>> files_;
};

// With a one-digit number the name is 65 characters long and differs from the others only near its
// end, so a shortened name must keep its tail to tell the files apart.
std::string long_name(int i) {
    return "ubuntu-24.04.1-desktop-amd64-a-rather-long-series-of-images-" + std::to_string(i) +
           ".iso";
}

// Each row of a frame holds one file, in the order they started, cut to the
// window and never wrapped.
void expect_rows(const std::vector<std::string>& rows, std::size_t first, int count, int columns) {
    ASSERT_GE(rows.size(), first + static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        const std::string& row = rows[first + static_cast<std::size_t>(i)];
        SCOPED_TRACE(row);
        // One column less than the window: a row may not reach the last column.
        EXPECT_LE(rapello::text_columns(row), columns - 1);
        EXPECT_EQ(row.rfind("ubuntu", 0), 0u);
        EXPECT_NE(row.find("..."), std::string::npos);
        // The dash in front and the ending behind make the match exact: "-1.iso" is not found in
        // "-11.iso".
        EXPECT_NE(row.find("-" + std::to_string(i) + ".iso"), std::string::npos);
        EXPECT_NE(row.find(" %"), std::string::npos);
        // Another file's end never shows on this row.
        for (int j = 0; j < count; ++j) {
            if (j != i) {
                EXPECT_EQ(row.find("-" + std::to_string(j) + ".iso"), std::string::npos);
            }
        }
    }
}

TEST_F(batch_display, eight_files_at_80x24_take_a_row_each_under_the_totals) {
    auto display = make();
    display->begin(20);
    // The files hold 0, 100, up to 700 bytes, 2800 in all, which is the 2.7 KiB expected in the
    // totals row.
    for (int i = 0; i < 8; ++i)
        display->started(add(long_name(i), 1000, 100u * static_cast<unsigned>(i)).progress);
    const screen s = shown();
    EXPECT_FALSE(s.wrapped);
    // The row the cursor stood on stays blank; the totals row below it.
    EXPECT_EQ(s.at(4), "");
    const std::vector<std::string> rows = s.from(5);
    ASSERT_EQ(rows.size(), 9u) << term_.text();
    EXPECT_EQ(rows[0].rfind("0 of 20 files  2.7 KiB", 0), 0u) << rows[0];
    expect_rows(rows, 1, 8, 80);
    // A bar in the file's own colour, and the percentage of each.
    EXPECT_NE(rows[1].find("  -----"), std::string::npos);
    // The totals take index 0, so rows[6] is file 5 with 500 of 1000 bytes: half a bar with its
    // arrowhead. File 0 at rows[1] has no bytes and so only dashes.
    EXPECT_NE(rows[6].find("=>-"), std::string::npos);
    EXPECT_NE(rows[6].find(" 50 %"), std::string::npos);
    EXPECT_NE(term_.text().find("<col 2>"), std::string::npos);
    EXPECT_NE(term_.text().find("<col 9>"), std::string::npos);
    // Between frames the cursor rests at the start of the totals row,
    // hidden, with the echo off.
    EXPECT_EQ(s.cursor_row, 5);
    EXPECT_EQ(s.cursor_col, 0);
    EXPECT_FALSE(s.cursor_shown);
    EXPECT_FALSE(s.echo);
    // All drawing goes through the terminal object; neither standard output nor the log gets a
    // byte while rows can be drawn.
    EXPECT_EQ(cout_.text(), "");
    EXPECT_EQ(log_.str(), "");
}

TEST_F(batch_display, a_40_column_window_cuts_names_and_leaves_out_the_bar) {
    term_.set_window(24, 40);
    auto display = make();
    display->begin(3);
    for (int i = 0; i < 3; ++i) display->started(add(long_name(i), 1000, 500).progress);
    const screen s = shown();
    EXPECT_FALSE(s.wrapped);
    const std::vector<std::string> rows = s.from(5);
    ASSERT_EQ(rows.size(), 4u) << term_.text();
    EXPECT_LE(rapello::text_columns(rows[0]), 39);
    expect_rows(rows, 1, 3, 40);
    EXPECT_EQ(rows[1].find("=>"), std::string::npos);
    EXPECT_NE(rows[1].find("50 %"), std::string::npos);
}

TEST_F(batch_display, a_short_window_says_how_many_files_it_has_no_row_for) {
    // Eight rows less the cursor's own leave seven. Row numbers in the record are not limited by
    // this height: the frame still starts at row 5 and runs to row 11.
    term_.set_window(8, 80);
    auto display = make();
    display->begin(12);
    for (int i = 0; i < 10; ++i) display->started(add(long_name(i), 1000, 0).progress);
    const screen s = shown();
    const std::vector<std::string> rows = s.from(5);
    // Seven rows, all on the screen with the cursor's: the totals, five
    // files and the rest counted.
    ASSERT_EQ(rows.size(), 7u) << term_.text();
    expect_rows(rows, 1, 5, 80);
    // Ten files started and five have a row, so five are left. The two of the twelve that have not
    // started are not counted here.
    EXPECT_EQ(rows[6], "+5 more");
}

TEST_F(batch_display, a_file_that_ends_leaves_its_line_above_and_the_rows_below_move_up) {
    auto display = make();
    display->begin(3);
    fake_file& a = add("a.bin", 1000, 100);
    fake_file& b = add("b.bin", 1000, 200);
    fake_file& c = add("c.bin", 1000, 300);
    for (fake_file* f : {&a, &b, &c}) display->started(f->progress);
    b.part[0].downloaded = 1000;
    // The round is closed before the display is told of the end. The file keeps its sum, so its
    // 1000 bytes stay in the totals: 100 + 1000 + 300 = 1400 bytes, shown as 1.4 KiB.
    b.progress.segments_ended();
    display->ended(b.progress, "saved 'b.bin': 1000 B (1000 bytes) in 1.0 s, 1000 B/s");
    screen s = shown();
    std::vector<std::string> rows = s.from(5);
    ASSERT_EQ(rows.size(), 4u) << term_.text();
    EXPECT_EQ(rows[0], "saved 'b.bin': 1000 B (1000 bytes) in 1.0 s, 1000 B/s");
    EXPECT_EQ(rows[1].rfind("1 of 3 files  1.4 KiB", 0), 0u) << rows[1];
    EXPECT_EQ(rows[2].rfind("a.bin ", 0), 0u) << rows[2];
    EXPECT_EQ(rows[3].rfind("c.bin ", 0), 0u) << rows[3];

    // A failure and a file never started (skipped) leave their lines too;
    // the next file takes the row below the last one.
    display->ended(a.progress, "'a.bin' failed: the server answered 404 Not Found");
    fake_file skipped("d.bin", 0, 0);
    // Ended without ever being started, so there is no row to remove, only a line to leave and a
    // file to count.
    display->ended(skipped.progress, "skipped 'd.bin': saved by an earlier run");
    fake_file& e = add("e.bin", 1000, 0);
    display->started(e.progress);
    s = shown();
    rows = s.from(5);
    ASSERT_EQ(rows.size(), 6u) << term_.text();
    EXPECT_EQ(rows[1], "'a.bin' failed: the server answered 404 Not Found");
    EXPECT_EQ(rows[2], "skipped 'd.bin': saved by an earlier run");
    // The saved, the failed and the skipped file all count as ended, although c and e are still
    // running. The number given to begin is only the figure shown: this test ends five files after
    // begin(3).
    EXPECT_EQ(rows[3].rfind("3 of 3 files", 0), 0u) << rows[3];
    EXPECT_EQ(rows[4].rfind("c.bin ", 0), 0u) << rows[4];
    EXPECT_EQ(rows[5].rfind("e.bin ", 0), 0u) << rows[5];

    // The end: the rows go, the lines stay, the cursor where the totals
    // were, shown, with the echo on, for the summary.
    display->ended(c.progress, "saved 'c.bin'");
    display->ended(e.progress, "saved 'e.bin'");
    display->end();
    s = shown();
    // The first three entries are the end lines of the frame before. Five lines fill rows 5 to 9,
    // which puts the cursor on row 10.
    EXPECT_EQ(s.from(5), (std::vector<std::string>{rows[0], rows[1], rows[2], "saved 'c.bin'",
                                                   "saved 'e.bin'"}));
    EXPECT_EQ(s.cursor_row, 10);
    EXPECT_EQ(s.cursor_col, 0);
    EXPECT_TRUE(s.cursor_shown);
    EXPECT_TRUE(s.echo);
}

TEST_F(batch_display, a_long_end_line_wraps_above_and_the_rows_are_drawn_whole_below_it) {
    term_.set_window(24, 40);
    auto display = make();
    display->begin(2);
    fake_file& a = add("a.bin", 1000, 100);
    fake_file& b = add("b.bin", 1000, 100);
    display->started(a.progress);
    display->started(b.progress);
    // 15 characters and 40 more make 55, so in 40 columns the line fills one row and 15 columns of
    // the next. The display has to allow for both rows, or the totals would overwrite the second.
    const std::string line = "saved 'a.bin': " + std::string(40, 'x');
    display->ended(a.progress, line);
    const screen s = replay(term_.text(), 40);
    const std::vector<std::string> rows = s.from(5);
    ASSERT_EQ(rows.size(), 4u) << term_.text();
    EXPECT_EQ(rows[0] + rows[1], line);
    EXPECT_EQ(rows[2].rfind("1 of 2 files", 0), 0u) << rows[2];
    EXPECT_EQ(rows[3].rfind("b.bin ", 0), 0u) << rows[3];
}

TEST_F(batch_display, the_width_is_read_each_frame_and_a_resize_draws_afresh) {
    auto display = make();
    display->begin(2);
    display->started(add(long_name(0), 1000, 0).progress);
    // Narrower, no signal seen: the next frame fits the new width.
    term_.set_window(24, 40);
    display->started(add(long_name(1), 1000, 0).progress);
    // The first frame, drawn for 80 columns, is replayed at 40 as well and may wrap there, so only
    // the rows left by the second frame are checked, not the wrapped flag.
    screen s = shown();
    std::vector<std::string> rows = s.from(5);
    ASSERT_EQ(rows.size(), 3u) << term_.text();
    expect_rows(rows, 1, 2, 40);

    // A resize starts again on the cursor's line (the totals row's).
    term_.clear_text();
    term_.set_window(24, 60);
    // The record is read straight after the call, so resized must have drawn its frame by the time
    // it returns.
    display->resized();
    const std::string text = term_.text();
    EXPECT_EQ(text.rfind("<anchor 8><erl><mv 8,0><clr>", 0), 0u) << text;
    s = replay(text, 60);
    // The new frame has its totals on the anchor's row 8 itself, unlike a first frame, which
    // leaves the cursor's row blank and starts below it.
    rows = s.from(8);
    ASSERT_EQ(rows.size(), 3u) << text;
    expect_rows(rows, 1, 2, 60);
}

TEST_F(batch_display, a_stop_gives_the_terminal_back_and_a_continue_draws_afresh) {
    auto display = make();
    display->begin(2);
    fake_file& a = add("a.bin", 1000, 100);
    display->started(a.progress);
    term_.clear_text();
    display->stop_requested();
    // Below the two rows, cursor and echo as they were.
    EXPECT_EQ(term_.text(), "<mv 7,0><cur 1><echo 1>");
    // Stopped: an end is kept for later, nothing drawn.
    display->ended(a.progress, "saved 'a.bin'");
    display->resized();
    // The text is the same as before the two calls, which shows that both drew nothing while
    // stopped.
    EXPECT_EQ(term_.text(), "<mv 7,0><cur 1><echo 1>");

    display->continued();
    const screen s = shown();
    // Row 8 is the new anchor's blank row, then come the kept end line and the totals. The second
    // file has not started, so its size is unknown and the totals give no "of" part.
    EXPECT_EQ(s.from(8),
              (std::vector<std::string>{"", "saved 'a.bin'", "1 of 2 files  100 B  0 B/s"}));
    EXPECT_FALSE(s.cursor_shown);
    // The destructor without an end still gives cursor and echo back.
    display.reset();
    // The two marks are 7 and 8 characters long, hence the last 15 of the record.
    EXPECT_EQ(term_.text().substr(term_.text().size() - 15), "<cur 1><echo 1>");
}

// The program's signal thread reaches the list's display, the last one
// made, without holding it.
TEST_F(batch_display, job_control_signals_reach_the_lists_display) {
    auto display = make();
    display->begin(1);
    fake_file& a = add("a.bin", 1000, 100);
    display->started(a.progress);
    term_.clear_text();
    rapello::batch_display_stop_requested();
    EXPECT_EQ(term_.text(), "<mv 7,0><cur 1><echo 1>");
    rapello::batch_display_continued();
    // The expected row is built by the same function at 79 columns, one less than the window. Its
    // three pieces are simply joined, because replay drops the colour marks between them.
    const rapello::file_row row = rapello::file_row_text("a.bin", 100, 1000, 0, {}, 79);
    EXPECT_EQ(replay(term_.text(), 80).from(8),
              (std::vector<std::string>{"", "0 of 1 files  100 B of 1000 B  0 B/s",
                                        row.before + row.bar + row.after}));
    term_.clear_text();
    term_.set_window(24, 40);
    rapello::batch_display_resized();
    EXPECT_EQ(term_.text().rfind("<anchor 11><erl>", 0), 0u) << term_.text();
    display->end();
}

TEST_F(batch_display, in_the_background_nothing_is_drawn_and_the_end_lines_come_at_the_end) {
    term_.set_foreground(false);
    auto display = make();
    display->begin(1);
    fake_file& a = add("a.bin", 1000, 100);
    display->started(a.progress);
    display->ended(a.progress, "saved 'a.bin'");
    EXPECT_EQ(term_.text(), "");
    display->end();
    // Even without any frame the kept line reaches the terminal, as plain text with a line end and
    // no marks.
    EXPECT_EQ(term_.text(), "saved 'a.bin'\n");
}

TEST_F(batch_display, off_a_terminal_each_file_has_progress_lines_and_each_end_one_line) {
    // With none of the style's fields set, progress lines go to the log while end lines and notes
    // still go to the terminal object.
    term_.style_value = rapello::terminal_style{false, false, false};
    auto display = make();
    display->begin(3);
    fake_file& a = add("a.bin", 10000, 0);
    fake_file& b = add("b.bin", 0, 0);  // no length told
    display->started(a.progress);
    display->started(b.progress);
    // Moves the part's bytes and the round's received bytes together, as a transfer without bytes
    // from an earlier run would.
    const auto bring = [&](fake_file& f, std::uint64_t bytes) {
        f.part[0].downloaded += bytes;
        f.received += bytes;
    };
    set_time(1.9);
    bring(a, 1900);
    // With the thread paused, a call such as this one is what gives the display the chance to
    // write progress lines that have come due.
    display->line("a note");
    EXPECT_EQ(log_.str(), "");  // none due before 2 s
    set_time(2.0);
    bring(b, 500);
    fake_file skipped("c.bin", 0, 0);
    display->ended(skipped.progress, "skipped 'c.bin'");
    // For a, 1900 bytes in 2 s are 950 B/s, and the 8100 left take 8.5 s, shown as 0:09. For b no
    // length is known, so share and time left are absent. The skipped file was never started and
    // gets no progress line.
    EXPECT_EQ(log_.str(),
              "rapello: a.bin: 1.9 KiB of 9.8 KiB (19 %) at 950 B/s, 2.0 s, ETA 0:09\n"
              "rapello: b.bin: 500 B at 250 B/s, 2.0 s\n");
    // The next ones 5 s later, speeds of the time since.
    set_time(4.0);
    display->line("another note");
    set_time(7.0);
    bring(a, 5000);
    display->line("a third note");
    // An end writes no progress line of the file that ended.
    set_time(8.0);
    a.part[0].downloaded = 10000;
    a.progress.segments_ended();
    display->ended(a.progress, "saved 'a.bin'");
    // The note at 4.0 s brought no progress lines, being only 2 s after the last ones. At 7.0 s a
    // has gained 5000 bytes in 5 s, so 1000 B/s, and the 3100 left are rounded up to 4 s.
    EXPECT_EQ(log_.str(),
              "rapello: a.bin: 1.9 KiB of 9.8 KiB (19 %) at 950 B/s, 2.0 s, ETA 0:09\n"
              "rapello: b.bin: 500 B at 250 B/s, 2.0 s\n"
              "rapello: a.bin: 6.7 KiB of 9.8 KiB (69 %) at 1000 B/s, 7.0 s, ETA 0:04\n"
              "rapello: b.bin: 500 B at 0 B/s, 7.0 s\n");
    display->end();
    // The lines left above are messages: on the terminal's stream, no escapes.
    EXPECT_EQ(term_.text(), "a note\nskipped 'c.bin'\nanother note\na third note\nsaved 'a.bin'\n");
}

TEST_F(batch_display, a_dumb_terminal_gets_the_progress_lines_on_itself) {
    // With only the first field set, the progress lines move from the log to the terminal object,
    // in one stream with the messages. The line that is due is written ahead of the note that
    // prompted it.
    term_.style_value = rapello::terminal_style{true, false, false};
    auto display = make();
    display->begin(1);
    fake_file& a = add("a.bin", 1000, 0);
    display->started(a.progress);
    set_time(2.0);
    display->line("a note");
    display->ended(a.progress, "saved 'a.bin'");
    display->end();
    EXPECT_EQ(term_.text(),
              "rapello: a.bin: 0 B of 1000 B (0 %) at 0 B/s, 2.0 s, ETA --:--\n"
              "a note\nsaved 'a.bin'\n");
    EXPECT_EQ(log_.str(), "");
}

// The drawing thread's own frames: the figures follow the counters without
// any file starting or ending.
TEST_F(batch_display, the_thread_draws_a_frame_each_cycle) {
    auto display = make();
    // Replaces the hour set by make, before begin. The clock stays at zero throughout, so the
    // frames are paced by real waiting and not by the fake clock.
    display->cycle_pause = milliseconds(20);
    display->begin(1);
    fake_file& a = add("a.bin", 1000, 0);
    display->started(a.progress);
    a.part[0].downloaded = 420;
    // No file starts or ends after the counter changed, so only a frame of the display's own
    // thread can show 420 of 1000 bytes. The limit is real time and is reached only if no such
    // frame comes.
    EXPECT_TRUE(term_.wait_for_text(" 42 %", std::chrono::seconds(10)));
    display->end();
}

// Workers start and end their files on threads of their own while the
// display's thread draws: every end is left once, in one piece, and the
// rows are gone at the end.
TEST_F(batch_display, workers_on_their_own_threads_leave_every_end_whole) {
    // Built without make, so this test runs on the real clock with a 1 ms pause, to have many
    // frames fall between the workers' calls.
    auto display = std::make_unique<rapello::batch_display>(term_, log_);
    display->cycle_pause = milliseconds(1);
    constexpr int workers = 4;
    constexpr int each = 25;
    display->begin(workers * each);
    std::vector<std::thread> threads;
    for (int w = 0; w < workers; ++w) {
        // The worker number is copied because the loop changes it; the display may be taken by
        // reference because the threads are joined before it goes.
        threads.emplace_back([&display, w] {
            for (int i = 0; i < each; ++i) {
                const std::string name = "w" + std::to_string(w) + "-" + std::to_string(i);
                // Destroyed at the end of each pass, so the display must have let go of the file's
                // progress by the time ended returns.
                fake_file file(name, 1000, 0);
                display->started(file.progress);
                for (int step = 1; step <= 10; ++step) {
                    file.part[0].downloaded = 100u * static_cast<unsigned>(step);
                    file.received = 100u * static_cast<unsigned>(step);
                    std::this_thread::yield();
                }
                file.progress.segments_ended();
                display->ended(file.progress, "saved '" + name + "'");
            }
        });
    }
    for (std::thread& t : threads) t.join();
    display->end();
    const screen s = shown();
    std::map<std::string, int> ends;
    for (const std::string& row : s.from(5)) ++ends[row];
    // Checked before the lookups below, which would add missing keys. A leftover totals or file
    // row, or a blank row in between, would be one more key than the 100 end lines.
    EXPECT_EQ(ends.size(), static_cast<std::size_t>(workers * each));
    for (int w = 0; w < workers; ++w) {
        for (int i = 0; i < each; ++i) {
            // A missing line is looked up as 0 and a repeated one counts 2, so either fails the
            // check.
            EXPECT_EQ(ends["saved 'w" + std::to_string(w) + "-" + std::to_string(i) + "'"], 1);
        }
    }
    EXPECT_TRUE(s.cursor_shown);
    EXPECT_TRUE(s.echo);
}

TEST(file_progress, counts_the_engines_rounds_and_single_stream) {
    rapello::file_progress file;
    EXPECT_EQ(file.state(), rapello::file_state::queued);
    file.set_size(3000);
    rapello::progress__ parts[2];
    parts[0].total = 1000;
    parts[1].total = 2000;
    parts[0].downloaded = 1000;  // an earlier run's
    std::atomic<std::uint64_t> round{0};
    file.segments_started(rapello::progress_board{parts, 2, &round});
    parts[1].downloaded = 500;
    round = 500;
    // The sum over the parts, 1000 + 500, including bytes from an earlier run; fetched gives only
    // the 500 that this round counted.
    EXPECT_EQ(file.done(), 1500u);
    EXPECT_EQ(file.size(), 3000u);
    EXPECT_EQ(file.fetched(), 500u);
    file.segments_ended();
    // The board is gone; its sums stay.
    parts[1].downloaded = 0;
    round = 0;
    EXPECT_EQ(file.done(), 1500u);
    EXPECT_EQ(file.fetched(), 500u);
    // A plain transfer after it: from the file's start, counted on.
    file.single_started();
    file.single_progress(700);
    // The count of bytes in hand starts over at 700, since the plain transfer begins at the file's
    // start, while fetched adds them to the earlier round: 500 + 700 = 1200.
    EXPECT_EQ(file.done(), 700u);
    EXPECT_EQ(file.fetched(), 1200u);
    file.single_ended();
    EXPECT_EQ(file.fetched(), 1200u);
    file.note("through the proxy x");
    EXPECT_EQ(file.take_notes(), std::vector<std::string>{"through the proxy x"});
    // Taking the notes empties the list, so each is handed out once.
    EXPECT_TRUE(file.take_notes().empty());
}

TEST(batch_texts, a_files_row_fits_its_width) {
    struct row_case {
        std::string name;
        // A size of 0 stands for a length that was not told: the row then shows the bytes in hand
        // and has neither bar nor percentage.
        std::uint64_t done, size, speed;
        std::optional<std::uint64_t> left;
        int width;
        std::vector<std::string> has;
        std::vector<std::string> lacks;
        bool bar;
    };
    const std::string long_one = long_name(7);
    const std::vector<row_case> cases = {
        {"a.iso", 512, 1024, 2048, 3, 79, {"a.iso  ", "50 %", "2.0 KiB/s", "ETA 0:03"}, {}, true},
        {long_one,
         512,
         1024,
         2048,
         3,
         79,
         {"ubuntu", "...", "-7.iso", "50 %", "ETA 0:03"},
         {},
         true},
        {long_one, 512, 1024, 2048, 3, 0, {"...", "-7.iso", "50 %"}, {}, true},
        {long_one, 1024, 1024, 0, 0, 119, {"100 %"}, {}, true},
        // Narrow: the bar goes, then the time left, then the speed.
        {long_one,
         512,
         1024,
         2048,
         std::nullopt,
         39,
         {"-7.iso", "50 %", "2.0 KiB/s"},
         {"ETA"},
         false},
        {long_one, 512, 1024, 2048, 3, 20, {"50 %"}, {"KiB/s"}, false},
        {long_one, 512, 1024, 2048, 3, 4, {}, {"%"}, false},
        // No length told: the bytes in hand.
        {"b.bin",
         3 << 20,
         0,
         1 << 20,
         std::nullopt,
         79,
         {"b.bin", "3.0 MiB", "1.0 MiB/s"},
         {"%", "ETA"},
         false},
        {long_one, 3 << 20, 0, 1 << 20, std::nullopt, 30, {"3.0 MiB"}, {"MiB/s"}, false},
    };
    for (const row_case& c : cases) {
        const rapello::file_row row =
            rapello::file_row_text(c.name, c.done, c.size, c.speed, c.left, c.width);
        const std::string text = row.before + row.bar + row.after;
        SCOPED_TRACE(text + " at " + std::to_string(c.width));
        // A width of 0 is held to the same limit as a window of 80 columns, 79.
        EXPECT_LE(rapello::text_columns(text), c.width > 0 ? c.width : 79);
        for (const std::string& piece : c.has)
            EXPECT_NE(text.find(piece), std::string::npos) << piece;
        for (const std::string& piece : c.lacks)
            EXPECT_EQ(text.find(piece), std::string::npos) << piece;
        EXPECT_EQ(!row.bar.empty(), c.bar);
    }
}

TEST(batch_texts, the_totals_row_drops_the_time_left_then_the_speed_then_the_bytes) {
    // Everything but the three parameters is fixed: 12 MiB of 40 MiB at 2411724 B/s, which is 2.3
    // MiB/s. With known false the total size is left out.
    const auto totals = [](bool known, std::optional<std::uint64_t> left, int width) {
        return rapello::list_totals_text(3, 20, 12u << 20, 40u << 20, known, 2411724, left, width);
    };
    EXPECT_EQ(totals(true, 12, 0), "3 of 20 files  12.0 MiB of 40.0 MiB  2.3 MiB/s  ETA 0:12");
    EXPECT_EQ(totals(false, 12, 0), "3 of 20 files  12.0 MiB  2.3 MiB/s  ETA 0:12");
    EXPECT_EQ(totals(true, std::nullopt, 0), "3 of 20 files  12.0 MiB of 40.0 MiB  2.3 MiB/s");
    // The whole row is 56 columns, 46 without the time left, 35 without the speed and 13 with only
    // the file count. So 50 keeps the speed, 39 the bytes, 20 the count, and 10 leaves an empty
    // text instead of a cut one.
    EXPECT_EQ(totals(true, 12, 50), "3 of 20 files  12.0 MiB of 40.0 MiB  2.3 MiB/s");
    EXPECT_EQ(totals(true, 12, 39), "3 of 20 files  12.0 MiB of 40.0 MiB");
    EXPECT_EQ(totals(true, 12, 20), "3 of 20 files");
    EXPECT_EQ(totals(true, 12, 10), "");
}

}  // namespace
