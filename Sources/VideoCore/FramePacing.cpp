/*
 * Keeps a ring of recent times for each stage and turns quantiles of them into the offsets at
 * which the next picture is read.
 */
#include "VideoCore/FramePacing.hpp"

#include <algorithm>

namespace zd::video {

void FramePacing::Recent::add(double seconds) {
    samples_[next_] = seconds;
    next_ = (next_ + 1) % kept;
    count_ = std::min(count_ + 1, kept);
}

std::optional<double> FramePacing::Recent::quantile(double q) const {
    if (count_ == 0) return std::nullopt;
    std::array<double, kept> sorted = samples_;
    std::sort(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(count_));
    // Cut down to an index: with 16 times, 0.1 gives 1.6 and so index 1, the second shortest. The
    // cap keeps q = 1 within the filled part.
    const auto rank = static_cast<std::size_t>(q * static_cast<double>(count_));
    return sorted[std::min(rank, count_ - 1)];
}

std::optional<double> FramePacing::readAfterSend() const {
    const auto shortWay = ack.quantile(0.1);
    if (!shortWay) return std::nullopt;
    // With no read timed yet, its length counts as 0.
    return *shortWay - read.quantile(0.75).value_or(0);
}

std::optional<double> FramePacing::readAfterStart() const {
    const auto middling = encode.quantile(0.5);
    const auto afterSend = readAfterSend();
    if (!middling || !afterSend) return std::nullopt;
    return *middling + *afterSend;
}

}  // namespace zd::video
