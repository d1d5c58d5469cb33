#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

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

// Never runs: the signals it is set for are blocked in every thread and
// taken by sigwait. A handler rather than the default disposition, so that
// no kernel ever drops them as ignored before they are waited for.
void on_job_signal(int /*sig*/) {}

// Stopping for job control: the terminal as it was before the process
// stops, the display drawn afresh after it continues.
void stop_for_job_control() {
    display_stop_requested();
    restore_terminal();
    sigset_t stop{};
    sigemptyset(&stop);
    sigaddset(&stop, SIGTSTP);
    // The default action of SIGTSTP stops the whole process; raised in this
    // thread with it unblocked here alone, it is delivered at once.
    pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
    std::raise(SIGTSTP);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    // Continued, or never stopped (an orphaned process group ignores the
    // stop): either way drawing goes on. SIGCONT, when it comes, finds
    // nothing more to do.
    display_continued();
}

// Job control and window changes are handled here, in a thread of their
// own, not in a handler: restoring the terminal and redrawing take locks
// and write escapes, and must not cut a drawing short in the middle of an
// escape sequence.
void job_signal_thread(sigset_t waited) {
    for (;;) {
        int sig = 0;
        if (sigwait(&waited, &sig) != 0) {
            continue;
        }
        switch (sig) {
            case SIGTSTP:
                stop_for_job_control();
                break;
            case SIGCONT:
                display_continued();
                break;
            case SIGWINCH:
                display_resized();
                break;
            default:
                break;
        }
    }
}

void start_job_signal_thread() {
    static bool started = false;
    if (started) return;
    started = true;
    sigset_t waited{};
    sigemptyset(&waited);
    // A SIGTSTP ignored by whoever started us (a shell without job control)
    // stays ignored.
    struct sigaction old {};
    if (sigaction(SIGTSTP, nullptr, &old) == 0 && old.sa_handler != SIG_IGN) {
        sigaddset(&waited, SIGTSTP);
    }
    struct sigaction action {};
    action.sa_handler = on_job_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int sig : {SIGCONT, SIGWINCH}) {
        sigaction(sig, &action, nullptr);
        sigaddset(&waited, sig);
    }
    // Blocked here, before any other thread exists, so that every thread
    // made later (the display's, libcurl's resolvers) inherits the mask and
    // only the waiting thread ever takes these signals.
    pthread_sigmask(SIG_BLOCK, &waited, nullptr);
    std::thread(job_signal_thread, waited).detach();
}

void restore_at_exit() { restore_terminal(); }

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
    start_job_signal_thread();
}

void set_transfer_phase(bool active) { in_transfer = active ? 1 : 0; }

void register_restorers() {
    static bool registered = false;
    if (registered) return;
    registered = true;
    // The colour, the cursor and the echo of input, whichever drawing
    // changed.
    std::atexit(restore_at_exit);
}

void exiting() {
    std::cout << "\n\tPress Enter to exit..." << std::flush;
    std::string line;
    std::getline(std::cin, line);
    std::cout << "\n" << std::flush;
}

std::string printable(const std::string& text) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    const auto escape = [&](unsigned char byte) {
        out += "\\x";
        out += hex[byte >> 4];
        out += hex[byte & 15];
    };
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == 0x7f) {
            escape(byte);
            ++i;
            continue;
        }
        if (byte < 0x80) {
            out += text[i++];
            continue;
        }
        // A UTF-8 sequence is kept unless it encodes a C1 control; any other
        // byte at or above 0x80 is what an 8-bit terminal reads as C1 or
        // worse, so it is escaped.
        const int length = byte >= 0xf0 && byte <= 0xf4   ? 4
                           : byte >= 0xe0 && byte <= 0xef ? 3
                           : byte >= 0xc2 && byte <= 0xdf ? 2
                                                          : 0;
        bool valid = length > 0 && i + static_cast<std::size_t>(length) <= text.size();
        for (int k = 1; valid && k < length; ++k)
            valid =
                (static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]) & 0xc0) == 0x80;
        if (valid) {
            // Only the shortest form of a scalar value: overlong forms (an
            // ESC or CSI in disguise), surrogates and values past U+10FFFF are
            // bytes, not text; U+0080 to U+009F are the C1 controls.
            const auto second = static_cast<unsigned char>(text[i + 1]);
            if ((byte == 0xc2 && second < 0xa0) || (byte == 0xe0 && second < 0xa0) ||
                (byte == 0xed && second > 0x9f) || (byte == 0xf0 && second < 0x90) ||
                (byte == 0xf4 && second > 0x8f))
                valid = false;
        }
        if (!valid) {
            escape(byte);
            ++i;
            continue;
        }
        out.append(text, i, static_cast<std::size_t>(length));
        i += static_cast<std::size_t>(length);
    }
    return out;
}

void report_cause(const std::string& cause) {
    // Causes carry text from servers (libcurl's error buffer names
    // certificate subjects, say) and names the user typed: never let them
    // steer the terminal.
    if (!cause.empty()) std::cerr << "rapello: " << printable(cause) << "\n" << std::flush;
}

int finish(const request& req, const char* message, const std::string& cause, int status) {
    set_transfer_phase(false);
    std::cout << message << std::flush;
    report_cause(cause);
    if (req.cli_args == 1) exiting();
    return status;
}

}  // namespace rapello
