/*
 * Counts granted restarts as an index into the delay table, and measures uptime from a ready() to
 * the failed() that follows it.
 */
#include "Shared/Links/VideoRecoveryPolicy.hpp"

#include <algorithm>
#include <string_view>

namespace zd::shared {

void VideoRecoveryPolicy::ready(double at) {
    if (!readySince_) readySince_ = at;
}

std::optional<double> VideoRecoveryPolicy::failed(double at) {
    const auto since = readySince_;
    readySince_.reset();
    // A failure with no ready() before it cannot start a fresh series. Up at 10 and down at 70
    // gives 1 s again, then 2 s next.
    if (since && at - *since >= freshSeriesAfter) {
        attempts_ = 1;
        return delays[0];
    }
    if (attempts_ >= static_cast<std::int64_t>(delays.size())) return std::nullopt;
    return delays[static_cast<std::size_t>(attempts_++)];
}

bool VideoRecoveryPolicy::isTransient(std::string_view reason) {
    static constexpr std::string_view transient[] = {
        "connection_closed", "connection_failed", "connection_timeout", "heartbeat_timeout", "send_failed",
        "receive_failed",    "discovery_failed",  "usb_unavailable",    "video_timeout",
    };
    return std::find(std::begin(transient), std::end(transient), reason) != std::end(transient);
}

}  // namespace zd::shared
