// Terminal primitives, number formatting, bars, the segmented speed meter,
// the single-stream progress line and the console display that shows a
// download's progress through them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <iosfwd>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "rapello/engine.h"

namespace rapello {

// --- terminal layer -----------------------------------------------------------

// A cell as the program names it: X is the ROW, Y the COLUMN, both from 0.
struct COORD {
    std::int16_t X = 0;
    std::int16_t Y = 0;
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
    virtual bool read_cursor(int& row, int& col) = 0;
    // Moves the cursor; rows below the bottom scroll the screen. False when
    // the cursor cannot be moved or the row has surely left the screen.
    virtual bool move(int row, int col) = 0;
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
// Every console call without a terminal argument goes to *hstdout; tests
// point it elsewhere.
extern terminal* hstdout;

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

// Cursor cell of the given terminal in platform order: X column, Y row.
COORD GetConsoleCursorPosition(terminal* handle);
// mode 0 reads the cursor into x (row) and y (column); any other mode moves
// the cursor there, both narrowed to 16 bits.
bool current_console_cursor(terminal& term, int& x, int& y, int mode);
bool current_console_cursor(int& x, int& y, int mode);  // on *hstdout
void setConsoleColor(terminal& term, std::uint16_t color);
// A speed figure at (row, col): bright cyan, then the normal colour again.
void draw_figure(terminal& term, int row, int col, const std::string& figure);
void setConsoleColor(std::uint16_t color);  // on *hstdout
void console_cursor(terminal& term, bool show);
void console_cursor(bool show);  // on *hstdout
// Async-signal-safe: puts back what drawing changed on the terminal of
// standard output (the default colour, a visible cursor, the echo of
// input), writing straight to its descriptor; nothing when nothing changed.
void restore_terminal_from_signal();
// The same from ordinary code: text still buffered for standard output
// comes out first.
void restore_terminal();

// --- formatting -----------------------------------------------------------------

float float_precision(float value, int digits);
double double_precision(double value, int digits);
template <typename T>
std::string conv2str(T value) {
    std::ostringstream out;
    out << value;
    return out.str();
}
std::string add_gaps(std::string text, int width, int side, std::string pad);
std::uint64_t MB2B(float megabytes);

// Bytes in binary units with one decimal: "512 B", "12.0 MiB".
std::string size_text(std::uint64_t bytes);
// Bytes a second from the bytes of an interval and its measured length.
std::uint64_t rate_per_second(std::uint64_t bytes, double seconds);
// The progress line for logs (standard output not a terminal) and dumb
// terminals: "rapello: 12.0 MiB of 64.0 MiB (18 %) at 8.1 MiB/s, 7.5 s",
// without " of ... (... %)" when total is 0 (unknown), and a line end.
std::string progress_line(std::uint64_t done, std::uint64_t total, std::uint64_t per_second,
                          double elapsed);
// Whether a progress line is due elapsed seconds into the run, the last
// one written at last_line seconds (negative: none yet): the first after
// 2 s, then one every 5 s.
bool progress_line_due(double elapsed, double last_line);

// --- bars -------------------------------------------------------------------------

// The bar text (without colour) and the percentage text as pbar draws them.
std::string pbar_bar_text(float fraction, int width);
std::string pbar_percent_text(float fraction);
int pbar_color(int color);  // folded into 2..15
// Draws the bar (never longer than width, even past a whole part) and the
// percentage.
void pbar(terminal& term, float fraction, COORD cell, int color, int width);

// --- layout -------------------------------------------------------------------------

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

// --- speed meter (segmented mode) --------------------------------------------------

// "  1.4 MB/s\n" for the bytes of one second.
std::string speed_text(std::uint64_t bytes_per_second);

// The segmented mode's speed figure and bars: where they go and what they
// show. Drawing and measuring only; the console display calls it, once a
// second and whenever the display must be drawn afresh.
class speed_meter {
public:
    using clock = std::chrono::steady_clock;

    explicit speed_meter(terminal& term);
    speed_meter(const speed_meter&) = delete;
    speed_meter& operator=(const speed_meter&) = delete;

    // Takes the round's parts; the board must stay valid while the meter
    // draws it. The first figure is measured from now.
    void take(const progress_board& board, clock::time_point now);
    // Lays the display out below start_pt: the speed on row startx, bars
    // from two rows below it (one bar for all parts in the compact form),
    // endx the row below the display.
    void lay_out(const display_layout& layout);
    int part_count() const { return static_cast<int>(bars_.size()); }

    // The figure for the bytes since the last measure and the time passed
    // since; under a fifth of a second is too short a time to measure, and
    // the last figure is repeated.
    std::string measure(clock::time_point now);
    // Draws the figure and the bars.
    void draw(const std::string& figure);

    // Bytes of the file received (of all its parts) and its length.
    std::uint64_t done_bytes() const;
    std::uint64_t total_bytes() const;
    // Bytes received in this round.
    std::uint64_t received() const;

    COORD start_pt;   // cell where the display of a round begins
    int startx = 0;   // row of the speed figure
    int starty = 21;  // its column
    int endx = 0;     // row below the display
    display_layout layout;
    // The figure of the last measure, repeated by a final drawing; kept from
    // one round to the next.
    std::string last_speed;
    std::uint64_t last_downloaded = 0;  // the round's total at the last measure
    clock::time_point last_time;

private:
    struct bar {
        const progress__* part;
        COORD cell;
        int color;
    };

    terminal& term_;
    const std::atomic<std::uint64_t>* total_ = nullptr;
    std::vector<bar> bars_;
};

// --- single-stream line -----------------------------------------------------------

class timer__ {
public:
    using clock = std::chrono::steady_clock;
    explicit timer__(std::uint64_t seconds);
    // True once interval seconds have passed since last_time; then elapsed
    // gets the seconds passed and a new interval begins.
    bool interval_elapsed(double* elapsed, clock::time_point now = clock::now());

    clock::time_point last_time;
    std::uint64_t interval = 0;
};

// " 1.43 MB/s" for the bytes of one second.
std::string single_speed_text(std::uint64_t bytes_per_second);

// The single-stream mode's line: "Downloading : " and a speed figure after
// it, measured at most once a second from the transfer's progress.
class single_line {
public:
    // The first interval runs from the program's start.
    explicit single_line(terminal& term);

    // The label, a line end before it.
    static const char* label() { return "\n\tDownloading : "; }
    // Writes the label and takes the cell after it for the figure.
    void begin();
    // Bytes received so far; true with a new figure in last_figure once an
    // interval has passed.
    bool update(std::uint64_t received, timer__::clock::time_point now = timer__::clock::now());
    // Draws the last figure in its colour at its cell.
    void draw();
    // The column after the line's text.
    int end_col() const;

    timer__ timer{1};
    std::uint64_t no_dl_size_downloaded_bytes = 0;  // at the last refresh
    int no_dl_size_pos_X = 0;                       // row of the figure
    int no_dl_size_pos_Y = 0;                       // its column
    std::string last_figure;

private:
    terminal& term_;
};

// --- the display of a download ------------------------------------------------------

// What the program shows while the engine downloads, by what standard
// output is:
//  - a terminal that moves its cursor: the speed meter and bars of the
//    segmented rounds, or the single stream's line, drawn below the line
//    where the cursor stood, only while the process is in the foreground,
//    fitted to the window and redrawn when it changes or the process is
//    continued after a stop;
//  - a dumb terminal: a progress line now and then instead;
//  - a file or pipe: nothing but the single stream's label, and the
//    progress lines on the log stream (standard error).
class console_display final : public download_observer {
public:
    explicit console_display(terminal& term);
    console_display(terminal& term, std::ostream& log);
    // Ends a display thread that still runs.
    ~console_display() override;
    console_display(const console_display&) = delete;
    console_display& operator=(const console_display&) = delete;

    // The run begins: the clock of the progress lines starts.
    void begin();

    void segments_started(const progress_board& board) override;
    void segments_ended() override;
    void single_started() override;
    void single_progress(std::uint64_t received) override;
    void single_ended() override;

    // Job control and window changes (the program's signal thread):
    // before the process stops, cursor and colours and input echo as they
    // were, and the cursor below the display...
    void stop_requested();
    // ... after it continues, a fresh display on the line the cursor is on
    // once the process is in the foreground...
    void continued();
    // ... and after the window changed, everything erased and drawn again
    // at the new size.
    void resized();

    // Where time is read, and the pause between two drawings of the
    // segmented display; tests step the one by hand and lengthen the other.
    using clock = std::chrono::steady_clock;
    clock::time_point (*now)() = &clock::now;
    std::chrono::milliseconds cycle_pause{1000};

private:
    enum class output { draw, lines, log };
    enum class phase { idle, segments, single };

    // These with mutex_ held.
    void cycle(bool final_cycle);
    bool may_draw();
    void take_anchor();
    void draw_segments(const std::string& figure);
    void draw_single();
    void rest();
    void leave();
    void progress_due(std::uint64_t done, std::uint64_t total, std::uint64_t received);
    // These without.
    void run_thread();  // the drawings after the first, once a second
    void stop_thread();

    terminal& term_;
    std::ostream& log_;
    output output_ = output::log;
    speed_meter meter_;
    single_line line_;

    std::mutex mutex_;
    phase phase_ = phase::idle;
    bool anchored_ = false;      // a display stands below the anchor row
    bool suspended_ = false;     // the process is about to stop or stopped
    bool fresh_ = true;          // the next drawing erases and draws everything
    bool new_anchor_ = false;    // nothing drawn below the anchor yet
    bool figure_shown_ = false;  // the single stream's figure fits the window
    int anchor_row_ = 0;
    bool line_open_ = false;  // text without a line end stands on the terminal

    clock::time_point started_;
    double last_line_ = -1.0;  // seconds into the run of the last progress line
    std::uint64_t line_bytes_ = 0;
    clock::time_point line_time_;

    // The segmented rounds' display thread.
    std::condition_variable pause_cv_;
    bool done_ = false;
    std::thread thread_;
};

// The display of the run, as the signal thread reaches it: set while a
// console display exists (the last one made).
void display_stop_requested();
void display_continued();
void display_resized();

}  // namespace rapello
