#pragma once

// How long to wait before restarting a video stream (or the video service) that went down, and
// when to give up: 1, 2 and 4 s, then no more; a stream that had been up for 60 s or more before
// it failed starts a fresh series. A plain value that reads no clock: every call passes the time.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace zd::shared {

class VideoRecoveryPolicy {
public:
    static constexpr std::array<double, 3> delays{1.0, 2.0, 4.0};
    static constexpr double freshSeriesAfter = 60.0;

    // The stream came up; the first report since the last failure counts.
    void ready(double at);
    // The stream went down unexpectedly: the delay before the next restart, or none.
    std::optional<double> failed(double at);

    // Restarts granted in the current series.
    std::int64_t attempts() const { return attempts_; }
    std::optional<double> readySince() const { return readySince_; }

    // Close reasons of a video stream that are worth retrying (exact, case-sensitive).
    static bool isTransient(std::string_view reason);

private:
    std::int64_t attempts_ = 0;
    std::optional<double> readySince_;
};

}  // namespace zd::shared
