// The few socket calls the in-process HTTP server makes, with one file per
// platform behind them: POSIX descriptors (socket_posix.cpp) or Winsock
// SOCKETs (socket_windows.cpp). The server itself stays the same code on
// every platform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace rapello_test::net {

// Wide enough for an int descriptor and for a Winsock SOCKET, whose invalid
// value (~0) is -1 here too.
using socket_handle = std::intptr_t;
inline constexpr socket_handle no_socket = -1;

// A listening socket on the loopback address (::1 when ipv6, else ipv4, in
// host order) at a port the system picks, non-blocking and not inherited by
// child processes. On failure: no_socket, with the reason in error.
socket_handle listen_loopback(bool ipv6, int& port, std::string& error,
                              std::uint32_t ipv4 = 0x7f000001);
// The next pending connection, non-blocking, not inherited and without
// Nagle's delay, so that every piece a test sends leaves at once; no_socket
// when there is none.
socket_handle accept_connection(socket_handle listener);

// What send_some and receive_some return besides a byte count.
inline constexpr std::int64_t would_block = -2;  // nothing can move now: wait
inline constexpr std::int64_t gone = -1;         // the connection is unusable

// Bytes sent (> 0), would_block or gone. A peer that went away never raises
// a signal.
std::int64_t send_some(socket_handle s, const char* data, std::size_t size);
// Bytes received (> 0), 0 at the end of the stream, would_block or gone.
std::int64_t receive_some(socket_handle s, char* buffer, std::size_t size);

// Closes after whatever was sent, with a normal end of stream (FIN).
void close_gracefully(socket_handle s);
// Closes with a TCP reset (SO_LINGER 0): the peer sees the cut at once.
void close_with_reset(socket_handle s);
// Closes a socket that carries no data (a listener).
void close_socket(socket_handle s);

enum class direction { receive, send };
enum class wait_result {
    ready,    // s can move data in that direction, or is at its end or failed
    woken,    // the wake socket became readable
    nothing,  // neither, before the time-out (or the wait was interrupted)
    failed,   // the wait itself failed
};
// Waits at most timeout_ms for s, or for wake to become readable.
wait_result wait_ready(socket_handle s, direction d, socket_handle wake, int timeout_ms);

// Something a wait_ready can watch as its wake: readable for good once
// raised. A pipe on POSIX systems; a connected pair of loopback sockets on
// Windows, whose waits watch sockets only.
class wake_signal {
public:
    // Throws std::runtime_error when it cannot be made.
    wake_signal();
    ~wake_signal();
    wake_signal(const wake_signal&) = delete;
    wake_signal& operator=(const wake_signal&) = delete;

    void raise();
    socket_handle watched() const { return read_end_; }
    // For download_request::wake_fd: the readable end where the engine
    // watches a descriptor (POSIX), -1 where it takes none and notices its
    // stop flag within a tenth of a second (Windows).
    int engine_fd() const;

private:
    socket_handle read_end_ = no_socket;
    socket_handle write_end_ = no_socket;
};

}  // namespace rapello_test::net
