// printable on any bytes: what it returns can be written to a terminal
// without steering it, so it holds no C0 byte, no DEL, no C1 control (U+0080
// to U+009F), no bidirectional control (which reorders the text after it),
// no invisible format character (which hides in it) and is well-formed
// UTF-8 (RFC 3629: shortest form, no surrogates, nothing past U+10FFFF),
// which a terminal cannot read as anything else. Text that is already
// harmless comes back unchanged.
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "rapello/cli.h"

namespace {

// Decodes one well-formed UTF-8 sequence at i into code; its length, or 0.
std::size_t decode(const std::string& text, std::size_t i, std::uint32_t& code) {
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
    const unsigned char lead = at(0);
    std::size_t length = 0;
    std::uint32_t lowest = 0;
    if (lead < 0x80) {
        code = lead;
        return 1;
    } else if (lead >= 0xc0 && lead < 0xe0) {
        length = 2;
        code = lead & 0x1fu;
        lowest = 0x80;
    } else if (lead >= 0xe0 && lead < 0xf0) {
        length = 3;
        code = lead & 0x0fu;
        lowest = 0x800;
    } else if (lead >= 0xf0 && lead < 0xf8) {
        length = 4;
        code = lead & 0x07u;
        lowest = 0x10000;
    } else {
        return 0;
    }
    if (i + length > text.size()) return 0;
    for (std::size_t k = 1; k < length; ++k) {
        if ((at(k) & 0xc0) != 0x80) return 0;
        code = (code << 6) | (at(k) & 0x3fu);
    }
    if (code < lowest || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return 0;
    return length;
}

bool bidi_control(std::uint32_t code) {
    return code == 0x61c || code == 0x200e || code == 0x200f ||
           (code >= 0x202a && code <= 0x202e) || (code >= 0x2066 && code <= 0x2069);
}

// Format characters with no visible form, which hide in a name: soft
// hyphen, Mongolian vowel separator, zero-width space, word joiner and the
// invisible operators, the deprecated format controls, byte order mark,
// interlinear annotation, musical beams and slurs, tags.
bool invisible(std::uint32_t code) {
    const auto in = [code](std::uint32_t a, std::uint32_t b) { return code >= a && code <= b; };
    return code == 0xad || code == 0x180e || code == 0x200b || in(0x2060, 0x2064) ||
           in(0x206a, 0x206f) || code == 0xfeff || in(0xfff9, 0xfffb) || in(0x1d173, 0x1d17a) ||
           code == 0xe0001 || in(0xe0020, 0xe007f);
}

bool harmless(std::uint32_t code) {
    return code >= 0x20 && code != 0x7f && !(code >= 0x80 && code <= 0x9f) && !bidi_control(code) &&
           !invisible(code);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text = rapello_fuzz::as_text(data, size);
    const std::string out = rapello::printable(text);

    // Escaping only ever lengthens.
    FUZZ_REQUIRE(out.size() >= text.size());
    for (std::size_t i = 0; i < out.size();) {
        std::uint32_t code = 0;
        const std::size_t length = decode(out, i, code);
        if (length == 0) {
            std::fprintf(stderr, "not well-formed UTF-8 at output byte %zu\n", i);
        } else if (!harmless(code)) {
            std::fprintf(stderr, "control U+%04X at output byte %zu\n", code, i);
        }
        FUZZ_REQUIRE(length > 0);
        FUZZ_REQUIRE(harmless(code));
        i += length;
    }

    bool already_harmless = true;
    for (std::size_t i = 0; i < text.size() && already_harmless;) {
        std::uint32_t code = 0;
        const std::size_t length = decode(text, i, code);
        already_harmless = length > 0 && harmless(code);
        i += length;
    }
    if (already_harmless) FUZZ_REQUIRE(out == text);
    return 0;
}
