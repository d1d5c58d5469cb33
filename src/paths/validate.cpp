// Cleaning of the user's output path into something every common file system accepts.
#include <string>

#include "rapello/paths.h"
#include "rules.h"

namespace rapello {

std::string validate_path(std::string path) {
    if (path.empty()) return path;

    // The test deliberately ignores both the index of the colon and the byte in front of
    // it: a drive prefix lets every colon through, and a bad "drive letter" is still cleaned.
    const bool drive_prefix = path_rules::drive_prefix(path);
    for (char& c : path) {
        if (!path_rules::forbidden(c)) continue;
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
