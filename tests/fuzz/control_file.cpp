// The text forms kept between runs, on any bytes. parse_control: what it
// accepts is within its limits, and formatting it gives a text that parses
// to the same record and formats to the same text again. byte_map::load
// (the input's first line as the size, the rest as interval lines): it
// accepts exactly the well-formed, ordered, disjoint intervals inside the
// size, the map then tiles the file, and save() loads back to the same map.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "rapello/byte_map.h"
#include "rapello/control.h"
#include "rapello/result.h"

namespace {

using rapello_fuzz::number;

using rapello::byte_map;
using rapello::interval;

bool same_map(const byte_map& a, const byte_map& b) {
    return a.size() == b.size() && a.spans() == b.spans();
}

// The map's spans tile [0, size) in order; a loaded map holds no fetching byte.
void check_tiles(const byte_map& map) {
    const std::vector<byte_map::span> spans = map.spans();
    if (map.size() == 0) {
        FUZZ_REQUIRE(spans.empty());
        return;
    }
    FUZZ_REQUIRE(!spans.empty());
    std::uint64_t next = 0;
    for (std::size_t i = 0; i < spans.size(); ++i) {
        const byte_map::span& s = spans[i];
        FUZZ_REQUIRE(s.bytes.first == next);
        FUZZ_REQUIRE(s.bytes.first <= s.bytes.last);
        FUZZ_REQUIRE(s.what != byte_map::state::fetching);
        FUZZ_REQUIRE(s.owner == -1);
        // Maximal runs: neighbours differ.
        if (i > 0) FUZZ_REQUIRE(spans[i - 1].what != s.what);
        next = s.bytes.last + 1;  // last < size <= 2^64 - 1: no wrap
    }
    FUZZ_REQUIRE(spans.back().bytes.last == map.size() - 1);
}

void check_control(const std::string& text) {
    const rapello::result<rapello::control_record> record = rapello::parse_control(text);
    if (!record) return;
    FUZZ_REQUIRE(record->size >= 1);
    FUZZ_REQUIRE(record->parts >= 1 && record->parts <= 20);
    FUZZ_REQUIRE(record->pid >= 1);
    FUZZ_REQUIRE(record->map.size() == record->size);
    check_tiles(record->map);

    const std::string formatted = rapello::format_control(*record);
    const rapello::result<rapello::control_record> again = rapello::parse_control(formatted);
    if (!again) std::fprintf(stderr, "formatted record refused: %s\n", again.error().text.c_str());
    FUZZ_REQUIRE(again);
    FUZZ_REQUIRE(again->url == record->url);
    FUZZ_REQUIRE(again->effective_url == record->effective_url);
    FUZZ_REQUIRE(again->size == record->size);
    FUZZ_REQUIRE(again->etag == record->etag);
    FUZZ_REQUIRE(again->last_modified == record->last_modified);
    FUZZ_REQUIRE(again->parts == record->parts);
    FUZZ_REQUIRE(again->pid == record->pid);
    FUZZ_REQUIRE(same_map(again->map, record->map));
    FUZZ_REQUIRE(rapello::format_control(*again) == formatted);
}

// The intervals of lines "first-last\n", ordered, disjoint and inside size;
// nothing when any line breaks a rule.
std::optional<std::vector<interval>> reference_intervals(const std::string& text,
                                                         std::uint64_t size) {
    std::vector<interval> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto first = number(text, pos);
        if (!first || pos >= text.size() || text[pos++] != '-') return std::nullopt;
        const auto last = number(text, pos);
        if (!last || pos >= text.size() || text[pos++] != '\n') return std::nullopt;
        if (*last < *first || *last >= size) return std::nullopt;
        if (!out.empty() && *first <= out.back().last) return std::nullopt;
        out.push_back(interval{*first, *last});
    }
    return out;
}

void check_byte_map(const std::string& input) {
    // The first line is the size; without one that reads as a number, the
    // largest size, so that only the interval rules decide.
    std::uint64_t size = UINT64_MAX;
    std::string text = input;
    const std::size_t newline = input.find('\n');
    if (newline != std::string::npos) {
        std::size_t pos = 0;
        const std::string head = input.substr(0, newline);
        const auto value = number(head, pos);
        if (value && pos == head.size()) {
            size = *value;
            text = input.substr(newline + 1);
        }
    }

    const std::optional<byte_map> map = byte_map::load(text, size);
    const std::optional<std::vector<interval>> expected = reference_intervals(text, size);
    FUZZ_REQUIRE(map.has_value() == expected.has_value());
    if (!map) return;

    FUZZ_REQUIRE(map->size() == size);
    check_tiles(*map);
    std::uint64_t written = 0;
    for (const interval& bytes : *expected) written += bytes.length();
    FUZZ_REQUIRE(map->written_bytes() == written);
    for (const interval& bytes : *expected) {
        FUZZ_REQUIRE(map->written_bytes(bytes) == bytes.length());
    }

    const std::string saved = map->save();
    const std::optional<byte_map> again = byte_map::load(saved, size);
    FUZZ_REQUIRE(again);
    FUZZ_REQUIRE(same_map(*again, *map));
    FUZZ_REQUIRE(again->save() == saved);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text = rapello_fuzz::as_text(data, size);
    check_control(text);
    check_byte_map(text);
    return 0;
}
