// The display thread of the segmented mode: the speed figure and one bar per
// part, redrawn about once a second.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "rapello/display.h"

namespace rapello {
namespace {

constexpr std::chrono::milliseconds cycle_pause{1000};
constexpr int bar_width = 50;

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

speed_meter::speed_meter(terminal& term) : term_(term) {}

speed_meter::~speed_meter() { stop(); }

void speed_meter::lay_out(const progress_board& board) {
    total_ = board.total;
    bars_.clear();
    for (int i = 0; i < board.count; ++i) {
        bar b{};
        b.part = &board.parts[i];
        b.cell.X = static_cast<std::int16_t>(start_pt.X + i + 3);
        b.cell.Y = 0;
        b.color = i + 2;
        bars_.push_back(b);
        // With a blank row below the last bar, as there is one above the
        // first.
        endx = start_pt.X + 5 + i;
    }
}

void speed_meter::start() {
    done.store(0);
    last_downloaded = 0;
    thread_ = std::thread([this] { print_speed(); });
}

void speed_meter::stop() {
    signal_done();
    if (thread_.joinable()) {
        thread_.join();
    }
}

std::uint64_t speed_meter::received() const { return total_ != nullptr ? total_->load() : 0; }

void speed_meter::print_speed() {
    console_cursor(term_, false);
    for (;;) {
        // Seeing done at the start makes this the last cycle: it draws the
        // bars with their final values once more and then the thread ends.
        const bool last_cycle = done.load() != 0;

        const std::uint64_t delta = received() - last_downloaded;
        const std::string text = speed_text(delta);
        int row = startx;
        int col = starty;
        current_console_cursor(term_, row, col, 1);
        setConsoleColor(term_, 11);
        // The last cycle would measure only a fraction of a second, so it
        // repeats the figure of the full cycle before it.
        term_.write(last_cycle ? last_speed : text);
        last_speed = text;
        setConsoleColor(term_, 7);
        last_downloaded = received();

        for (const bar& b : bars_) {
            const float fraction =
                static_cast<float>(b.part->downloaded.load()) / static_cast<float>(b.part->total);
            pbar(term_, fraction, b.cell, b.color, bar_width);
        }

        if (last_cycle) {
            return;
        }
        std::unique_lock<std::mutex> lock(pause_mutex_);
        pause_cv_.wait_for(lock, cycle_pause, [this] { return done.load() != 0; });
    }
}

void speed_meter::signal_done() {
    {
        // Set under the mutex so the display thread cannot miss the wake-up
        // between testing done and starting to wait.
        std::lock_guard<std::mutex> lock(pause_mutex_);
        done.store(1);
    }
    pause_cv_.notify_all();
}

}  // namespace rapello
