// The name a server gives a download, from any header value and any URL:
// reading never fails, and what comes out of safe_server_name or
// server_file_name is one name that stays in its folder, shows there (and
// as itself: no bidirectional control), poses as no control file, has
// nothing left for validate_path to clean and stays what it is when made
// safe again.
#include "rapello/server_name.h"

#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_check.h"
#include "rapello/paths.h"

namespace {

// A reference reading of UTF-8, written apart from the program's: the
// length of the sequence at i, 0 when it is none.
std::size_t sequence(const std::string& s, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    const auto tail = [&](std::size_t k) { return i + k < s.size() && (b(k) >> 6) == 2; };
    if (b(0) < 0x80) return 1;
    if (b(0) >= 0xc2 && b(0) <= 0xdf) return tail(1) ? 2 : 0;
    if (b(0) >= 0xe0 && b(0) <= 0xef) {
        if (!tail(1) || !tail(2)) return 0;
        if (b(0) == 0xe0 && b(1) < 0xa0) return 0;   // overlong
        if (b(0) == 0xed && b(1) >= 0xa0) return 0;  // surrogate
        return 3;
    }
    if (b(0) >= 0xf0 && b(0) <= 0xf4) {
        if (!tail(1) || !tail(2) || !tail(3)) return 0;
        if (b(0) == 0xf0 && b(1) < 0x90) return 0;   // overlong
        if (b(0) == 0xf4 && b(1) >= 0x90) return 0;  // past U+10FFFF
        return 4;
    }
    return 0;
}

void check_name(const std::string& name) {
    FUZZ_REQUIRE(name.size() <= rapello::server_name_max);
    FUZZ_REQUIRE(name.find_first_of("/\\") == std::string::npos);
    if (name.empty()) return;
    FUZZ_REQUIRE(name.front() != '.' && name.front() != ' ');
    FUZZ_REQUIRE(name.back() != '.' && name.back() != ' ');
    for (std::size_t i = 0; i < name.size();) {
        const std::size_t length = sequence(name, i);
        FUZZ_REQUIRE(length != 0);
        const auto c = static_cast<unsigned char>(name[i]);
        FUZZ_REQUIRE(c >= 0x20 && c != 0x7f);
        // C1 controls, U+0080 to U+009F.
        FUZZ_REQUIRE(!(c == 0xc2 && static_cast<unsigned char>(name[i + 1]) < 0xa0));
        // The bidirectional controls: U+061C (d8 9c), U+200E, U+200F and
        // U+202A to U+202E (e2 80 ..), U+2066 to U+2069 (e2 81 a6..a9).
        if (length == 2)
            FUZZ_REQUIRE(!(c == 0xd8 && static_cast<unsigned char>(name[i + 1]) == 0x9c));
        if (length == 3 && c == 0xe2) {
            const auto second = static_cast<unsigned char>(name[i + 1]);
            const auto third = static_cast<unsigned char>(name[i + 2]);
            FUZZ_REQUIRE(!(second == 0x80 &&
                           (third == 0x8e || third == 0x8f || (third >= 0xaa && third <= 0xae))));
            FUZZ_REQUIRE(!(second == 0x81 && third >= 0xa6 && third <= 0xa9));
        }
        i += length;
    }
    const std::string tail =
        name.size() >= 8 ? rapello::lower_case_converter(name.substr(name.size() - 8)) : "";
    FUZZ_REQUIRE(tail != ".rapello");
    // Nor a control file's temporary form, anywhere in it.
    FUZZ_REQUIRE(rapello::lower_case_converter(name).find(".rapello.tmp.") == std::string::npos);
    FUZZ_REQUIRE(rapello::validate_path(name) == name);
    FUZZ_REQUIRE(rapello::safe_server_name(name) == name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text = rapello_fuzz::as_text(data, size);

    const std::string given = rapello::name_from_content_disposition(text);
    // Only a filename parameter gives a name.
    if (rapello::lower_case_converter(text).find("filename") == std::string::npos)
        FUZZ_REQUIRE(given.empty());

    const std::string segment = rapello::name_from_url("https://h/" + text);
    FUZZ_REQUIRE(segment.find('/') == std::string::npos);

    check_name(rapello::safe_server_name(text));
    check_name(rapello::safe_server_name(given));
    const std::string chosen = rapello::server_file_name(text, "https://h/" + text);
    FUZZ_REQUIRE(!chosen.empty());
    check_name(chosen);
    return 0;
}
