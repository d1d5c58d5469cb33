// parse_content_range against a reference reading of "bytes first-last/total"
// with blanks (space, tab) around it; on success the range must be inside
// the resource, and its canonical text must read back as the same range.
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz_check.h"
#include "rapello/transfer.h"

namespace {

using rapello_fuzz::number;

bool blank(char c) { return c == ' ' || c == '\t'; }

std::optional<rapello::content_range> reference(const std::string& text) {
    std::size_t pos = 0;
    while (pos < text.size() && blank(text[pos])) ++pos;
    // After the skip pos is at most text.size(), so compare cannot throw; a text with fewer than
    // six characters left just compares unequal.
    if (text.compare(pos, 6, "bytes ") != 0) return std::nullopt;
    pos += 6;
    const auto first = number(text, pos);
    // The bounds test comes before text[pos++], which both checks the separator and steps past it,
    // so the next number starts right behind it.
    if (!first || pos >= text.size() || text[pos++] != '-') return std::nullopt;
    const auto last = number(text, pos);
    if (!last || pos >= text.size() || text[pos++] != '/') return std::nullopt;
    // A total of "*" has no digits, so number returns nothing and the text is refused.
    const auto total = number(text, pos);
    if (!total) return std::nullopt;
    while (pos < text.size() && blank(text[pos])) ++pos;
    if (pos != text.size()) return std::nullopt;
    // The last byte must lie below the total, so a total of 0 never passes; "bytes 0-0/1" is the
    // smallest range accepted.
    if (*first > *last || *last >= *total) return std::nullopt;
    return rapello::content_range{*first, *last, *total};
}

bool same(const std::optional<rapello::content_range>& a,
          const std::optional<rapello::content_range>& b) {
    if (a.has_value() != b.has_value()) return false;
    // Two refusals count as equal, and the values are read only when both sides hold one.
    return !a || (a->first == b->first && a->last == b->last && a->total == b->total);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text = rapello_fuzz::as_text(data, size);
    const std::optional<rapello::content_range> parsed = rapello::parse_content_range(text);
    FUZZ_REQUIRE(same(parsed, reference(text)));
    if (!parsed) return 0;

    FUZZ_REQUIRE(parsed->first <= parsed->last);
    FUZZ_REQUIRE(parsed->last < parsed->total);
    // Rebuilding from the numbers drops leading zeros: "bytes 007-9/10" becomes "bytes 7-9/10".
    const std::string canonical = "bytes " + std::to_string(parsed->first) + "-" +
                                  std::to_string(parsed->last) + "/" +
                                  std::to_string(parsed->total);
    FUZZ_REQUIRE(same(rapello::parse_content_range(canonical), parsed));
    FUZZ_REQUIRE(same(rapello::parse_content_range(" \t" + canonical + "\t "), parsed));
    return 0;
}
