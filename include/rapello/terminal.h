// The terminal layer: where drawing goes, the style standard output allows,
// and the pure escape texts behind it. Rows and columns travel together as
// a cell, the row first.
#pragma once

#include <cstdint>
#include <string>

namespace rapello {

// A cell of the screen: its row and its column, both from 0. Rows are the
// program's own numbers (see terminal), not the screen's.
struct cell {
    int row = 0;
    int col = 0;
};

// What may be written to standard output.
struct terminal_style {
    bool tty = false;     // it is a terminal
    bool cursor = false;  // the cursor may be moved: TERM is set and not "dumb"
    bool colour = false;  // colour escapes are welcome
};

// The style for standard output from whether it is a terminal and the
// variables TERM and NO_COLOR (null when unset). Colour is left out when
// NO_COLOR is set to anything but the empty string, and on a monochrome
// terminal (monochrome_term); cursor movement and colour both need a TERM
// that is set, not empty and not "dumb".
terminal_style decide_style(bool tty, const char* term, const char* no_color);
// TERM names a terminal without colour: "dumb", a name ending in "-mono" or
// "-m" (the terminfo convention for monochrome entries), or a DEC VT model
// ("vt" followed by digits alone, such as vt100 or vt220).
bool monochrome_term(const std::string& term);

// Where drawing goes. The program's code talks only to this interface; the
// escape sequences live in one implementation, so drawing can be tested by
// swapping in another one.
//
// Rows are the program's own numbers. The terminal never asks where its
// cursor is: it follows the cursor through everything it writes itself and
// moves relative to that, so a row means the same line however much the
// screen has scrolled meanwhile.
class terminal {
public:
    virtual ~terminal() = default;
    virtual terminal_style style() const = 0;
    // The cursor cell as followed; false (and 0, 0) when the cursor cannot
    // be moved.
    virtual bool read_cursor(cell& at) = 0;
    // Moves the cursor; rows below the bottom scroll the screen. False when
    // the cursor cannot be moved or the row has surely left the screen.
    virtual bool move(cell to) = 0;
    virtual void color(std::uint16_t attribute) = 0;
    virtual void cursor_visible(bool show) = 0;
    // Drawing text, at the cursor in the current colour.
    virtual void write(const std::string& text) = 0;
    // Takes the line the cursor stands on as the start of a new drawing:
    // puts the cursor in its first column and returns the line's row, a row
    // after every row handed out before (which no longer count: output the
    // terminal did not write may have come between).
    virtual int anchor() = 0;
    // Erases from the cursor to the end of the screen.
    virtual void clear_below() = 0;
    // Erases the cursor's row.
    virtual void erase_line() = 0;
    // The window in character cells; false (and 0, 0) when unknown.
    virtual bool window(int& rows, int& cols) = 0;
    // True while the process may draw: it is in the terminal's foreground
    // process group (or the terminal is not its controlling one).
    virtual bool foreground() = 0;
    // Echo of typed input. Off while drawing, so that keys typed ahead for
    // the shell do not land in the display and move the cursor; the keys
    // themselves stay queued for whoever reads next.
    virtual void input_echo(bool on) = 0;
};

// The terminal of standard output: ANSI escapes when it is a terminal, and
// no escapes at all (reads give 0, 0; moves fail) when it is a file or pipe
// or a dumb terminal. The drawing text is written either way.
terminal& stdout_terminal();
// The same for standard error, for a run whose standard output carries the
// download's bytes. Once it is made, the restorers below put back what it
// changed.
terminal& stderr_terminal();
// Standard error is a terminal: a note there may be rewritten in place.
bool stderr_is_terminal();

// Pure escape texts (no I/O), so the mapping can be tested.
std::string sgr_for_attribute(std::uint16_t attribute);  // 7 -> reset
// From a cursor in any column: rows_down lines down (line ends, which scroll
// at the bottom) or up (negative), then column col counted from the left.
std::string relative_move_sequence(int rows_down, int col);
// Follows a cursor at row, col through text as a terminal of the given
// width moves it (0: unknown, no wrapping): printable characters advance
// (wrapping before a character written past the last column), '\n' goes to
// the next row's first column, '\r' to the first column, '\t' to the next
// multiple of 8 (not past the last column), '\b' one back.
void follow_text(const std::string& text, int& row, int& col, int columns);

// The cursor calls the drawing code makes. Rows and columns pass through
// them as 16-bit numbers, as a console's coordinates are.
//
// The cursor's cell as the terminal follows it; 0, 0 when it cannot tell.
cell cursor_cell(terminal& term);
// Moves the cursor to a cell; false when the terminal cannot.
bool move_cursor(terminal& term, cell to);
// A speed figure at a cell: bright cyan, then the normal colour again.
void draw_figure(terminal& term, cell at, const std::string& figure);

// Async-signal-safe: puts back what drawing changed on the terminal drawn
// on (the default colour, a visible cursor, the echo of
// input), writing straight to its descriptor; nothing when nothing changed.
void restore_terminal_from_signal();
// The same from ordinary code: text still buffered for standard output
// comes out first.
void restore_terminal();

}  // namespace rapello
