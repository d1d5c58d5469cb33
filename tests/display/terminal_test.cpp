/*
 * Checks the terminal layer from its pure functions up to the console calls built on it. The first
 * tests are tables that compare escape sequences, cursor tracking and style decisions with exact
 * expected results, and need no terminal. The console_cursor tests create a captured_console
 * first, which redirects the calls that take no terminal argument to a recording terminal and
 * restores the old one at the end of the test. What those calls did is then read back as text or
 * through the coordinates they return.
 */
#include "rapello/terminal.h"

#include <gtest/gtest.h>

#include <string>

#include "rapello/legacy_names.h"
#include "recording_terminal.h"

namespace {

using rapello::decide_style;
using rapello::follow_text;
using rapello::relative_move_sequence;
using rapello::sgr_for_attribute;

TEST(escapes, attribute_to_sgr) {
    struct row {
        std::uint16_t attribute;
        const char* sgr;
    };
    // The attribute has blue in bit 1 and red in bit 4, while the escape codes have them the other
    // way round, so 1 gives 34 and 4 gives 31. Bit 8 moves the code from the 30s to the 90s: 11 is
    // 8 + 3, and 3 is 36, hence 96. Attribute 7 is a full reset instead of 37.
    static const row rows[] = {
        {7, "\x1b[0m"},
        {0, "\x1b[30m"},
        {1, "\x1b[34m"},
        {2, "\x1b[32m"},
        {3, "\x1b[36m"},
        {4, "\x1b[31m"},
        {5, "\x1b[35m"},
        {6, "\x1b[33m"},
        {8, "\x1b[90m"},
        {9, "\x1b[94m"},
        {10, "\x1b[92m"},
        {11, "\x1b[96m"},
        {12, "\x1b[91m"},
        {13, "\x1b[95m"},
        {14, "\x1b[93m"},
        {15, "\x1b[97m"},
        // Background bits do not change the foreground that is set.
        {0x1a, "\x1b[92m"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << "attribute " << r.attribute);
        EXPECT_EQ(sgr_for_attribute(r.attribute), r.sgr);
    }
}

TEST(escapes, relative_moves_go_by_line_ends_and_up_then_set_the_column) {
    struct row {
        int rows_down;
        int col;
        const char* sequence;
    };
    // The carriage return comes after the vertical part and before the step right, so the column
    // counts from a known 0 wherever the cursor was. For -7 and 5 that is up 7, back to column 0,
    // right 5.
    static const row rows[] = {
        {0, 0, "\r"},
        {0, 21, "\r\x1b[21C"},
        // Down by line ends, which scroll at the bottom of the screen.
        {1, 0, "\n\r"},
        {3, 21, "\n\n\n\r\x1b[21C"},
        {-1, 0, "\x1b[1A\r"},
        {-7, 5, "\x1b[7A\r\x1b[5C"},
        // Column 1 is one step right of the first; there is no step of 0.
        {0, 1, "\r\x1b[1C"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.rows_down << " rows, column " << r.col);
        EXPECT_EQ(relative_move_sequence(r.rows_down, r.col), r.sequence);
    }
}

TEST(follow_text, the_cursor_is_followed_through_text_tabs_and_line_ends) {
    struct row {
        const char* name;
        int row, col;
        std::string text;
        int columns;
        int end_row, end_col;
    };
    // Rows and columns count from 0, so in 80 columns the last one is 79, and 80 means the line is
    // full with the wrap still to come. The label goes from row 4 to row 5, its tab to column 8,
    // and its 14 characters end at 22. The 170 characters fill two rows of 80 and leave 10 on the
    // third, from row 3 to row 5.
    const row rows[] = {
        {"plain text", 0, 0, "abc", 80, 0, 3},
        {"the single stream's label", 4, 16, "\n\tDownloading : ", 80, 5, 22},
        {"a speed figure and its line end", 5, 21, "  1.4 MB/s\n", 80, 6, 0},
        {"tab from column 5", 0, 5, "\t", 80, 0, 8},
        {"tab from a stop", 0, 8, "\t", 80, 0, 16},
        {"tab near the edge stops at the last column", 0, 77, "\t", 80, 0, 79},
        {"carriage return", 2, 9, "\r", 80, 2, 0},
        {"backspace", 2, 9, "\b", 80, 2, 8},
        {"backspace at the first column", 2, 0, "\b", 80, 2, 0},
        {"up to the last column: the wrap waits", 0, 78, "ab", 80, 0, 80},
        {"one more character wraps", 0, 78, "abc", 80, 1, 1},
        {"a line end after a full line is one row", 0, 78, "ab\n", 80, 1, 0},
        {"backspace with the wrap waiting", 0, 78, "ab\b", 80, 0, 78},
        {"a long line wraps twice", 3, 0, std::string(170, 'x'), 80, 5, 10},
        {"unknown width: no wrapping", 0, 100, "abc", 0, 0, 103},
        {"multi-byte characters count once", 0, 0, "\xc3\xa9t\xc3\xa9", 80, 0, 3},
        {"other controls stay", 1, 4, std::string("\a\x01", 2), 80, 1, 4},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // follow_text updates the position in place, so it gets copies and the table row stays as
        // the starting point.
        int row_now = r.row;
        int col_now = r.col;
        follow_text(r.text, row_now, col_now, r.columns);
        EXPECT_EQ(row_now, r.end_row);
        EXPECT_EQ(col_now, r.end_col);
    }
}

TEST(style, colour_and_cursor_from_the_environment) {
    struct row {
        bool tty;
        const char* term;
        const char* no_color;
        bool cursor;
        bool colour;
    };
    // Each condition can only take something away: no terminal or no usable TERM removes both
    // abilities, while NO_COLOR and monochrome names remove colour alone. The names "vt" and
    // "vt100-color" keep their colour, so a leading "vt" is not enough to count as monochrome.
    static const row rows[] = {
        {true, "xterm-256color", nullptr, true, true},
        {true, "tmux-256color", nullptr, true, true},
        {true, "screen", nullptr, true, true},
        // NO_COLOR counts only when it is not empty.
        {true, "xterm", "", true, true},
        {true, "xterm", "1", true, false},
        {true, "xterm", "no", true, false},
        // Monochrome entries: cursor movement yes, colour no.
        {true, "xterm-mono", nullptr, true, false},
        {true, "vt100-m", nullptr, true, false},
        {true, "vt100", nullptr, true, false},
        {true, "vt220", nullptr, true, false},
        {true, "vt100-color", nullptr, true, true},
        {true, "vt", nullptr, true, true},
        // Dumb or unknown: neither.
        {true, "dumb", nullptr, false, false},
        {true, "", nullptr, false, false},
        {true, nullptr, nullptr, false, false},
        // Not a terminal: neither, whatever the variables say.
        {false, "xterm-256color", nullptr, false, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message()
                     << "tty " << r.tty << ", TERM " << (r.term ? r.term : "(unset)")
                     << ", NO_COLOR " << (r.no_color ? r.no_color : "(unset)"));
        const rapello::terminal_style style = decide_style(r.tty, r.term, r.no_color);
        EXPECT_EQ(style.tty, r.tty);
        EXPECT_EQ(style.cursor, r.cursor);
        EXPECT_EQ(style.colour, r.colour);
    }
}

TEST(console_cursor, read_and_move_back_use_the_same_row_and_column) {
    rapello_test::captured_console console;
    console.term.cursor_row = 12;
    console.term.cursor_col = 34;
    const rapello::COORD platform = rapello::GetConsoleCursorPosition(&console.term);
    EXPECT_EQ(platform.X, 34);  // column first in platform order
    EXPECT_EQ(platform.Y, 12);
    int x = -1;
    int y = -1;
    // The last argument picks the direction: 0 reads the cursor into x and y, 1 moves it to them.
    // Here x is the row and y the column, the reverse of COORD.
    EXPECT_TRUE(rapello::current_console_cursor(x, y, 0));
    EXPECT_EQ(x, 12);
    EXPECT_EQ(y, 34);
    EXPECT_TRUE(rapello::current_console_cursor(x, y, 1));
    // Rows and columns are narrowed to 16 bits on the way out.
    int far_row = 65536 + 5;
    int col = 2;
    // 65541 is 65536 + 5, so the low 16 bits leave row 5 in the recorded move.
    rapello::current_console_cursor(far_row, col, 1);
    EXPECT_EQ(console.text(), "<mv 12,34><mv 5,2>");
}

TEST(console_cursor, failed_read_gives_the_top_left_cell) {
    rapello_test::captured_console console;
    console.term.cursor_row = 12;
    console.term.cursor_col = 34;
    // The recording terminal still fills in 12 and 34 when it reports failure, so the zeros below
    // show that the caller drops a cell from a failed read.
    console.term.readable = false;
    const rapello::COORD platform = rapello::GetConsoleCursorPosition(&console.term);
    EXPECT_EQ(platform.X, 0);
    EXPECT_EQ(platform.Y, 0);
    int x = -1;
    int y = -1;
    // Starting from -1 shows that a failed read still writes both coordinates.
    rapello::current_console_cursor(x, y, 0);
    EXPECT_EQ(x, 0);
    EXPECT_EQ(y, 0);
}

TEST(console_cursor, colour_and_visibility_reach_the_terminal) {
    rapello_test::captured_console console;
    rapello::console_cursor(false);
    rapello::setConsoleColor(11);
    rapello::console_cursor(true);
    rapello::setConsoleColor(7);
    // The markers stand in call order, so this also checks that each call reaches the terminal
    // once and that none is held back or merged.
    EXPECT_EQ(console.text(), "<cur 0><col 11><cur 1><col 7>");
}

}  // namespace
