// Pieces of the output naming that the tests drive directly, so that a name appearing
// between the check and the creation can be staged without racing a real process.
#pragma once

#include <string>

#include "rapello/paths.h"

namespace rapello::naming_detail {

// path itself for n == 0, else path with "_n" in front of its last component's extension.
std::string numbered_name(const std::string& path, int n);

// 0 when nothing exists at path, else the smallest n >= 1 whose numbered name is free.
int first_free_number(const std::string& path);

// Creates numbered_name(path, n) exclusively for n = first, first + 1, ... until one
// creation succeeds, fails for a reason other than EEXIST, or max_tries names were taken
// (EEXIST). A failure names the last name tried, as create_output_file's does.
result<output_file> create_numbered(const std::string& path, int first, long max_tries);

}  // namespace rapello::naming_detail
