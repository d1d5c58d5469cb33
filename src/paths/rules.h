// What the file system of the platform allows in a path, and whether a name
// is taken on it.
#pragma once

#include <string>

namespace rapello::path_rules {

// The byte separates folders.
bool separator(char c);
// The path starts with a drive prefix ("X:" and a separator) whose colons
// are kept.
bool drive_prefix(const std::string& path);
// The last component of path is a name the platform keeps for a device in
// every folder, whatever extension follows it (Windows: CON, NUL, COM1,
// ...); never on POSIX systems.
bool reserved_name(const std::string& path);
// Something exists under path that a new file there would meet: any
// file-system object, a dangling link included, or a name the platform
// reserves for a device.
bool taken(const std::string& path);

}  // namespace rapello::path_rules
