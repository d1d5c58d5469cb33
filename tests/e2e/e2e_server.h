// The pieces of the end-to-end support that need neither a process nor the
// kernel's socket tables: the ranges the program asks for and the fault
// server's view of them. The engine tests use them on every platform.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fault_server.h"

namespace rapello_e2e {

// Byte range "bytes=a-b" of part i of n of size bytes, as the program asks.
inline std::string range_header(int i, int n, std::uint64_t size) {
    // floor(k * size / n) without a product that could overflow.
    const auto boundary = [&](std::uint64_t k) {
        const auto parts = static_cast<std::uint64_t>(n);
        return k * (size / parts) + k * (size % parts) / parts;
    };
    const std::uint64_t first = boundary(static_cast<std::uint64_t>(i));
    const std::uint64_t last = boundary(static_cast<std::uint64_t>(i + 1)) - 1;
    return "bytes=" + std::to_string(first) + "-" + std::to_string(last);
}

// Counts attempts per Range header value, for handlers that misbehave only
// on some attempts.
class attempt_counter {
public:
    int next(const std::string& key) {
        std::lock_guard<std::mutex> lock(mu_);
        return ++counts_[key];
    }
    int count(const std::string& key) const {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = counts_.find(key);
        return it == counts_.end() ? 0 : it->second;
    }

private:
    mutable std::mutex mu_;
    std::map<std::string, int> counts_;
};

// Range requests (GET with a Range header) the server has seen, in order.
inline std::vector<std::string> ranges_seen(const rapello_test::fault_server& server) {
    std::vector<std::string> ranges;
    for (const auto& r : server.requests()) {
        if (r.method == "GET" && !r.header("Range").empty()) ranges.push_back(r.header("Range"));
    }
    return ranges;
}

// Polls cond every 10 ms for at most timeout.
inline bool eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return cond();
}

}  // namespace rapello_e2e
