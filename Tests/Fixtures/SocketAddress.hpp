#pragma once

// Plain sockets for the fixtures that play peers on the link: addresses in either family, and a
// non-blocking connect from a given local address.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

namespace zd::testing {

// An IPv4 or IPv6 address with a port; family AF_UNSPEC when the text is neither.
struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;
    int family = AF_UNSPEC;

    SocketAddress(const std::string& host, std::uint16_t port) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
        if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
            v4->sin_family = AF_INET;
            v4->sin_port = htons(port);
            length = sizeof *v4;
            family = AF_INET;
        } else if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
            v6->sin6_family = AF_INET6;
            v6->sin6_port = htons(port);
            length = sizeof *v6;
            family = AF_INET6;
        }
    }
    const sockaddr* address() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// Closes with a reset: no port of the address waits afterwards.
inline void closeWithReset(int fd) {
    const linger abort{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(fd);
}

// A non-blocking TCP socket bound to `local` and connecting to `remote`; -1 when it could not
// even start.
inline int connectFrom(const SocketAddress& local, const SocketAddress& remote) {
    if (local.family == AF_UNSPEC || local.family != remote.family) return -1;
    const int fd = ::socket(local.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // The port is chosen at the connect, per destination, so the address never runs out of ports.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    if (::bind(fd, local.address(), local.length) != 0 ||
        (::connect(fd, remote.address(), remote.length) != 0 && errno != EINPROGRESS)) {
        closeWithReset(fd);
        return -1;
    }
    return fd;
}

inline int connectFrom(const std::string& from, const std::string& host, std::uint16_t port) {
    return connectFrom(SocketAddress(from, 0), SocketAddress(host, port));
}

}  // namespace zd::testing
