// What every harness uses to turn a broken property into a crash that
// libFuzzer records: the failed condition is printed first, so the crash
// report says which property broke, not only where.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#define FUZZ_REQUIRE(condition)                                                                   \
    do {                                                                                          \
        if (!(condition)) {                                                                       \
            std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                         \
        }                                                                                         \
    } while (0)

namespace rapello_fuzz {

inline std::string as_text(const std::uint8_t* data, std::size_t size) {
    return std::string(reinterpret_cast<const char*>(data), size);
}

// Little-endian, so that a seed file's bytes read the same on every machine.
inline std::uint64_t read_u64(const std::uint8_t* data) {
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | data[i];
    return value;
}

// A reference reading of decimal digits at pos that fit 64 bits, written
// apart from the program's own parsers; pos moves past the digits.
inline std::optional<std::uint64_t> number(const std::string& text, std::size_t& pos) {
    const std::size_t start = pos;
    __extension__ unsigned __int128 value = 0;
    bool fits = true;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
        value = value * 10 + static_cast<unsigned>(text[pos] - '0');
        if (value > UINT64_MAX) {
            fits = false;
            value = 0;  // keeps the product small; the verdict is already known
        }
        ++pos;
    }
    if (pos == start || !fits) return std::nullopt;
    return static_cast<std::uint64_t>(value);
}

}  // namespace rapello_fuzz
