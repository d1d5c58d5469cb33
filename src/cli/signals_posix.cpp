// Signals on POSIX systems: an interruption stops the transfers and is
// reported, job control and window changes reach the display.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include "rapello/batch_display.h"
#include "rapello/cli.h"
#include "rapello/console_display.h"
#include "rapello/terminal.h"

namespace rapello {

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
    batch_display_stop_requested();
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
    batch_display_continued();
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
                batch_display_continued();
                break;
            case SIGWINCH:
                display_resized();
                batch_display_resized();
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

}  // namespace

int interrupt_fd() { return wake_pipe[0]; }

void stop_transfer(int reason) {
    int none = 0;
    interrupted.compare_exchange_strong(none, reason);
    const char byte = 1;
    const ssize_t ignored = write(wake_pipe[1], &byte, 1);
    (void)ignored;
}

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

}  // namespace rapello
