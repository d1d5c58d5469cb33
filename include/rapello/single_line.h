// The single-stream mode's line: a label and a speed figure after it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "rapello/terminal.h"

namespace rapello {

// An interval of whole seconds, measured against the time that really
// passed.
class timer__ {
public:
    using clock = std::chrono::steady_clock;
    explicit timer__(std::uint64_t seconds);
    // True once interval seconds have passed since last_time; then elapsed
    // gets the seconds passed and a new interval begins.
    bool interval_elapsed(double* elapsed, clock::time_point now = clock::now());

    clock::time_point last_time;
    std::uint64_t interval = 0;
};

// " 1.43 MB/s" for the bytes of one second.
std::string single_speed_text(std::uint64_t bytes_per_second);

// The single-stream mode's line: "Downloading : " and a speed figure after
// it, measured at most once a second from the transfer's progress.
class single_line {
public:
    // The first interval runs from the program's start.
    explicit single_line(terminal& term);

    // The label, a line end before it.
    static const char* label() { return "\n\tDownloading : "; }
    // Writes the label and takes the cell after it for the figure.
    void begin();
    // Bytes received so far; true with a new figure in last_figure once an
    // interval has passed.
    bool update(std::uint64_t received, timer__::clock::time_point now = timer__::clock::now());
    // Draws the last figure in its colour at its cell.
    void draw();
    // The column after the line's text.
    int end_col() const;

    timer__ timer{1};
    std::uint64_t figure_bytes = 0;  // bytes received at the last figure
    cell figure_at;                  // where the figure goes
    std::string last_figure;

private:
    terminal& term_;
};

}  // namespace rapello
