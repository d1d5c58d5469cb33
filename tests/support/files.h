// Temporary folders and whole-file reads and writes for tests, on every
// platform the program builds for.
#pragma once

#include <string>
#include <vector>

namespace rapello_test {

// A fresh private folder under the system's temporary folder ($TMPDIR or
// /tmp on POSIX systems, %TEMP% on Windows), readable by others where the
// platform has such modes.
std::string temp_dir();

// Owns a temp_dir() and removes it with everything in it on destruction.
class scoped_temp_dir {
public:
    scoped_temp_dir();
    ~scoped_temp_dir();
    scoped_temp_dir(const scoped_temp_dir&) = delete;
    scoped_temp_dir& operator=(const scoped_temp_dir&) = delete;
    const std::string& path() const { return path_; }
    // path() + "/" + name
    std::string file(const std::string& name) const;

private:
    std::string path_;
};

// Whole file as bytes; throws std::runtime_error if it cannot be read.
std::string read_file(const std::string& path);
// Whether anything (a dangling link included) exists at path.
bool path_exists(const std::string& path);
// Creates or truncates; throws std::runtime_error on failure.
void write_file(const std::string& path, const std::string& data);
// The names in a folder, sorted, so that a left-over file shows in a comparison.
std::vector<std::string> listing(const std::string& dir);

}  // namespace rapello_test
