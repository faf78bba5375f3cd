#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "VideoCore/VideoFrameCapture.hpp"

namespace zd::video {
namespace {

using shared::VideoCursorShape;
using shared::VideoFrameGeometry;

using Colour = std::array<std::uint8_t, 4>;

// A framebuffer of four solid quadrants, as B, G, R, X bytes.
std::vector<std::uint8_t> quadrants(int width, int height, const std::array<Colour, 4>& colours) {
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const auto& c = colours[(y >= height / 2 ? 2 : 0) + (x >= width / 2 ? 1 : 0)];
            std::copy(c.begin(), c.end(), pixels.begin() + (static_cast<std::ptrdiff_t>(y) * width + x) * 4);
        }
    return pixels;
}

void expectNear(const std::uint8_t* pixel, const Colour& expected, int tolerance, const char* where) {
    for (int c = 0; c < 4; ++c)
        EXPECT_LE(std::abs(pixel[c] - expected[c]), tolerance) << where << " channel " << c;
}

TEST(VideoFrameCaptureCopy, SameSizeCopiesEveryRowIntoAWiderStride) {
    const VideoFrameGeometry g{2940, 1912, 2940, 1912};
    // Every row different: one long run of noise, each row starting one byte further into it.
    const std::size_t row = 2940u * 4u;
    std::vector<std::uint8_t> noise(row + 1912);
    for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
    std::vector<std::uint8_t> source(row * 1912u);
    for (std::size_t y = 0; y < 1912; ++y) std::memcpy(source.data() + y * row, noise.data() + y, row);
    const auto buffer = VideoFrameCapture::copy(source.data(), g);
    ASSERT_TRUE(buffer);
    EXPECT_EQ(buffer->width(), 2940);
    EXPECT_EQ(buffer->height(), 1912);
    EXPECT_GT(buffer->bytesPerRow(), 2940u * 4u);
    EXPECT_EQ(buffer->bytesPerRow() % PixelBuffer::rowAlignment, 0u);
    for (int y = 0; y < 1912; ++y)
        ASSERT_EQ(std::memcmp(buffer->row(y), source.data() + static_cast<std::size_t>(y) * 2940 * 4, 2940 * 4), 0)
            << "row " << y;
}

TEST(VideoFrameCaptureCopy, ScaledBlocksKeepTheirColoursAndChannelOrder) {
    const std::array<Colour, 4> colours{Colour{255, 0, 0, 255}, Colour{0, 255, 0, 255}, Colour{0, 0, 255, 255},
                                        Colour{40, 120, 200, 255}};
    for (const auto& g : {VideoFrameGeometry{640, 480, 320, 240}, VideoFrameGeometry{641, 479, 640, 478},
                          VideoFrameGeometry{1000, 600, 250, 300}}) {
        SCOPED_TRACE(::testing::Message() << g.sourceWidth << "x" << g.sourceHeight << " to " << g.width << "x" << g.height);
        const auto source = quadrants(static_cast<int>(g.sourceWidth), static_cast<int>(g.sourceHeight), colours);
        const auto buffer = VideoFrameCapture::copy(source.data(), g);
        ASSERT_TRUE(buffer);
        ASSERT_EQ(buffer->width(), g.width);
        ASSERT_EQ(buffer->height(), g.height);
        const int w = buffer->width(), h = buffer->height();
        const std::array<std::pair<int, int>, 4> centres{{{w / 4, h / 4}, {3 * w / 4, h / 4}, {w / 4, 3 * h / 4},
                                                          {3 * w / 4, 3 * h / 4}}};
        for (std::size_t q = 0; q < 4; ++q)
            expectNear(buffer->row(centres[q].second) + centres[q].first * 4, colours[q], 2, "quadrant centre");
    }
}

TEST(VideoFrameCaptureCopy, RefusesWhatCannotBeMade) {
    const std::vector<std::uint8_t> pixel(4, 0);
    EXPECT_FALSE(VideoFrameCapture::copy(nullptr, {2, 2, 2, 2}));
    EXPECT_FALSE(VideoFrameCapture::copy(pixel.data(), {1, 1, 0, 0}));
    EXPECT_FALSE(VideoFrameCapture::copy(pixel.data(), {1, 1, 1, PixelBuffer::maximumSide + 1}));
}

VideoCursorShape solidCursor(std::int64_t w, std::int64_t h, std::int64_t hx, std::int64_t hy,
                             Colour rgba = {255, 0, 0, 255}) {
    VideoCursorShape s{w, h, hx, hy, {}};
    for (std::int64_t i = 0; i < w * h; ++i) s.rgba.insert(s.rgba.end(), rgba.begin(), rgba.end());
    return s;
}

TEST(VideoFrameCaptureCursor, PassesThroughWhatNeedsNoScaling) {
    const VideoFrameGeometry half{64, 64, 32, 32};
    const auto shape = solidCursor(8, 8, 1, 1);
    auto wrongBytes = shape;
    wrongBytes.rgba.pop_back();
    EXPECT_EQ(VideoFrameCapture::cursor(shape, std::nullopt), shape);
    EXPECT_EQ(VideoFrameCapture::cursor(shape, VideoFrameGeometry{64, 64, 64, 64}), shape);
    EXPECT_EQ(VideoFrameCapture::cursor(VideoCursorShape::hidden(), half), VideoCursorShape::hidden());
    EXPECT_EQ(VideoFrameCapture::cursor(wrongBytes, half), wrongBytes);
}

TEST(VideoFrameCaptureCursor, SizesAndHotSpotsFollowTheGeometry) {
    struct Case {
        VideoCursorShape shape;
        VideoFrameGeometry geometry;
        std::int64_t width, height, hotspotX, hotspotY;
    };
    const Case cases[] = {
        {solidCursor(32, 32, 31, 31), {64, 64, 32, 32}, 16, 16, 15, 15},
        {solidCursor(32, 32, 3, 5), {64, 64, 32, 32}, 16, 16, 1, 2},
        {solidCursor(1, 1, 0, 0), {64, 64, 32, 32}, 1, 1, 0, 0},
        // Halves round away from zero: 3 × ½ = 1.5 gives 2, 5 × ½ = 2.5 gives 3.
        {solidCursor(3, 5, 2, 4), {64, 64, 32, 32}, 2, 3, 1, 2},
        // Each direction by its own factor; the hot spot never leaves the shape.
        {solidCursor(10, 10, 9, 0), {100, 100, 150, 50}, 15, 5, 13, 0},
        {solidCursor(2, 2, 1, 1), {1000, 1000, 10, 10}, 1, 1, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.shape.width << "x" << c.shape.height << " hot " << c.shape.hotspotX << ","
                                        << c.shape.hotspotY);
        const auto out = VideoFrameCapture::cursor(c.shape, c.geometry);
        EXPECT_EQ(out.width, c.width);
        EXPECT_EQ(out.height, c.height);
        EXPECT_EQ(out.hotspotX, c.hotspotX);
        EXPECT_EQ(out.hotspotY, c.hotspotY);
        EXPECT_TRUE(out.valid());
    }
}

TEST(VideoFrameCaptureCursor, ChannelsStayInRgbaOrder) {
    const Colour colour{250, 20, 90, 200};
    const auto out = VideoFrameCapture::cursor(solidCursor(16, 16, 0, 0, colour), VideoFrameGeometry{64, 64, 32, 32});
    ASSERT_EQ(out.width, 8);
    expectNear(&out.rgba[(4 * 8 + 4) * 4], colour, 2, "centre");
}

}  // namespace
}  // namespace zd::video
