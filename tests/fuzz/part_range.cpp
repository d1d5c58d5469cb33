// part_range for 1 to 20 parts of a resource of n to 2^63 bytes: the parts
// tile [0, size) in order with no gap or overlap, their lengths differ by
// at most one byte, and each boundary is floor(i * size / n).
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz_check.h"
#include "rapello/transfer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 9) return 0;
    const int count = 1 + data[8] % 20;
    const auto n = static_cast<std::uint64_t>(count);
    constexpr std::uint64_t largest = std::uint64_t{1} << 63;
    const std::uint64_t length = n + rapello_fuzz::read_u64(data) % (largest - n + 1);

    std::uint64_t next = 0;
    std::uint64_t shortest = UINT64_MAX;
    std::uint64_t longest = 0;
    for (int i = 0; i < count; ++i) {
        const rapello::byte_range range = rapello::part_range(i, count, length);
        FUZZ_REQUIRE(range.first == next);
        FUZZ_REQUIRE(range.first <= range.last);
        FUZZ_REQUIRE(range.last < length);
        const auto boundary =
            static_cast<std::uint64_t>(static_cast<unsigned __int128>(i) * length / n);
        FUZZ_REQUIRE(range.first == boundary);
        const std::uint64_t part = range.last - range.first + 1;
        shortest = part < shortest ? part : shortest;
        longest = part > longest ? part : longest;

        // The range a part asks for is one the response check accepts back.
        const std::optional<rapello::content_range> answer = rapello::parse_content_range(
            "bytes " + rapello::range_text(range.first, range.last) + "/" + std::to_string(length));
        FUZZ_REQUIRE(answer && answer->first == range.first && answer->last == range.last &&
                     answer->total == length);
        next = range.last + 1;
    }
    FUZZ_REQUIRE(next == length);
    FUZZ_REQUIRE(longest - shortest <= 1);
    return 0;
}
