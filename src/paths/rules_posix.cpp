// Path rules on POSIX systems.
#include <sys/stat.h>

#include <algorithm>
#include <iterator>

#include "rules.h"

namespace rapello::path_rules {

namespace {

// Bytes a portable file name may not hold, as signed values in ascending order so that
// 0xFF (-1) sorts first. '/' is absent: it is our separator. The backslash is absent too,
// so a Windows-style drive prefix written by the user keeps its shape.
constexpr signed char kForbidden[] = {
    -1, 0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17,  18,  19,
    20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 34, 42, 58, 60, 62, 63, 124, 127,
};

}  // namespace

bool forbidden(char c) {
    return std::binary_search(std::begin(kForbidden), std::end(kForbidden),
                              static_cast<signed char>(c));
}

bool separator(char c) { return c == '/'; }

bool drive_prefix(const std::string& path) {
    return path.size() >= 3 && path[1] == ':' && path[2] == '\\';
}

bool taken(const std::string& path) {
    // lstat, not stat: a dangling symlink is a name someone else controls, and a name we
    // cannot examine is reported as free so that the exclusive creation has the last word.
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace rapello::path_rules
