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
    // Only the last component is a name this program gives: the folders are the user's
    // and are used as they are, as any other program given the path would use them.
    // Cleaning them would write into a folder the user never named, perhaps another
    // user's.
    std::size_t start = path.size();
    while (start > 0 && !path_rules::separator(path[start - 1])) --start;
    if (start == path.size()) return path;

    // A path that is one component on this platform but begins like a Windows drive
    // ("C:\dl\f.bin" where the backslash separates nothing) keeps its colons, all of
    // them, so that it names what the user typed; the byte before the colon is not
    // looked at, and a bad "drive letter" is still cleaned.
    const bool drive_prefix = start == 0 && path_rules::drive_prefix(path);
    for (std::size_t i = start; i < path.size(); ++i) {
        char& c = path[i];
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
