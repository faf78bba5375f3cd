#pragma once

// The kernel's TCP counters of one socket (TCP_INFO). Kept apart from the socket headers the rest
// of the layer includes, whose older struct tcp_info lacks the byte counts.

#include <cstdint>
#include <optional>

namespace zd::shared::net::detail {

struct TcpCounters {
    std::uint64_t bytesSent = 0;  // retransmissions included
    std::uint64_t bytesReceived = 0;
    std::uint64_t bytesRetransmitted = 0;
    // Microseconds; 0 when the kernel has no figure yet.
    std::uint32_t smoothedRTT = 0;
    std::uint32_t minimumRTT = 0;
    std::uint32_t rttVariance = 0;
};

std::optional<TcpCounters> readTcpCounters(int fd);

}  // namespace zd::shared::net::detail
