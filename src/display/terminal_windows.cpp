// The terminal of standard output (or of standard error, when standard
// output carries a download's bytes) on Windows: the console API on the
// console's screen buffer, and the echo of input.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "rapello/terminal.h"

namespace rapello {
namespace {

// What the program changed on the console, for the restorers. Atomics,
// because the console's control handler runs on a thread of its own.
std::atomic<bool> stdout_is_console{false};
std::atomic<bool> cursor_hidden{false};
std::atomic<bool> colour_set{false};
std::atomic<bool> echo_off{false};
// The attributes the console had when the program started: its user's
// colours, which "attribute 7" stands for.
std::atomic<WORD> start_attributes{FOREGROUND_RED | FOREGROUND_GREEN | FOREGROUND_BLUE};
// The console's code pages before the program set UTF-8; 0 once put back
// (or never changed).
std::atomic<UINT> start_output_cp{0};
std::atomic<UINT> start_input_cp{0};

// Text written earlier must reach the console before the cursor moves or
// the colour changes, whichever of the two streams it went through.
void flush_stdout() {
    std::cout.flush();
    std::fflush(stdout);
    std::cerr.flush();
}

// The standard handle drawn on: standard error's once its terminal is made,
// which a run makes only when it draws there.
std::atomic<DWORD> drawn_handle{STD_OUTPUT_HANDLE};

HANDLE output_handle() { return GetStdHandle(drawn_handle.load()); }

bool buffer_info(CONSOLE_SCREEN_BUFFER_INFO& info) {
    return GetConsoleScreenBufferInfo(output_handle(), &info) != 0;
}

bool set_cursor(long col, long row) {
    // The platform's COORD: the column first.
    const ::COORD at{static_cast<SHORT>(col), static_cast<SHORT>(row)};
    return SetConsoleCursorPosition(output_handle(), at) != 0;
}

void show_cursor(bool show) {
    CONSOLE_CURSOR_INFO cursor{};
    // The cursor's size is the user's setting: only its visibility changes.
    if (GetConsoleCursorInfo(output_handle(), &cursor) == 0) {
        return;
    }
    cursor.bVisible = show ? TRUE : FALSE;
    if (SetConsoleCursorInfo(output_handle(), &cursor) != 0) {
        cursor_hidden.store(!show);
    }
}

void restore_echo() {
    if (!echo_off.load()) {
        return;
    }
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    if (GetConsoleMode(input, &mode) != 0 && SetConsoleMode(input, mode | ENABLE_ECHO_INPUT) != 0) {
        echo_off.store(false);
    }
}

// The code pages belong to the console, not to the process: the shell that
// started the program gets them back as they were.
void restore_code_pages() {
    const UINT output_cp = start_output_cp.exchange(0);
    if (output_cp != 0) {
        SetConsoleOutputCP(output_cp);
    }
    const UINT input_cp = start_input_cp.exchange(0);
    if (input_cp != 0) {
        SetConsoleCP(input_cp);
    }
}

void restore_code_pages_at_exit() {
    flush_stdout();
    restore_code_pages();
}

// Names and messages are UTF-8 throughout the program; the console shows
// them (and the prompts read them) as such only in the UTF-8 code pages.
// Set whenever the process has a console, so that standard error shows
// names right too when standard output goes to a file.
void use_utf8_code_pages() {
    const UINT output_cp = GetConsoleOutputCP();
    if (output_cp != 0 && output_cp != CP_UTF8 && SetConsoleOutputCP(CP_UTF8) != 0) {
        start_output_cp.store(output_cp);
    }
    const UINT input_cp = GetConsoleCP();
    if (input_cp != 0 && input_cp != CP_UTF8 && SetConsoleCP(CP_UTF8) != 0) {
        start_input_cp.store(input_cp);
    }
    if (start_output_cp.load() != 0 || start_input_cp.load() != 0) {
        // Every run that returns from main or calls exit; a Ctrl-C that ends
        // the process goes through restore_terminal_from_signal instead.
        std::atexit(restore_code_pages_at_exit);
    }
}

bool stdout_console() {
    DWORD mode = 0;
    CONSOLE_SCREEN_BUFFER_INFO info{};
    return GetConsoleMode(output_handle(), &mode) != 0 && buffer_info(info);
}

// The console always moves its cursor and shows colours, whatever TERM says
// (a variable that only a few Unix-like shells set on Windows): the style
// is the one of a capable terminal, NO_COLOR still taking the colours away.
terminal_style console_style(bool console) {
    return decide_style(console, "console", std::getenv("NO_COLOR"));
}

// The console API on a console; on a file or pipe nothing but the drawing
// text itself. Every call but write and window flushes standard output
// first, console or not, so that whatever the program wrote before it comes
// out before it.
//
// Program rows map to rows of the screen buffer by an offset taken at each
// anchor. The buffer scrolls when text or line ends pass its last row (in
// Windows Terminal and other pseudoconsoles the buffer is only as high as
// the window, so that happens all the time): the offset follows by as many
// rows as the buffer moved.
class console_terminal final : public terminal {
public:
    explicit console_terminal(std::ostream& out)
        : out_(out), console_(stdout_console()), style_(console_style(console_)) {
        CONSOLE_SCREEN_BUFFER_INFO info{};
        if (console_ && buffer_info(info)) {
            start_attributes.store(info.wAttributes);
            // Row 0 is the line the cursor stands on at the start, as on a
            // terminal that follows its cursor from there.
            offset_ = info.dwCursorPosition.Y;
        }
        stdout_is_console.store(console_);
        use_utf8_code_pages();
    }

    terminal_style style() const override { return style_; }

    bool read_cursor(cell& at) override {
        flush_stdout();
        CONSOLE_SCREEN_BUFFER_INFO info{};
        if (!style_.cursor || !buffer_info(info)) {
            at = cell{};
            return false;
        }
        at.row = static_cast<int>(info.dwCursorPosition.Y - offset_);
        at.col = info.dwCursorPosition.X;
        return true;
    }

    bool move(cell to) override {
        flush_stdout();
        const int row = to.row;
        int col = to.col;
        CONSOLE_SCREEN_BUFFER_INFO info{};
        if (!style_.cursor || col < 0 || !buffer_info(info)) {
            return false;
        }
        long target = row + offset_;
        if (target < 0) {
            // Scrolled out of the buffer.
            return false;
        }
        col = std::min(col, info.dwSize.X - 1);
        const long bottom = info.dwSize.Y - 1;
        if (target > bottom) {
            // Line ends at the last row scroll the buffer as text does, so
            // that a pseudoconsole passes the rows above on to the terminal's
            // history rather than losing them.
            if (!set_cursor(0, bottom)) {
                return false;
            }
            out_ << std::string(static_cast<std::size_t>(target - bottom), '\n');
            flush_stdout();
            offset_ -= target - bottom;
            target = bottom;
        }
        if (!set_cursor(col, target)) {
            return false;
        }
        used_ = true;
        top_ = std::max(top_, row);
        return true;
    }

    void color(std::uint16_t attribute) override {
        flush_stdout();
        if (!style_.colour) {
            return;
        }
        const WORD start = start_attributes.load();
        WORD value = start;
        if (attribute != 7) {
            // The foreground from the attribute on the user's background.
            value = static_cast<WORD>((start & 0xf0) | (attribute & 0x0f));
            if ((value & 0x0f) == ((value >> 4) & 0x0f)) {
                // The same colour as the background would hide the text.
                value = start;
            }
        }
        if (SetConsoleTextAttribute(output_handle(), value) != 0) {
            colour_set.store(attribute != 7);
        }
    }

    void cursor_visible(bool show) override {
        flush_stdout();
        if (style_.cursor) {
            show_cursor(show);
        }
    }

    void write(const std::string& text) override {
        if (!console_) {
            out_ << text;
            return;
        }
        // The cursor before and after, to tell how far the text scrolled
        // the buffer: flushed at once, unlike the POSIX terminal's text.
        flush_stdout();
        CONSOLE_SCREEN_BUFFER_INFO before{};
        const bool known = buffer_info(before);
        out_ << text;
        flush_stdout();
        CONSOLE_SCREEN_BUFFER_INFO after{};
        if (known && buffer_info(after)) {
            follow(text, before, after);
        }
    }

    int anchor() override {
        flush_stdout();
        // Every anchor is a row of its own after all the earlier ones.
        const int row = used_ ? top_ + 1 : 0;
        top_ = row;
        used_ = true;
        CONSOLE_SCREEN_BUFFER_INFO info{};
        if (console_ && buffer_info(info)) {
            offset_ = info.dwCursorPosition.Y - row;
            set_cursor(0, info.dwCursorPosition.Y);
        }
        return row;
    }

    void clear_below() override {
        flush_stdout();
        CONSOLE_SCREEN_BUFFER_INFO info{};
        if (style_.cursor && buffer_info(info)) {
            const ::COORD at = info.dwCursorPosition;
            const long cells =
                static_cast<long>(info.dwSize.Y - at.Y) * info.dwSize.X - static_cast<long>(at.X);
            fill(at, cells, info.wAttributes);
        }
    }

    void erase_line() override {
        flush_stdout();
        CONSOLE_SCREEN_BUFFER_INFO info{};
        if (style_.cursor && buffer_info(info)) {
            const ::COORD at{0, info.dwCursorPosition.Y};
            fill(at, info.dwSize.X, info.wAttributes);
        }
    }

    bool window(int& rows, int& cols) override {
        CONSOLE_SCREEN_BUFFER_INFO info{};
        if (console_ && buffer_info(info)) {
            rows = info.srWindow.Bottom - info.srWindow.Top + 1;
            cols = info.srWindow.Right - info.srWindow.Left + 1;
            if (rows > 0 && cols > 0) {
                return true;
            }
        }
        rows = 0;
        cols = 0;
        return false;
    }

    // No job control on Windows: whoever shares the console draws with us.
    bool foreground() override { return true; }

    // The console echoes keys typed ahead only when a read takes them, so
    // they cannot land in the display while it is drawn; echo goes off all
    // the same, for the program that reads the console while it is off.
    void input_echo(bool on) override {
        if (!console_) {
            return;
        }
        if (on) {
            restore_echo();
            return;
        }
        const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
        DWORD mode = 0;
        if (echo_off.load() || GetConsoleMode(input, &mode) == 0 ||
            (mode & ENABLE_ECHO_INPUT) == 0) {
            return;
        }
        if (SetConsoleMode(input, mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) != 0) {
            echo_off.store(true);
        }
    }

private:
    static void fill(::COORD at, long cells, WORD attributes) {
        if (cells <= 0) {
            return;
        }
        DWORD filled = 0;
        const auto count = static_cast<DWORD>(cells);
        FillConsoleOutputCharacterA(output_handle(), ' ', count, at, &filled);
        FillConsoleOutputAttribute(output_handle(), attributes, count, at, &filled);
    }

    // The text as the console moved the cursor through it: where it would
    // have gone without the buffer's end, against where it is, gives the rows
    // the buffer scrolled.
    void follow(const std::string& text, const CONSOLE_SCREEN_BUFFER_INFO& before,
                const CONSOLE_SCREEN_BUFFER_INFO& after) {
        const int width = before.dwSize.X;
        int row = before.dwCursorPosition.Y;
        int col = before.dwCursorPosition.X;
        follow_text(text, row, col, width);
        if (width > 0 && col >= width && after.dwCursorPosition.X == 0) {
            // A character in the last column: the classic console goes to the
            // next line at once, one with delayed wrapping (virtual terminal
            // processing left on by a shell) keeps the cursor in that column.
            ++row;
        }
        const long bottom = after.dwSize.Y - 1;
        if (after.dwCursorPosition.Y == bottom && row > bottom) {
            offset_ -= row - bottom;
        }
        used_ = true;
        top_ = std::max(top_, static_cast<int>(after.dwCursorPosition.Y - offset_));
    }

    std::ostream& out_;
    const bool console_;
    const terminal_style style_;
    long offset_ = 0;  // screen buffer row of program row 0
    int top_ = 0;      // the highest row handed out so far
    bool used_ = false;
};

}  // namespace

bool stderr_is_terminal() {
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

terminal& stdout_terminal() {
    // Never destroyed, so exit handlers that restore the console may still
    // use it after static destruction has begun.
    static console_terminal* const instance = new console_terminal(std::cout);
    return *instance;
}

terminal& stderr_terminal() {
    static console_terminal* const instance = [] {
        drawn_handle.store(STD_ERROR_HANDLE);
        return new console_terminal(std::cerr);
    }();
    return *instance;
}

void restore_terminal_from_signal() {
    if (stdout_is_console.load()) {
        if (colour_set.exchange(false)) {
            SetConsoleTextAttribute(output_handle(), start_attributes.load());
        }
        if (cursor_hidden.load()) {
            show_cursor(true);
        }
    }
    restore_echo();
    // Called where the process ends: the default handler of Ctrl-C comes
    // right after it, or exit.
    restore_code_pages();
}

void restore_terminal() {
    flush_stdout();
    restore_terminal_from_signal();
}

}  // namespace rapello
