// The output path helpers on any byte string. validate_path only replaces
// bytes of the last component by '_' (never adds or drops one): the
// forbidden ones, the colons unless the path is one component with a
// drive-style prefix "X:\", and a final blank or dot; every other byte, and
// every byte of the folders, stays. del_ex and ext_ex split a path at its last
// component's extension, and out__file puts the suffix between the two.
#include "rapello/paths.h"

#include <cstdint>
#include <string>

#include "fuzz_check.h"

namespace {

// Bytes no portable name may hold ('/' is the separator, '\' part of a drive
// prefix; both stay). The colon is separate: a drive prefix keeps it.
bool forbidden(unsigned char c) {
    if (c < 0x20 || c == 0x7f || c == 0xff) return true;
    switch (c) {
        case '"':
        case '*':
        case '<':
        case '>':
        case '?':
        case '|':
            return true;
        default:
            return false;
    }
}

bool drive_prefix(const std::string& path) {
    return path.size() >= 3 && path[1] == ':' && path[2] == '\\';
}

void check_validate(const std::string& path) {
    const std::string clean = rapello::validate_path(path);
    FUZZ_REQUIRE(clean.size() == path.size());
    if (path.empty()) return;

    // The folders, up to the last '/', are the user's and stay byte for byte.
    const std::size_t slash = path.rfind('/');
    const std::size_t name = slash == std::string::npos ? 0 : slash + 1;
    FUZZ_REQUIRE(clean.compare(0, name, path, 0, name) == 0);
    if (name == path.size()) return;

    const bool drive = name == 0 && drive_prefix(path);
    for (std::size_t i = name; i < clean.size(); ++i) {
        const auto in = static_cast<unsigned char>(path[i]);
        const auto out = static_cast<unsigned char>(clean[i]);
        FUZZ_REQUIRE(!forbidden(out));
        if (!drive) FUZZ_REQUIRE(out != ':');
        // Whatever changed became '_'.
        FUZZ_REQUIRE(out == in || out == '_');
        // Allowed bytes stay, the final one aside (a trailing blank or dot).
        if (i + 1 < clean.size() && !forbidden(in) && in != ':') FUZZ_REQUIRE(out == in);
    }
    // The colon of the drive prefix itself survives.
    if (drive) FUZZ_REQUIRE(clean[1] == ':');
    FUZZ_REQUIRE(clean.back() != ' ' && clean.back() != '.');
    const auto last = static_cast<unsigned char>(path.back());
    if (!forbidden(last) && last != ':' && last != ' ' && last != '.') {
        FUZZ_REQUIRE(clean.back() == path.back());
    }
    // A cleaned path has nothing left to clean.
    FUZZ_REQUIRE(rapello::validate_path(clean) == clean);
}

void check_extension(const std::string& path) {
    const std::string stem = rapello::del_ex(path);
    const std::string ext = rapello::ext_ex(path, 1);
    const std::string bare = rapello::ext_ex(path, 0);
    FUZZ_REQUIRE(stem + ext == path);
    if (ext.empty()) {
        FUZZ_REQUIRE(bare.empty());
    } else {
        // One dot, inside the last component.
        FUZZ_REQUIRE(ext[0] == '.');
        FUZZ_REQUIRE(ext.find('.', 1) == std::string::npos);
        FUZZ_REQUIRE(ext.find('/') == std::string::npos);
        FUZZ_REQUIRE(bare == ext.substr(1));
    }
    // No extension only when the last component has no dot.
    if (ext.empty()) {
        const std::size_t slash = path.rfind('/');
        const std::size_t dot = path.rfind('.');
        FUZZ_REQUIRE(dot == std::string::npos || (slash != std::string::npos && dot < slash));
    }

    for (const char* suffix : {"_1", "_12"}) {
        const std::string numbered = rapello::out__file(path, suffix);
        FUZZ_REQUIRE(numbered == stem + suffix + ext);
        if (!path.empty()) FUZZ_REQUIRE(numbered != path);
        // The number lands in the last component, never in a folder name.
        FUZZ_REQUIRE(numbered.compare(0, stem.size(), stem) == 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string path = rapello_fuzz::as_text(data, size);
    check_validate(path);
    check_extension(path);
    return 0;
}
