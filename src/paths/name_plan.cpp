#include "rapello/name_plan.h"

#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

#include "rapello/paths.h"
#include "rapello/server_name.h"

namespace rapello {

std::string path_key(const std::string& path) {
    std::string key = std::filesystem::u8path(path).lexically_normal().generic_u8string();
    if (key == ".") key.clear();
    if (key.rfind("./", 0) == 0) key.erase(0, 2);
#ifdef _WIN32
    key = lower_case_converter(key);
#endif
    return key;
}

namespace {

// The path a wish asks for, as a single download would ask for it.
std::string wished_path(const name_wish& wish) {
    const std::string name =
        wish.name.empty() ? server_file_name(std::string(), wish.url) : wish.name;
    return validate_path(in_folder(wish.folder, name));
}

}  // namespace

name_plan::name_plan(const std::vector<name_wish>& wishes) {
    const std::size_t count = wishes.size();
    folders_.reserve(count);
    paths_.resize(count);
    keys_.resize(count);
    wished_keys_.resize(count);
    std::vector<std::string> wanted(count);
    for (std::size_t i = 0; i < count; ++i) {
        folders_.push_back(wishes[i].folder);
        wanted[i] = wished_path(wishes[i]);
        wished_keys_[i] = path_key(wanted[i]);
        ++wished_[wished_keys_[i]];
    }
    // Every plain name first, to the first file that wishes for it, so that
    // a later file's plain "a_2" is never taken by an earlier one's second
    // "a".
    std::vector<std::size_t> later;
    for (std::size_t i = 0; i < count; ++i) {
        if (held_.emplace(wished_keys_[i], i).second) {
            paths_[i] = wanted[i];
            keys_[i] = wished_keys_[i];
        } else {
            later.push_back(i);
        }
    }
    for (const std::size_t i : later) hold_free_variant(i, wanted[i]);
}

std::size_t name_plan::size() const { return paths_.size(); }

std::string name_plan::path(std::size_t index) const {
    const std::lock_guard<std::mutex> hold(lock_);
    return paths_.at(index);
}

bool name_plan::taken(const std::string& key, std::size_t index) const {
    const auto holder = held_.find(key);
    if (holder != held_.end() && holder->second != index) return true;
    const auto wish = wished_.find(key);
    const std::size_t own = wished_keys_[index] == key ? 1 : 0;
    return wish != wished_.end() && wish->second > own;
}

void name_plan::hold_free_variant(std::size_t index, const std::string& path) {
    // A list holds fewer names than this; the bound only keeps the loop finite.
    for (long n = 0; n < 2147483647L; ++n) {
        const std::string candidate = n == 0 ? path : out__file(path, "_" + std::to_string(n));
        const std::string key = path_key(candidate);
        if (taken(key, index)) continue;
        held_[key] = index;
        paths_[index] = candidate;
        keys_[index] = key;
        return;
    }
}

std::string name_plan::reserve(std::size_t index, const std::string& name) {
    const std::lock_guard<std::mutex> hold(lock_);
    const std::string path = validate_path(in_folder(folders_.at(index), name));
    if (path_key(path) == keys_[index]) return paths_[index];
    const auto holder = held_.find(keys_[index]);
    if (holder != held_.end() && holder->second == index) held_.erase(holder);
    // The name it wished for is no longer its: another file's server may
    // give it now.
    if (!wished_keys_[index].empty()) {
        const auto wish = wished_.find(wished_keys_[index]);
        if (wish != wished_.end() && --wish->second == 0) wished_.erase(wish);
        wished_keys_[index].clear();
    }
    hold_free_variant(index, path);
    return paths_[index];
}

}  // namespace rapello
