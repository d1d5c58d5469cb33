// The password prompt and the home folder's .netrc on POSIX systems.
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <iostream>

#include "rapello/cli.h"
#include "rapello/terminal.h"

namespace rapello {

namespace {

// The terminal as it was before the prompt turned its echo off.
termios before_prompt{};

// An interruption at the prompt: the echo comes back before the process
// ends, whichever thread the signal reached. Only async-signal-safe calls.
void on_prompt_signal(int sig) {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &before_prompt);
    restore_terminal_from_signal();
    static const char message[] = "\n\tInterrupted...\n";
    const ssize_t ignored = ::write(STDOUT_FILENO, message, sizeof message - 1);
    (void)ignored;
    ::_exit(128 + sig);
}

}  // namespace

password_answer read_password(const std::string& prompt, std::string& password) {
    termios saved{};
    if (::isatty(STDIN_FILENO) == 0 || ::tcgetattr(STDIN_FILENO, &saved) != 0)
        return password_answer::no_terminal;
    termios quiet = saved;
    // The line is still edited as usual (erase, kill): only its echo goes.
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    std::cerr << prompt << std::flush;
    before_prompt = saved;
    struct sigaction action {};
    action.sa_handler = on_prompt_signal;
    sigemptyset(&action.sa_mask);
    struct sigaction old_int {};
    struct sigaction old_term {};
    ::sigaction(SIGINT, &action, &old_int);
    ::sigaction(SIGTERM, &action, &old_term);
    const auto restore = [&] {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        ::sigaction(SIGINT, &old_int, nullptr);
        ::sigaction(SIGTERM, &old_term, nullptr);
    };
    if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) != 0) {
        restore();
        return password_answer::no_terminal;
    }
    std::string line;
    const bool fits = read_prompt_line(std::cin, line);
    // Something was typed, or at least Enter: the end of input at once is
    // no answer.
    const bool answered = static_cast<bool>(std::cin) || !line.empty();
    restore();
    if (!fits) return password_answer::too_long;
    if (!answered) return password_answer::no_terminal;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    password = std::move(line);
    return password_answer::given;
}

std::string default_netrc_path() {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return {};
    return std::string(home) + "/.netrc";
}

}  // namespace rapello
