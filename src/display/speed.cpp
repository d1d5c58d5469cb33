// The display thread of the segmented mode: the speed figure and one bar per
// part, redrawn about once a second.
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <string>

#include "cli.h"
#include "display.h"

namespace rapello {

std::atomic<int> done{0};
std::string last_speed;
COORD start_pt;
int startx = 0;
int starty = 21;
int endx = 0;

namespace {

// Only for cutting the pause short; done itself is the atomic above.
std::mutex pause_mutex;
std::condition_variable pause_cv;

constexpr std::chrono::milliseconds cycle_pause{1000};

}  // namespace

std::string speed_text(std::uint64_t bytes_in_cycle) {
    const double bytes = static_cast<double>(bytes_in_cycle);
    const double mb = double_precision(bytes / static_cast<double>(MB2B(1.0f)), 1);
    double figure = mb;
    const char* unit = " MB/s\n";
    // The unit switches on the figure as shown, rounded to one decimal.
    if (!(mb >= 1.0)) {
        figure = double_precision(bytes / 1000.0, 0);
        unit = " kB/s\n";
    }
    return add_gaps(conv2str<double>(figure), 5, 1, " ") + unit;
}

void print_speed() {
    console_cursor(false);
    for (;;) {
        // Seeing done at the start makes this the last cycle: it draws the
        // bars with their final values once more and then the thread ends.
        const bool last_cycle = done.load() != 0;

        const std::uint64_t delta = download_bytes.load() - last_downloaded.load();
        const std::string text = speed_text(delta);
        int row = startx;
        int col = starty;
        current_console_cursor(row, col, 1);
        setConsoleColor(11);
        // The last cycle would measure only a fraction of a second, so it
        // repeats the figure of the full cycle before it.
        std::cout << (last_cycle ? last_speed : text);
        last_speed = text;
        setConsoleColor(7);
        last_downloaded.store(download_bytes.load());

        for (int i = 0; i < threads; ++i) {
            const progress__& part = progress[i];
            const float fraction =
                static_cast<float>(part.downloaded.load()) / static_cast<float>(part.total);
            pbar(fraction, part.pos, part.color, 50);
        }

        if (last_cycle) {
            return;
        }
        std::unique_lock<std::mutex> lock(pause_mutex);
        pause_cv.wait_for(lock, cycle_pause, [] { return done.load() != 0; });
    }
}

void signal_done() {
    {
        // Set under the mutex so the display thread cannot miss the wake-up
        // between testing done and starting to wait.
        std::lock_guard<std::mutex> lock(pause_mutex);
        done.store(1);
    }
    pause_cv.notify_all();
}

}  // namespace rapello
