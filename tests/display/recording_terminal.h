// A terminal that writes what it is asked to do into std::cout as markers,
// so one captured text shows drawing text and console calls in order.
#pragma once

#include <atomic>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

#include "display.h"

namespace rapello_test {

class recording_terminal : public rapello::terminal {
public:
    bool read_cursor(int& row, int& col) override {
        row = cursor_row;
        col = cursor_col;
        return readable;
    }
    bool move(int row, int col) override {
        std::cout << "<mv " << row << "," << col << ">";
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++moves_;
        }
        moved_.notify_all();
        return true;
    }
    void color(std::uint16_t attribute) override { std::cout << "<col " << attribute << ">"; }
    void cursor_visible(bool show) override { std::cout << "<cur " << (show ? 1 : 0) << ">"; }

    // Blocks until at least n moves were made, or gives up after timeout.
    bool wait_for_moves(int n, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        return moved_.wait_for(lock, timeout, [&] { return moves_ >= n; });
    }

    int cursor_row = 0;
    int cursor_col = 0;
    bool readable = true;

private:
    std::mutex mutex_;
    std::condition_variable moved_;
    int moves_ = 0;
};

// Points the console calls at a recording terminal and captures std::cout
// for the lifetime of the object.
class captured_console {
public:
    captured_console() : old_terminal_(rapello::hstdout), old_buf_(std::cout.rdbuf(out_.rdbuf())) {
        rapello::hstdout = &term;
    }
    ~captured_console() {
        std::cout.rdbuf(old_buf_);
        rapello::hstdout = old_terminal_;
    }
    captured_console(const captured_console&) = delete;
    captured_console& operator=(const captured_console&) = delete;

    std::string text() const { return out_.str(); }

    recording_terminal term;

private:
    std::ostringstream out_;
    rapello::terminal* old_terminal_;
    std::streambuf* old_buf_;
};

}  // namespace rapello_test
