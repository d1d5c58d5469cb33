#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "process.h"
#include "rapello/display.h"
#include "recording_terminal.h"

namespace {

using rapello::cursor_move_sequence;
using rapello::sgr_for_attribute;

TEST(escapes, attribute_to_sgr) {
    struct row {
        std::uint16_t attribute;
        const char* sgr;
    };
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

TEST(escapes, cursor_move_is_one_based_row_then_column) {
    EXPECT_EQ(cursor_move_sequence(0, 0), "\x1b[1;1H");
    EXPECT_EQ(cursor_move_sequence(4, 21), "\x1b[5;22H");
    EXPECT_EQ(cursor_move_sequence(23, 79), "\x1b[24;80H");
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
    EXPECT_TRUE(rapello::current_console_cursor(x, y, 0));
    EXPECT_EQ(x, 12);
    EXPECT_EQ(y, 34);
    EXPECT_TRUE(rapello::current_console_cursor(x, y, 1));
    // Rows and columns are narrowed to 16 bits on the way out.
    int far_row = 65536 + 5;
    int col = 2;
    rapello::current_console_cursor(far_row, col, 1);
    EXPECT_EQ(console.text(), "<mv 12,34><mv 5,2>");
}

TEST(console_cursor, failed_read_gives_the_top_left_cell) {
    rapello_test::captured_console console;
    console.term.cursor_row = 12;
    console.term.cursor_col = 34;
    console.term.readable = false;
    const rapello::COORD platform = rapello::GetConsoleCursorPosition(&console.term);
    EXPECT_EQ(platform.X, 0);
    EXPECT_EQ(platform.Y, 0);
    int x = -1;
    int y = -1;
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
    EXPECT_EQ(console.text(), "<cur 0><col 11><cur 1><col 7>");
}

std::string termprobe_path() {
    char self[PATH_MAX] = {};
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string path = n > 0 ? std::string(self, static_cast<std::size_t>(n)) : "";
    return path.substr(0, path.rfind('/') + 1) + "termprobe";
}

TEST(stdout_terminal, on_a_pipe_only_the_drawing_text_is_written) {
    const std::string probe = termprobe_path();
    ASSERT_EQ(access(probe.c_str(), X_OK), 0) << probe;
    rapello_test::run_options opts;
    opts.timeout_s = 30;
    const rapello_test::run_result result = rapello_test::run_program({probe, "plain"}, opts);
    EXPECT_EQ(result.status, 0) << result.err;
    // Reads give the top-left cell, moves fail, colours and the cursor write
    // nothing: not a single escape byte. The text written through the
    // terminal (" B") comes out in order with what went to std::cout.
    EXPECT_EQ(result.out, "A read 0 0 move 0 B cell 0 0 C\n");
    EXPECT_EQ(result.out.find('\x1b'), std::string::npos);
}

}  // namespace
