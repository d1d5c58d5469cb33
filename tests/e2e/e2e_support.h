// Shared pieces of the end-to-end tests: running the program against a
// server, and reading what the kernel says about loopback sockets (with
// the portable pieces of e2e_server.h).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e_server.h"
#include "fault_server.h"
#include "process.h"

namespace rapello_e2e {

using rapello_test::connection;
using rapello_test::http_request;

inline constexpr const char* agent =
    "Mozilla/5.0 (Windows NT 6.1; Win64; x64; rv:84.0) Gecko/20100101 Firefox/84.0";

// The test build with short time-outs and back-off.
inline rapello_test::run_options fast_options(const std::string& cwd) {
    rapello_test::run_options opts;
    opts.cwd = cwd;
    opts.env_set.push_back({"RAPELLO_TEST_FAST", "1"});
    opts.timeout_s = 120;
    return opts;
}

// The build as it ships (the release's limits: a retry waits a second),
// run in cwd and bounded in time.
inline rapello_test::run_options release_options(const std::string& cwd) {
    rapello_test::run_options opts;
    opts.cwd = cwd;
    opts.timeout_s = 120;
    return opts;
}

inline std::vector<std::string> download_args(const std::string& bin, const std::string& url,
                                              const std::string& path, int parts) {
    return {bin, url, path, "--parts", std::to_string(parts)};
}

// One established TCP connection of the kernel's tables (/proc/net/tcp and
// tcp6): its ports and the bytes queued to send and to read.
struct tcp_connection {
    int local_port = 0;
    int remote_port = 0;
    long tx_queue = 0;
    long rx_queue = 0;
};

inline std::vector<tcp_connection> established_connections() {
    std::vector<tcp_connection> found;
    const auto port_of = [](const std::string& address) {
        return std::stoi(address.substr(address.find(':') + 1), nullptr, 16);
    };
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // column titles
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues;
            fields >> slot >> local >> remote >> state >> queues;
            if (state != "01") continue;  // established only
            const auto colon = queues.find(':');
            found.push_back({port_of(local), port_of(remote),
                             std::stol(queues.substr(0, colon), nullptr, 16),
                             std::stol(queues.substr(colon + 1), nullptr, 16)});
        }
    }
    return found;
}

// True when every loopback TCP connection to port has nothing left in
// flight: the server's send queues and the client's receive queues are
// empty, so the client process has read every byte sent so far.
inline bool loopback_drained(int port) {
    for (const tcp_connection& c : established_connections()) {
        if (c.local_port == port && c.tx_queue != 0) return false;
        if (c.remote_port == port && c.rx_queue != 0) return false;
    }
    return true;
}

// For a lead_gate: the program has read every byte its server sent.
inline bool program_has_read(const connection& c) { return loopback_drained(c.server_port()); }

inline bool has_escape(const std::string& text) { return text.find('\x1b') != std::string::npos; }

}  // namespace rapello_e2e
