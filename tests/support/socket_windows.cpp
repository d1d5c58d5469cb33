#include <winsock2.h>
#include <ws2tcpip.h>

#include <climits>
#include <mutex>
#include <stdexcept>

#include "loopback.h"
#include "socket.h"

namespace rapello_test::net {

namespace {

SOCKET sock_of(socket_handle s) { return static_cast<SOCKET>(s); }
socket_handle handle_of(SOCKET s) {
    return s == INVALID_SOCKET ? no_socket : static_cast<socket_handle>(s);
}

// Winsock works only after WSAStartup; the server may be the first user in
// the process (libcurl starts it again for itself, which is counted).
void start_winsock() {
    static std::once_flag once;
    std::call_once(once, [] {
        WSADATA data;
        if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) throw std::runtime_error("WSAStartup failed");
    });
}

std::string last_error_text() {
    const int code = ::WSAGetLastError();
    char text[256] = {0};
    const DWORD n =
        ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                         static_cast<DWORD>(code), 0, text, sizeof text, nullptr);
    std::string out = n > 0 ? std::string(text, n) : std::string();
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' '))
        out.pop_back();
    return out + " (Winsock error " + std::to_string(code) + ")";
}

// Not inherited by child processes, like the descriptors made with
// SOCK_CLOEXEC on POSIX systems.
SOCKET new_socket(int family) {
    return ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

bool make_non_blocking(SOCKET s) {
    u_long on = 1;
    // FIONBIO is an unsigned constant; the call takes a long.
    return ::ioctlsocket(s, static_cast<long>(FIONBIO), &on) == 0;
}

int length_of(std::size_t size) { return static_cast<int>(size < INT_MAX ? size : INT_MAX); }

}  // namespace

socket_handle listen_loopback(bool ipv6, int& port, std::string& error, std::uint32_t ipv4) {
    start_winsock();
    const SOCKET s = new_socket(ipv6 ? AF_INET6 : AF_INET);
    if (s == INVALID_SOCKET) {
        error = last_error_text();
        return no_socket;
    }
    // SO_REUSEADDR means something else on Windows (taking over a port in
    // use); a port the system picks needs no reuse.
    sockaddr_storage address{};
    const int length = loopback_address(ipv6, 0, address, ipv4);
    const int rc = ::bind(s, reinterpret_cast<sockaddr*>(&address), length);
    if (rc != 0 || ::listen(s, 128) != 0 || !make_non_blocking(s)) {
        error = last_error_text();
        ::closesocket(s);
        return no_socket;
    }
    sockaddr_storage ss{};
    int len = sizeof ss;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len);
    port = port_of(ss);
    return handle_of(s);
}

socket_handle accept_connection(socket_handle listener) {
    const SOCKET s = ::accept(sock_of(listener), nullptr, nullptr);
    if (s == INVALID_SOCKET) return no_socket;
    // An accepted socket takes the listener's blocking mode on most
    // systems; set it anyway rather than rely on it.
    if (!make_non_blocking(s)) {
        ::closesocket(s);
        return no_socket;
    }
    ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    BOOL one = TRUE;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    return handle_of(s);
}

std::int64_t send_some(socket_handle s, const char* data, std::size_t size) {
    const int n = ::send(sock_of(s), data, length_of(size), 0);
    if (n > 0) return n;
    if (n == SOCKET_ERROR && ::WSAGetLastError() == WSAEWOULDBLOCK) return would_block;
    return gone;
}

std::int64_t receive_some(socket_handle s, char* buffer, std::size_t size) {
    const int n = ::recv(sock_of(s), buffer, length_of(size), 0);
    if (n >= 0) return n;
    const int code = ::WSAGetLastError();
    if (code == WSAEWOULDBLOCK || code == WSAEINTR) return would_block;
    return gone;
}

void close_gracefully(socket_handle s) {
    // Only the sending side: on Windows, shutting the receiving side while
    // data is still unread makes the close a reset.
    ::shutdown(sock_of(s), SD_SEND);
    ::closesocket(sock_of(s));
}

void close_with_reset(socket_handle s) {
    linger lg{};
    lg.l_onoff = 1;
    lg.l_linger = 0;
    ::setsockopt(sock_of(s), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&lg), sizeof lg);
    ::closesocket(sock_of(s));
}

void close_socket(socket_handle s) { ::closesocket(sock_of(s)); }

wait_result wait_ready(socket_handle s, direction d, socket_handle wake, int timeout_ms) {
    // WSAPoll accepts only the normal-data events.
    const SHORT events = d == direction::receive ? POLLRDNORM : POLLWRNORM;
    WSAPOLLFD p[2] = {{sock_of(s), events, 0}, {sock_of(wake), POLLRDNORM, 0}};
    const int rc = ::WSAPoll(p, 2, timeout_ms);
    if (rc == SOCKET_ERROR) return wait_result::failed;
    if (p[1].revents != 0) return wait_result::woken;
    if (p[0].revents != 0) return wait_result::ready;
    return wait_result::nothing;
}

// WSAPoll watches sockets only, so the wake is a connected loopback pair:
// one byte sent makes the other end readable for good (it is never read).
wake_signal::wake_signal() {
    int port = 0;
    std::string error;
    const socket_handle listener = listen_loopback(false, port, error);
    if (listener == no_socket) throw std::runtime_error("wake_signal: " + error);
    const SOCKET writer = new_socket(AF_INET);
    sockaddr_storage a{};
    const int length = loopback_address(false, port, a);
    // A blocking connect to a listener on the same host completes at once
    // (the backlog holds it), so the accept below finds it.
    const bool connected =
        writer != INVALID_SOCKET && ::connect(writer, reinterpret_cast<sockaddr*>(&a), length) == 0;
    socket_handle reader = no_socket;
    if (connected) {
        WSAPOLLFD p{sock_of(listener), POLLRDNORM, 0};
        if (::WSAPoll(&p, 1, 10000) == 1) reader = accept_connection(listener);
    }
    close_socket(listener);
    if (reader == no_socket) {
        if (writer != INVALID_SOCKET) ::closesocket(writer);
        throw std::runtime_error("wake_signal: no loopback pair: " + last_error_text());
    }
    read_end_ = reader;
    write_end_ = handle_of(writer);
}

wake_signal::~wake_signal() {
    close_socket(read_end_);
    close_socket(write_end_);
}

void wake_signal::raise() {
    const char c = 1;
    ::send(sock_of(write_end_), &c, 1, 0);
}

int wake_signal::engine_fd() const { return -1; }

}  // namespace rapello_test::net
