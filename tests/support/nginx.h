// A real nginx, started per test in its own temporary prefix, for realistic
// http and https serving (sendfile, real range handling, rate limits).
//
// It runs in the foreground without a master process, as a child of the test,
// and is stopped (SIGTERM, then SIGKILL) by the destructor. The port is picked
// free on loopback; a lost race for it is retried. It listens on 127.0.0.1 and,
// when the host has it, on ::1 at the same port, so "localhost" works either
// way.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "test_ca.h"

namespace rapello_test {

struct nginx_options {
    std::string root;    // directory served at "/"; empty = an empty directory
    bool https = false;  // serve TLS with cert/key (e.g. shared_test_ca().server_pem)
    std::string cert, key;
    std::string limit_rate;    // per-connection rate, nginx syntax ("8m", "500k"); empty = none
    bool ranges = true;        // false: "max_ranges 0" (no Accept-Ranges, Range ignored)
    std::string extra_server;  // raw directives added inside the server block
    std::string extra_http;    // raw directives added inside the http block
};

// root served over https with the test CA's server certificate.
inline nginx_options https_root(const std::string& root, const test_ca& ca) {
    nginx_options opts;
    opts.root = root;
    opts.https = true;
    opts.cert = ca.server_pem;
    opts.key = ca.server_key;
    return opts;
}

// One line of the access log. nginx writes "-" for an absent header; it is
// turned into "" here.
struct access_entry {
    int status = 0;
    std::string method;        // $request_method
    std::string uri;           // $request_uri
    std::string range;         // $http_range, e.g. "bytes=0-1048575"
    std::string user_agent;    // $http_user_agent
    long connection = 0;       // $connection: serial number of the TCP connection
    long long body_bytes = 0;  // $body_bytes_sent
};

class nginx_server {
public:
    explicit nginx_server(nginx_options opts);
    ~nginx_server();
    nginx_server(const nginx_server&) = delete;
    nginx_server& operator=(const nginx_server&) = delete;

    // False when nginx is not installed or did not come up; error() says why.
    // Tests do: if (!srv.ok()) GTEST_SKIP() << srv.error();  (when missing) or
    // ASSERT_TRUE(srv.ok()) << srv.error();
    bool ok() const { return ok_; }
    bool missing() const { return missing_; }  // nginx binary not found at all
    const std::string& error() const { return error_; }
    int port() const { return port_; }
    // "http://127.0.0.1:PORT" + path, or "https://localhost:PORT" + path so that
    // the certificate's name matches; path should begin with '/'.
    std::string url(std::string path) const;
    // Raw access log lines, tab-separated:
    // status, method, uri, range, user agent, connection serial, body bytes sent.
    std::vector<std::string> access_log_lines() const;
    std::vector<access_entry> access_log() const;
    // nginx logs a request just after its last byte is handed to the socket,
    // so a client may finish first. Waits (bounded) until the log has at least
    // n lines; returns whether it got there.
    bool wait_for_log_lines(std::size_t n, double timeout_s = 10) const;
    std::string error_log() const;
    const std::string& prefix() const { return dir_; }

private:
    void stop();
    nginx_options opts_;
    std::string dir_;
    int port_ = 0;
    bool ok_ = false;
    bool missing_ = false;
    std::string error_;
    struct impl;
    std::unique_ptr<impl> impl_;
};

// Path of the nginx binary, or "" when none is installed.
std::string find_nginx();

}  // namespace rapello_test

// Skips the test where nginx is not installed; fails it where nginx did not
// come up.
#define REQUIRE_NGINX(server)                                          \
    do {                                                               \
        if ((server).missing()) GTEST_SKIP() << "nginx not installed"; \
        ASSERT_TRUE((server).ok()) << (server).error();                \
    } while (0)
