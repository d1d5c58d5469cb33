/*
 * Runs a small HTTP server on a loopback address inside the test process and lets a test's handler
 * decide how each answer is sent, slowed or cut. One thread accepts connections and starts a
 * thread for each; that thread reads a request head, drops the body, records the request and calls
 * the handler with the connection to answer on. Socket waits and timed waits both end early once
 * stop() has set the stopping flag, which is what lets it join the threads. serve_resource is a
 * ready answer for a fixed body with range support, and lead_gate plugs into its pace callback to
 * hold concurrent answers in a chosen order.
 */
#include "fault_server.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>

namespace rapello_test {

namespace {

// Limits a single wait, not a whole transfer: a peer that keeps moving bytes starts a new 30
// seconds each time.
constexpr std::chrono::milliseconds kIdleLimit{30000};
// Checked before each receive, so the buffer can pass it by up to one 8192-byte read before the
// connection is dropped without an answer.
constexpr std::size_t kMaxHead = 64 * 1024;

// Folds ASCII letters by hand, so the result does not depend on the locale; other bytes must match
// exactly.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::string trim(std::string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
    return std::string(s.substr(b, e - b));
}

// Expects the head with the line end of its last header but without the blank line. It fails just
// when the request line lacks two spaces, and then leaves req untouched; a header line without a
// colon is skipped. "GET /x HTTP/1.1" splits at positions 3 and 6.
bool parse_head(std::string_view head, http_request& req) {
    std::size_t eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    std::size_t s1 = line.find(' ');
    if (s1 == std::string_view::npos) return false;
    std::size_t s2 = line.find(' ', s1 + 1);
    if (s2 == std::string_view::npos) return false;
    req.method = std::string(line.substr(0, s1));
    req.target = std::string(line.substr(s1 + 1, s2 - s1 - 1));
    req.version = std::string(line.substr(s2 + 1));
    std::size_t pos = eol == std::string_view::npos ? head.size() : eol + 2;
    while (pos < head.size()) {
        std::size_t end = head.find("\r\n", pos);
        if (end == std::string_view::npos) end = head.size();
        std::string_view h = head.substr(pos, end - pos);
        pos = end + 2;
        if (h.empty()) break;
        std::size_t colon = h.find(':');
        if (colon == std::string_view::npos) continue;
        req.headers.emplace_back(trim(h.substr(0, colon)), trim(h.substr(colon + 1)));
    }
    return true;
}

// Parses a decimal number that fills the whole view.
bool parse_u64(std::string_view s, std::uint64_t& out) {
    // Nineteen digits reach at most 9999999999999999999, which is below 2^64, so the sum cannot
    // overflow. Longer input is refused even where its value would fit, and out keeps its old
    // value on failure.
    if (s.empty() || s.size() > 19) return false;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    out = v;
    return true;
}

}  // namespace

// The first match in order of arrival wins. An absent header and an empty one both give "".
std::string http_request::header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (iequals(k, name)) return v;
    }
    return {};
}

// ---------------------------------------------------------------------------
// connection

bool connection::send(std::string_view bytes) {
    // A socket may take part of the bytes, so this loops until all are handed over. A timeout or
    // socket error closes the connection; a stop noticed here returns false with the socket left
    // open for serve() to close.
    while (!bytes.empty()) {
        if (socket_ == net::no_socket || server_.stopping()) return false;
        const std::int64_t n = net::send_some(socket_, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n == net::would_block &&
            server_.wait_socket(socket_, net::direction::send, kIdleLimit) == 1)
            continue;
        close();
        return false;
    }
    return true;
}

// Clearing the handle makes a second close harmless: a handler may close, and serve() closes again
// at its end.
void connection::close() {
    if (socket_ == net::no_socket) return;
    net::close_gracefully(socket_);
    socket_ = net::no_socket;
}

// Clearing the handle also keeps serve()'s final close() from following the reset with a graceful
// close.
void connection::reset() {
    if (socket_ == net::no_socket) return;
    net::close_with_reset(socket_);
    socket_ = net::no_socket;
}

bool connection::wait_for(std::chrono::milliseconds d) {
    // True means the full time passed, false that the server is stopping. stop() sets its flag
    // under the same mutex, so its notification cannot slip in between the test of the flag and
    // the sleep.
    std::unique_lock<std::mutex> lock(server_.mu_);
    return !server_.stop_cv_.wait_for(lock, d, [this] { return server_.stopping(); });
}

bool connection::wait_until(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the clock, so one that already holds succeeds even with a
    // zero limit. It runs on the calling thread with mu_ released, which lets it call functions
    // that lock mu_, such as requests().
    while (!ready()) {
        if (std::chrono::steady_clock::now() >= end || !wait_for(std::chrono::milliseconds(5)))
            return false;
    }
    return true;
}

bool connection::closed() const { return socket_ == net::no_socket; }

int connection::server_port() const { return server_.port(); }

bool connection::wait_peer_close(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    char dropped[4096];
    // Bytes that still arrive are thrown away while waiting, and the limit covers all reads
    // together. On a timeout or stop the socket stays open; if it was closed before the call, the
    // result is true.
    while (socket_ != net::no_socket) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0 || server_.wait_socket(socket_, net::direction::receive, left) != 1)
            return false;
        const std::int64_t n = net::receive_some(socket_, dropped, sizeof dropped);
        if (n == 0 || n == net::gone) break;
    }
    close();
    return true;
}

// ---------------------------------------------------------------------------
// fault_server

fault_server::fault_server(handler h, bool ipv6)
    : handler_(std::move(h)), host_(ipv6 ? "[::1]" : "127.0.0.1") {
    std::string why;
    listener_ = net::listen_loopback(ipv6, port_, why);
    if (listener_ == net::no_socket)
        throw std::runtime_error("fault_server: cannot listen: " + why);
    // Started last: the thread uses listener_ at once, and a throw before this point leaves no
    // thread to join.
    accept_thread_ = std::thread([this] { accept_loop(); });
}

fault_server::fault_server(handler h, second_host) : handler_(std::move(h)), host_("127.0.0.2") {
    std::string why;
    listener_ = net::listen_loopback(false, port_, why, 0x7f000002);
    if (listener_ == net::no_socket)
        throw std::runtime_error("fault_server: cannot listen: " + why);
    accept_thread_ = std::thread([this] { accept_loop(); });
}

fault_server::~fault_server() { stop(); }

// The path must bring its own leading '/', as nothing is put between it and the port.
std::string fault_server::url(std::string path) const {
    return "http://" + host_ + ":" + std::to_string(port_) + path;
}

std::vector<http_request> fault_server::requests() const {
    // Returns a copy, so a test can walk it while connection threads append.
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
}

void fault_server::stop() {
    // stop_mu_ is held to the end, so a second caller returns only once the first has finished.
    // mu_ cannot serve for that: connection threads take it while they wind down, and the joins
    // would then wait for ever. A handler must not call stop(), since its own thread is among
    // those joined.
    std::lock_guard<std::mutex> stop_lock(stop_mu_);
    if (stopped_) return;
    stopped_ = true;
    {
        std::lock_guard<std::mutex> lock(mu_);
        stopping_ = true;
    }
    // Two kinds of sleeper need waking: the condition variable reaches wait_for(), the wake handle
    // reaches threads inside wait_socket(). The flag is set first, so whoever wakes sees it.
    stop_cv_.notify_all();
    wake_.raise();
    if (accept_thread_.joinable()) accept_thread_.join();
    // The accept thread has ended, so the list no longer grows.
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(mu_);
        threads.swap(conn_threads_);
    }
    for (auto& t : threads) t.join();
    // Closed after the join, so the accept thread cannot be waiting on a handle that is gone.
    if (listener_ != net::no_socket) net::close_socket(listener_);
    listener_ = net::no_socket;
}

int fault_server::wait_socket(net::socket_handle s, net::direction d,
                              std::chrono::milliseconds timeout) const {
    // Gives 1 when the socket is ready, 0 on timeout or a failed wait, and -1 when the server is
    // stopping. Callers that test for 1 treat the other two alike; accept_loop() needs the
    // difference.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (stopping()) return -1;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return 0;
        // Sleeps at most one second at a time, so a 30-second wait looks at the stopping flag and
        // the deadline again at least that often.
        switch (net::wait_ready(s, d, wake_.watched(),
                                static_cast<int>(std::min<long long>(left.count(), 1000)))) {
            case net::wait_result::failed:
                return 0;
            case net::wait_result::woken:
                return -1;
            case net::wait_result::ready:
                return 1;
            case net::wait_result::nothing:
                // Leaves the switch, not the loop: the deadline decides whether to wait again.
                break;
        }
    }
}

void fault_server::accept_loop() {
    for (;;) {
        int r = wait_socket(listener_, net::direction::receive, std::chrono::milliseconds(1000));
        if (r < 0) return;
        // A timeout or failed wait is just tried again; the loop ends on -1 alone.
        if (r == 0) continue;
        const net::socket_handle s = net::accept_connection(listener_);
        if (s == net::no_socket) continue;
        int id = static_cast<int>(++accepted_);
        // Counted before the thread starts, so the number includes a connection whose serve() has
        // not run yet; serve() takes it off again.
        ++open_;
        std::lock_guard<std::mutex> lock(mu_);
        conn_threads_.emplace_back([this, s, id] { serve(s, id); });
    }
}

void fault_server::serve(net::socket_handle s, int id) {
    connection conn(*this, s, id);
    // Outlives the single request: bytes received beyond one request are the start of the next.
    std::string buf;
    while (!conn.closed() && !stopping()) {
        // Read one request head.
        std::size_t end;
        bool failed = false;
        // Searches the whole buffer after each read, because the four end bytes may be split
        // between two reads.
        while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
            if (buf.size() > kMaxHead ||
                wait_socket(conn.socket_, net::direction::receive, kIdleLimit) != 1) {
                failed = true;
                break;
            }
            char tmp[8192];
            const std::int64_t n = net::receive_some(conn.socket_, tmp, sizeof tmp);
            if (n == net::would_block) continue;
            if (n <= 0) {
                failed = true;
                break;
            }
            buf.append(tmp, static_cast<std::size_t>(n));
        }
        if (failed) break;
        http_request req;
        // Keeps the last header's line end and leaves out the blank line. For "GET / HTTP/1.1"
        // with no headers, end is 14: 16 bytes are parsed and 18 are erased.
        bool parsed = parse_head(std::string_view(buf).substr(0, end + 2), req);
        buf.erase(0, end + 4);
        if (!parsed) break;
        req.connection_id = id;
        // A request body is read and dropped so the next head lines up.
        std::uint64_t body_len = 0;
        if (parse_u64(req.header("Content-Length"), body_len)) {
            // Part of the body may have come with the head: with a length of 10 and 4 bytes in the
            // buffer, 6 more are awaited. Whatever exceeds the 10 stays for the next head.
            while (buf.size() < body_len) {
                if (wait_socket(conn.socket_, net::direction::receive, kIdleLimit) != 1) {
                    failed = true;
                    break;
                }
                char tmp[8192];
                const std::int64_t n = net::receive_some(conn.socket_, tmp, sizeof tmp);
                if (n == net::would_block) continue;
                if (n <= 0) {
                    failed = true;
                    break;
                }
                buf.append(tmp, static_cast<std::size_t>(n));
            }
            if (failed) break;
            buf.erase(0, static_cast<std::size_t>(body_len));
        }
        {
            std::lock_guard<std::mutex> lock(mu_);
            // Recorded before the handler runs, so a request whose answer is still held back
            // already shows in requests().
            requests_.push_back(req);
            // Reading and storing the maximum are two steps; mu_ keeps two connections from
            // overwriting each other's larger value. Connections count here once one of them has
            // delivered a request.
            most_open_ = std::max(most_open_.load(), open_.load());
        }
        // An exception leaving a thread would end the whole test program; here it costs this
        // connection alone.
        try {
            handler_(req, conn);
        } catch (...) {
            break;
        }
        // HTTP/1.1 keeps the connection unless told to close it, HTTP/1.0 the other way round.
        bool wants_close =
            iequals(req.header("Connection"), "close") ||
            (req.version == "HTTP/1.0" && !iequals(req.header("Connection"), "keep-alive"));
        if (wants_close) break;
    }
    conn.close();
    // Lowered after the close, so the count does not drop while this side still holds the socket.
    --open_;
}

// ---------------------------------------------------------------------------
// helpers

std::string response_head(int status, std::string_view reason,
                          std::vector<std::pair<std::string, std::string>> headers) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
    for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
    // The blank line is the last two bytes, and serve_resource relies on that to insert further
    // header lines in front of it.
    out += "\r\n";
    return out;
}

std::string sha256_hex(const std::string& data) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char byte : digest) {
        out += hex[byte >> 4];
        out += hex[byte & 15];
    }
    return out;
}

void serve_resource(const http_request& req, connection& conn, const std::string& body,
                    const resource_options& opts) {
    const std::uint64_t total = body.size();
    if (req.method != "GET" && req.method != "HEAD") {
        conn.send(response_head(405, "Method Not Allowed",
                                {{"Allow", "GET, HEAD"}, {"Content-Length", "0"}}));
        return;
    }

    // Both ends are inclusive. The test for an empty body keeps total - 1 from wrapping round.
    std::uint64_t first = 0, last = total == 0 ? 0 : total - 1;
    bool partial = false;
    std::string range = req.header("Range");
    // If-Range: the range only while the validator still names this body;
    // an ETag matches strongly (a weak one never does), a date exactly.
    const std::string if_range = req.header("If-Range");
    if (!if_range.empty()) {
        const bool current = if_range.rfind("W/", 0) != 0 &&
                             ((!opts.etag.empty() && if_range == opts.etag) ||
                              (!opts.last_modified.empty() && if_range == opts.last_modified));
        // Without its range the request gets the whole body with status 200, so a client cannot
        // join parts of two different bodies.
        if (!current) range.clear();
    }
    // Another unit, a list of ranges or a malformed range is ignored and answered with the whole
    // body and 200.
    if (opts.accept_ranges && !opts.ignore_range && range.rfind("bytes=", 0) == 0 &&
        range.find(',') == std::string::npos) {
        std::string_view spec = std::string_view(range).substr(6);
        std::size_t dash = spec.find('-');
        std::uint64_t a = 0, b = 0;
        bool valid = dash != std::string_view::npos;
        bool unsatisfiable = false;
        if (valid && dash == 0) {
            // Suffix range: the last n bytes.
            valid = parse_u64(spec.substr(1), b);
            if (valid) {
                if (b == 0 || total == 0) {
                    unsatisfiable = true;
                } else {
                    // With 10 bytes, "-3" gives 7 to 9; "-50" is cut to the body's size and gives
                    // 0 to 9, still as a 206.
                    first = total - std::min(b, total);
                    last = total - 1;
                }
            }
        } else if (valid) {
            valid = parse_u64(spec.substr(0, dash), a);
            std::string_view rest = spec.substr(dash + 1);
            // An end below the start, as in "5-2", makes the range invalid, not unsatisfiable, so
            // it leads to a 200. An empty end means up to the last byte.
            if (valid && !rest.empty()) valid = parse_u64(rest, b) && b >= a;
            if (valid) {
                // With 10 bytes, "10-" starts past the end and gets a 416, while "8-99" is
                // shortened to 8 to 9, two bytes.
                if (a >= total) {
                    unsatisfiable = true;
                } else {
                    first = a;
                    last = rest.empty() ? total - 1 : std::min(b, total - 1);
                }
            }
        }
        if (valid && unsatisfiable) {
            std::string head = response_head(
                416, "Range Not Satisfiable",
                {{"Content-Range", "bytes */" + std::to_string(total)}, {"Content-Length", "0"}});
            head.insert(head.size() - 2, opts.extra_headers);
            conn.send(head);
            return;
        }
        partial = valid;
    }

    std::uint64_t length = total == 0 ? 0 : last - first + 1;
    std::vector<std::pair<std::string, std::string>> headers;
    headers.emplace_back("Content-Type", "application/octet-stream");
    if (opts.send_length) headers.emplace_back("Content-Length", std::to_string(length));
    if (opts.accept_ranges) headers.emplace_back("Accept-Ranges", "bytes");
    if (!opts.etag.empty()) headers.emplace_back("ETag", opts.etag);
    if (!opts.last_modified.empty()) headers.emplace_back("Last-Modified", opts.last_modified);
    if (partial) {
        headers.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" +
                                                  std::to_string(last) + "/" +
                                                  std::to_string(total));
    }
    if (!opts.send_length) headers.emplace_back("Connection", "close");
    std::string head = partial ? response_head(206, "Partial Content", headers)
                               : response_head(200, "OK", headers);
    // Goes in before the closing blank line, so extra_headers must be empty or whole lines, each
    // with its own line end.
    head.insert(head.size() - 2, opts.extra_headers);
    if (!conn.send(head)) return;
    if (req.method == "HEAD") return;
    // Called once before any body byte and again after each chunk with the bytes sent so far.
    // Returning false closes the connection in the middle of the body.
    if (opts.pace && !opts.pace(conn, first, 0)) {
        conn.close();
        return;
    }

    // At least one byte, since a chunk of zero would never move the loop on.
    const std::size_t chunk = std::max<std::size_t>(opts.chunk, 1);
    std::size_t sent = 0;
    std::string_view slice = std::string_view(body).substr(first, length);
    while (sent < slice.size()) {
        if (sent > 0 && opts.chunk_delay.count() > 0 && !conn.wait_for(opts.chunk_delay)) return;
        std::size_t n = std::min(chunk, slice.size() - sent);
        // The largest size_t means no cut. The count is of bytes in this answer, not a position in
        // the body: with chunks of 4 and a cut after 10, the sends are 4, 4 and 2.
        if (opts.cut_after != static_cast<std::size_t>(-1)) {
            if (sent >= opts.cut_after) break;
            n = std::min(n, opts.cut_after - sent);
        }
        if (!conn.send(slice.substr(sent, n))) return;
        sent += n;
        if (opts.pace && !opts.pace(conn, first, sent)) {
            conn.close();
            return;
        }
    }
    // A body cut short must end in a close, or the client would wait for the rest of the announced
    // length. Without a length the close is what marks the end. Otherwise the connection stays
    // open for the next request.
    if (sent < slice.size() || !opts.send_length) conn.close();
}

resource_options lead_gate::options(resource_options opts) {
    // Replaces any pace already in opts and keeps the other settings. The callback holds a pointer
    // to this gate, so the gate must outlive every answer that uses the options.
    opts.pace = [this](connection& c, std::uint64_t first, std::uint64_t sent) {
        return pace(c, first, sent);
    };
    return opts;
}

bool lead_gate::pace(connection& c, std::uint64_t first, std::uint64_t sent) {
    if (open_.load()) return true;
    // Every answer's first chunk goes at once: the program asks the other
    // parts only once the probe's answer has brought bytes.
    if (sent == 0) return true;
    // The answer that starts at byte 0 is the lead: after its first chunk it waits until enough
    // others have started and came_ agrees, then opens the gate for all.
    if (first == 0) {
        // Bounded: a gate that never opens is a broken test, and the run
        // then ends in its own time with the lead reading on.
        c.wait_until([&] { return started_.load() >= others_ && came_(c); });
        open_ = true;
        return true;
    }
    // Counted before waiting, because the lead waits for this count; the other way round, each
    // side would wait for the other until the limit ran out.
    ++started_;
    c.wait_until([&] { return open_.load(); });
    return true;
}

}  // namespace rapello_test
