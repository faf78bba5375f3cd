/*
 * Measures a connection's traffic over a window by subtracting the TCP counters read at the start
 * from a second reading at collect, while the round-trip figures come from the second reading
 * alone.
 */
#include "Shared/Net/DataTransferReport.hpp"

#include "Shared/Net/detail/TcpCounters.hpp"

namespace zd::shared::net {

namespace {

// Zero means no measurement, so it becomes absent; 25000 gives 0.025.
std::optional<double> seconds(std::uint32_t microseconds) {
    if (microseconds == 0) return std::nullopt;
    return microseconds / 1e6;
}

// Unsigned subtraction would wrap to a huge number if the end were smaller: 500 after 800 gives 0.
std::uint64_t delta(std::uint64_t end, std::uint64_t start) { return end >= start ? end - start : 0; }

}  // namespace

std::optional<PendingDataTransferReport::Counters> PendingDataTransferReport::read(const Connection& connection) {
    const auto c = detail::readTcpCounters(connection.socketDescriptor());
    if (!c) return std::nullopt;
    return Counters{c->bytesSent, c->bytesReceived, c->bytesRetransmitted};
}

PendingDataTransferReport PendingDataTransferReport::start(const std::shared_ptr<Connection>& connection, double now) {
    PendingDataTransferReport report;
    report.connection_ = connection;
    report.startedAt_ = now;
    // With a null connection the weak pointer stays empty, and collect returns a duration without
    // paths.
    if (connection) report.atStart_ = read(*connection);
    return report;
}

DataTransferReport PendingDataTransferReport::collect(double now) const {
    DataTransferReport report;
    report.durationSeconds = now > startedAt_ ? now - startedAt_ : 0;
    auto connection = connection_.lock();
    if (!connection) return report;
    const auto atEnd = detail::readTcpCounters(connection->socketDescriptor());
    if (!atEnd) return report;
    // Without a start reading the deltas count from zero, giving the socket's totals so far.
    const Counters start = atStart_.value_or(Counters{});
    PathTransferReport path;
    // Without a known interface the name stays empty, but the counters are still reported.
    if (auto p = connection->currentPath(); p && !p->interfaces.empty()) path.interfaceName = p->interfaces.front();
    path.sentBytes = delta(atEnd->bytesSent, start.sent);
    path.receivedBytes = delta(atEnd->bytesReceived, start.received);
    path.retransmittedBytes = delta(atEnd->bytesRetransmitted, start.retransmitted);
    path.smoothedRTT = seconds(atEnd->smoothedRTT);
    path.minimumRTT = seconds(atEnd->minimumRTT);
    path.rttVariance = seconds(atEnd->rttVariance);
    report.paths.push_back(std::move(path));
    return report;
}

}  // namespace zd::shared::net
