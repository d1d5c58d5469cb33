// The names the program was first designed with, kept for the code and
// tests that still speak them. Each is a thin alias of a descriptive name;
// new code uses those. Names that stayed what they were where they live:
// progress__ (progress.h: one part's bytes received, its length and its state),
// timer__ (single_line.h: an interval of whole seconds), wrtdatafn__
// (output.h: one part's writer), MemoryStruct (transfer.h: the headers of a
// probe as received), out__file (paths.h: a path with a suffix before its
// extension) and options::threads (cli.h: the requested part count).
#pragma once

#include <cstdint>

#include "rapello/format.h"
#include "rapello/terminal.h"

namespace rapello {

// A cell in the console's own order: X the COLUMN, Y the ROW (the program's
// own code says cell, row first).
struct COORD {
    std::int16_t X = 0;
    std::int16_t Y = 0;
};

// The terminal the console calls without a terminal argument draw on:
// standard output's, made as the program starts; tests point it elsewhere.
extern terminal* hstdout;

// cursor_cell in the console's order; 0, 0 without a terminal.
inline COORD GetConsoleCursorPosition(terminal* handle) {
    COORD platform;
    if (handle != nullptr) {
        const cell at = cursor_cell(*handle);
        platform.X = static_cast<std::int16_t>(at.col);
        platform.Y = static_cast<std::int16_t>(at.row);
    }
    return platform;
}

// mode 0: cursor_cell into x (the row) and y (the column), always true;
// any other mode: move_cursor to row x, column y.
inline bool current_console_cursor(terminal& term, int& x, int& y, int mode) {
    if (mode == 0) {
        const cell at = cursor_cell(term);
        x = at.row;
        y = at.col;
        return true;
    }
    return move_cursor(term, cell{x, y});
}
inline bool current_console_cursor(int& x, int& y, int mode) {
    return current_console_cursor(*hstdout, x, y, mode);
}

// terminal::color: a console attribute (7 the normal colour).
inline void setConsoleColor(terminal& term, std::uint16_t color) { term.color(color); }
inline void setConsoleColor(std::uint16_t color) { setConsoleColor(*hstdout, color); }

// terminal::cursor_visible.
inline void console_cursor(terminal& term, bool show) { term.cursor_visible(show); }
inline void console_cursor(bool show) { console_cursor(*hstdout, show); }

// mebibytes_to_bytes.
inline std::uint64_t MB2B(float megabytes) { return mebibytes_to_bytes(megabytes); }

}  // namespace rapello
