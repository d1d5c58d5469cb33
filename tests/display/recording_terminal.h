// A terminal that records what it is asked to do as one text: the drawing
// text as written and every console call as a marker, in order.
#pragma once

#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

#include "rapello/display.h"

namespace rapello_test {

class recording_terminal : public rapello::terminal {
public:
    bool read_cursor(int& row, int& col) override {
        row = cursor_row;
        col = cursor_col;
        if (mark_reads) {
            append("<rd>");
        }
        return readable;
    }
    bool move(int row, int col) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            text_ += "<mv " + std::to_string(row) + "," + std::to_string(col) + ">";
            ++moves_;
        }
        moved_.notify_all();
        return true;
    }
    void color(std::uint16_t attribute) override {
        append("<col " + std::to_string(attribute) + ">");
    }
    void cursor_visible(bool show) override { append(show ? "<cur 1>" : "<cur 0>"); }
    void write(const std::string& text) override { append(text); }

    std::string text() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return text_;
    }

    // Blocks until at least n moves were made, or gives up after timeout.
    bool wait_for_moves(int n, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        return moved_.wait_for(lock, timeout, [&] { return moves_ >= n; });
    }

    // Set before the terminal is in use.
    int cursor_row = 0;
    int cursor_col = 0;
    bool readable = true;
    bool mark_reads = false;  // record reads as "<rd>"

private:
    void append(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex_);
        text_ += text;
    }

    mutable std::mutex mutex_;
    std::condition_variable moved_;
    std::string text_;
    int moves_ = 0;
};

// Points the console calls without a terminal argument at a recording
// terminal for the lifetime of the object.
class captured_console {
public:
    captured_console() : old_terminal_(rapello::hstdout) { rapello::hstdout = &term; }
    ~captured_console() { rapello::hstdout = old_terminal_; }
    captured_console(const captured_console&) = delete;
    captured_console& operator=(const captured_console&) = delete;

    std::string text() const { return term.text(); }

    recording_terminal term;

private:
    rapello::terminal* old_terminal_;
};

// Captures std::cout for the lifetime of the object, so a test can check
// that drawing went to its terminal and nowhere else.
class captured_cout {
public:
    captured_cout() : old_buf_(std::cout.rdbuf(out_.rdbuf())) {}
    ~captured_cout() { std::cout.rdbuf(old_buf_); }
    captured_cout(const captured_cout&) = delete;
    captured_cout& operator=(const captured_cout&) = delete;

    std::string text() const { return out_.str(); }

private:
    std::ostringstream out_;
    std::streambuf* old_buf_;
};

}  // namespace rapello_test
