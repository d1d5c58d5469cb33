#include "pattern.h"

#include <cstdint>

namespace rapello_test {

std::string make_pattern(std::size_t size, unsigned seed) {
    // splitmix64 over (seed, block index): each 8-byte block is a distinct
    // function of its offset.
    std::string out(size, '\0');
    std::uint64_t base = (static_cast<std::uint64_t>(seed) << 32) ^ 0x9E3779B97F4A7C15ull;
    for (std::size_t i = 0; i < size; i += 8) {
        std::uint64_t z = base + static_cast<std::uint64_t>(i / 8) * 0x9E3779B97F4A7C15ull;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        for (std::size_t b = 0; b < 8 && i + b < size; ++b) {
            out[i + b] = static_cast<char>((z >> (8 * b)) & 0xff);
        }
    }
    return out;
}

}  // namespace rapello_test
