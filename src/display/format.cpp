// Rounding, padding and the progress lines of logs.
#include "rapello/format.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iomanip>
#include <locale>
#include <sstream>
#include <string>

namespace rapello {
namespace {

// Rounds by printing in fixed notation: the stream rounds the exact stored
// value to nearest, ties to even, which is what the figures on screen show.
std::string fixed_text(double value, int digits) {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << std::fixed << std::setprecision(digits < 0 ? 0 : digits) << value;
    return out.str();
}

}  // namespace

float float_precision(float value, int digits) {
    // strtof rather than stof: it reports range problems through errno
    // instead of throwing, and still yields the nearest float.
    return std::strtof(fixed_text(static_cast<double>(value), digits).c_str(), nullptr);
}

double double_precision(double value, int digits) {
    return std::strtod(fixed_text(value, digits).c_str(), nullptr);
}

std::string add_gaps(std::string text, int width, int side, std::string pad) {
    const long count = static_cast<long>(width) - static_cast<long>(text.size());
    for (long i = 0; i < count; ++i) {
        if (side != 0) {
            text.insert(0, pad);
        } else {
            text += pad;
        }
    }
    return text;
}

std::uint64_t mebibytes_to_bytes(float megabytes) {
    const float bytes = megabytes * 1048576.0f;
    if (!(bytes > 0.0f)) {
        return 0;
    }
    if (bytes >= 18446744073709551616.0f) {
        return UINT64_MAX;
    }
    return static_cast<std::uint64_t>(bytes);
}

std::uint64_t rate_per_second(std::uint64_t bytes, double seconds) {
    if (!(seconds > 0.0)) {
        return 0;
    }
    const double rate = std::round(static_cast<double>(bytes) / seconds);
    if (rate >= 18446744073709551615.0) {
        return UINT64_MAX;
    }
    return static_cast<std::uint64_t>(rate);
}

std::string progress_line(std::uint64_t done, std::uint64_t total, std::uint64_t per_second,
                          double elapsed) {
    std::string line = "rapello: " + size_text(done);
    if (total > 0) {
        // Whole per cents, rounded down: 100 only once it is all there.
        const std::uint64_t capped = done < total ? done : total;
        const auto percent = static_cast<unsigned>(static_cast<long double>(capped) * 100.0L /
                                                   static_cast<long double>(total));
        line += " of " + size_text(total) + " (" + std::to_string(percent) + " %)";
    }
    line +=
        " at " + size_text(per_second) + "/s, " + fixed_text(elapsed < 0 ? 0 : elapsed, 1) + " s\n";
    return line;
}

bool progress_line_due(double elapsed, double last_line) {
    constexpr double first_after = 2.0;
    constexpr double interval = 5.0;
    if (last_line < 0) {
        return elapsed >= first_after;
    }
    return elapsed - last_line >= interval;
}

}  // namespace rapello
