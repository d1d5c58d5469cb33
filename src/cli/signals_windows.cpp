// Console control events on Windows: Ctrl-C and Ctrl-Break during a
// transfer stop it and are reported, like SIGINT on POSIX systems; window
// changes reach the display.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

#include "rapello/batch_display.h"
#include "rapello/cli.h"
#include "rapello/console_display.h"
#include "rapello/terminal.h"

namespace rapello {

namespace {

std::atomic<bool> in_transfer{false};

// Runs on a thread the system starts for each event, so it may take its
// time and call the console API, unlike a POSIX signal handler.
BOOL WINAPI on_console_event(DWORD event) {
    const bool interrupt = event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT;
    if (interrupt && in_transfer.load()) {
        // The driver stops the transfers within its bounded wait, keeps
        // every byte received and reports the interruption.
        int none = 0;
        interrupted.compare_exchange_strong(none, SIGINT);
        return TRUE;
    }
    restore_terminal_from_signal();
    if (interrupt) {
        // Outside a transfer the process ends at once, with the status of an
        // interruption during one: the default handler's would be
        // STATUS_CONTROL_C_EXIT on Windows and 0 under older Wine, and the
        // status a Linux shell reports for a run killed by SIGINT is 130.
        ExitProcess(static_cast<UINT>(exit_sigint));
    }
    // The console closing or the session ending: the system ends the
    // process after the handlers, whatever they return.
    return FALSE;
}

struct window_shape {
    int rows = 0;
    int cols = 0;
    int width = 0;  // of the buffer: where lines wrap

    bool operator!=(const window_shape& other) const {
        return rows != other.rows || cols != other.cols || width != other.width;
    }
};

bool read_shape(HANDLE output, window_shape& shape) {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (GetConsoleScreenBufferInfo(output, &info) == 0) {
        return false;
    }
    shape.rows = info.srWindow.Bottom - info.srWindow.Top + 1;
    shape.cols = info.srWindow.Right - info.srWindow.Left + 1;
    shape.width = info.dwSize.X;
    return true;
}

// The console has no SIGWINCH: a resize shows up only as an input event,
// which reading would take keys typed ahead away from the shell. A look at
// the window a few times a second is cheap and soon enough for a redraw.
void watch_window(HANDLE output, window_shape last) {
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        window_shape now;
        if (read_shape(output, now) && now != last) {
            last = now;
            display_resized();
            batch_display_resized();
        }
    }
}

void start_window_watch() {
    static bool started = false;
    if (started) return;
    started = true;
    const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    window_shape shape;
    // Nothing to watch when standard output is a file or pipe.
    if (read_shape(output, shape)) {
        std::thread(watch_window, output, shape).detach();
    }
}

}  // namespace

// No descriptor wakes the engine: it bounds its wait instead and sees the
// flag within a tenth of a second.
int interrupt_fd() { return -1; }

void stop_transfer(int reason) {
    int none = 0;
    interrupted.compare_exchange_strong(none, reason);
}

void install_signal_handlers() {
    static bool installed = false;
    if (!installed) {
        installed = SetConsoleCtrlHandler(on_console_event, TRUE) != 0;
    }
    start_window_watch();
}

void set_transfer_phase(bool active) { in_transfer.store(active); }

}  // namespace rapello
