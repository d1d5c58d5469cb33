// The totals of a download as a row of text: bytes done of the total,
// the percentage, the time left and the file's name, fitted to a width.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

namespace rapello {

// The time left from the bytes of the last few seconds: a figure that
// follows what the transfer does now, not its average since the start.
class time_left {
public:
    using clock = std::chrono::steady_clock;
    // How far back the speed is measured.
    static constexpr double window_s = 5.0;

    // Bytes done at a moment; moments must not go back.
    void sample(clock::time_point at, std::uint64_t done);
    // Seconds left to reach total at the speed of the window; none while
    // the window is shorter than a second or nothing came in it.
    std::optional<std::uint64_t> seconds(std::uint64_t total) const;
    void clear() { samples_.clear(); }

private:
    struct point {
        clock::time_point at;
        std::uint64_t done;
    };
    std::deque<point> samples_;
};

// Columns a UTF-8 text takes on the screen, one per character.
int text_columns(const std::string& text);
// "ETA 0:08", "ETA 1:02:03"; "ETA --:--" when unknown.
std::string eta_text(std::optional<std::uint64_t> seconds);
// name cut in its middle to width columns ("long...name.iso"), never inside
// a UTF-8 sequence; a name that fits as it is.
std::string shorten_middle(const std::string& name, int width);
// "68.0 MiB of 100.0 MiB  68 %  ETA 0:08  film.mkv", made to fit width
// columns (0: any): the name is shortened, then left out, then the sizes,
// until it fits; empty when not even the percentage does. total 0: unknown.
std::string totals_text(std::uint64_t done, std::uint64_t total, const std::string& eta,
                        const std::string& name, int width);

}  // namespace rapello
