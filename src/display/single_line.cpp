// The single-stream mode's line: a speed figure, refreshed as the transfer
// reports its progress, at most once per second.
#include <chrono>
#include <string>

#include "rapello/display.h"

namespace rapello {
namespace {

// The figure's first interval runs from the program's start, wherever the
// line is made: after seconds at the prompts or a slow probe, the first
// progress report draws the figure at once.
const std::chrono::system_clock::time_point program_start = std::chrono::system_clock::now();

}  // namespace

timer__::timer__(std::uint64_t seconds) {
    if (seconds != 0) {
        interval = seconds;
    }
    last_time = std::chrono::system_clock::now();
}

bool timer__::interval_elapsed(double* elapsed) {
    const auto now = std::chrono::system_clock::now();
    const double seconds =
        static_cast<double>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(now - last_time).count()) /
        1e9;
    if (seconds >= static_cast<double>(interval)) {
        last_time = now;
        if (elapsed != nullptr) {
            *elapsed = seconds;
        }
        return true;
    }
    return false;
}

std::string single_speed_text(std::uint64_t bytes_since_refresh) {
    const double bytes = static_cast<double>(bytes_since_refresh);
    const double mb_unit = static_cast<double>(MB2B(1.0f));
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
    term_.write("\n\tDownloading : ");
    setConsoleColor(term_, 11);
    current_console_cursor(term_, no_dl_size_pos_X, no_dl_size_pos_Y, 0);
    console_cursor(term_, false);
}

void single_line::update(std::uint64_t received) {
    if (!timer.interval_elapsed(nullptr)) {
        return;
    }
    const std::string text = single_speed_text(received - no_dl_size_downloaded_bytes);
    int row = no_dl_size_pos_X;
    int col = no_dl_size_pos_Y;
    current_console_cursor(term_, row, col, 1);
    term_.write(text);
    no_dl_size_downloaded_bytes = received;
}

void single_line::end() {
    console_cursor(term_, true);
    setConsoleColor(term_, 7);
}

}  // namespace rapello
