#pragma once

// The screen-sharing server's cursor as the client library hands it over (pixels in the
// connection's pixel format and one mask byte per pixel) turned into straight RGBA.

#include <cstdint>
#include <optional>
#include <span>

#include "Support/Base64.hpp"

namespace zd::video {

// How the connection lays out a pixel: 8, 16 or 32 bits, each colour at its shift with its
// maximum value.
struct RFBPixelFormat {
    int bitsPerPixel = 32;
    bool bigEndian = false;
    int redMax = 255, greenMax = 255, blueMax = 255;
    int redShift = 16, greenShift = 8, blueShift = 0;
};

// A cursor from the server: width × height RGBA pixels, rows top to bottom, not premultiplied,
// transparent where the server's mask is clear. Empty is 0 × 0 without pixels.
struct RFBCursor {
    static constexpr int largestSide = 512;

    std::int64_t width = 0;
    std::int64_t height = 0;
    std::int64_t hotspotX = 0;
    std::int64_t hotspotY = 0;
    int bitsPerComponent = 8;
    int bitsPerPixel = 32;
    Data rgba;

    bool empty() const { return width == 0 || height == 0; }

    // None when the sizes do not add up (pixels of width × height × bytes per pixel, a mask of
    // width × height bytes), the format is not one a connection can have, or a side is larger
    // than largestSide. A cursor of no pixels is the empty cursor.
    static std::optional<RFBCursor> fromServer(std::span<const std::uint8_t> pixels, std::span<const std::uint8_t> mask,
                                               int width, int height, int hotspotX, int hotspotY,
                                               const RFBPixelFormat& format);
};

}  // namespace zd::video
