// The password prompt and the home folder's .netrc on Windows.
#include <windows.h>

#include <cstdlib>
#include <iostream>

#include "rapello/cli.h"
#include "rapello/file_system.h"
#include "rapello/windows_text.h"

namespace rapello {

// Turns echo off, gathers one line, then puts the saved console mode back before judging the
// result; password is assigned only when the answer is given.
password_answer read_password(const std::string& prompt, std::string& password) {
    const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
    DWORD saved = 0;
    if (input == INVALID_HANDLE_VALUE || ::GetConsoleMode(input, &saved) == 0)
        return password_answer::no_terminal;
    std::cerr << prompt << std::flush;
    // The console still edits the line (ENABLE_LINE_INPUT); it shows nothing of it.
    if (::SetConsoleMode(input, (saved & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) |
                                    ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT) == 0)
        return password_answer::no_terminal;
    std::wstring line;
    bool ended = false;
    bool fits = true;
    // A long line arrives in pieces of at most 256 units, so reading goes on until the newline. A
    // failed or empty read leaves ended false, and whatever was typed is dropped as no_terminal.
    while (!ended && fits) {
        wchar_t buffer[256];
        DWORD got = 0;
        if (::ReadConsoleW(input, buffer, 256, &got, nullptr) == 0 || got == 0) break;
        for (DWORD i = 0; i < got && !ended; ++i) {
            if (buffer[i] == L'\n')
                ended = true;
            else if (buffer[i] != L'\r')
                line.push_back(buffer[i]);
        }
        // Counted in UTF-16 units after each piece, so line passes the limit by less than one
        // buffer.
        fits = line.size() <= prompt_line_limit;
    }
    ::SetConsoleMode(input, saved);
    // With echo off, the user's Enter did not move the cursor off the prompt's line.
    std::cerr << "\n" << std::flush;
    if (!fits) return password_answer::too_long;
    if (!ended) return password_answer::no_terminal;
    password = sys::narrow(line);
    return password_answer::given;
}

std::string default_netrc_path() {
    // libcurl's order: HOME, then USERPROFILE; .netrc, then _netrc.
    std::string home;
    // A variable set to nothing counts as unset.
    for (const char* name : {"HOME", "USERPROFILE"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') {
            home = value;
            break;
        }
    }
    if (home.empty()) return {};
    const std::string dotted = home + "\\.netrc";
    const std::string underscored = home + "\\_netrc";
    // _netrc is chosen only when it alone is a regular file; with neither present, .netrc is the
    // name a later error shows.
    return sys::is_regular_file(dotted) || !sys::is_regular_file(underscored) ? dotted
                                                                              : underscored;
}

}  // namespace rapello
