// Path rules on Windows: both slashes separate, and device names are never
// free, whatever extension follows them.
#include <windows.h>

#include <cctype>
#include <cstring>

#include "rapello/windows_text.h"
#include "rules.h"

namespace rapello::path_rules {

bool separator(char c) { return c == '/' || c == '\\'; }

// "CON", "nul.txt", "com1 .log": a name that opens a device in every folder.
bool reserved_name(const std::string& path) {
    std::size_t start = path.size();
    while (start > 0 && !separator(path[start - 1])) --start;
    std::string stem = path.substr(start, path.find('.', start) - start);
    while (!stem.empty() && stem.back() == ' ') stem.pop_back();
    for (char& c : stem) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    static const char* const fixed[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    for (const char* name : fixed)
        if (stem == name) return true;
    return stem.size() == 4 && (stem.compare(0, 3, "COM") == 0 || stem.compare(0, 3, "LPT") == 0) &&
           stem[3] >= '1' && stem[3] <= '9';
}

bool drive_prefix(const std::string& path) {
    return path.size() >= 3 && path[1] == ':' && separator(path[2]);
}

bool taken(const std::string& path) {
    if (reserved_name(path)) return true;
    // The attributes of a link itself, so a dangling one is taken too; a name
    // that cannot be examined is free, and the exclusive creation has the
    // last word.
    return ::GetFileAttributesW(sys::wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace rapello::path_rules
