/*
 * Settles how many parts a download gets from the request, its size and the server's range
 * support.
 */
#include "rapello/engine.h"
#include "rapello/paths.h"

namespace rapello {
namespace {

constexpr std::uint64_t mebibyte = 1048576;

}  // namespace

int limit_by_size(int requested, std::uint64_t size) {
    const std::uint64_t mib = size / mebibyte;
    // A negative request, sign-extended, is larger than any size.
    const auto wanted = static_cast<std::uint64_t>(static_cast<std::int64_t>(requested));
    // Under 1 MiB this gives 0, which final_part_count raises to 1; 8 requested for 5.5 MiB gives
    // 5.
    return static_cast<int>(wanted < mib ? wanted : mib);
}

int final_part_count(int count, bool ranges_accepted) {
    if (count == 0) count = 1;
    if (!ranges_accepted) count = 1;
    if (count > 20) count = 20;
    return count;
}

bool header_accepts_ranges(std::string raw_headers) {
    std::string text = replace_string_all(raw_headers, "\r", "", 0);
    // The added newlines let the first and last header match too.
    text = lower_case_converter("\n" + text + "\n");
    return str_find(text, "\naccept-ranges: bytes\n", 0);
}

}  // namespace rapello
