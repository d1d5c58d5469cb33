// A small in-process HTTP/1.1 server whose every answer is written by the
// test, so that faults a real server never makes on demand (a connection cut
// mid-body, a stall, a lying header, a range ignored) can be produced exactly.
//
// Threading contract:
//  - The server listens on 127.0.0.1 (or ::1) at a port chosen by the kernel.
//  - Every accepted connection gets its own thread. That thread reads one
//    request head, records it, and calls the handler with it. When the handler
//    returns and the connection is still open, the next request on the same
//    connection is read (keep-alive), unless the request asked to close.
//  - Handlers run concurrently on several threads; a handler that touches
//    shared test state must synchronise it itself.
//  - stop() (and the destructor) wake every blocked read, send and wait_for
//    within about 100 ms and join every thread. A handler should return soon
//    after a send() or wait_for() has returned false.
//  - A connection that sends nothing for about 30 s is closed, so a client
//    that hangs cannot keep a test alive for ever.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "pattern.h"
#include "socket.h"

namespace rapello_test {

struct http_request {
    std::string method;   // "GET", "HEAD", ...
    std::string target;   // request target as sent, e.g. "/file.bin"
    std::string version;  // "HTTP/1.1"
    std::vector<std::pair<std::string, std::string>> headers;  // in arrival order, values trimmed
    int connection_id = 0;  // 1 for the first accepted connection, 2 for the next, ...

    // The first header of that name, compared case-insensitively; "" if absent.
    std::string header(std::string_view name) const;
};

class fault_server;

// One accepted connection, as seen by a handler.
class connection {
public:
    // Writes all bytes. False once the peer is gone, the connection was
    // closed, the server is stopping, or the peer read nothing for ~30 s.
    bool send(std::string_view bytes);
    // Ends the connection now with a normal TCP close (FIN): whatever was sent
    // is delivered, and the client sees the stream end, e.g. before the
    // announced Content-Length.
    void close();
    // Ends the connection with a TCP reset (SO_LINGER 0): the harshest cut.
    void reset();
    // Sleeps for d. Returns true when the full time passed, false at once when
    // the server begins stopping, so a drip or stall never delays shutdown.
    bool wait_for(std::chrono::milliseconds d);
    // Waits in short steps until ready() holds: true then, false when it
    // did not within limit or the server began stopping. For a handler
    // that answers once the client has got somewhere.
    bool wait_until(const std::function<bool()>& ready,
                    std::chrono::milliseconds limit = std::chrono::seconds(10));
    bool closed() const;
    // The port of the server that accepted the connection.
    int server_port() const;
    // Waits until the peer ends its side of the connection (whatever it
    // sends meanwhile is dropped): true then, and the connection is
    // closed; false when it did not within limit or the server began
    // stopping. For a handler that tells a client that closes at once from
    // one that waits for more.
    bool wait_peer_close(std::chrono::milliseconds limit);
    int id() const { return id_; }

    connection(const connection&) = delete;
    connection& operator=(const connection&) = delete;

private:
    friend class fault_server;
    connection(fault_server& server, net::socket_handle s, int id)
        : server_(server), socket_(s), id_(id) {}
    fault_server& server_;
    net::socket_handle socket_;
    int id_;
};

using handler = std::function<void(const http_request&, connection&)>;

class fault_server {
public:
    // Starts listening and accepting at once. Throws std::runtime_error when
    // no socket can be bound (e.g. ipv6 requested on a host without ::1).
    explicit fault_server(handler h, bool ipv6 = false);
    // On 127.0.0.2, a second host on loopback (Linux answers for all of
    // 127.0.0.0/8): another origin than 127.0.0.1 at any port.
    struct second_host {};
    fault_server(handler h, second_host);
    ~fault_server();
    fault_server(const fault_server&) = delete;
    fault_server& operator=(const fault_server&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:PORT" + path (or "http://[::1]:PORT" + path); path
    // should begin with '/'.
    std::string url(std::string path) const;
    // Every request head received so far, in order of arrival.
    std::vector<http_request> requests() const;
    std::size_t connections_accepted() const { return accepted_.load(); }
    // The most connections the server had open at once when a request came,
    // idle kept-alive ones too.
    int most_open() const { return most_open_.load(); }
    // Idempotent; after it returns no handler runs any more.
    void stop();

private:
    friend class connection;
    void accept_loop();
    void serve(net::socket_handle s, int id);
    bool stopping() const { return stopping_.load(); }
    // Waits until s is ready in direction d, the server stops, or timeout.
    // Returns 1 ready, 0 timeout, -1 stopping.
    int wait_socket(net::socket_handle s, net::direction d,
                    std::chrono::milliseconds timeout) const;

    handler handler_;
    std::string host_;       // as url() writes it
    net::wake_signal wake_;  // raised when stopping
    net::socket_handle listener_ = net::no_socket;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> accepted_{0};
    std::atomic<int> open_{0};
    std::atomic<int> most_open_{0};
    mutable std::mutex mu_;
    std::condition_variable stop_cv_;
    std::vector<http_request> requests_;
    std::vector<std::thread> conn_threads_;
    std::thread accept_thread_;
    std::mutex stop_mu_;
    bool stopped_ = false;
};

// "HTTP/1.1 <status> <reason>\r\n" + "Name: value\r\n" per header + "\r\n".
std::string response_head(int status, std::string_view reason,
                          std::vector<std::pair<std::string, std::string>> headers);

// SHA-256 of data in lower-case hexadecimal.
std::string sha256_hex(const std::string& data);

struct resource_options {
    bool accept_ranges = true;                 // send "Accept-Ranges: bytes" and honour Range
    bool ignore_range = false;                 // answer 200 with the full body even to a range
                                               // request (still announcing ranges)
    std::size_t chunk = 16384;                 // body written in sends of this many bytes
    std::string extra_headers;                 // raw header lines, each ending in "\r\n"
    bool send_length = true;                   // false: no Content-Length; a GET body then ends
                                               // by closing the connection
    std::chrono::milliseconds chunk_delay{0};  // pause before every chunk after the first
    std::size_t cut_after = static_cast<std::size_t>(-1);  // close the connection after
                                                           // this many body bytes
    std::string etag;                                      // sent as ETag when not empty
    std::string last_modified;                             // sent as Last-Modified when not empty
    // Called after the head (sent 0) and after each chunk with the
    // answer's first byte and the body bytes sent so far; it may wait on
    // the connection. False closes the connection there.
    std::function<bool(connection&, std::uint64_t first, std::uint64_t sent)> pace;
};

// Answers HEAD and GET for one resource the way a plain static file server
// does: Content-Length, optional "Accept-Ranges: bytes", a single range
// "bytes=a-b", "bytes=a-" or "bytes=-n" answered 206 with
// "Content-Range: bytes a-b/total" and exactly that slice, 416 with
// "Content-Range: bytes */total" when the range starts at or past the end.
// A malformed or multi-range header gets the full body with 200, and so
// does a range whose If-Range names another version than opts.etag or
// opts.last_modified. Other methods get 405. HEAD gets the same head as GET
// and no body.
void serve_resource(const http_request& req, connection& conn, const std::string& body,
                    const resource_options& opts = {});

// The order in which answers come over a link with latency, where each
// part's answer comes long before the first part, reading on from the
// probe, could reach that part's region. On loopback the first part could
// bring the whole file before the others' answers came, and which
// connection brings which bytes would be a race. Through the gate's
// options the first part's answer (the one from byte 0) sends its head and
// first chunk and then waits until `others` other answers have sent their first chunk and
// came(c) says the program has read them; each other answer waits after its
// first chunk until the first part's answer goes on. From then on all
// answer at once, and answers asked again (after a fault) never wait.
class lead_gate {
public:
    lead_gate(int others, std::function<bool(const connection&)> came)
        : others_(others), came_(std::move(came)) {}
    resource_options options(resource_options opts = {});
    bool open() const { return open_.load(); }

private:
    bool pace(connection& c, std::uint64_t first, std::uint64_t sent);
    int others_;
    std::function<bool(const connection&)> came_;
    std::atomic<int> started_{0};
    std::atomic<bool> open_{false};
};

}  // namespace rapello_test
