/*
 * Turns framebuffers into encoder pictures and fits cursor shapes to the encoded size. copy()
 * checks the source against the geometry, then converts it directly or by way of a scaled buffer.
 * cursor() applies the same geometry to the shape and its hotspot, so that the pointer matches the
 * picture it is drawn over.
 */
#include "VideoCore/VideoFrameCapture.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "VideoCore/PackedScaler.hpp"
#include "VideoCore/PictureConversion.hpp"

namespace zd::video::VideoFrameCapture {

namespace {

bool fitsSide(std::int64_t v) {
    return v >= 1 && v <= std::numeric_limits<int>::max();
}

}  // namespace

std::optional<VideoPicture> copy(const PackedImage& source, const shared::VideoFrameGeometry& g,
                                 VideoPicture::Layout layout) {
    // The geometry's sides are 64-bit, so they must fit an int before the casts below. A row may
    // be longer than width × 4 bytes, but not shorter.
    if (!source.pixels || !fitsSide(g.sourceWidth) || !fitsSide(g.sourceHeight) || !fitsSide(g.width) ||
        !fitsSide(g.height) || source.width != g.sourceWidth || source.height != g.sourceHeight ||
        source.bytesPerRow < static_cast<std::size_t>(source.width) * 4)
        return std::nullopt;
    auto picture = VideoPicture::make(static_cast<int>(g.width), static_cast<int>(g.height), layout);
    if (!picture) return std::nullopt;
    if (!g.scaled()) {
        convertInto(source, *picture);
        return picture;
    }
    // The intermediate buffer takes the picture's own size, so the conversion after it has no
    // scaling left to do.
    auto scaled = PixelBuffer::make(picture->width(), picture->height());
    if (!scaled || !scalePacked(PackedLayout::bgra, source,
                                {scaled->data(), scaled->width(), scaled->height(), scaled->bytesPerRow()}))
        return std::nullopt;
    convertInto(packedImageOf(*scaled), *picture);
    return picture;
}

shared::VideoCursorShape cursor(const shared::VideoCursorShape& shape,
                                const std::optional<shared::VideoFrameGeometry>& geometry) {
    if (!geometry || !geometry->scaled() || shape.isHidden() || !shape.valid()) return shape;
    const auto& g = *geometry;
    if (g.sourceWidth < 1 || g.sourceHeight < 1) return shape;
    // std::round rounds halves away from zero.
    const auto side = [](std::int64_t v, std::int64_t to, std::int64_t from) {
        // A 24-pixel side going from 2560 to 1280 becomes 12. A 1-pixel side going from 2560 to
        // 1000 rounds to 0 and is raised to 1, so a shape never loses a side. The upper cap keeps
        // the cast to an integer in range.
        const double scaled = std::round(static_cast<double>(v) * static_cast<double>(to) / static_cast<double>(from));
        return std::max<std::int64_t>(1, static_cast<std::int64_t>(std::min(scaled, 1e9)));
    };
    const std::int64_t w = side(shape.width, g.width, g.sourceWidth);
    const std::int64_t h = side(shape.height, g.height, g.sourceHeight);
    Data pixels(static_cast<std::size_t>(w * h * 4), 0);
    const bool scaled = scalePacked(
        PackedLayout::rgba,
        {shape.rgba.data(), static_cast<int>(shape.width), static_cast<int>(shape.height),
         static_cast<std::size_t>(shape.width) * 4},
        {pixels.data(), static_cast<int>(w), static_cast<int>(h), static_cast<std::size_t>(w) * 4});
    if (!scaled) return shared::VideoCursorShape::hidden();
    // The hotspot is multiplied before the division to keep its precision, and rounds down: 5 in a
    // shape going from 24 to 12 wide becomes 2. The limit of w - 1 and h - 1 keeps it on a pixel
    // of the new shape.
    return shared::VideoCursorShape{w, h, std::min(shape.hotspotX * w / shape.width, w - 1),
                                    std::min(shape.hotspotY * h / shape.height, h - 1), std::move(pixels)};
}

}  // namespace zd::video::VideoFrameCapture
