#pragma once

// The Mac's own pointer and the bounds of its active displays, in screen pixels of the X display
// the screen-sharing server shares, so that they match its framebuffer.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "VideoCore/NativeCursorMapping.hpp"

namespace zd::video {

class NativePointerSource {
public:
    static constexpr std::size_t largestDisplayCount = 32;

    virtual ~NativePointerSource() = default;
    // The active displays (at most 32), or none when they cannot be read.
    virtual std::optional<std::vector<DesktopRect>> activeDisplays() = 0;
    // The pointer's position, or none when it cannot be read.
    virtual std::optional<DesktopPoint> pointer() = 0;
};

// The X display named by `display` ($DISPLAY when empty), opened on first use and again after it
// went away. Not thread-safe: one owner, one queue.
std::shared_ptr<NativePointerSource> x11PointerSource(std::string display = {});

// The smallest rectangle holding every display; none for an empty list.
std::optional<DesktopRect> unionOf(const std::vector<DesktopRect>& displays);

}  // namespace zd::video
