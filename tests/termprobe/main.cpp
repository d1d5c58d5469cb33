// Drives the terminal layer for the checks that need a real terminal (run
// inside tmux by tests/scripts/terminal_test.sh) or none at all (stdout on a
// pipe, from test_display).
//
//   termprobe plain   every console call once, with a text between them
//   termprobe cell    read the followed cursor, wander off, come back, colours
//   termprobe wrap    a line longer than the window, followed through its wrap
//   termprobe scroll  draw rows below the bottom of the screen
//   termprobe wait    hidden cursor and a colour set, until SIGINT
//   termprobe list GO a list's display of eight running files, one of them
//                     ended, until the file GO exists; then its end
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "rapello/batch_display.h"
#include "rapello/legacy_names.h"
#include "rapello/terminal.h"

namespace {

using rapello::console_cursor;
using rapello::current_console_cursor;
using rapello::setConsoleColor;

// What the program's exit handling does: default colour, visible cursor.
void restore_colour() { setConsoleColor(7); }
void restore_cursor() { console_cursor(true); }

// Drawing text goes through the terminal, as the display's does.
void write_at(int row, int col, const char* text) {
    current_console_cursor(row, col, 1);
    rapello::hstdout->write(text);
}

int plain() {
    console_cursor(false);
    std::cout << "A";
    int row = -1;
    int col = -1;
    current_console_cursor(row, col, 0);
    std::cout << " read " << row << " " << col;
    int to_row = 3;
    int to_col = 4;
    std::cout << " move " << current_console_cursor(to_row, to_col, 1);
    setConsoleColor(12);
    rapello::hstdout->write(" B");
    setConsoleColor(7);
    console_cursor(true);
    rapello::restore_terminal_from_signal();
    const rapello::COORD cell = rapello::GetConsoleCursorPosition(rapello::hstdout);
    std::cout << " cell " << cell.X << " " << cell.Y;
    std::cout.flush();
    std::printf(" C\n");
    return 0;
}

int cell() {
    std::atexit(restore_colour);
    std::atexit(restore_cursor);
    console_cursor(false);
    rapello::hstdout->anchor();
    // A tab goes to column 8.
    rapello::hstdout->write("lead:\t");
    int row = 0;
    int col = 0;
    current_console_cursor(row, col, 0);
    rapello::hstdout->write("abc\n\n  xyz");
    // "MARK" must land on the cell that was read, over "abc".
    current_console_cursor(row, col, 1);
    rapello::hstdout->write("MARK");
    write_at(row + 4, 0, "");
    // Through the terminal and straight to std::cout by turns: both come
    // out in the order written.
    setConsoleColor(10);
    rapello::hstdout->write("GREEN");
    setConsoleColor(7);
    std::cout << " PLAIN ";
    setConsoleColor(12);
    rapello::hstdout->write("RED ");
    setConsoleColor(9);
    std::cout << "BLUE";
    std::cout << "\nREAD " << row << " " << col << "\n";
    // Left with the last colour set and the cursor hidden: the exit
    // handlers put both back.
    return 0;
}

int wrap() {
    int rows = 0;
    int cols = 0;
    rapello::hstdout->window(rows, cols);
    const int base = rapello::hstdout->anchor();
    // Three characters past the last column: the line wraps once.
    rapello::hstdout->write(std::string(static_cast<std::size_t>(cols + 3), 'w'));
    int row = 0;
    int col = 0;
    current_console_cursor(row, col, 0);
    write_at(base, 0, "A");
    // Back on the wrapped part, after its three characters.
    write_at(row, col, "B");
    write_at(row + 1, 0, "");
    std::cout << "READ " << row - base << " " << col << "\n";
    return 0;
}

int scroll() {
    const int base = rapello::hstdout->anchor();
    rapello::hstdout->write("BASE");
    // Rows worked out before anything scrolls; they must stay valid.
    write_at(base + 2, 0, "S2");
    write_at(base + 5, 0, "S5");
    write_at(base + 3, 0, "S3");
    write_at(base + 1, 10, "S1");
    write_at(base, 10, "S0");
    // Off the top by now: the move fails and the text lands where we are.
    int gone = base - 30;
    int zero = 0;
    const bool moved = current_console_cursor(gone, zero, 1);
    std::cout << (moved ? "MOVED" : "STAY");
    write_at(base + 6, 0, "");
    int row = 0;
    int col = 0;
    current_console_cursor(row, col, 0);
    std::cout << "END " << base << " " << row;
    return 0;
}

extern "C" void on_sigint(int sig) {
    rapello::restore_terminal_from_signal();
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

int wait_for_sigint() {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = on_sigint;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    // Whatever happens, do not outlive the check that started us.
    alarm(30);
    console_cursor(false);
    setConsoleColor(13);
    std::cout << "WAITING";
    std::cout.flush();
    for (;;) {
        pause();
    }
}

}  // namespace

// One file of a list as its engine reports it: one part, done of size.
struct listed_file {
    listed_file(int i, std::uint64_t size, std::uint64_t done) {
        part[0].total = size;
        part[0].downloaded = done;
        progress.set_name("ubuntu-24.04.1-desktop-amd64-a-rather-long-series-of-images-" +
                          std::to_string(i) + ".iso");
        progress.segments_started(rapello::progress_board{part, 1, &received});
    }
    rapello::progress__ part[1];
    std::atomic<std::uint64_t> received{0};
    rapello::file_progress progress;
};

int list(const char* go) {
    rapello::batch_display display(rapello::stdout_terminal());
    display.begin(12);
    std::vector<std::unique_ptr<listed_file>> files;
    for (int i = 0; i < 8; ++i) {
        files.push_back(
            std::make_unique<listed_file>(i, 1048576, 131072 * static_cast<unsigned>(i)));
        display.started(files.back()->progress);
    }
    display.ended(files[2]->progress,
                  "saved 'list-2.iso': 1.0 MiB (1048576 bytes) in 1.0 s, 1.0 MiB/s");
    // Bounded: the check gives up long before.
    for (int waited = 0; waited < 600 && !std::filesystem::exists(go); ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (int i = 0; i < 8; ++i) {
        if (i != 2)
            display.ended(files[static_cast<std::size_t>(i)]->progress,
                          "ended " + std::to_string(i));
    }
    display.end();
    std::cout << "AFTER\n";
    return 0;
}

int main(int argc, char** argv) {
    const char* mode = argc > 1 ? argv[1] : "";
    if (std::strcmp(mode, "plain") == 0) {
        return plain();
    }
    if (std::strcmp(mode, "cell") == 0) {
        return cell();
    }
    if (std::strcmp(mode, "wrap") == 0) {
        return wrap();
    }
    if (std::strcmp(mode, "scroll") == 0) {
        return scroll();
    }
    if (std::strcmp(mode, "wait") == 0) {
        return wait_for_sigint();
    }
    if (std::strcmp(mode, "list") == 0 && argc > 2) {
        return list(argv[2]);
    }
    std::cerr << "usage: termprobe plain|cell|wrap|scroll|wait|list GO\n";
    return 2;
}
