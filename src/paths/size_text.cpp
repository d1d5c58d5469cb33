// Byte counts in binary units.
#include "rapello/size_text.h"

#include <cmath>
#include <iomanip>
#include <locale>
#include <sstream>

namespace rapello {

std::string size_text(std::uint64_t bytes) {
    static const char* const units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    if (bytes < 1024) {
        return std::to_string(bytes) + " B";
    }
    double value = static_cast<double>(bytes) / 1024.0;
    std::size_t unit = 0;
    // Switch on the figure as printed, so that 1023.96 KiB reads 1.0 MiB.
    while (unit + 1 < sizeof units / sizeof units[0] && std::round(value * 10.0) >= 10240.0) {
        value /= 1024.0;
        ++unit;
    }
    // The classic locale: a decimal comma of the user's would change the
    // figure's form, not what it says.
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << std::fixed << std::setprecision(1) << value << " " << units[unit];
    return out.str();
}

}  // namespace rapello
