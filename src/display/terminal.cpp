// The terminal of standard output and the console calls the rest of the
// program draws through.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>

#include "rapello/display.h"

namespace rapello {
namespace {

// Read from signal handlers: set once while the terminal object is built
// during static initialisation, lock-free so the read is async-signal-safe.
std::atomic<bool> stdout_is_tty{false};

constexpr int default_screen_rows = 24;
constexpr int cursor_report_timeout_ms = 300;

// Text written earlier must reach the terminal before the cursor moves or
// the colour changes, whichever of the two streams it went through.
void flush_stdout() {
    std::cout.flush();
    std::fflush(stdout);
}

// Parses the last complete "ESC [ row ; col R" in text into 0-based values.
bool parse_cursor_report(const std::string& text, int& row, int& col) {
    bool found = false;
    for (std::size_t at = text.find("\x1b["); at != std::string::npos;
         at = text.find("\x1b[", at + 1)) {
        std::size_t i = at + 2;
        long values[2] = {0, 0};
        bool ok = true;
        for (int part = 0; part < 2 && ok; ++part) {
            const std::size_t first = i;
            while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - first < 6) {
                values[part] = values[part] * 10 + (text[i] - '0');
                ++i;
            }
            const char want = part == 0 ? ';' : 'R';
            ok = i > first && i < text.size() && text[i] == want;
            ++i;
        }
        if (ok && values[0] >= 1 && values[1] >= 1) {
            row = static_cast<int>(values[0] - 1);
            col = static_cast<int>(values[1] - 1);
            found = true;
        }
    }
    return found;
}

// ANSI escapes on a terminal; on a file or pipe it writes no escapes, so
// the output holds nothing but the drawing text itself. Every call but
// write flushes standard output first, tty or not, so that whatever the
// program wrote before it, through either stream, comes out before it.
class ansi_terminal final : public terminal {
public:
    ansi_terminal() : tty_(::isatty(STDOUT_FILENO) == 1) { stdout_is_tty.store(tty_); }

    bool read_cursor(int& row, int& col) override {
        flush_stdout();
        row = 0;
        col = 0;
        int screen_row = 0;
        int screen_col = 0;
        if (!tty_ || !query_cursor(screen_row, screen_col)) {
            return false;
        }
        row = static_cast<int>(screen_row + offset_);
        col = screen_col;
        return true;
    }

    bool move(int row, int col) override {
        flush_stdout();
        if (!tty_ || col < 0) {
            return false;
        }
        long screen_row = static_cast<long>(row) - offset_;
        if (screen_row < 0) {
            // Scrolled off the top: that row no longer exists on the screen.
            return false;
        }
        std::string out;
        const long bottom = screen_rows() - 1;
        if (screen_row > bottom) {
            // Like a console screen buffer, grow downwards: scroll the
            // difference so every row handed out earlier keeps its meaning.
            const long lines = screen_row - bottom;
            out += cursor_move_sequence(static_cast<int>(bottom), 0);
            out.append(static_cast<std::size_t>(lines), '\n');
            offset_ += lines;
            screen_row = bottom;
        }
        out += cursor_move_sequence(static_cast<int>(screen_row), col);
        emit(out);
        return true;
    }

    void color(std::uint16_t attribute) override {
        flush_stdout();
        if (tty_) {
            emit(sgr_for_attribute(attribute));
        }
    }

    void cursor_visible(bool show) override {
        flush_stdout();
        if (tty_) {
            emit(show ? "\x1b[?25h" : "\x1b[?25l");
        }
    }

    // Buffered like any text on std::cout; the next console call flushes it.
    void write(const std::string& text) override { std::cout << text; }

private:
    // Called after the caller's flush.
    static void emit(const std::string& escape) {
        std::cout << escape;
        flush_stdout();
    }

    static long screen_rows() {
        winsize size{};
        if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_row > 0) {
            return size.ws_row;
        }
        return default_screen_rows;
    }

    // Asks the terminal where the cursor is. The answer arrives as input on
    // the controlling terminal, so that is switched to non-canonical, no-echo
    // mode for the short wait and then put back exactly as it was.
    static bool query_cursor(int& row, int& col) {
        flush_stdout();
        const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) {
            return false;
        }
        bool ok = false;
        termios saved{};
        // A background job changing the terminal modes would be stopped.
        if (::tcgetpgrp(fd) == ::getpgrp() && ::tcgetattr(fd, &saved) == 0) {
            termios raw = saved;
            raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
            raw.c_cc[VMIN] = 0;
            raw.c_cc[VTIME] = 0;
            if (::tcsetattr(fd, TCSANOW, &raw) == 0) {
                std::cout << "\x1b[6n";
                flush_stdout();
                ok = read_report(fd, row, col);
                ::tcsetattr(fd, TCSANOW, &saved);
            }
        }
        ::close(fd);
        return ok;
    }

    static bool read_report(int fd, int& row, int& col) {
        using clock = std::chrono::steady_clock;
        const auto deadline = clock::now() + std::chrono::milliseconds(cursor_report_timeout_ms);
        std::string reply;
        while (reply.size() < 256) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now())
                    .count();
            if (left <= 0) {
                return false;
            }
            pollfd pfd{fd, POLLIN, 0};
            const int ready = ::poll(&pfd, 1, static_cast<int>(left));
            if (ready < 0 && errno == EINTR) {
                continue;
            }
            if (ready <= 0) {
                return false;
            }
            char buf[64];
            const ssize_t got = ::read(fd, buf, sizeof buf);
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
                continue;
            }
            if (got <= 0) {
                return false;
            }
            reply.append(buf, static_cast<std::size_t>(got));
            if (parse_cursor_report(reply, row, col)) {
                return true;
            }
        }
        return false;
    }

    const bool tty_;
    // Lines scrolled by moves below the bottom: program row = screen row + offset.
    long offset_ = 0;
};

}  // namespace

terminal& stdout_terminal() {
    // Never destroyed, so exit handlers that restore the terminal may still
    // use it after static destruction has begun.
    static ansi_terminal* const instance = new ansi_terminal();
    return *instance;
}

terminal* hstdout = &stdout_terminal();

std::string sgr_for_attribute(std::uint16_t attribute) {
    if (attribute == 7) {
        return "\x1b[0m";
    }
    // Console attributes order the colour bits blue, green, red; ANSI colour
    // indexes order them red, green, blue.
    const int index =
        ((attribute & 4) ? 1 : 0) | ((attribute & 2) ? 2 : 0) | ((attribute & 1) ? 4 : 0);
    const int base = (attribute & 8) ? 90 : 30;
    return "\x1b[" + std::to_string(base + index) + "m";
}

std::string cursor_move_sequence(int screen_row, int col) {
    return "\x1b[" + std::to_string(screen_row + 1) + ";" + std::to_string(col + 1) + "H";
}

COORD GetConsoleCursorPosition(terminal* handle) {
    COORD cell;
    int row = 0;
    int col = 0;
    if (handle != nullptr && handle->read_cursor(row, col)) {
        cell.X = static_cast<std::int16_t>(col);
        cell.Y = static_cast<std::int16_t>(row);
    }
    return cell;
}

bool current_console_cursor(terminal& term, int& x, int& y, int mode) {
    if (mode == 0) {
        const COORD cell = GetConsoleCursorPosition(&term);
        x = cell.Y;
        y = cell.X;
        return true;
    }
    return term.move(static_cast<std::int16_t>(x), static_cast<std::int16_t>(y));
}

bool current_console_cursor(int& x, int& y, int mode) {
    return current_console_cursor(*hstdout, x, y, mode);
}

void setConsoleColor(terminal& term, std::uint16_t color) { term.color(color); }

void setConsoleColor(std::uint16_t color) { setConsoleColor(*hstdout, color); }

void console_cursor(terminal& term, bool show) { term.cursor_visible(show); }

void console_cursor(bool show) { console_cursor(*hstdout, show); }

void restore_terminal_from_signal() {
    if (!stdout_is_tty.load()) {
        return;
    }
    static const char restore[] = "\x1b[0m\x1b[?25h";
    const int saved_errno = errno;
    const char* next = restore;
    std::size_t left = sizeof restore - 1;
    while (left > 0) {
        const ssize_t wrote = ::write(STDOUT_FILENO, next, left);
        if (wrote > 0) {
            next += wrote;
            left -= static_cast<std::size_t>(wrote);
        } else if (wrote < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    errno = saved_errno;
}

}  // namespace rapello
