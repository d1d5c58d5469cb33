// One part's progress bar: "=====>-----" in the part's colour, then the
// percentage in the normal colour; and how the bars fit a window.
#include "rapello/bars.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>

#include "rapello/format.h"
#include "rapello/terminal.h"

namespace rapello {
namespace {

// Far beyond any bar the screen can show, but keeps the conversion to int
// defined for absurd fractions (a total of 0 gives infinity or NaN).
constexpr float max_cells = 1048576.0f;

constexpr int widest_bar = 50;
// " 100 %" and the last column, which is never written: a character there
// leaves some terminals waiting to wrap and others wrapped already.
constexpr int bar_margin = 7;
// The speed figure's column in the full form.
constexpr int speed_col = 21;
// The compact form: bars of at least 5 cells, the widest figure at column 0.
constexpr int compact_columns = 12;
constexpr int compact_rows = 3;

}  // namespace

std::string pbar_bar_text(float fraction, int width) {
    const float step = static_cast<float>(1.0 / width);
    float cells = fraction / step;
    if (std::isnan(cells)) {
        cells = 0.0f;
    }
    cells = std::fmax(-max_cells, std::fmin(cells, max_cells));
    // The bar truncates while the percentage rounds; with step a hair below
    // 1/width the quotient can reach the next whole cell.
    const int filled = static_cast<int>(cells);
    std::string bar(filled > 0 ? static_cast<std::size_t>(filled) : 0, '=');
    if (!bar.empty() && fraction != 1.0f) {
        bar.back() = '>';
    }
    const long rest = static_cast<long>(width) - filled;
    if (rest > 0) {
        bar.append(static_cast<std::size_t>(rest), '-');
    }
    return bar;
}

std::string pbar_percent_text(float fraction) {
    return " " + add_gaps(conv2str<float>(float_precision(fraction * 100.0f, 0)), 3, 1, " ") + " %";
}

int pbar_color(int color) {
    // Truncating remainder, so parts 0..13 get 2..15 and then it starts over.
    return static_cast<int>((static_cast<long long>(color) - 2) % 14 + 2);
}

void pbar(terminal& term, float fraction, cell at, int color, int width) {
    move_cursor(term, at);
    term.color(static_cast<std::uint16_t>(pbar_color(color)));
    // A region that somehow got more than its length must not push the line
    // past the width it was given: it could wrap and move every row below.
    term.write(pbar_bar_text(fraction > 1.0f ? 1.0f : fraction, width));
    term.color(7);
    term.write(pbar_percent_text(fraction));
}

std::string part_state_text(const progress__& part, std::chrono::steady_clock::time_point now) {
    switch (part.state.load()) {
        case part_state::none:
            break;
        case part_state::stalled:
            return "stalled";
        case part_state::waiting: {
            const int attempt = part.attempt.load();
            const int limit = part.attempt_limit.load();
            const std::chrono::steady_clock::time_point at{
                std::chrono::steady_clock::duration(part.retry_at.load())};
            // Rounded up, so that the count reaches 0 when the attempt
            // starts, not a second before; a start that is due says 0.
            const double left = std::chrono::duration<double>(at - now).count();
            const long long seconds = left > 0 ? static_cast<long long>(std::ceil(left)) : 0;
            return "retry " + std::to_string(attempt) + "/" + std::to_string(limit) + " in " +
                   std::to_string(seconds) + " s";
        }
    }
    return {};
}

int bar_width_for(int columns) {
    if (columns <= 0) {
        return widest_bar;
    }
    return std::min(widest_bar, columns - bar_margin);
}

bool display_layout::operator==(const display_layout& other) const {
    return form == other.form && bar_width == other.bar_width && speed_col == other.speed_col &&
           columns == other.columns && rows == other.rows && end == other.end;
}

display_layout choose_layout(int parts, int rows, int columns) {
    display_layout layout;
    layout.bar_width = bar_width_for(columns);
    layout.columns = columns > 0 ? columns : 0;
    const bool figure_at_21 = columns <= 0 || speed_col + widest_figure <= columns - 1;
    // Start row, speed, a blank row, the bars, a blank row; below it the row
    // where the cursor is left.
    const int full_rows = parts + 4;
    if (figure_at_21 && (rows <= 0 || rows >= full_rows)) {
        layout.form = display_form::full;
        layout.speed_col = speed_col;
        layout.rows = full_rows;
        layout.end = full_rows;
        return layout;
    }
    if (columns >= compact_columns && (rows <= 0 || rows >= compact_rows)) {
        // Start row, speed, one bar for the whole file.
        layout.form = display_form::compact;
        layout.speed_col = figure_at_21 ? speed_col : 0;
        layout.rows = compact_rows;
        layout.end = compact_rows;
        return layout;
    }
    layout.form = display_form::none;
    layout.speed_col = 0;
    layout.rows = 1;
    layout.end = 1;
    return layout;
}

}  // namespace rapello
