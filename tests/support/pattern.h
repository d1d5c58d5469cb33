// Test data whose every block tells where it belongs.
#pragma once

#include <cstddef>
#include <string>

namespace rapello_test {

// Deterministic pseudo-random bytes: the same (size, seed) always gives the
// same data, and no 8-byte-aligned block repeats, so a block written at the
// wrong offset or twice is caught by comparison.
std::string make_pattern(std::size_t size, unsigned seed);

}  // namespace rapello_test
