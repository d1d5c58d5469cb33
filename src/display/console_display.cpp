// The program's display of a download: what the engine reports, drawn on one
// terminal.
#include <cstdint>

#include "rapello/display.h"

namespace rapello {

console_display::console_display(terminal& term) : term_(term), meter_(term), line_(term) {}

console_display::~console_display() = default;

void console_display::begin() {
    console_cursor(term_, false);
    int row = 0;
    int col = 0;
    current_console_cursor(term_, row, col, 0);
    meter_.start_pt.X = static_cast<std::int16_t>(row);
    meter_.start_pt.Y = static_cast<std::int16_t>(col);
    meter_.startx = row + 1;
}

void console_display::segments_started(const progress_board& board) {
    if (rounds_ > 0) {
        // A later round (the server ignored the ranges, so the file comes
        // once more in one part) draws below the display of the round that
        // found out.
        meter_.start_pt.X = static_cast<std::int16_t>(meter_.endx - 1);
        meter_.startx = meter_.endx;
    }
    ++rounds_;
    meter_.lay_out(board);
    // Reserve the display's rows first: at the bottom of the window the
    // screen scrolls once here, and the rows handed out above stay valid
    // while the display draws them (a line end after the speed figure must
    // not scroll the screen under the bars).
    int reserve_row = meter_.endx;
    int reserve_col = 0;
    current_console_cursor(term_, reserve_row, reserve_col, 1);
    meter_.start();
}

void console_display::segments_ended() {
    meter_.stop();
    int end_row = meter_.endx;
    int end_col = 0;
    current_console_cursor(term_, end_row, end_col, 1);
}

void console_display::single_started() { line_.begin(); }

void console_display::single_progress(std::uint64_t received) { line_.update(received); }

void console_display::single_ended() { line_.end(); }

}  // namespace rapello
