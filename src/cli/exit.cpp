#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>

#include "rapello/cli.h"
#include "rapello/display.h"

namespace rapello {

std::atomic<int> interrupted{0};

namespace {

int wake_pipe[2] = {-1, -1};
volatile sig_atomic_t in_transfer = 0;

void on_signal(int sig) {
    if (in_transfer != 0) {
        // The driver stops the transfers, keeps every byte received and
        // reports; the pipe wakes it from its wait at once.
        int none = 0;
        interrupted.compare_exchange_strong(none, sig);
        const char byte = 1;
        const ssize_t ignored = write(wake_pipe[1], &byte, 1);
        (void)ignored;
        return;
    }
    restore_terminal_from_signal();
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

void show_cursor_at_exit() { console_cursor(true); }
void default_colour_at_exit() { setConsoleColor(7); }

}  // namespace

int interrupt_fd() { return wake_pipe[0]; }

void install_signal_handlers() {
    if (wake_pipe[0] < 0 && pipe(wake_pipe) == 0) {
        for (int fd : wake_pipe) {
            fcntl(fd, F_SETFD, FD_CLOEXEC);
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        }
    }
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // Past a file-size limit a write must fail with EFBIG and be reported,
    // not kill the process with the file half written and nothing said.
    std::signal(SIGXFSZ, SIG_IGN);
}

void set_transfer_phase(bool active) { in_transfer = active ? 1 : 0; }

void register_restorers() {
    static bool registered = false;
    if (registered) return;
    registered = true;
    // Run in reverse: the colour first, then the cursor.
    std::atexit(show_cursor_at_exit);
    std::atexit(default_colour_at_exit);
}

void exiting() {
    std::cout << "\n\tPress Enter to exit..." << std::flush;
    std::string line;
    std::getline(std::cin, line);
    std::cout << "\n" << std::flush;
}

void report_cause(const std::string& cause) {
    if (!cause.empty()) std::cerr << "rapello: " << cause << "\n" << std::flush;
}

int finish(const request& req, const char* message, const std::string& cause, int status) {
    set_transfer_phase(false);
    std::cout << message << std::flush;
    report_cause(cause);
    if (req.cli_args == 1) exiting();
    return status;
}

}  // namespace rapello
