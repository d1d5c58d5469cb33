// The totals row: what has come of the whole file and when it will be done.
#include "rapello/totals.h"

#include <cmath>
#include <string>

#include "rapello/size_text.h"

namespace rapello {
namespace {

// The first count characters of text, or its last count when from_end.
std::string characters(const std::string& text, int count, bool from_end) {
    if (count <= 0) return {};
    std::size_t i = from_end ? text.size() : 0;
    int taken = 0;
    while (taken < count) {
        if (from_end) {
            if (i == 0) break;
            do --i;
            while (i > 0 && (static_cast<unsigned char>(text[i]) & 0xc0) == 0x80);
        } else {
            if (i >= text.size()) break;
            do ++i;
            while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xc0) == 0x80);
        }
        ++taken;
    }
    return from_end ? text.substr(i) : text.substr(0, i);
}

std::string percent_text(std::uint64_t done, std::uint64_t total) {
    // Whole per cents, rounded down: 100 only once it is all there.
    const std::uint64_t capped = done < total ? done : total;
    const auto percent = static_cast<unsigned>(static_cast<long double>(capped) * 100.0L /
                                               static_cast<long double>(total));
    return std::to_string(percent) + " %";
}

}  // namespace

// Wide characters are rare in file names, and a cut that leaves a column
// free harms nothing.
int text_columns(const std::string& text) {
    int n = 0;
    for (const char c : text)
        if ((static_cast<unsigned char>(c) & 0xc0) != 0x80) ++n;
    return n;
}

void time_left::sample(clock::time_point at, std::uint64_t done) {
    samples_.push_back(point{at, done});
    // The oldest sample kept is the last one at least a window old, so the
    // speed always spans the whole window once the run is that long.
    const auto window =
        std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(window_s));
    while (samples_.size() > 2 && at - samples_[1].at >= window) samples_.pop_front();
}

std::optional<std::uint64_t> time_left::seconds(std::uint64_t total) const {
    if (samples_.size() < 2) return std::nullopt;
    const point& first = samples_.front();
    const point& last = samples_.back();
    const double span = std::chrono::duration<double>(last.at - first.at).count();
    if (!(span >= 1.0) || last.done <= first.done) return std::nullopt;
    const double speed = static_cast<double>(last.done - first.done) / span;
    const std::uint64_t left = total > last.done ? total - last.done : 0;
    return static_cast<std::uint64_t>(std::ceil(static_cast<double>(left) / speed));
}

std::string eta_text(std::optional<std::uint64_t> seconds) {
    if (!seconds) return "ETA --:--";
    const std::uint64_t s = *seconds;
    const auto two = [](std::uint64_t n) { return (n < 10 ? "0" : "") + std::to_string(n); };
    if (s >= 3600)
        return "ETA " + std::to_string(s / 3600) + ":" + two(s / 60 % 60) + ":" + two(s % 60);
    return "ETA " + std::to_string(s / 60) + ":" + two(s % 60);
}

std::string shorten_middle(const std::string& name, int width) {
    const int length = text_columns(name);
    if (length <= width) return name;
    if (width < 5) return {};
    const int kept = width - 3;
    // The end keeps the extension, so it gets the larger half.
    return characters(name, kept / 2, false) + "..." + characters(name, kept - kept / 2, true);
}

std::string totals_text(std::uint64_t done, std::uint64_t total, const std::string& eta,
                        const std::string& name, int width) {
    const std::string sizes =
        total > 0 ? size_text(done) + " of " + size_text(total) : size_text(done);
    const std::string percent = total > 0 ? percent_text(done, total) : std::string();
    std::string row = sizes;
    if (!percent.empty()) row += "  " + percent;
    if (total > 0) row += "  " + eta;
    const auto fits = [width](const std::string& text) {
        return width <= 0 || text_columns(text) <= width;
    };
    // A name shortened below a dozen characters says too little to be worth it.
    constexpr int shortest_name = 12;
    if (!name.empty()) {
        const int room = width <= 0 ? text_columns(name) : width - text_columns(row) - 2;
        const std::string shown = shorten_middle(name, room);
        if (!shown.empty() && (text_columns(shown) >= shortest_name || shown == name))
            return row + "  " + shown;
    }
    if (fits(row)) return row;
    if (total > 0 && fits(percent + "  " + eta)) return percent + "  " + eta;
    if (fits(percent)) return percent;
    return {};
}

}  // namespace rapello
