// The single-stream mode's line: a speed figure, measured as the transfer
// reports its progress, at most once per second.
#include "rapello/single_line.h"

#include <chrono>
#include <string>

#include "rapello/format.h"

namespace rapello {
namespace {

// The figure's first interval runs from the program's start, wherever the
// line is made: after seconds at the prompts or a slow probe, the first
// progress report draws the figure at once.
const timer__::clock::time_point program_start = timer__::clock::now();

}  // namespace

timer__::timer__(std::uint64_t seconds) {
    if (seconds != 0) {
        interval = seconds;
    }
    last_time = clock::now();
}

bool timer__::interval_elapsed(double* elapsed, clock::time_point now) {
    const double seconds = std::chrono::duration<double>(now - last_time).count();
    if (seconds >= static_cast<double>(interval)) {
        last_time = now;
        if (elapsed != nullptr) {
            *elapsed = seconds;
        }
        return true;
    }
    return false;
}

std::string single_speed_text(std::uint64_t bytes_per_second) {
    const double bytes = static_cast<double>(bytes_per_second);
    const double mb_unit = static_cast<double>(mebibytes_to_bytes(1.0f));
    double figure = 0.0;
    const char* unit = nullptr;
    // Unlike the segmented meter, the unit switches on the unrounded figure.
    if (bytes / mb_unit >= 1.0) {
        figure = double_precision(bytes / mb_unit, 2);
        unit = " MB/s";
    } else {
        figure = double_precision(bytes / 1000.0, 0);
        unit = " kB/s";
    }
    return add_gaps(conv2str<double>(figure), 5, 1, " ") + unit;
}

single_line::single_line(terminal& term) : term_(term) { timer.last_time = program_start; }

void single_line::begin() {
    term_.write(label());
    figure_at = cursor_cell(term_);
}

bool single_line::update(std::uint64_t received, timer__::clock::time_point now) {
    double seconds = 0.0;
    if (!timer.interval_elapsed(&seconds, now)) {
        return false;
    }
    const std::uint64_t bytes = received >= figure_bytes ? received - figure_bytes : 0;
    // The interval is at least a second, and often more: progress reports
    // come when the transfer has something to report.
    last_figure = single_speed_text(rate_per_second(bytes, seconds));
    figure_bytes = received;
    return true;
}

void single_line::draw() {
    if (last_figure.empty()) {
        return;
    }
    draw_figure(term_, figure_at, last_figure);
}

int single_line::end_col() const { return figure_at.col + static_cast<int>(last_figure.size()); }

}  // namespace rapello
