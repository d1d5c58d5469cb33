// The loopback addresses the test servers bind to and connect to, for the
// socket code of every platform: include after the platform's socket
// headers (sys/socket.h and netinet/in.h, or winsock2.h and ws2tcpip.h).
#pragma once

#include <cstdint>
#include <cstring>

namespace rapello_test {

// 127.0.0.1 (or ipv4, another address of 127/8) or ::1 with port (0: the
// system picks one); the address's length.
inline int loopback_address(bool ipv6, int port, sockaddr_storage& out,
                            std::uint32_t ipv4 = INADDR_LOOPBACK) {
    std::memset(&out, 0, sizeof out);
    const auto net_port = htons(static_cast<std::uint16_t>(port));
    if (ipv6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&out);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        a->sin6_port = net_port;
        return static_cast<int>(sizeof *a);
    }
    auto* a = reinterpret_cast<sockaddr_in*>(&out);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(ipv4);
    a->sin_port = net_port;
    return static_cast<int>(sizeof *a);
}

inline int port_of(const sockaddr_storage& address) {
    return address.ss_family == AF_INET6
               ? ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port)
               : ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
}

}  // namespace rapello_test
