// Path rules on POSIX systems.
#include <sys/stat.h>

#include "rules.h"

namespace rapello::path_rules {

bool separator(char c) { return c == '/'; }

bool drive_prefix(const std::string& path) {
    return path.size() >= 3 && path[1] == ':' && path[2] == '\\';
}

bool reserved_name(const std::string&) { return false; }

bool taken(const std::string& path) {
    // lstat, not stat: a dangling symlink is a name someone else controls, and a name we
    // cannot examine is reported as free so that the exclusive creation has the last word.
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace rapello::path_rules
