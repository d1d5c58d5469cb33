// Choice and exclusive creation of a free output name.
#include <cerrno>
#include <climits>
#include <string>
#include <utility>

#include "naming_internal.h"
#include "rapello/file_system.h"
#include "rapello/paths.h"
#include "rules.h"

namespace rapello {

namespace {

// Where the extension of the last component starts, or npos. Only the last component is
// searched: a dot in a folder name must not move the number into another folder.
std::size_t extension_dot(const std::string& path) {
    const std::size_t dot = path.rfind('.');
    if (dot == std::string::npos) return dot;
    for (std::size_t i = dot + 1; i < path.size(); ++i)
        if (path_rules::separator(path[i])) return std::string::npos;
    return dot;
}

// The failure of creating name, its errno being code.
error cannot_create(const std::string& name, int code) {
    return error{code, "cannot create output file '" + name + "'"};
}

// Far beyond any real directory; it only guarantees that a hostile or broken file system
// that claims every name is taken cannot keep us looping.
constexpr long kMaxCreateTries = 1000000;

}  // namespace

std::string folder_of(const std::string& path) {
    std::size_t end = path.size();
    while (end > 0 && !path_rules::separator(path[end - 1])) --end;
    if (end == 0) return ".";
    // "a//b" is in "a"; "/b" is in "/" (and "X:\b" in "X:\").
    std::size_t last = end;
    while (last > 1 && path_rules::separator(path[last - 2])) --last;
    if (last == 1 || (last == 3 && path_rules::drive_prefix(path))) return path.substr(0, last);
    return path.substr(0, last - 1);
}

bool ends_with_separator(const std::string& path) {
    return !path.empty() && path_rules::separator(path.back());
}

std::string in_folder(const std::string& folder, const std::string& name) {
    if (folder.empty()) return name;
    return ends_with_separator(folder) ? folder + name : folder + "/" + name;
}

bool exists(std::string path) {
    if (path.empty()) return false;
    return path_rules::taken(path);
}

std::string del_ex(std::string path) {
    const std::size_t dot = extension_dot(path);
    if (dot != std::string::npos) path.erase(dot);
    return path;
}

std::string ext_ex(std::string path, int keep_dot) {
    const std::size_t dot = extension_dot(path);
    if (dot == std::string::npos) return std::string();
    return path.substr(keep_dot != 0 ? dot : dot + 1);
}

std::string out__file(std::string path, std::string suffix) {
    return del_ex(path) + suffix + ext_ex(path, 1);
}

namespace naming_detail {

int first_free_number(const std::string& path) {
    if (!exists(path)) return 0;
    // Counting up from 1 on every call fills a gap left by a deleted download first.
    // The ceiling only keeps the counter defined; no directory holds that many names.
    int n = 1;
    while (exists(numbered_name(path, n)) && n < INT_MAX) ++n;
    return n;
}

std::string numbered_name(const std::string& path, int n) {
    if (n == 0) return path;
    return out__file(path, "_" + std::to_string(n));
}

result<output_file> create_numbered(const std::string& path, int first, long max_tries) {
    std::string name;
    int n = first;
    for (long tries = 0; tries < max_tries; ++tries) {
        name = numbered_name(path, n);
        // Exclusive creation fails on any existing object, a symlink included, so a
        // name planted after our check is skipped instead of written through.
        const int fd = sys::create_new(name);
        if (fd >= 0) return output_file{fd, std::move(name)};
        const int err = errno;
        if (err != EEXIST || n == INT_MAX) return cannot_create(name, err);
        ++n;
    }
    return cannot_create(name, EEXIST);
}

}  // namespace naming_detail

std::string name_assigner(std::string path) {
    return naming_detail::numbered_name(path, naming_detail::first_free_number(path));
}

result<output_file> create_output_file(std::string path) {
    // Starting from the number name_assigner would pick means a lost race continues
    // upward instead of re-testing names already known to be taken.
    return naming_detail::create_numbered(path, naming_detail::first_free_number(path),
                                          kMaxCreateTries);
}

}  // namespace rapello
