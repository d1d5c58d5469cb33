// header_accepts_ranges against a plain reading of what it promises: after
// every carriage return is dropped, some line, lowered in ASCII, is exactly
// "accept-ranges: bytes".
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "rapello/engine.h"

namespace {

bool reference(const std::string& raw) {
    std::string text;
    for (const char c : raw) {
        if (c != '\r') text += c;
    }
    std::size_t start = 0;
    for (;;) {
        const std::size_t newline = text.find('\n', start);
        std::string line =
            text.substr(start, newline == std::string::npos ? std::string::npos : newline - start);
        for (char& c : line) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        if (line == "accept-ranges: bytes") return true;
        if (newline == std::string::npos) return false;
        start = newline + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text = rapello_fuzz::as_text(data, size);
    const bool expected = reference(text);
    FUZZ_REQUIRE(rapello::header_accepts_ranges(text) == expected);
    // Headers arrive with CRLF line ends; the answer must not depend on them.
    std::string crlf;
    for (const char c : text) {
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    FUZZ_REQUIRE(rapello::header_accepts_ranges(crlf) == expected);
    return 0;
}
