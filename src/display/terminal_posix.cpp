// The terminal of standard output (or of standard error, when standard
// output carries a download's bytes) on POSIX systems: ANSI escapes, the
// cursor followed through everything written, and the echo of input.
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "rapello/terminal.h"

namespace rapello {
namespace {

// What drawing changed on the terminal, for the restorers. Atomics without
// locks, so that signal handlers may read and clear them. drawn_fd: the
// descriptor of the terminal that changed something, -1 before any did.
std::atomic<int> drawn_fd{-1};
std::atomic<bool> cursor_hidden{false};
std::atomic<bool> colour_set{false};
std::atomic<bool> echo_off{false};
// The local mode bits that were on before echo was turned off.
std::atomic<unsigned long> echo_bits{0};

// Text written earlier must reach the terminal before the cursor moves or
// the colour changes, whichever of the two streams it went through.
void flush_stdout() {
    std::cout.flush();
    std::fflush(stdout);
    std::cerr.flush();
}

// Async-signal-safe.
void write_all(int fd, const char* text, std::size_t length) {
    while (length > 0) {
        const ssize_t wrote = ::write(fd, text, length);
        if (wrote > 0) {
            text += wrote;
            length -= static_cast<std::size_t>(wrote);
        } else if (wrote < 0 && errno == EINTR) {
            continue;
        } else {
            return;
        }
    }
}

// Async-signal-safe. Outside the foreground the terminal's modes cannot be
// changed without being stopped for it; the shell puts back its own then.
bool in_foreground(int fd) {
    const pid_t group = ::tcgetpgrp(fd);
    // No controlling terminal of ours: nobody stops us for writing to it.
    return group < 0 || group == ::getpgrp();
}

// Async-signal-safe.
void restore_echo() {
    const int fd = drawn_fd.load();
    if (!echo_off.load() || fd < 0 || !in_foreground(fd)) {
        return;
    }
    termios modes{};
    if (::tcgetattr(fd, &modes) == 0) {
        modes.c_lflag |= static_cast<tcflag_t>(echo_bits.load());
        if (::tcsetattr(fd, TCSANOW, &modes) == 0) {
            echo_off.store(false);
        }
    }
}

// ANSI escapes on a terminal; on a file or pipe it writes no escapes, so
// the output holds nothing but the drawing text itself. Every call but
// write flushes standard output first, tty or not, so that whatever the
// program wrote before it, through either stream, comes out before it.
class ansi_terminal final : public terminal {
public:
    ansi_terminal(int fd, std::ostream& out)
        : fd_(fd),
          out_(out),
          style_(decide_style(::isatty(fd) == 1, std::getenv("TERM"), std::getenv("NO_COLOR"))) {}

    terminal_style style() const override { return style_; }

    bool read_cursor(cell& at) override {
        flush_stdout();
        if (!style_.cursor) {
            at = cell{};
            return false;
        }
        at = cell{row_, col_};
        return true;
    }

    bool move(cell to) override {
        flush_stdout();
        const int row = to.row;
        int col = to.col;
        if (!style_.cursor || col < 0) {
            return false;
        }
        const long down = static_cast<long>(row) - row_;
        int rows = 0;
        int cols = 0;
        // The cursor is on the screen, so a row further up than the screen
        // is high has scrolled off for certain. A row less far up may have
        // too; the display keeps within the window's height for that.
        if (down < 0 && window(rows, cols) && -down > rows - 1) {
            return false;
        }
        if (cols > 0) {
            col = std::min(col, cols - 1);
        }
        emit(relative_move_sequence(static_cast<int>(down), col));
        row_ = row;
        col_ = col;
        used_ = true;
        top_ = std::max(top_, row_);
        return true;
    }

    void color(std::uint16_t attribute) override {
        flush_stdout();
        if (style_.colour) {
            drawn_fd.store(fd_);
            emit(sgr_for_attribute(attribute));
            colour_set.store(attribute != 7);
        }
    }

    void cursor_visible(bool show) override {
        flush_stdout();
        if (style_.cursor) {
            drawn_fd.store(fd_);
            emit(show ? "\x1b[?25h" : "\x1b[?25l");
            cursor_hidden.store(!show);
        }
    }

    // Buffered like any text on its stream; the next console call flushes it.
    void write(const std::string& text) override {
        out_ << text;
        int rows = 0;
        int cols = 0;
        window(rows, cols);
        follow_text(text, row_, col_, cols);
        used_ = true;
        top_ = std::max(top_, row_);
    }

    int anchor() override {
        flush_stdout();
        // Rows start at 0 on the first line the terminal draws on; every
        // later anchor is a row of its own after all the earlier ones.
        row_ = used_ ? top_ + 1 : 0;
        col_ = 0;
        top_ = row_;
        used_ = true;
        if (style_.cursor) {
            emit("\r");
        }
        return row_;
    }

    void clear_below() override {
        flush_stdout();
        if (style_.cursor) {
            emit("\x1b[J");
        }
    }

    void erase_line() override {
        flush_stdout();
        if (style_.cursor) {
            emit("\x1b[2K");
        }
    }

    bool window(int& rows, int& cols) override {
        winsize size{};
        if (style_.tty && ::ioctl(fd_, TIOCGWINSZ, &size) == 0 && size.ws_row > 0 &&
            size.ws_col > 0) {
            rows = size.ws_row;
            cols = size.ws_col;
            return true;
        }
        rows = 0;
        cols = 0;
        return false;
    }

    bool foreground() override { return !style_.tty || in_foreground(fd_); }

    void input_echo(bool on) override {
        if (!style_.tty) {
            return;
        }
        if (on) {
            restore_echo();
            return;
        }
        if (echo_off.load() || !in_foreground(fd_)) {
            return;
        }
        termios modes{};
        if (::tcgetattr(fd_, &modes) != 0) {
            return;
        }
        const tcflag_t bits = modes.c_lflag & static_cast<tcflag_t>(ECHO | ECHONL);
        if (bits == 0) {
            return;
        }
        modes.c_lflag &= ~bits;
        // TCSANOW: input typed so far stays queued (TCSAFLUSH would drop it).
        echo_bits.store(bits);
        drawn_fd.store(fd_);
        if (::tcsetattr(fd_, TCSANOW, &modes) == 0) {
            echo_off.store(true);
        }
    }

private:
    // Called after the caller's flush.
    void emit(const std::string& escape) {
        out_ << escape;
        flush_stdout();
    }

    const int fd_;
    std::ostream& out_;
    const terminal_style style_;
    // The cursor as followed, in program rows.
    int row_ = 0;
    int col_ = 0;
    int top_ = 0;        // the highest row handed out so far
    bool used_ = false;  // anything was drawn yet
};

}  // namespace

bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

terminal& stdout_terminal() {
    // Never destroyed, so exit handlers that restore the terminal may still
    // use it after static destruction has begun.
    static ansi_terminal* const instance = new ansi_terminal(STDOUT_FILENO, std::cout);
    return *instance;
}

terminal& stderr_terminal() {
    static ansi_terminal* const instance = new ansi_terminal(STDERR_FILENO, std::cerr);
    return *instance;
}

void restore_terminal_from_signal() {
    const int fd = drawn_fd.load();
    if (fd < 0) {
        return;
    }
    const int saved_errno = errno;
    char restore[16];
    std::size_t length = 0;
    const auto append = [&](const char* text) {
        for (; *text != '\0'; ++text) restore[length++] = *text;
    };
    if (colour_set.exchange(false)) {
        append("\x1b[0m");
    }
    if (cursor_hidden.exchange(false)) {
        append("\x1b[?25h");
    }
    write_all(fd, restore, length);
    restore_echo();
    errno = saved_errno;
}

void restore_terminal() {
    flush_stdout();
    restore_terminal_from_signal();
}

}  // namespace rapello
