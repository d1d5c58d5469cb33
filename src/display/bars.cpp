// One part's progress bar: "=====>-----" in the part's colour, then the
// percentage in the normal colour.
#include <cmath>
#include <string>

#include "rapello/display.h"

namespace rapello {
namespace {

// Far beyond any bar the screen can show, but keeps the conversion to int
// defined for absurd fractions (a total of 0 gives infinity or NaN).
constexpr float max_cells = 1048576.0f;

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

void pbar(terminal& term, float fraction, COORD cell, int color, int width) {
    int row = cell.X;
    int col = cell.Y;
    current_console_cursor(term, row, col, 1);
    setConsoleColor(term, static_cast<std::uint16_t>(pbar_color(color)));
    term.write(pbar_bar_text(fraction, width));
    setConsoleColor(term, 7);
    term.write(pbar_percent_text(fraction));
}

}  // namespace rapello
