/*
 * Converts a cursor in the server's pixel format into RGBA. fromServer() rejects bad sizes and
 * formats first, so that the pixel loop and its helpers can index, shift and divide without checks
 * of their own.
 */
#include "VideoCore/RFBCursor.hpp"

namespace zd::video {

namespace {

// A maximum above 0 keeps scaled() from dividing by zero, and a shift below the pixel's width
// keeps its right shift defined.
bool validChannel(int max, int shift, int bits) {
    return max > 0 && max <= 0xFFFF && shift >= 0 && shift < bits;
}

// Half the maximum is added to round to nearest: 16 of 31 gives (4080 + 15) / 31 = 132. Even a
// maximum of 0xFFFF stays within 32 bits.
std::uint8_t scaled(std::uint32_t pixel, int max, int shift) {
    const std::uint32_t v = (pixel >> shift) & static_cast<std::uint32_t>(max);
    return static_cast<std::uint8_t>((v * 255 + static_cast<std::uint32_t>(max) / 2) / static_cast<std::uint32_t>(max));
}

}  // namespace

std::optional<RFBCursor> RFBCursor::fromServer(std::span<const std::uint8_t> pixels, std::span<const std::uint8_t> mask,
                                               int width, int height, int hotspotX, int hotspotY,
                                               const RFBPixelFormat& f) {
    if (width < 0 || height < 0) return std::nullopt;
    if (width == 0 || height == 0) return RFBCursor{};
    if (width > largestSide || height > largestSide) return std::nullopt;
    const int bytes = f.bitsPerPixel / 8;
    if ((bytes != 1 && bytes != 2 && bytes != 4) || f.bitsPerPixel % 8 != 0) return std::nullopt;
    if (!validChannel(f.redMax, f.redShift, f.bitsPerPixel) || !validChannel(f.greenMax, f.greenShift, f.bitsPerPixel) ||
        !validChannel(f.blueMax, f.blueShift, f.bitsPerPixel))
        return std::nullopt;
    const auto count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    // Exact sizes keep each index in the loop below in bounds.
    if (pixels.size() != count * static_cast<std::size_t>(bytes) || mask.size() != count) return std::nullopt;

    RFBCursor out{width, height, hotspotX, hotspotY, 8, 32, Data(count * 4)};
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* p = &pixels[i * static_cast<std::size_t>(bytes)];
        std::uint32_t pixel = 0;
        for (int b = 0; b < bytes; ++b) {
            // The bytes 0x12 0x34 make 0x1234 when big-endian and 0x3412 otherwise.
            const int shift = f.bigEndian ? 8 * (bytes - 1 - b) : 8 * b;
            pixel |= static_cast<std::uint32_t>(p[b]) << shift;
        }
        std::uint8_t* o = &out.rgba[i * 4];
        o[0] = scaled(pixel, f.redMax, f.redShift);
        o[1] = scaled(pixel, f.greenMax, f.greenShift);
        o[2] = scaled(pixel, f.blueMax, f.blueShift);
        o[3] = mask[i] ? 255 : 0;
    }
    return out;
}

}  // namespace zd::video
