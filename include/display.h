// Terminal primitives, number formatting, progress accounting, bars, the
// segmented speed meter and the single-stream progress line.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <sstream>
#include <string>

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
};

// The terminal of standard output: ANSI escapes when it is a terminal, and
// nothing at all (reads give 0, 0; moves fail) when it is a file or pipe.
terminal& stdout_terminal();
// Every console call goes to *hstdout; tests point it elsewhere.
extern terminal* hstdout;

// Pure escape texts (no I/O), so the mapping can be tested.
std::string sgr_for_attribute(std::uint16_t attribute);  // 7 -> reset
std::string cursor_move_sequence(int screen_row, int col);  // 0-based

// Cursor cell of the given terminal in platform order: X column, Y row.
COORD GetConsoleCursorPosition(terminal* handle);
// mode 0 reads the cursor into x (row) and y (column); any other mode moves
// the cursor there. Standard output is flushed first.
bool current_console_cursor(int& x, int& y, int mode);
void setConsoleColor(std::uint16_t color);
void console_cursor(bool show);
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

// --- progress accounting ----------------------------------------------------------

struct progress__ {
    std::atomic<std::uint64_t> downloaded{0};  // bytes of this part received
    std::uint64_t total = 0;                   // length of the part's range
    COORD pos;                                 // where the bar starts
    int color = 7;
    // Bytes the part had received before its current attempt started, so a
    // retried part's bar goes on from where it was. Driver thread only.
    std::uint64_t base = 0;
};

extern progress__* progress;  // one record per part, `threads` of them
extern std::atomic<std::uint64_t> download_bytes;
extern std::atomic<std::uint64_t> last_downloaded;

// Transfer-info callback of a segment handle; clientp is the part's record.
int xferinfo(void* clientp, std::int64_t dltotal, std::int64_t dlnow, std::int64_t ultotal,
             std::int64_t ulnow);

// --- bars -------------------------------------------------------------------------

// The bar text (without colour) and the percentage text as pbar draws them.
std::string pbar_bar_text(float fraction, int width);
std::string pbar_percent_text(float fraction);
int pbar_color(int color);  // folded into 2..15
void pbar(float fraction, COORD cell, int color, int width);

// --- speed meter (segmented mode) --------------------------------------------------

extern std::atomic<int> done;
extern std::string last_speed;
extern COORD start_pt;  // cell where the display of a run begins
extern int startx;      // row of the speed figure
extern int starty;      // its column, 21
extern int endx;        // row below the bars

// "  1.4 MB/s\n" for the bytes of one cycle.
std::string speed_text(std::uint64_t bytes_in_cycle);
// Body of the display thread.
void print_speed();
// Sets done and cuts the display thread's pause short.
void signal_done();

// --- single-stream line -----------------------------------------------------------

class timer__ {
public:
    explicit timer__(std::uint64_t seconds);
    bool interval_elapsed(double* elapsed);

    std::chrono::system_clock::time_point last_time;
    std::uint64_t interval = 0;
};

extern timer__ timer;
extern std::uint64_t no_dl_size_downloaded_bytes;
extern int no_dl_size_pos_X;
extern int no_dl_size_pos_Y;

// " 1.43 MB/s" for the bytes since the last refresh.
std::string single_speed_text(std::uint64_t bytes_since_refresh);
int xferinfo_no_dl_size(void* clientp, std::int64_t dltotal, std::int64_t dlnow,
                        std::int64_t ultotal, std::int64_t ulnow);

}  // namespace rapello
