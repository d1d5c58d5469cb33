// The segmented mode's speed figure and bars.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "rapello/bars.h"
#include "rapello/progress.h"
#include "rapello/terminal.h"

namespace rapello {

// "  1.4 MB/s\n" for the bytes of one second.
std::string speed_text(std::uint64_t bytes_per_second);

// The segmented mode's speed figure and bars: where they go and what they
// show. Drawing and measuring only; the console display calls it, once a
// second and whenever the display must be drawn afresh.
class speed_meter {
public:
    using clock = std::chrono::steady_clock;

    explicit speed_meter(terminal& term);
    speed_meter(const speed_meter&) = delete;
    speed_meter& operator=(const speed_meter&) = delete;

    // Takes the round's parts; the board must stay valid while the meter
    // draws it. The first figure is measured from now.
    void take(const progress_board& board, clock::time_point now);
    // Lays the display out below start: the speed figure on the row after
    // it, bars from two rows below the figure (one bar for all parts in the
    // compact form), end_row the row below the display.
    void lay_out(const display_layout& layout);
    int part_count() const { return static_cast<int>(bars_.size()); }

    // The figure for the bytes since the last measure and the time passed
    // since; under a fifth of a second is too short a time to measure, and
    // the last figure is repeated.
    std::string measure(clock::time_point now);
    // Draws the figure and the bars, each bar's state right of it where the
    // window has room for it (the full form only); now is the moment the
    // states' waits are counted down to.
    void draw(const std::string& figure, clock::time_point now);

    // Bytes of the file received (of all its parts) and its length.
    std::uint64_t done_bytes() const;
    std::uint64_t total_bytes() const;
    // Bytes received in this round.
    std::uint64_t received() const;

    cell start;             // where the display of a round begins
    cell figure_at{0, 21};  // where the speed figure goes
    int end_row = 0;        // the row below the display
    display_layout layout;
    // The figure of the last measure, repeated by a final drawing; kept from
    // one round to the next.
    std::string last_speed;
    std::uint64_t last_downloaded = 0;  // the round's total at the last measure
    clock::time_point last_time;

private:
    struct bar {
        const progress__* part;
        cell at;
        int color;
        int state_length = 0;  // of the state text drawn after it, to erase
    };
    void draw_state(bar& b, float fraction, clock::time_point now);

    terminal& term_;
    const std::atomic<std::uint64_t>* total_ = nullptr;
    std::vector<bar> bars_;
};

}  // namespace rapello
