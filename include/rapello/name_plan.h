// The output names of a list of downloads, decided before the first byte:
// no two files of one run ever write one name.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace rapello {

// What is known of one file's output before any request: where it goes and,
// when the list names it, its name.
struct name_wish {
    std::string folder;  // "" is the current folder
    std::string name;    // as the list gives it; empty: the name comes from the server
    std::string url;     // for a name from the server: the URL's last segment names it first
};

// The output path of every file of a list. Each wish is first given the
// path a single download would ask for (its name, else the URL's last
// segment made safe, "index.html" when it leaves none, in its folder). A
// path wished for by several files goes to the first of them in the list's
// order; the others take the first numbered variant ("_1", "_2", ... before
// the extension, as a taken name on disk gets) that no file of the list
// wishes for or holds. Paths are compared as written once "." and ".."
// are resolved (and without letter case on Windows, whose file systems do
// not tell case apart). Files on disk are not looked at here: where the file
// is created, the usual rules (a free name, resumption into a file's own
// control file) still apply to the planned path.
//
// The plan is deterministic: the same list gives the same paths, so that
// the same command finds again the files and control files of an earlier
// run.
class name_plan {
public:
    explicit name_plan(const std::vector<name_wish>& wishes);

    // The number of files planned.
    std::size_t size() const;
    // The path planned for file index, or what reserve gave it since.
    std::string path(std::size_t index) const;

    // A file whose name comes from the server learned it (Content-Disposition,
    // the final URL after redirects): name (a file name, made safe by the
    // caller) in the file's folder becomes its path, or, when another file of
    // the list holds or wishes for that path, the first numbered variant of
    // it that none holds. The path the file held before is given up.
    // Returns the path now held. Safe to call from any thread: two running
    // files never come away with one path.
    std::string reserve(std::size_t index, const std::string& name);

private:
    // Another file than index holds key, or wishes for it.
    bool taken(const std::string& key, std::size_t index) const;
    // Gives index path, or its first numbered variant that is not taken.
    void hold_free_variant(std::size_t index, const std::string& path);

    mutable std::mutex lock_;
    std::vector<std::string> folders_;
    std::vector<std::string> paths_;        // held, by file
    std::vector<std::string> keys_;         // paths_ as compared
    std::vector<std::string> wished_keys_;  // the path each wished for; empty once given up
    std::unordered_map<std::string, std::size_t> held_;    // key -> the file holding it
    std::unordered_map<std::string, std::size_t> wished_;  // key -> how many files wish for it
};

// A path as two files' paths are compared: "." and ".." resolved, "" for the
// current folder, and without letter case on Windows.
std::string path_key(const std::string& path);

}  // namespace rapello
