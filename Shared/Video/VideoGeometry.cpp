/*
 * Checks and serialises pointer images, and works out the video size for a screen and the pointer
 * mapping between the two. Encoding, decoding and drawing a shape share one validity test, so a
 * shape that fails it is refused on each of those paths. The geometry comes from make, and the two
 * point functions then map each axis on its own using the sides stored in it.
 */
#include "Shared/Video/VideoGeometry.hpp"

#include <algorithm>
#include <cmath>

#include "Shared/Video/VideoWire.hpp"

namespace zd::shared {

bool VideoCursorShape::valid() const {
    // A hidden shape has to be empty throughout, so it encodes to a bare 8-byte header of zeros.
    if (width == 0) return height == 0 && hotspotX == 0 && hotspotY == 0 && rgba.empty();
    if (width < 1 || width > maximumSide || height < 1 || height > maximumSide) return false;
    if (hotspotX < 0 || hotspotX >= width || hotspotY < 0 || hotspotY >= height) return false;
    // The side checks above keep this product at or below 512 * 512 * 4 = 1,048,576, which with
    // the 8 header bytes is exactly maximumBytes.
    return rgba.size() == static_cast<std::size_t>(width * height * 4);
}

Data VideoCursorShape::encoded() const {
    if (!valid()) throw VideoWireFailure::invalid();
    Data out;
    out.reserve(8 + rgba.size());
    putU16(out, static_cast<std::uint16_t>(width));
    putU16(out, static_cast<std::uint16_t>(height));
    putU16(out, static_cast<std::uint16_t>(hotspotX));
    putU16(out, static_cast<std::uint16_t>(hotspotY));
    out.insert(out.end(), rgba.begin(), rgba.end());
    return out;
}

VideoCursorShape VideoCursorShape::decode(std::span<const std::uint8_t> p) {
    if (p.size() < 8 || p.size() > maximumBytes) throw VideoWireFailure::invalid();
    VideoCursorShape s{readU16(p.data()), readU16(p.data() + 2), readU16(p.data() + 4), readU16(p.data() + 6),
                       Data(p.begin() + 8, p.end())};
    if (!s.valid()) throw VideoWireFailure::invalid();
    return s;
}

std::optional<RgbaImage> VideoCursorShape::image() const {
    if (!valid() || isHidden()) return std::nullopt;
    return RgbaImage{width, height, width * 4, rgba};
}

namespace {

constexpr double maximumFrameSide = 8192.0;
constexpr double maximumFrameArea = 33'554'432.0;

std::int64_t evenSide(double scaled) {
    const auto w = static_cast<std::int64_t>(scaled);  // toward zero
    if (w < 2) return 2;
    // Rounds down to even, so a scaled side of 7723.5 becomes 7722 and the result stays within the
    // limits the scale was chosen for.
    return w % 2 == 0 ? w : w - 1;
}

std::uint16_t mapCoordinate(std::uint16_t v, std::int64_t from, std::int64_t to) {
    // A side of 1 would make the divisor from - 1 zero.
    if (from < 2 || to < 2) return 0;
    const std::int64_t clamped = std::min<std::int64_t>(v, from - 1);
    // Maps last pixel to last pixel rather than size to size: from 3840 to 1920, 3839 gives 1919.
    const double r = std::round(static_cast<double>(clamped) * static_cast<double>(to - 1) / static_cast<double>(from - 1));
    const double limited = std::clamp(r, 0.0, static_cast<double>(to - 1));
    return static_cast<std::uint16_t>(std::min(limited, 65535.0));
}

}  // namespace

std::optional<VideoFrameGeometry> VideoFrameGeometry::make(std::int64_t sw, std::int64_t sh) {
    if (sw < 1 || sw > 65535 || sh < 1 || sh > 65535 || sw * sh > 67'108'864) return std::nullopt;
    const double e = maximumFrameSide / static_cast<double>(std::max(sw, sh));
    // Scaling shrinks both sides, hence the square root. For 10240 x 5760, e is 0.8 and f about
    // 0.754; the smaller wins and gives 7722 x 4344.
    const double f = std::sqrt(maximumFrameArea / (static_cast<double>(sw) * static_cast<double>(sh)));
    double s;
    if (e < 1) {
        s = std::min(f, e);
    } else if (f >= 1) {
        // A screen within both limits keeps its size, odd sides included.
        return VideoFrameGeometry{sw, sh, sw, sh};
    } else {
        s = f;
    }
    return VideoFrameGeometry{sw, sh, evenSide(s * static_cast<double>(sw)), evenSide(s * static_cast<double>(sh))};
}

std::pair<std::uint16_t, std::uint16_t> VideoFrameGeometry::sourcePoint(std::uint16_t x, std::uint16_t y) const {
    return {mapCoordinate(x, width, sourceWidth), mapCoordinate(y, height, sourceHeight)};
}

std::pair<std::uint16_t, std::uint16_t> VideoFrameGeometry::videoPoint(std::uint16_t x, std::uint16_t y) const {
    return {mapCoordinate(x, sourceWidth, width), mapCoordinate(y, sourceHeight, height)};
}

}  // namespace zd::shared
