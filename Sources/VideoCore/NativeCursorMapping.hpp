#pragma once

// The Mac's own pointer, in desktop points, as pixels of a video frame of a given size.

#include <cstdint>
#include <optional>
#include <utility>

namespace zd::video {

struct DesktopPoint {
    double x = 0;
    double y = 0;
};

// A rectangle of the global display space; "no desktop" is an absent one.
struct DesktopRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    double maxX() const { return x + width; }
    double maxY() const { return y + height; }
};

namespace NativeCursorMapping {

// The frame pixel for the point, or none when the point is not finite or not on the desktop, the
// desktop is absent or empty, the frame is not 1 to 8192 a side, the frame's two scale factors
// differ by 0.001 or more, or the frame is more than 4 times the desktop's size.
std::optional<std::pair<std::uint16_t, std::uint16_t>> point(DesktopPoint point,
                                                              const std::optional<DesktopRect>& desktop,
                                                              std::int64_t width, std::int64_t height);

}  // namespace NativeCursorMapping

}  // namespace zd::video
