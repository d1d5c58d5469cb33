// parse_part_count against strtoll: the same number whenever it fits 32 bits,
// and a refusal exactly when there is no digit after the blanks and the sign
// or the value does not fit.
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_check.h"
#include "rapello/cli.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text = rapello_fuzz::as_text(data, size);
    int value = 0;
    const bool parsed = rapello::parse_part_count(text, value);

    // strtoll skips the same blanks (isspace in the C locale) and takes one
    // sign; a NUL ends its text, and it ends the digits of the parser too.
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const long long reference = std::strtoll(begin, &end, 10);
    const bool converted = end != begin;
    const bool fits = converted && errno != ERANGE && reference >= INT_MIN && reference <= INT_MAX;

    FUZZ_REQUIRE(parsed == fits);
    if (!parsed) return 0;
    FUZZ_REQUIRE(value == reference);

    // The value's own text reads back as the same value.
    int again = 0;
    FUZZ_REQUIRE(rapello::parse_part_count(std::to_string(value), again));
    FUZZ_REQUIRE(again == value);
    return 0;
}
