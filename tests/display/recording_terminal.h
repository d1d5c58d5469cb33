// A terminal that records what it is asked to do as one text: the drawing
// text as written and every console call as a marker, in order. It follows
// its cursor through moves and text the way the real one does.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

#include "rapello/legacy_names.h"
#include "rapello/terminal.h"

namespace rapello_test {

class recording_terminal : public rapello::terminal {
public:
    rapello::terminal_style style() const override {
        std::lock_guard<std::mutex> lock(mutex_);
        return style_value;
    }
    bool read_cursor(rapello::cell& at) override {
        std::lock_guard<std::mutex> lock(mutex_);
        at.row = cursor_row;
        at.col = cursor_col;
        if (mark_reads) {
            text_ += "<rd>";
        }
        return readable;
    }
    bool move(rapello::cell to) override {
        {
            const int row = to.row;
            const int col = to.col;
            std::lock_guard<std::mutex> lock(mutex_);
            text_ += "<mv " + std::to_string(row) + "," + std::to_string(col) + ">";
            cursor_row = row;
            cursor_col = col;
            top_ = std::max(top_, row);
            ++moves_;
        }
        changed_.notify_all();
        return true;
    }
    void color(std::uint16_t attribute) override {
        append("<col " + std::to_string(attribute) + ">");
    }
    void cursor_visible(bool show) override { append(show ? "<cur 1>" : "<cur 0>"); }
    void write(const std::string& text) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            text_ += text;
            rapello::follow_text(text, cursor_row, cursor_col, cols);
            top_ = std::max(top_, cursor_row);
        }
        changed_.notify_all();
    }
    // The first anchor is the row the cursor is on; later ones come after
    // every row used, as on the real terminal.
    int anchor() override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (anchors_++ > 0) {
            cursor_row = top_ + 1;
        }
        cursor_col = 0;
        top_ = std::max(top_, cursor_row);
        text_ += "<anchor " + std::to_string(cursor_row) + ">";
        return cursor_row;
    }
    void clear_below() override { append("<clr>"); }
    void erase_line() override { append("<erl>"); }
    bool window(int& r, int& c) override {
        std::lock_guard<std::mutex> lock(mutex_);
        r = rows;
        c = cols;
        return rows > 0 && cols > 0;
    }
    bool foreground() override {
        bool answer = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            answer = in_foreground;
            ++foreground_checks_;
        }
        changed_.notify_all();
        return answer;
    }
    void input_echo(bool on) override { append(on ? "<echo 1>" : "<echo 0>"); }

    std::string text() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return text_;
    }
    // Forgets what was recorded so far.
    void clear_text() {
        std::lock_guard<std::mutex> lock(mutex_);
        text_.clear();
    }

    // Block until at least n moves were made, the text holds a piece, or
    // the process was asked n times whether it is in the foreground; or
    // give up after timeout.
    bool wait_for_moves(int n, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return moves_ >= n; });
    }
    bool wait_for_text(const std::string& piece, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout,
                                 [&] { return text_.find(piece) != std::string::npos; });
    }
    bool wait_for_foreground_checks(int n, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return foreground_checks_ >= n; });
    }
    int moves() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return moves_;
    }

    void set_window(int r, int c) {
        std::lock_guard<std::mutex> lock(mutex_);
        rows = r;
        cols = c;
    }
    void set_foreground(bool on) {
        std::lock_guard<std::mutex> lock(mutex_);
        in_foreground = on;
    }

    // Set before the terminal is in use (or through the setters above).
    int cursor_row = 0;
    int cursor_col = 0;
    bool readable = true;
    bool mark_reads = false;  // record reads as "<rd>"
    rapello::terminal_style style_value{true, true, true};
    int rows = 0;  // the window; 0: unknown
    int cols = 0;
    bool in_foreground = true;

private:
    void append(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex_);
        text_ += text;
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string text_;
    int moves_ = 0;
    int foreground_checks_ = 0;
    int top_ = 0;
    int anchors_ = 0;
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
