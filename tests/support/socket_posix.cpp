#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "loopback.h"
#include "socket.h"

namespace rapello_test::net {

namespace {

// The handle type is wider than a descriptor; the values made here come from int, so narrowing
// loses nothing.
int fd_of(socket_handle s) { return static_cast<int>(s); }

}  // namespace

socket_handle listen_loopback(bool ipv6, int& port, std::string& error, std::uint32_t ipv4) {
    const int fd =
        ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        error = std::strerror(errno);
        return no_socket;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage address{};
    const auto length = static_cast<socklen_t>(loopback_address(ipv6, 0, address, ipv4));
    const int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&address), length);
    if (rc != 0 || ::listen(fd, 128) != 0) {
        error = std::strerror(errno);
        ::close(fd);
        return no_socket;
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    port = port_of(ss);
    return fd;
}

socket_handle accept_connection(socket_handle listener) {
    // The flags are given again because accepted sockets do not take them over from the listener
    // on Linux.
    const int fd = ::accept4(fd_of(listener), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return no_socket;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

std::int64_t send_some(socket_handle s, const char* data, std::size_t size) {
    for (;;) {
        const ssize_t n = ::send(fd_of(s), data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) return n;
        // An interrupted send moved nothing and is retried at once, whereas receive_some reports
        // would_block and leaves the retry to its caller.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return would_block;
        return gone;
    }
}

std::int64_t receive_some(socket_handle s, char* buffer, std::size_t size) {
    // Has no per-call flag against blocking, unlike send_some, and relies on the socket being
    // non-blocking.
    const ssize_t n = ::recv(fd_of(s), buffer, size, 0);
    if (n >= 0) return n;
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return would_block;
    return gone;
}

void close_gracefully(socket_handle s) {
    ::shutdown(fd_of(s), SHUT_RDWR);
    ::close(fd_of(s));
}

void close_with_reset(socket_handle s) {
    // Linger switched on with zero seconds makes close drop unsent data and send a reset.
    linger lg{1, 0};
    ::setsockopt(fd_of(s), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    ::close(fd_of(s));
}

void close_socket(socket_handle s) { ::close(fd_of(s)); }

wait_result wait_ready(socket_handle s, direction d, socket_handle wake, int timeout_ms) {
    const short events = d == direction::receive ? POLLIN : POLLOUT;
    pollfd p[2] = {{fd_of(s), events, 0}, {fd_of(wake), POLLIN, 0}};
    const int rc = ::poll(p, 2, timeout_ms);
    // An interrupted poll leaves both revents at the 0 they were set to, so it falls through to
    // nothing.
    if (rc < 0 && errno != EINTR) return wait_result::failed;
    // Checked first: when both are ready, the wake wins over the data.
    if (p[1].revents != 0) return wait_result::woken;
    if (p[0].revents != 0) return wait_result::ready;
    return wait_result::nothing;
}

wake_signal::wake_signal() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    read_end_ = ends[0];
    write_end_ = ends[1];
}

wake_signal::~wake_signal() {
    ::close(fd_of(read_end_));
    ::close(fd_of(write_end_));
}

// The byte is not read back here, so the read end stays readable and later waits return woken at
// once.
void wake_signal::raise() {
    const char c = 1;
    const ssize_t ignored = ::write(fd_of(write_end_), &c, 1);
    (void)ignored;
}

int wake_signal::engine_fd() const { return fd_of(read_end_); }

}  // namespace rapello_test::net
