// The single-stream mode's speed figure, refreshed from the transfer's own
// progress callback at most once per second.
#include <chrono>
#include <iostream>
#include <string>

#include "display.h"

namespace rapello {

timer__ timer(1);
std::uint64_t no_dl_size_downloaded_bytes = 0;
int no_dl_size_pos_X = 0;
int no_dl_size_pos_Y = 0;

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

int xferinfo_no_dl_size(void* /*clientp*/, std::int64_t /*dltotal*/, std::int64_t dlnow,
                        std::int64_t /*ultotal*/, std::int64_t /*ulnow*/) {
    if (!timer.interval_elapsed(nullptr)) {
        return 0;
    }
    const std::uint64_t now = static_cast<std::uint64_t>(dlnow);
    const std::string text = single_speed_text(now - no_dl_size_downloaded_bytes);
    int row = no_dl_size_pos_X;
    int col = no_dl_size_pos_Y;
    current_console_cursor(row, col, 1);
    std::cout << text;
    no_dl_size_downloaded_bytes = now;
    return 0;
}

}  // namespace rapello
