#include "rapello/byte_map.h"

#include <algorithm>
#include <iterator>

namespace rapello {

namespace {

// Reads the decimal number starting at pos and moves pos past it. Nothing when
// there is no digit there or the value does not fit 64 bits; too_large tells
// the two apart so that the reason given to the user is the right one.
std::optional<std::uint64_t> read_number(const std::string& text, std::size_t& pos,
                                         bool& too_large) {
    const std::size_t start = pos;
    std::uint64_t value = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
        const auto digit = static_cast<std::uint64_t>(text[pos] - '0');
        if (value > (UINT64_MAX - digit) / 10) {
            too_large = true;
            return std::nullopt;
        }
        value = value * 10 + digit;
        ++pos;
    }
    if (pos == start) return std::nullopt;
    return value;
}

}  // namespace

byte_map::byte_map(std::uint64_t size) : size_(size) {
    // A file of size bytes has at most size - 1 as its last offset, so even a
    // size of UINT64_MAX fits; an empty file has no span at all.
    if (size_ > 0) spans_.emplace(0, entry{size_ - 1, state::missing, -1});
}

void byte_map::assign(interval bytes, state what, int owner) {
    // Cutting the spans at both ends lets the interval be replaced as whole spans.
    const auto cut = [this](std::uint64_t at) {
        auto it = std::prev(spans_.upper_bound(at));
        if (it->first == at) return;
        const entry tail = it->second;
        it->second.last = at - 1;
        spans_.emplace_hint(std::next(it), at, tail);
    };
    cut(bytes.first);
    // Comparing before adding keeps last + 1 from wrapping at the top of the range.
    if (bytes.last < size_ - 1) cut(bytes.last + 1);

    const auto end = spans_.erase(spans_.find(bytes.first), spans_.upper_bound(bytes.last));
    auto it = spans_.emplace_hint(end, bytes.first, entry{bytes.last, what, owner});

    const auto same = [](const entry& a, const entry& b) {
        return a.what == b.what && a.owner == b.owner;
    };
    const auto next = std::next(it);
    if (next != spans_.end() && same(it->second, next->second)) {
        it->second.last = next->second.last;
        spans_.erase(next);
    }
    if (it != spans_.begin()) {
        const auto prev = std::prev(it);
        if (same(prev->second, it->second)) {
            prev->second.last = it->second.last;
            spans_.erase(it);
        }
    }
}

bool byte_map::claim(interval bytes, int owner) {
    if (bytes.first > bytes.last || bytes.last >= size_) return false;
    // Missing neighbours are always merged, so the claim is allowed exactly when
    // one missing span covers all of it.
    const auto it = std::prev(spans_.upper_bound(bytes.first));
    if (it->second.what != state::missing || it->second.last < bytes.last) return false;
    assign(bytes, state::fetching, owner);
    return true;
}

void byte_map::mark_written(interval bytes) {
    if (bytes.first > bytes.last || bytes.first >= size_) return;
    assign({bytes.first, std::min(bytes.last, size_ - 1)}, state::written, -1);
}

void byte_map::release(int owner) {
    // Collected first: assign() reshapes the map and would invalidate the walk.
    std::vector<interval> owned;
    for (const auto& [first, e] : spans_) {
        if (e.what == state::fetching && e.owner == owner) owned.push_back({first, e.last});
    }
    for (const interval& bytes : owned) assign(bytes, state::missing, -1);
}

std::optional<interval> byte_map::split(int owner, std::uint64_t at) {
    const std::optional<interval> run = fetching(owner);
    if (!run || at <= run->first || at > run->last) return std::nullopt;
    const interval given{at, run->last};
    assign(given, state::missing, -1);
    return given;
}

std::vector<interval> byte_map::missing() const {
    std::vector<interval> out;
    for (const auto& [first, e] : spans_) {
        if (e.what == state::missing) out.push_back({first, e.last});
    }
    return out;
}

std::optional<interval> byte_map::first_missing(interval within) const {
    if (within.first > within.last || within.first >= size_) return std::nullopt;
    const std::uint64_t last = std::min(within.last, size_ - 1);
    for (auto it = std::prev(spans_.upper_bound(within.first));
         it != spans_.end() && it->first <= last; ++it) {
        if (it->second.what != state::missing) continue;
        return interval{std::max(it->first, within.first), std::min(it->second.last, last)};
    }
    return std::nullopt;
}

std::vector<interval> byte_map::written() const {
    std::vector<interval> out;
    for (const auto& [first, e] : spans_) {
        if (e.what == state::written) out.push_back({first, e.last});
    }
    return out;
}

std::optional<interval> byte_map::fetching(int owner) const {
    // One owner's adjacent bytes are merged into one span, so its lowest span is
    // its lowest contiguous run.
    for (const auto& [first, e] : spans_) {
        if (e.what == state::fetching && e.owner == owner) return interval{first, e.last};
    }
    return std::nullopt;
}

std::uint64_t byte_map::written_bytes(interval bytes) const {
    if (bytes.first > bytes.last || bytes.first >= size_) return 0;
    const std::uint64_t last = std::min(bytes.last, size_ - 1);
    std::uint64_t count = 0;
    for (auto it = std::prev(spans_.upper_bound(bytes.first));
         it != spans_.end() && it->first <= last; ++it) {
        if (it->second.what != state::written) continue;
        const std::uint64_t lo = std::max(it->first, bytes.first);
        const std::uint64_t hi = std::min(it->second.last, last);
        count += hi - lo + 1;
    }
    return count;
}

std::uint64_t byte_map::written_bytes() const {
    std::uint64_t count = 0;
    for (const auto& [first, e] : spans_) {
        if (e.what == state::written) count += e.last - first + 1;
    }
    return count;
}

bool byte_map::complete() const {
    return spans_.empty() || (spans_.size() == 1 && spans_.begin()->second.what == state::written);
}

std::vector<byte_map::span> byte_map::spans() const {
    std::vector<span> out;
    out.reserve(spans_.size());
    for (const auto& [first, e] : spans_) out.push_back({{first, e.last}, e.what, e.owner});
    return out;
}

std::string byte_map::save() const {
    std::string text;
    for (const interval& bytes : written()) {
        text += std::to_string(bytes.first) + '-' + std::to_string(bytes.last) + '\n';
    }
    return text;
}

void byte_map::forget_from(std::uint64_t end) {
    if (end >= size_) return;
    std::vector<interval> written_past;
    for (auto it = std::prev(spans_.upper_bound(end)); it != spans_.end(); ++it) {
        if (it->second.what == state::written)
            written_past.push_back({std::max(it->first, end), it->second.last});
    }
    for (const interval& bytes : written_past) assign(bytes, state::missing, -1);
}

std::optional<byte_map> byte_map::load(const std::string& text, std::uint64_t size,
                                       std::string* why, std::size_t max_intervals) {
    byte_map map(size);
    std::size_t pos = 0;
    std::optional<interval> previous;
    for (std::uint64_t line = 1; pos < text.size(); ++line) {
        const auto refuse = [&](const std::string& reason) {
            if (why) *why = "line " + std::to_string(line) + ": " + reason;
            return std::nullopt;
        };
        if (line > max_intervals)
            return refuse("more than " + std::to_string(max_intervals) + " intervals");
        bool too_large = false;
        const std::optional<std::uint64_t> first = read_number(text, pos, too_large);
        if (too_large) return refuse("number too large");
        if (!first || pos == text.size() || text[pos] != '-') return refuse("malformed");
        ++pos;
        const std::optional<std::uint64_t> last = read_number(text, pos, too_large);
        if (too_large) return refuse("number too large");
        if (!last) return refuse("malformed");
        // A file cut short mid-write loses its last newline; taking the line
        // anyway could trust a number that lost its final digits.
        if (pos == text.size()) return refuse("no final newline");
        if (text[pos] != '\n') return refuse("malformed");
        ++pos;

        if (*last < *first) return refuse("last before first");
        if (previous && *first < previous->first) return refuse("not in order");
        if (previous && *first <= previous->last) return refuse("overlaps the previous interval");
        if (*last >= size) return refuse("past the end of the file");
        map.mark_written({*first, *last});
        previous = interval{*first, *last};
    }
    return map;
}

}  // namespace rapello
