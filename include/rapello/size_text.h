// Byte counts as people read them. The display's figures and the causes of
// the file checks speak of sizes in one form, so it sits at the bottom, where
// both may reach it.
#pragma once

#include <cstdint>
#include <string>

namespace rapello {

// Bytes in binary units with one decimal: "512 B", "12.0 MiB", up to EiB.
std::string size_text(std::uint64_t bytes);

}  // namespace rapello
