// Cleaning of the user's output path into something every common file system accepts.
#include <algorithm>
#include <iterator>
#include <string>

#include "rapello/paths.h"
#include "rules.h"

namespace rapello {

namespace {

// Bytes a portable file name may not hold, as signed values in ascending order so that
// 0xFF (-1) sorts first. '/' is absent: it is a separator everywhere. The backslash is
// absent too: a separator on Windows, and elsewhere a drive prefix written by the user
// keeps its shape.
constexpr signed char kForbidden[] = {
    -1, 0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17,  18,  19,
    20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 34, 42, 58, 60, 62, 63, 124, 127,
};

bool forbidden(char c) {
    return std::binary_search(std::begin(kForbidden), std::end(kForbidden),
                              static_cast<signed char>(c));
}

}  // namespace

std::string validate_path(std::string path) {
    if (path.empty()) return path;

    // The test deliberately ignores both the index of the colon and the byte in front of
    // it: a drive prefix lets every colon through, and a bad "drive letter" is still cleaned.
    const bool drive_prefix = path_rules::drive_prefix(path);
    for (char& c : path) {
        if (!forbidden(c)) continue;
        if (c == ':' && drive_prefix) continue;
        c = '_';
    }

    // Only the final byte: a trailing blank or dot that some file systems would drop
    // silently, which would make the name we create differ from the name we report.
    char& last = path.back();
    if (last == ' ' || last == '.') last = '_';
    return path;
}

}  // namespace rapello
