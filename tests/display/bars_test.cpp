#include <gtest/gtest.h>

#include <string>

#include "rapello/display.h"
#include "recording_terminal.h"

namespace {

using rapello::pbar;
using rapello::pbar_bar_text;
using rapello::pbar_color;
using rapello::pbar_percent_text;

std::string rep(char c, int n) { return std::string(static_cast<std::size_t>(n), c); }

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
    EXPECT_EQ((pbar_bar_text(1.2f, 50) + pbar_percent_text(1.2f)).size(), 66u);
    EXPECT_EQ((pbar_bar_text(0.3f, 50) + pbar_percent_text(0.3f)).size(), 56u);
}

TEST(pbar, other_widths) {
    EXPECT_EQ(pbar_bar_text(0.5f, 10), "====>-----");
    EXPECT_EQ(pbar_bar_text(1.0f, 4), "====");
    EXPECT_EQ(pbar_bar_text(0.25f, 4), ">---");
}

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
    rapello::COORD cell;
    cell.X = 9;  // row
    cell.Y = 3;  // column
    pbar(term, 0.5f, cell, 17, 50);
    EXPECT_EQ(term.text(), "<mv 9,3><col 3>" + rep('=', 24) + ">" + rep('-', 25) + "<col 7>  50 %");
    EXPECT_EQ(cout.text(), "");
}

}  // namespace
