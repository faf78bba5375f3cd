/*
 * Refuses unusable input with nullopt before any arithmetic, then scales the point's offset from
 * the desktop's corner, rounds it and clamps it into the frame.
 */
#include "VideoCore/NativeCursorMapping.hpp"

#include <algorithm>
#include <cmath>

namespace zd::video::NativeCursorMapping {

namespace {

constexpr std::int64_t largestFrameSide = 8192;
constexpr double scaleTolerance = 0.001;
constexpr double largestScale = 4;

}  // namespace

std::optional<std::pair<std::uint16_t, std::uint16_t>> point(DesktopPoint p, const std::optional<DesktopRect>& desktop,
                                                              std::int64_t width, std::int64_t height) {
    if (!std::isfinite(p.x) || !std::isfinite(p.y) || !desktop) return std::nullopt;
    const auto& d = *desktop;
    // Written as a negated comparison so that a NaN size is refused too; width <= 0 would let it
    // through.
    if (!(d.width > 0) || !(d.height > 0)) return std::nullopt;
    if (width <= 0 || height <= 0 || width > largestFrameSide || height > largestFrameSide) return std::nullopt;
    // Minimum edges belong to the desktop, maximum edges do not.
    if (!(p.x >= d.x && p.x < d.maxX() && p.y >= d.y && p.y < d.maxY())) return std::nullopt;
    const double sx = static_cast<double>(width) / d.width;
    const double sy = static_cast<double>(height) / d.height;
    if (!(std::abs(sx - sy) < scaleTolerance) || !(sx > 0) || sx > largestScale) return std::nullopt;
    // std::round rounds halves away from zero.
    const double x = std::round(sx * (p.x - d.x));
    const double y = std::round(sy * (p.y - d.y));
    // A point just inside the far edge can round up to the frame's size: on a 1920-point desktop
    // and a 960-pixel frame, x 1919 gives 959.5, rounds to 960 and is clamped to 959.
    return std::pair{static_cast<std::uint16_t>(std::clamp(x, 0.0, static_cast<double>(width - 1))),
                     static_cast<std::uint16_t>(std::clamp(y, 0.0, static_cast<double>(height - 1)))};
}

}  // namespace zd::video::NativeCursorMapping
