// Terminal primitives, number formatting, bars, the segmented speed meter,
// the single-stream progress line and the console display that shows a
// download's progress through them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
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

// Where drawing goes. The program's code talks only to this interface; the
// escape sequences live in one implementation, so drawing can be tested by
// swapping in another one.
class terminal {
public:
    virtual ~terminal() = default;
    // Reads the cursor cell in program rows; false (and 0, 0) when unknown.
    virtual bool read_cursor(int& row, int& col) = 0;
    // Moves the cursor; rows below the last screen row scroll the screen
    // first so that rows already handed out stay valid.
    virtual bool move(int row, int col) = 0;
    virtual void color(std::uint16_t attribute) = 0;
    virtual void cursor_visible(bool show) = 0;
    // Drawing text, at the cursor in the current colour.
    virtual void write(const std::string& text) = 0;
};

// The terminal of standard output: ANSI escapes when it is a terminal, and
// no escapes at all (reads give 0, 0; moves fail) when it is a file or pipe.
// The drawing text is written either way.
terminal& stdout_terminal();
// Every console call without a terminal argument goes to *hstdout; tests
// point it elsewhere.
extern terminal* hstdout;

// Pure escape texts (no I/O), so the mapping can be tested.
std::string sgr_for_attribute(std::uint16_t attribute);     // 7 -> reset
std::string cursor_move_sequence(int screen_row, int col);  // 0-based

// Cursor cell of the given terminal in platform order: X column, Y row.
COORD GetConsoleCursorPosition(terminal* handle);
// mode 0 reads the cursor into x (row) and y (column); any other mode moves
// the cursor there, both narrowed to 16 bits.
bool current_console_cursor(terminal& term, int& x, int& y, int mode);
bool current_console_cursor(int& x, int& y, int mode);  // on *hstdout
void setConsoleColor(terminal& term, std::uint16_t color);
void setConsoleColor(std::uint16_t color);  // on *hstdout
void console_cursor(terminal& term, bool show);
void console_cursor(bool show);  // on *hstdout
// Async-signal-safe: writes the default colour and a visible cursor straight
// to the standard output descriptor when it is a terminal.
void restore_terminal_from_signal();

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

// --- bars -------------------------------------------------------------------------

// The bar text (without colour) and the percentage text as pbar draws them.
std::string pbar_bar_text(float fraction, int width);
std::string pbar_percent_text(float fraction);
int pbar_color(int color);  // folded into 2..15
void pbar(terminal& term, float fraction, COORD cell, int color, int width);

// --- speed meter (segmented mode) --------------------------------------------------

// "  1.4 MB/s\n" for the bytes of one cycle.
std::string speed_text(std::uint64_t bytes_in_cycle);

// The segmented mode's display: the speed figure on row startx and one bar
// per part below it, redrawn by its own thread about once a second.
class speed_meter {
public:
    explicit speed_meter(terminal& term);
    // Ends a display thread that still runs.
    ~speed_meter();
    speed_meter(const speed_meter&) = delete;
    speed_meter& operator=(const speed_meter&) = delete;

    // Takes the round's parts: part i's bar goes on row start_pt.X + i + 3
    // in colour i + 2, and endx becomes the row below the display. The
    // board must stay valid until the display thread has ended.
    void lay_out(const progress_board& board);
    // Starts the display thread for the laid-out parts.
    void start();
    // Ends the display thread after one final cycle and waits for it.
    void stop();

    // Body of the display thread. Public so that a test can draw cycles on
    // a thread of its own.
    void print_speed();
    // Sets done and cuts the display thread's pause short.
    void signal_done();

    COORD start_pt;   // cell where the display of a round begins
    int startx = 0;   // row of the speed figure
    int starty = 21;  // its column
    int endx = 0;     // row below the bars
    // The figure of the last full cycle, repeated by the final one; kept
    // from one round to the next.
    std::string last_speed;
    // The total at the last cycle. Display thread only while it runs.
    std::uint64_t last_downloaded = 0;
    std::atomic<int> done{0};

private:
    struct bar {
        const progress__* part;
        COORD cell;
        int color;
    };

    std::uint64_t received() const;

    terminal& term_;
    const std::atomic<std::uint64_t>* total_ = nullptr;
    std::vector<bar> bars_;
    // Only for cutting the pause short; done itself is the atomic above.
    std::mutex pause_mutex_;
    std::condition_variable pause_cv_;
    std::thread thread_;
};

// --- single-stream line -----------------------------------------------------------

class timer__ {
public:
    explicit timer__(std::uint64_t seconds);
    bool interval_elapsed(double* elapsed);

    std::chrono::system_clock::time_point last_time;
    std::uint64_t interval = 0;
};

// " 1.43 MB/s" for the bytes since the last refresh.
std::string single_speed_text(std::uint64_t bytes_since_refresh);

// The single-stream mode's line: "Downloading : " and a speed figure after
// it, refreshed at most once per second from the transfer's progress.
class single_line {
public:
    // The first interval runs from the program's start.
    explicit single_line(terminal& term);

    // Writes the label, sets the figure's colour, takes the cell after the
    // label for the figure and hides the cursor.
    void begin();
    // Bytes received so far; draws the figure once an interval has passed.
    void update(std::uint64_t received);
    // Visible cursor, default colour.
    void end();

    timer__ timer{1};
    std::uint64_t no_dl_size_downloaded_bytes = 0;  // at the last refresh
    int no_dl_size_pos_X = 0;                       // row of the figure
    int no_dl_size_pos_Y = 0;                       // its column

private:
    terminal& term_;
};

// --- the display of a download ------------------------------------------------------

// What the program shows while the engine downloads: the speed meter and bars
// of the segmented rounds below the cell where the run began, or the single
// stream's line.
class console_display final : public download_observer {
public:
    explicit console_display(terminal& term);
    // Ends a display thread that still runs.
    ~console_display() override;
    console_display(const console_display&) = delete;
    console_display& operator=(const console_display&) = delete;

    // Hides the cursor and takes the cursor's cell as the start of the
    // display. Called before anything else of the run is written.
    void begin();

    void segments_started(const progress_board& board) override;
    void segments_ended() override;
    void single_started() override;
    void single_progress(std::uint64_t received) override;
    void single_ended() override;

private:
    terminal& term_;
    speed_meter meter_;
    single_line line_;
    int rounds_ = 0;  // segmented rounds started so far
};

}  // namespace rapello
