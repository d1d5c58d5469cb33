// The password prompt and the home folder's .netrc on POSIX systems.
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>

#include "rapello/cli.h"

namespace rapello {

bool read_password(const std::string& prompt, std::string& password) {
    termios saved{};
    if (::isatty(STDIN_FILENO) == 0 || ::tcgetattr(STDIN_FILENO, &saved) != 0) return false;
    termios quiet = saved;
    // The line is still edited as usual (erase, kill): only its echo goes.
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    std::cerr << prompt << std::flush;
    if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) != 0) return false;
    std::string line;
    const bool read = static_cast<bool>(std::getline(std::cin, line));
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    if (!read) return false;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    password = std::move(line);
    return true;
}

std::string default_netrc_path() {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return {};
    return std::string(home) + "/.netrc";
}

}  // namespace rapello
