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

// The Range of a download's first request (the probe, whose answer the
// first part goes on from) when `asked` parts are asked for: every byte for
// one part; for more, the first mebibyte, which no part of a first round is
// shorter than.
inline constexpr std::uint64_t first_request_bytes = 1048576;
inline std::string first_request_range(int asked) {
    return asked > 1 ? "bytes=0-" + std::to_string(first_request_bytes - 1) : "bytes=0-";
}

// The Ranges the first of n parts of size bytes asks for when `asked` parts
// are asked for: the first request, and, when its region goes on past what
// that one asked for, the rest of it, on the same connection.
inline std::vector<std::string> first_part_ranges(int asked, int n, std::uint64_t size) {
    std::vector<std::string> ranges{first_request_range(asked)};
    const std::string own = range_header(0, n, size);
    const std::uint64_t last = std::stoull(own.substr(own.find('-') + 1));
    if (asked > 1 && last >= first_request_bytes)
        ranges.push_back("bytes=" + std::to_string(first_request_bytes) + "-" +
                         std::to_string(last));
    return ranges;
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
