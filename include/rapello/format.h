// Rounding, padding, the program's size unit, and the progress lines written
// where nothing can be drawn.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>

// The size unit itself (size_text) lives below the display: the causes of
// the file checks speak of sizes in the same form.
#include "rapello/size_text.h"

namespace rapello {

// value rounded to digits decimals as the figures on screen show it.
float float_precision(float value, int digits);
double double_precision(double value, int digits);
// value as a stream prints it.
template <typename T>
std::string conv2str(T value) {
    std::ostringstream out;
    out << value;
    return out.str();
}
// text padded with pad to width characters: on the left when side is not 0,
// else on the right.
std::string add_gaps(std::string text, int width, int side, std::string pad);
// Mebibytes in bytes, 0 for anything not above 0, capped at the largest
// 64-bit count.
std::uint64_t mebibytes_to_bytes(float megabytes);

// Bytes a second from the bytes of an interval and its measured length.
std::uint64_t rate_per_second(std::uint64_t bytes, double seconds);
// The progress line for logs (standard output not a terminal) and dumb
// terminals: "rapello: 12.0 MiB of 64.0 MiB (18 %) at 8.1 MiB/s, 7.5 s",
// without " of ... (... %)" when total is 0 (unknown), and a line end.
std::string progress_line(std::uint64_t done, std::uint64_t total, std::uint64_t per_second,
                          double elapsed);
// Whether a progress line is due elapsed seconds into the run, the last
// one written at last_line seconds (negative: none yet): the first after
// 2 s, then one every 5 s.
bool progress_line_due(double elapsed, double last_line);

}  // namespace rapello
