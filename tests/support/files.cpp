/*
 * Gives tests a scratch folder that is theirs alone and simple whole-file operations on it.
 * scoped_temp_dir creates its folder through temp_dir and deletes the tree when it goes out of
 * scope, so it must outlive every use of the paths it hands out. Failures to create, read or write
 * are thrown, while clean-up errors are ignored.
 */
#include "files.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace rapello_test {

namespace fs = std::filesystem;

std::string temp_dir() {
    std::error_code ec;
    const fs::path base = fs::temp_directory_path(ec);
    if (ec) throw std::runtime_error("no temporary folder: " + ec.message());
    // create_directory fails on a name that exists, so a folder made by
    // anyone else is never taken over; a few random names are enough.
    std::random_device device;
    // The clock is mixed in so that the names still differ between runs where random_device yields
    // a fixed sequence.
    std::mt19937_64 random(
        (static_cast<std::uint64_t>(device()) << 32) ^
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
    for (int tries = 0; tries < 100; ++tries) {
        const fs::path dir = base / ("rapello-test-" + std::to_string(random() % 1000000000000ull));
        // False without an error means the name is taken, so another is tried; a real error, such
        // as a missing base folder, throws at once.
        if (fs::create_directory(dir, ec)) {
            // 0755 whatever the umask: a server the test starts under
            // another user still reads what the test puts there.
            fs::permissions(dir,
                            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec,
                            ec);
            return dir.string();
        }
        if (ec) throw std::runtime_error("cannot create " + dir.string() + ": " + ec.message());
    }
    throw std::runtime_error("no free temporary folder name under " + base.string());
}

scoped_temp_dir::scoped_temp_dir() : path_(temp_dir()) {}

scoped_temp_dir::~scoped_temp_dir() {
    std::error_code ec;
    // The error_code form keeps filesystem errors from being thrown out of a destructor.
    fs::remove_all(path_, ec);
}

std::string scoped_temp_dir::file(const std::string& name) const { return path_ + "/" + name; }

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream ss;
    // An empty file sets the fail state on ss, not on in, and the result is an empty string.
    ss << in.rdbuf();
    return ss.str();
}

bool path_exists(const std::string& path) {
    std::error_code ec;
    // symlink_status looks at the link itself, not its target. If the status cannot be read, the
    // answer is false.
    return fs::exists(fs::symlink_status(path, ec));
}

void write_file(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + path);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    // Closing flushes the buffer, so the check after it also catches errors, such as a full disk,
    // that appear only then.
    out.close();
    if (!out) throw std::runtime_error("cannot write " + path);
}

std::vector<std::string> listing(const std::string& dir) {
    std::vector<std::string> names;
    // Not recursive: subfolders appear by name only. A folder that cannot be opened throws.
    for (const auto& entry : fs::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    // Directory order is unspecified, so comparisons need the sort.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace rapello_test
