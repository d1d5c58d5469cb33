// Rounding, padding and the program's size unit.
#include <cstdlib>
#include <iomanip>
#include <locale>
#include <sstream>
#include <string>

#include "rapello/display.h"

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

std::uint64_t MB2B(float megabytes) {
    const float bytes = megabytes * 1048576.0f;
    if (!(bytes > 0.0f)) {
        return 0;
    }
    if (bytes >= 18446744073709551616.0f) {
        return UINT64_MAX;
    }
    return static_cast<std::uint64_t>(bytes);
}

}  // namespace rapello
