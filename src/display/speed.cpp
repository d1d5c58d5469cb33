// The segmented mode's speed figure and bars: measured against the time
// that really passed, drawn where the layout puts them.
#include "rapello/speed.h"

#include <chrono>
#include <string>

#include "rapello/format.h"
#include "rapello/totals.h"

namespace rapello {
namespace {

// Shorter than this, an interval says more about when the display thread
// happened to run than about the transfer.
constexpr double shortest_measure = 0.2;

}  // namespace

std::string speed_text(std::uint64_t bytes_per_second) {
    const double bytes = static_cast<double>(bytes_per_second);
    const double mb = double_precision(bytes / static_cast<double>(mebibytes_to_bytes(1.0f)), 1);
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

void speed_meter::take(const progress_board& board, clock::time_point now) {
    total_ = board.total;
    bars_.clear();
    for (int i = 0; i < board.count; ++i) {
        bars_.push_back(bar{&board.parts[i], cell{}, i + 2});
    }
    last_downloaded = 0;
    last_time = now;
}

void speed_meter::lay_out(const display_layout& chosen) {
    layout = chosen;
    figure_at = cell{start.row + 1, layout.speed_col};
    end_row = start.row + layout.end;
    for (std::size_t i = 0; i < bars_.size(); ++i) {
        // Two rows below the figure, one row per part.
        bars_[i].at = cell{start.row + 3 + static_cast<int>(i), 0};
        // Laid out on rows erased before: no state text stands there.
        bars_[i].state_length = 0;
    }
}

std::uint64_t speed_meter::received() const { return total_ != nullptr ? total_->load() : 0; }

std::uint64_t speed_meter::done_bytes() const {
    std::uint64_t done = 0;
    for (const bar& b : bars_) done += b.part->downloaded.load();
    return done;
}

std::uint64_t speed_meter::total_bytes() const {
    std::uint64_t total = 0;
    for (const bar& b : bars_) total += b.part->total;
    return total;
}

std::string speed_meter::measure(clock::time_point now) {
    const double seconds = std::chrono::duration<double>(now - last_time).count();
    if (!(seconds >= shortest_measure)) {
        if (last_speed.empty()) {
            last_speed = speed_text(0);
        }
        return last_speed;
    }
    const std::uint64_t total = received();
    const std::uint64_t bytes = total >= last_downloaded ? total - last_downloaded : 0;
    last_speed = speed_text(rate_per_second(bytes, seconds));
    last_downloaded = total;
    last_time = now;
    return last_speed;
}

void speed_meter::draw(const std::string& figure, clock::time_point now) {
    if (layout.form == display_form::none) {
        return;
    }
    draw_figure(term_, figure_at, figure);

    if (layout.form == display_form::compact) {
        // One bar for the whole file, in the first part's colour.
        const std::uint64_t total = total_bytes();
        const float fraction =
            total > 0 ? static_cast<float>(done_bytes()) / static_cast<float>(total) : 0.0f;
        pbar(term_, fraction, cell{start.row + 2, 0}, 2, layout.bar_width);
        return;
    }
    for (bar& b : bars_) {
        const float fraction =
            static_cast<float>(b.part->downloaded.load()) / static_cast<float>(b.part->total);
        pbar(term_, fraction, b.at, b.color, layout.bar_width);
        draw_state(b, fraction, now);
    }
}

// Right after the percentage, where pbar left the cursor. A state that does
// not fit before the last column is left out whole: a wrapped row would move
// every row below it, and a cut one would say something else. What the
// last drawing wrote there and this one does not is erased.
void speed_meter::draw_state(bar& b, float fraction, clock::time_point now) {
    std::string text = part_state_text(*b.part, now);
    if (!text.empty()) text.insert(0, "  ");
    const int col = layout.bar_width + text_columns(pbar_percent_text(fraction));
    if (layout.columns > 0 && col + text_columns(text) > layout.columns - 1) text.clear();
    const int length = text_columns(text);
    if (length < b.state_length)
        text.append(static_cast<std::size_t>(b.state_length - length), ' ');
    if (!text.empty()) term_.write(text);
    b.state_length = length;
}

}  // namespace rapello
