#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "Support/Base64.hpp"

namespace zd::shared {

// Pixels laid out for drawing: 8 bits per component, RGBA, alpha last and not premultiplied.
struct RgbaImage {
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::int64_t bytesPerRow = 0;
    Data pixels;
};

// The Mac's pointer image: size, hot spot and straight RGBA pixels.
struct VideoCursorShape {
    static constexpr std::size_t maximumBytes = 1'048'584;
    static constexpr std::int64_t maximumSide = 512;

    std::int64_t width = 0;
    std::int64_t height = 0;
    std::int64_t hotspotX = 0;
    std::int64_t hotspotY = 0;
    Data rgba;

    static VideoCursorShape hidden() { return VideoCursorShape{}; }
    bool isHidden() const { return width == 0 && height == 0; }
    bool valid() const;

    // 8-byte big-endian header then the pixels; invalid shapes raise VideoWireFailure.
    Data encoded() const;
    static VideoCursorShape decode(std::span<const std::uint8_t> payload);
    // None when the shape is hidden or not valid.
    std::optional<RgbaImage> image() const;

    friend bool operator==(const VideoCursorShape&, const VideoCursorShape&) = default;
};

// The encoded video's size for a screen size, and pointer mapping between the two.
struct VideoFrameGeometry {
    std::int64_t sourceWidth = 0;
    std::int64_t sourceHeight = 0;
    std::int64_t width = 0;
    std::int64_t height = 0;

    static std::optional<VideoFrameGeometry> make(std::int64_t sourceWidth, std::int64_t sourceHeight);

    bool scaled() const { return width != sourceWidth || height != sourceHeight; }
    std::pair<std::uint16_t, std::uint16_t> sourcePoint(std::uint16_t x, std::uint16_t y) const;
    std::pair<std::uint16_t, std::uint16_t> videoPoint(std::uint16_t x, std::uint16_t y) const;

    friend bool operator==(const VideoFrameGeometry&, const VideoFrameGeometry&) = default;
};

}  // namespace zd::shared
