#pragma once

// What a connection's transport did over a window of time: the kernel's TCP counters at the
// window's start and end (TCP_INFO), as deltas, with the round-trip figures at its end.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Shared/Net/Connection.hpp"

namespace zd::shared::net {

// One network path of the connection. A TCP connection has exactly one, named by its interface.
struct PathTransferReport {
    std::string interfaceName;
    std::uint64_t sentBytes = 0;           // retransmissions included
    std::uint64_t receivedBytes = 0;
    std::uint64_t retransmittedBytes = 0;
    std::uint64_t outOfOrderBytes = 0;     // Linux does not count them: always 0
    // Seconds at the window's end; absent when the kernel has no figure yet.
    std::optional<double> smoothedRTT;
    std::optional<double> minimumRTT;
    std::optional<double> rttVariance;
};

struct DataTransferReport {
    double durationSeconds = 0;
    // Empty when the connection had no open socket at either end of the window.
    std::vector<PathTransferReport> paths;
};

// A report being collected. Start and collect run on the connection's queue; the report holds the
// connection weakly.
class PendingDataTransferReport {
public:
    // `now`: seconds of uptime.
    static PendingDataTransferReport start(const std::shared_ptr<Connection>& connection, double now);
    DataTransferReport collect(double now) const;

private:
    struct Counters {
        std::uint64_t sent = 0;
        std::uint64_t received = 0;
        std::uint64_t retransmitted = 0;
    };
    static std::optional<Counters> read(const Connection& connection);

    std::weak_ptr<Connection> connection_;
    double startedAt_ = 0;
    std::optional<Counters> atStart_;
};

}  // namespace zd::shared::net
