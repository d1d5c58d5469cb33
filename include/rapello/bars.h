// One part's progress bar, and how the display of the bars fits a window.
#pragma once

#include <chrono>
#include <string>

#include "rapello/progress.h"
#include "rapello/terminal.h"

namespace rapello {

// --- bars -------------------------------------------------------------------------

// The bar text (without colour) and the percentage text as pbar draws them.
std::string pbar_bar_text(float fraction, int width);
std::string pbar_percent_text(float fraction);
int pbar_color(int color);  // folded into 2..15
// Draws the bar (never longer than width, even past a whole part) and the
// percentage.
void pbar(terminal& term, float fraction, cell at, int color, int width);
// What is said right of a part's bar about the connection that asks for
// its bytes: "stalled", or "retry 2/5 in 4 s" (the attempt about to be
// made of those allowed, and the whole seconds until it starts, rounded up);
// empty when there is nothing to say.
std::string part_state_text(const progress__& part, std::chrono::steady_clock::time_point now);

// --- layout -------------------------------------------------------------------------

// Columns of the speed figure's widest text ("1234.5 MB/s").
inline constexpr int widest_figure = 11;

// The widest bar: bar and " 100 %" end before the last column, and never
// wider than 50 (0 columns: unknown, 50).
int bar_width_for(int columns);

enum class display_form {
    none,     // the window is too small to draw anything safely
    compact,  // the speed and one bar for the whole file
    full,     // the speed and one bar per part
};

struct display_layout {
    display_form form = display_form::full;
    int bar_width = 50;
    int speed_col = 21;
    int columns = 0;  // the window's width; 0: unknown, as wide as needed
    // Rows the display takes from its start row on, the start row included;
    // all of them must fit on the screen at once.
    int rows = 0;
    // The row below the display, counted from the start row: where the
    // cursor is left when the display ends.
    int end = 0;

    bool operator==(const display_layout& other) const;
};

// The layout of a display of parts bars in a window (0 rows or columns:
// unknown, as large as needed). The full form needs parts + 4 rows (start
// row, speed, a blank, the bars, a blank) and the speed at column 21 with
// its widest figure before the last column; the compact form 3 rows and
// 12 columns, the speed at column 21 when it fits there, else at 0.
display_layout choose_layout(int parts, int rows, int columns);

}  // namespace rapello
