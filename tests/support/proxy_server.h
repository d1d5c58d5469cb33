// A proxy on loopback for the tests, in-process: plain HTTP requests in
// absolute form ("GET http://host:port/f HTTP/1.1") relayed to their
// origin, CONNECT tunnels, and SOCKS5 (RFC 1928, names resolved by the
// proxy for socks5h), told apart by the first byte a client sends. It
// counts the client connections it relays and records what each asked for.
//
// A client connection is tied to the origin of its first request: what
// follows on it is relayed there as it comes (the tests fetch one origin
// per run). Every wait is bounded: a quiet connection ends after 30 s, and
// stop() (and the destructor) ends every relay within about 100 ms.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace rapello_test {

class proxy_server {
public:
    struct options {
        // Non-empty: the Proxy-Authorization value an HTTP or CONNECT request
        // must carry ("Basic <base64>"), else 407; for SOCKS5 the user and
        // password of RFC 1929 must be these.
        std::string basic_credentials;
        // True: an HTTP or CONNECT request is answered 407 with a Digest
        // challenge (realm "proxy", nonce "n0nce", qop "auth") unless its
        // Proxy-Authorization is a Digest one, which the test checks.
        bool digest = false;
        std::string socks_user, socks_password;
        // Milliseconds the proxy waits before it answers a client's first
        // bytes (a SOCKS5 greeting, an HTTP request): a proxy some round
        // trips away, whose connection a client sees made only then.
        int answer_after_ms = 0;
    };
    // Throws std::runtime_error when no loopback port can be bound.
    proxy_server() : proxy_server(options{}) {}
    explicit proxy_server(options opts);
    ~proxy_server();
    proxy_server(const proxy_server&) = delete;
    proxy_server& operator=(const proxy_server&) = delete;

    int port() const { return port_; }
    // scheme://127.0.0.1:PORT, e.g. "socks5h" or "http".
    std::string url(const std::string& scheme = "http") const;

    struct relay {
        std::string kind;    // "http", "connect" or "socks5"
        std::string target;  // host:port as the client named it
        std::string proxy_authorization;
    };
    // Client connections relayed to an origin, in the order they were.
    std::vector<relay> relays() const;
    // The Proxy-Authorization of every HTTP or CONNECT request, relayed or
    // refused, in order ("" for none).
    std::vector<std::string> authorizations() const;
    // Client connections accepted, relayed or not.
    std::size_t accepted() const { return accepted_.load(); }
    void stop();

private:
    void accept_loop();
    void serve(int client);
    void serve_socks(int client, std::string& buffer);
    void serve_http(int client, std::string& buffer);
    void pipe_both_ways(int client, int origin, std::string& pending);
    bool fill(int fd, std::string& buffer, std::size_t want);
    bool send_all(int fd, const std::string& bytes);
    void record(relay r);

    options opts_;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> accepted_{0};
    mutable std::mutex mu_;
    std::vector<relay> relays_;
    std::vector<std::string> authorizations_;
    std::vector<std::thread> threads_;
    std::thread accept_thread_;
};

}  // namespace rapello_test
