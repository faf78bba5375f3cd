/*
 * Copies six of the kernel's statistics for one TCP socket into a plain struct, or gives nothing
 * when the descriptor is negative or the query fails.
 */
#include "Shared/Net/detail/TcpCounters.hpp"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace zd::shared::net::detail {

std::optional<TcpCounters> readTcpCounters(int fd) {
    if (fd < 0) return std::nullopt;
    tcp_info info;
    // A kernel that fills in a shorter structure leaves the remaining fields at zero.
    std::memset(&info, 0, sizeof info);
    socklen_t length = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return std::nullopt;
    return TcpCounters{info.tcpi_bytes_sent, info.tcpi_bytes_received, info.tcpi_bytes_retrans,
                       info.tcpi_rtt,        info.tcpi_min_rtt,        info.tcpi_rttvar};
}

}  // namespace zd::shared::net::detail
