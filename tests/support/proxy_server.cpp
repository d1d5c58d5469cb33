/*
 * Accepts loopback clients on one thread and gives each connection a thread of its own, which
 * picks SOCKS5 or HTTP, reads the request, connects to the origin and copies bytes both ways. Each
 * connection keeps one buffer that is passed from step to step, so bytes that arrive early are
 * still there for the next step. The byte stop() writes to the wake_ pipe is not read back, so the
 * pipe stays readable and ends the polls of every thread. mu_ guards the recorded lists and the
 * thread list.
 */
#include "proxy_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>

#include "loopback.h"

namespace rapello_test {

namespace {

// Limits one poll, not a whole transfer: the count starts again with each wait, so a slow but
// steady relay may run longer.
constexpr int idle_limit_ms = 30000;

// A connected socket to host:port (host a name, an IPv4 address or an IPv6
// one with or without brackets), or -1.
int connect_to(std::string host, const std::string& port) {
    // getaddrinfo takes an IPv6 address without brackets: "[::1]" becomes "::1".
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    // The zeroed hints leave the address family open, so IPv4 and IPv6 results are both tried.
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return -1;
    int fd = -1;
    // Tries the addresses in order and stops at the first that connects; a failed connect puts fd
    // back to -1, which keeps the loop going.
    for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
        fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd >= 0 && ::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ::freeaddrinfo(found);
    if (fd >= 0) {
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    return fd;
}

// "host:port" split at its last colon (an IPv6 host keeps its brackets).
bool split_target(const std::string& target, std::string& host, std::string& port) {
    // "[::1]:80" gives "[::1]" and "80". A bare "[::1]" also has a last colon, but inside the
    // brackets, hence the test for a closing "]".
    const std::size_t colon = target.rfind(':');
    if (colon == std::string::npos || colon == 0 || target.back() == ']') return false;
    host = target.substr(0, colon);
    port = target.substr(colon + 1);
    return true;
}

// Value of the first header called name, in any letter case, without its leading spaces; empty
// when there is none. The search starts at the first line end, which skips the request line.
std::string header_value(const std::string& head, const std::string& name) {
    std::size_t pos = head.find("\r\n");
    while (pos != std::string::npos && pos + 2 < head.size()) {
        const std::size_t start = pos + 2;
        const std::size_t end = head.find("\r\n", start);
        const std::string line = head.substr(start, end - start);
        const std::size_t colon = line.find(':');
        // Comparing the colon's position with the name's length first makes this a match of the
        // whole name, not of a prefix.
        if (colon == name.size() && strncasecmp(line.c_str(), name.c_str(), colon) == 0) {
            std::size_t value = colon + 1;
            while (value < line.size() && line[value] == ' ') ++value;
            return line.substr(value);
        }
        pos = end;
    }
    return {};
}

}  // namespace

// The accept thread starts last, because it uses the listener and the pipe. The destructor does
// not run when a constructor throws, so the failure path closes the descriptors itself.
proxy_server::proxy_server(options opts) : opts_(std::move(opts)) {
    if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("proxy_server: no pipe");
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage address{};
    auto length = static_cast<socklen_t>(loopback_address(false, 0, address));
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // Taken before the close calls, which may change errno.
        const std::string why = std::strerror(errno);
        if (listener_ >= 0) ::close(listener_);
        ::close(wake_[0]);
        ::close(wake_[1]);
        throw std::runtime_error("proxy_server: cannot listen: " + why);
    }
    port_ = port_of(address);
    accept_thread_ = std::thread([this] { accept_loop(); });
}

// stop() joins the threads before anything is closed, so none of them can poll a descriptor number
// that has been closed or reused.
proxy_server::~proxy_server() {
    stop();
    ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

std::string proxy_server::url(const std::string& scheme) const {
    return scheme + "://127.0.0.1:" + std::to_string(port_);
}

std::vector<proxy_server::relay> proxy_server::relays() const {
    std::lock_guard<std::mutex> lock(mu_);
    return relays_;
}

std::vector<std::string> proxy_server::authorizations() const {
    std::lock_guard<std::mutex> lock(mu_);
    return authorizations_;
}

// Called once the origin is connected and before pipe_both_ways, so a relay is listed before any
// of the origin's bytes reach the client. Refused requests and failed connects are not listed.
void proxy_server::record(relay r) {
    std::lock_guard<std::mutex> lock(mu_);
    relays_.push_back(std::move(r));
}

// Only the first call does the work; a later or concurrent one returns at once, without waiting
// for the joins.
void proxy_server::stop() {
    if (stopping_.exchange(true)) return;
    const char byte = 1;
    (void)!::write(wake_[1], &byte, 1);
    // Joined first, so that no new client thread can be added after the list is taken below.
    if (accept_thread_.joinable()) accept_thread_.join();
    std::vector<std::thread> threads;
    {
        // The list is swapped out under the lock but joined outside it: a client thread may still
        // need mu_ in record(), and joining while holding it would deadlock.
        std::lock_guard<std::mutex> lock(mu_);
        threads.swap(threads_);
    }
    for (std::thread& t : threads) t.join();
}

void proxy_server::accept_loop() {
    while (!stopping_) {
        pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        // stopping_ is set before the wake byte is written, so after a wake-up the loop condition
        // ends the loop.
        if (::poll(fds, 2, 1000) <= 0 || (fds[1].revents & POLLIN) != 0) continue;
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        const int one = 1;
        ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // Counted before the client has sent anything, so a connection that stays silent counts
        // too.
        ++accepted_;
        std::lock_guard<std::mutex> lock(mu_);
        threads_.emplace_back([this, client] { serve(client); });
    }
}

// Reads until buffer holds at least want bytes in total, counting those already there; it may end
// up with more. False on end of stream, an error, a quiet spell of idle_limit_ms or stop().
bool proxy_server::fill(int fd, std::string& buffer, std::size_t want) {
    while (buffer.size() < want) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(fds, 2, idle_limit_ms) <= 0 || (fds[1].revents & POLLIN) != 0) return false;
        char chunk[16384];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
    return true;
}

bool proxy_server::send_all(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        pollfd fds[2] = {{fd, POLLOUT, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(fds, 2, idle_limit_ms) <= 0 || (fds[1].revents & POLLIN) != 0) return false;
        // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a vanished peer
        // into an error instead of a SIGPIPE that would end the test process.
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// Owns the client socket and closes it on every outcome; the functions it calls close only the
// origin. The delay is a poll on the wake pipe, where 0 means the time passed undisturbed, so
// stop() cuts it short.
void proxy_server::serve(int client) {
    std::string buffer;
    pollfd stop = {wake_[0], POLLIN, 0};
    if (fill(client, buffer, 1) &&
        (opts_.answer_after_ms <= 0 || ::poll(&stop, 1, opts_.answer_after_ms) == 0)) {
        // 5 is the SOCKS version byte, while an HTTP request starts with a letter. The byte stays
        // in buffer for the handler.
        if (buffer[0] == 5)
            serve_socks(client, buffer);
        else
            serve_http(client, buffer);
    }
    ::close(client);
}

void proxy_server::serve_http(int client, std::string& buffer) {
    std::size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
        // Asking for one byte more than is there waits for any new data. A head that outgrows the
        // limit ends the connection without an answer.
        if (buffer.size() > 65536 || !fill(client, buffer, buffer.size() + 1)) return;
    }
    const std::string head = buffer.substr(0, end + 4);
    const std::string line = head.substr(0, head.find("\r\n"));
    const std::size_t space = line.find(' ');
    const std::string method = line.substr(0, space);
    std::string target = line.substr(space + 1, line.rfind(' ') - space - 1);
    relay r;
    r.kind = method == "CONNECT" ? "connect" : "http";
    r.proxy_authorization = header_value(head, "Proxy-Authorization");
    {
        std::lock_guard<std::mutex> lock(mu_);
        authorizations_.push_back(r.proxy_authorization);
    }
    // Only the scheme is checked here. After a 407 the connection closes, so a client's retry
    // arrives as a new connection.
    if (opts_.digest && r.proxy_authorization.rfind("Digest ", 0) != 0) {
        send_all(client,
                 "HTTP/1.1 407 Proxy Authentication Required\r\n"
                 "Proxy-Authenticate: Digest realm=\"proxy\", nonce=\"n0nce\", qop=\"auth\"\r\n"
                 "Content-Length: 0\r\nConnection: close\r\n\r\n");
        return;
    }
    if (!opts_.basic_credentials.empty() && r.proxy_authorization != opts_.basic_credentials) {
        send_all(client,
                 "HTTP/1.1 407 Proxy Authentication Required\r\n"
                 "Proxy-Authenticate: Basic realm=\"proxy\"\r\nContent-Length: 0\r\n"
                 "Connection: close\r\n\r\n");
        return;
    }
    if (r.kind == "http") {
        // "http://host:port/path": the authority; the request goes on as sent.
        const std::size_t from = target.find("://");
        if (from == std::string::npos) return;
        target = target.substr(from + 3, target.find('/', from + 3) - from - 3);
    } else {
        // The CONNECT head is meant for the proxy alone; whatever follows it already belongs to
        // the tunnel and goes to the origin first.
        buffer.erase(0, end + 4);
    }
    r.target = target;
    std::string host, port;
    if (!split_target(target, host, port)) return;
    const int origin = connect_to(host, port);
    if (origin < 0) {
        send_all(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
        return;
    }
    record(r);
    if (r.kind == "connect" && !send_all(client, "HTTP/1.1 200 Connection established\r\n\r\n")) {
        ::close(origin);
        return;
    }
    pipe_both_ways(client, origin, buffer);
    ::close(origin);
}

void proxy_server::serve_socks(int client, std::string& buffer) {
    // Greeting: version, method count, methods.
    if (!fill(client, buffer, 2) ||
        !fill(client, buffer, 2 + static_cast<unsigned char>(buffer[1])))
        return;
    const bool wants_login = !opts_.socks_user.empty();
    const char method = wants_login ? 2 : 0;
    // The method must be among those the client offered; otherwise the answer is 0xff, no
    // acceptable method. Lengths are read as unsigned char because a plain char may be negative
    // above 127.
    if (buffer.substr(2, static_cast<unsigned char>(buffer[1])).find(method) == std::string::npos) {
        send_all(client, std::string("\x05\xff", 2));
        return;
    }
    // Drops just this message, so the next one starts at index 0 even if part of it has already
    // arrived.
    buffer.erase(0, 2 + static_cast<unsigned char>(buffer[1]));
    if (!send_all(client, std::string{'\x05', method})) return;
    relay r;
    r.kind = "socks5";
    if (wants_login) {
        // RFC 1929: version 1, user, password, each after its length.
        if (!fill(client, buffer, 2)) return;
        const std::size_t user_length = static_cast<unsigned char>(buffer[1]);
        if (!fill(client, buffer, 3 + user_length)) return;
        // The password's length follows the user name: for a 3-byte name it is at index 5 and the
        // password starts at 6.
        const std::size_t password_length = static_cast<unsigned char>(buffer[2 + user_length]);
        if (!fill(client, buffer, 3 + user_length + password_length)) return;
        const std::string user = buffer.substr(2, user_length);
        const std::string password = buffer.substr(3 + user_length, password_length);
        buffer.erase(0, 3 + user_length + password_length);
        const bool good = user == opts_.socks_user && password == opts_.socks_password;
        r.proxy_authorization = user + ":" + password;
        // The verdict is sent in both cases; a wrong login then ends the connection.
        if (!send_all(client, std::string{'\x01', good ? '\x00' : '\x01'}) || !good) return;
    }
    // Request: version, CONNECT, reserved, address type, address, port.
    if (!fill(client, buffer, 5) || buffer[1] != 1) return;
    std::string host;
    // Index of the address; each case moves it on to the two port bytes.
    std::size_t at = 4;
    switch (buffer[3]) {
        case 1:
            if (!fill(client, buffer, at + 4 + 2)) return;
            for (std::size_t i = 0; i < 4; ++i)
                host +=
                    (i > 0 ? "." : "") + std::to_string(static_cast<unsigned char>(buffer[at + i]));
            at += 4;
            break;
        case 3: {
            // The first address byte is the name's length: with 11, the name fills indexes 5 to 15
            // and the port starts at 16.
            const std::size_t length = static_cast<unsigned char>(buffer[4]);
            if (!fill(client, buffer, 5 + length + 2)) return;
            host = buffer.substr(5, length);
            at = 5 + length;
            break;
        }
        case 4: {
            if (!fill(client, buffer, at + 16 + 2)) return;
            char text[INET6_ADDRSTRLEN] = {};
            in6_addr address{};
            std::memcpy(&address, buffer.data() + at, 16);
            ::inet_ntop(AF_INET6, &address, text, sizeof text);
            // The brackets keep the address's own colons apart from the one before the port;
            // connect_to removes them.
            host = std::string("[") + text + "]";
            at += 16;
            break;
        }
        default:
            return;
    }
    // High byte first: 0x1F 0x90 is 31 * 256 + 144 = 8080.
    const unsigned port = static_cast<unsigned>(static_cast<unsigned char>(buffer[at])) * 256 +
                          static_cast<unsigned char>(buffer[at + 1]);
    buffer.erase(0, at + 2);
    r.target = host + ":" + std::to_string(port);
    const int origin = connect_to(host, std::to_string(port));
    // Succeeded or refused; the bound address is never used by clients.
    const char status = origin < 0 ? 5 : 0;
    // Ten bytes: version, status, reserved, address type IPv4, then a zero address and port. The
    // brace list keeps the zero bytes, at which a string literal would be cut short.
    if (!send_all(client, std::string{'\x05', status, '\x00', '\x01', 0, 0, 0, 0, 0, 0}) ||
        origin < 0) {
        // Reached with an open origin when only the reply failed to go out.
        if (origin >= 0) ::close(origin);
        return;
    }
    record(r);
    pipe_both_ways(client, origin, buffer);
    ::close(origin);
}

// Sends pending first, so bytes read along with the request stay ahead of later ones. The relay
// ends for both directions as soon as either side closes or fails; the caller closes the sockets.
void proxy_server::pipe_both_ways(int client, int origin, std::string& pending) {
    if (!pending.empty() && !send_all(origin, pending)) return;
    for (;;) {
        pollfd fds[3] = {{client, POLLIN, 0}, {origin, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(fds, 3, idle_limit_ms) <= 0 || (fds[2].revents & POLLIN) != 0) return;
        for (int side = 0; side < 2; ++side) {
            // Any event counts, not just POLLIN: after a hang-up or an error, recv reports the
            // end.
            if (fds[side].revents == 0) continue;
            char chunk[65536];
            const ssize_t n = ::recv(fds[side].fd, chunk, sizeof chunk, 0);
            if (n <= 0) return;
            // 1 - side is the opposite socket. Nothing more is read until this chunk is sent, so a
            // slow receiver holds back the sender.
            if (!send_all(fds[1 - side].fd, std::string(chunk, static_cast<std::size_t>(n))))
                return;
        }
    }
}

}  // namespace rapello_test
