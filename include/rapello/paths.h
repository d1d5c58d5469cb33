// String helpers, output path cleaning and unique output naming.
#pragma once

#include <cstdint>
#include <string>

#include "rapello/result.h"

namespace rapello {

// --- string helpers -------------------------------------------------------

// True when needle occurs in text at an index at or after start.
bool str_find(std::string text, std::string needle, std::uint64_t start);
// text without everything up to and including the first character of
// needle's first occurrence; text unchanged when needle does not occur.
std::string erase_find(std::string text, std::string needle);
// text cut just before needle's first occurrence; unchanged when absent.
std::string erase_find_found_to_end(std::string text, std::string needle);
// Replaces occurrences of search by replacement. restart 0 resumes the search
// just past the inserted text; non-zero searches from the start again. An
// empty search text returns text unchanged.
std::string replace_string_all(std::string text, std::string search, std::string replacement,
                               int restart);
// ASCII 'A'..'Z' lowered; every other byte unchanged.
std::string lower_case_converter(std::string text);

// --- output path ------------------------------------------------------------

// Cleans the last component of path, the name of the file: control
// characters and " * : < > ? | DEL 0xFF become '_', and so does one trailing
// blank or dot. The folders before it ('/' separates, and '\' on Windows)
// stay as they are. A path that is a single component beginning with a
// drive-style prefix "X:\" keeps its colons. Never fails; the length never
// changes.
std::string validate_path(std::string path);

// True when any file-system object exists at path, a dangling symlink
// included; false for an empty path.
bool exists(std::string path);
// The folder path names a file in: everything before its last separator
// ("/" for a file in the root), "." for a bare name.
std::string folder_of(const std::string& path);
// The last byte of path separates folders ('/', and '\\' on Windows).
bool ends_with_separator(const std::string& path);
// name in folder; folder "" is the current one.
std::string in_folder(const std::string& folder, const std::string& name);
// path without the extension of its last component.
std::string del_ex(std::string path);
// The extension of the last component, with its dot when keep_dot is
// non-zero; empty when the last component has no dot.
std::string ext_ex(std::string path, int keep_dot);
// suffix inserted in front of the extension of the last component.
std::string out__file(std::string path, std::string suffix);
// path itself when nothing exists there, else the first free "_N" variant.
std::string name_assigner(std::string path);

// The output file, created exclusively so that no existing file or link is
// ever written through. Starts at name_assigner(path) and moves on to the
// next numbered variant whenever creation finds the name taken (a race with
// another process, a planted link). On failure the error holds the errno of
// the last attempt and, as its text, "cannot create output file '<name>'"
// with the last name tried.
struct output_file {
    int fd = -1;       // open for writing; the caller closes it
    std::string name;  // the name created
};
result<output_file> create_output_file(std::string path);

}  // namespace rapello
