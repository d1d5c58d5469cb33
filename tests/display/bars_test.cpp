/*
 * Checks the text and colour of progress bars and the layout chosen for a window, largely from
 * tables of inputs and expected results. The text helpers are compared as plain strings, while
 * pbar draws on a recording terminal whose log spells out cursor moves and colour changes in
 * order. The layout tests need no terminal: they pass row and column counts to bar_width_for and
 * choose_layout and compare what comes back.
 */
#include "rapello/bars.h"

#include <gtest/gtest.h>

#include <string>

#include "recording_terminal.h"

namespace {

using rapello::pbar;
using rapello::pbar_bar_text;
using rapello::pbar_color;
using rapello::pbar_percent_text;

// n must not be negative: the cast would turn it into a huge length and the string constructor
// would throw.
std::string rep(char c, int n) { return std::string(static_cast<std::size_t>(n), c); }

// The filled cells are in effect the whole part of fraction times width, and the last one is drawn
// as '>' unless the bar is exactly full. 0.456 of 50 is 22.8, so 22 cells: 21 '=' and a '>'. The
// percentage is rounded instead, so 0.999 reads 100 % while its bar still has an empty cell.
TEST(pbar, bar_shapes_and_percentages) {
    struct row {
        float fraction;
        std::string bar;
        const char* percent;
    };
    const row rows[] = {
        {0.0f, rep('-', 50), "   0 %"},
        {0.5f, rep('=', 24) + ">" + rep('-', 25), "  50 %"},
        {1.0f, rep('=', 50), " 100 %"},
        // The step is a hair below 1/50, so 0.02 already fills one cell.
        {0.02f, ">" + rep('-', 49), "   2 %"},
        {0.0199f, rep('-', 50), "   2 %"},
        {0.999f, rep('=', 48) + ">-", " 100 %"},
        {0.456f, rep('=', 21) + ">" + rep('-', 28), "  46 %"},
        // More received than the part's length: the bar grows past its width.
        {1.2f, rep('=', 59) + ">", " 120 %"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << "fraction " << r.fraction);
        EXPECT_EQ(pbar_bar_text(r.fraction, 50), r.bar);
        EXPECT_EQ(pbar_percent_text(r.fraction), r.percent);
    }
    // The percentage takes six characters in both cases: 60 + 6 for the overlong bar, 50 + 6 for
    // the normal one.
    EXPECT_EQ((pbar_bar_text(1.2f, 50) + pbar_percent_text(1.2f)).size(), 66u);
    EXPECT_EQ((pbar_bar_text(0.3f, 50) + pbar_percent_text(0.3f)).size(), 56u);
}

TEST(pbar, other_widths) {
    EXPECT_EQ(pbar_bar_text(0.5f, 10), "====>-----");
    EXPECT_EQ(pbar_bar_text(1.0f, 4), "====");
    // A quarter of 4 is one cell, and a lone filled cell is the '>' itself.
    EXPECT_EQ(pbar_bar_text(0.25f, 4), ">---");
}

// Fourteen colours are in use: part 13 gets 15, and part 14, asking for 16, starts again at 2.
TEST(pbar, part_colours_fold_into_two_to_fifteen) {
    // Part i is given colour i + 2.
    static const int expected[20] = {2,  3,  4,  5,  6, 7, 8, 9, 10, 11,
                                     12, 13, 14, 15, 2, 3, 4, 5, 6,  7};
    for (int part = 0; part < 20; ++part) {
        SCOPED_TRACE(testing::Message() << "part " << part);
        EXPECT_EQ(pbar_color(part + 2), expected[part]);
    }
}

TEST(pbar, draws_at_its_cell_in_its_colour_then_resets) {
    rapello_test::captured_cout cout;
    rapello_test::recording_terminal term;
    rapello::cell at;
    at.row = 9;
    at.col = 3;
    // Colour 17 folds to 3. The change to colour 7 comes before the percentage, so only the bar
    // carries the part's colour.
    pbar(term, 0.5f, at, 17, 50);
    EXPECT_EQ(term.text(), "<mv 9,3><col 3>" + rep('=', 24) + ">" + rep('-', 25) + "<col 7>  50 %");
    EXPECT_EQ(cout.text(), "");
}

// pbar limits the bar to its width, where pbar_bar_text alone would give 12 cells for 1.2 of 10.
// The percentage is not limited and still shows 120.
TEST(pbar, a_region_past_its_length_keeps_the_bar_within_its_width) {
    rapello_test::recording_terminal term;
    rapello::cell at;
    at.row = 2;
    pbar(term, 1.2f, at, 2, 10);
    EXPECT_EQ(term.text(), "<mv 2,0><col 2>" + rep('=', 10) + "<col 7> 120 %");
}

// A known window leaves seven columns beside the bar, six for the percentage and one kept free, so
// 57 columns still give 50 and 56 give 49. Zero columns means unknown and gives the full 50.
TEST(layout, bar_width_follows_the_window_and_never_passes_fifty) {
    struct row {
        int columns;
        int width;
    };
    static const row rows[] = {
        {0, 50}, {200, 50}, {80, 50}, {57, 50}, {56, 49}, {60, 50}, {40, 33}, {33, 26}, {12, 5},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.columns << " columns");
        EXPECT_EQ(rapello::bar_width_for(r.columns), r.width);
        if (r.columns > 0) {
            // The widest line, "=...= 100 %", ends before the last column.
            EXPECT_LT(static_cast<int>(pbar_bar_text(1.0f, r.width).size() +
                                       pbar_percent_text(1.0f).size()),
                      r.columns);
        }
    }
}

// The full form needs parts + 4 rows, the compact one 3 rows and 12 columns. With 20 parts, 24
// rows are just enough and 23 switch to compact. Even when nothing fits, bar_width is still worked
// out from the columns: 11 give 4.
TEST(layout, the_form_that_fits_the_window) {
    using rapello::display_form;
    struct row {
        int parts, rows, columns;
        display_form form;
        int bar_width, speed_col, taken, end;
    };
    static const row rows[] = {
        // Start row, speed, blank, the bars, blank: parts + 4 rows.
        {4, 24, 80, display_form::full, 50, 21, 8, 8},
        {20, 24, 80, display_form::full, 50, 21, 24, 24},
        {4, 8, 80, display_form::full, 50, 21, 8, 8},
        {1, 5, 80, display_form::full, 50, 21, 5, 5},
        // Too few rows: the speed and one bar for the whole file.
        {20, 23, 80, display_form::compact, 50, 21, 3, 3},
        {8, 10, 80, display_form::compact, 50, 21, 3, 3},
        {20, 15, 80, display_form::compact, 50, 21, 3, 3},
        {4, 7, 80, display_form::compact, 50, 21, 3, 3},
        {4, 3, 80, display_form::compact, 50, 21, 3, 3},
        // Narrow: the bars shrink; below 33 columns the figure at column 21
        // would reach the last column, and the compact form puts it at 0.
        {4, 24, 60, display_form::full, 50, 21, 8, 8},
        {4, 24, 40, display_form::full, 33, 21, 8, 8},
        {4, 24, 33, display_form::full, 26, 21, 8, 8},
        {4, 24, 32, display_form::compact, 25, 0, 3, 3},
        {4, 24, 12, display_form::compact, 5, 0, 3, 3},
        // Nothing fits.
        {4, 24, 11, display_form::none, 4, 0, 1, 1},
        {4, 2, 80, display_form::none, 50, 0, 1, 1},
        // An unknown window is taken as large enough.
        {20, 0, 0, display_form::full, 50, 21, 24, 24},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.parts << " parts in " << r.columns << "x" << r.rows);
        // Rows go before columns in this call, the reverse of the trace text above.
        const rapello::display_layout layout = rapello::choose_layout(r.parts, r.rows, r.columns);
        EXPECT_EQ(layout.form, r.form);
        EXPECT_EQ(layout.bar_width, r.bar_width);
        EXPECT_EQ(layout.speed_col, r.speed_col);
        EXPECT_EQ(layout.rows, r.taken);
        EXPECT_EQ(layout.end, r.end);
        // An unknown window has 0 rows here, so the limit can only be checked for a known one.
        if (r.rows > 0) {
            EXPECT_LE(layout.rows, r.rows);
        }
    }
}

}  // namespace
