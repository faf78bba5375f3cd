/*
 * Checks VideoFrameCapture's two operations: turning a packed four-byte framebuffer into an i420
 * or nv12 picture, and scaling a cursor shape to the streamed geometry. Small builders make the
 * inputs, and the expected planes come from convertToI420 run on tightly packed pixels, so the
 * copy tests compare against that conversion and not against fixed colour numbers. Same-size
 * copies must match it exactly, while scaled pictures and cursors get a tolerance of 2 per sample.
 * The cursor tests compare whole shapes where nothing should change, and sizes, hot spots and
 * channel order where scaling applies.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "VideoCore/PictureConversion.hpp"
#include "VideoCore/VideoFrameCapture.hpp"

namespace zd::video {
namespace {

using shared::VideoCursorShape;
using shared::VideoFrameGeometry;

using Colour = std::array<std::uint8_t, 4>;

// A framebuffer of four solid quadrants, as B, G, R, X bytes.
std::vector<std::uint8_t> quadrants(int width, int height, const std::array<Colour, 4>& colours) {
    // Widened before multiplying, so the byte count is not computed in int.
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // The row half adds 2 and the column half adds 1, giving 0 top left, 1 top right, 2
            // bottom left, 3 bottom right. With an odd side the second half is the larger: width
            // 641 splits into 320 and 321 columns.
            const auto& c = colours[(y >= height / 2 ? 2 : 0) + (x >= width / 2 ? 1 : 0)];
            std::copy(c.begin(), c.end(), pixels.begin() + (static_cast<std::ptrdiff_t>(y) * width + x) * 4);
        }
    return pixels;
}

// Bytes promote to int before the subtraction, so a negative difference is kept for abs. EXPECT
// lets the remaining channels report after one fails.
void expectNear(const std::uint8_t* pixel, const Colour& expected, int tolerance, const char* where) {
    for (int c = 0; c < 4; ++c)
        EXPECT_LE(std::abs(pixel[c] - expected[c]), tolerance) << where << " channel " << c;
}

// The three planes a packed BGRA picture converts to, rows of the width each.
struct Planes {
    std::vector<std::uint8_t> luma, cb, cr;
};
Planes planesOf(const std::uint8_t* pixels, int width, int height) {
    // Chroma has half the resolution, rounded up so that an odd last column or row still gets a
    // sample: 641 wide gives 321, and 1x1 gives one.
    const int cw = (width + 1) / 2, ch = (height + 1) / 2;
    Planes p{std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height),
             std::vector<std::uint8_t>(static_cast<std::size_t>(cw) * ch),
             std::vector<std::uint8_t>(static_cast<std::size_t>(cw) * ch)};
    convertToI420({pixels, width, height, static_cast<std::size_t>(width) * 4}, p.luma.data(),
                  static_cast<std::size_t>(width), p.cb.data(), static_cast<std::size_t>(cw), p.cr.data(),
                  static_cast<std::size_t>(cw));
    return p;
}
// A single pixel yields one sample per plane, read as index 0. The temporary vector lives until
// the full expression ends, so its data stays valid throughout planesOf.
Planes solidPlanes(const Colour& bgra) { return planesOf(std::vector<std::uint8_t>(bgra.begin(), bgra.end()).data(), 1, 1); }

// The framebuffer's rows, however far apart, become the picture's rows, however far apart: the
// same samples as the packed framebuffer converts to.
TEST(VideoFrameCaptureCopy, SameSizeReadsEveryRowOnceIntoTheEncodersPicture) {
    const VideoFrameGeometry g{2940, 1912, 2940, 1912};
    // 11760 bytes of pixels, then 64 of padding, so a reader that takes the width for the stride
    // drifts from the second row on.
    const std::size_t row = 2940u * 4u, sourceStride = row + 64;
    // Every row different: one long run of noise, each row starting one byte further into it.
    std::vector<std::uint8_t> noise(row + 1912);
    // A fixed formula rather than a random source, so a failure repeats with the same bytes.
    for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
    // The padding keeps 0xEE, while the packed copy has no padding at all; pixels taken from the
    // padding would show up as differences.
    std::vector<std::uint8_t> packed(row * 1912u), source(sourceStride * 1912u, 0xEE);
    for (std::size_t y = 0; y < 1912; ++y) {
        std::memcpy(packed.data() + y * row, noise.data() + y, row);
        std::memcpy(source.data() + y * sourceStride, noise.data() + y, row);
    }
    // Computed once for both layouts, which hold the same samples and differ only in how chroma is
    // arranged.
    const auto want = planesOf(packed.data(), 2940, 1912);
    for (const auto layout : {VideoPicture::Layout::i420, VideoPicture::Layout::nv12}) {
        const auto picture = VideoFrameCapture::copy({source.data(), 2940, 1912, sourceStride}, g, layout);
        ASSERT_TRUE(picture);
        EXPECT_EQ(picture->width(), 2940);
        EXPECT_EQ(picture->height(), 1912);
        EXPECT_EQ(picture->layout(), layout);
        EXPECT_GT(picture->stride(0), 2940u);
        EXPECT_EQ(picture->stride(0) % VideoPicture::rowAlignment, 0u);
        // Compared row by row over 2940 bytes, because the picture's stride is larger and the
        // bytes past the width are not part of the result.
        for (int y = 0; y < 1912; ++y)
            ASSERT_EQ(std::memcmp(picture->plane(0) + y * picture->stride(0), want.luma.data() + y * 2940, 2940), 0)
                << "luma row " << y;
        // Chroma is 1470x956. Each row is visited but only every seventh column is sampled, which
        // keeps the loop short.
        for (int y = 0; y < 956; ++y)
            for (int x = 0; x < 1470; x += 7) {
                const auto at = static_cast<std::size_t>(y) * 1470 + x;
                // In i420 Cb and Cr have a plane each; in nv12 they alternate in plane 1, so x = 7
                // is Cb at byte 14 and Cr at byte 15.
                const auto cb = layout == VideoPicture::Layout::i420 ? picture->plane(1)[y * picture->stride(1) + x]
                                                                     : picture->plane(1)[y * picture->stride(1) + 2 * x];
                const auto cr = layout == VideoPicture::Layout::i420 ? picture->plane(2)[y * picture->stride(2) + x]
                                                                     : picture->plane(1)[y * picture->stride(1) + 2 * x + 1];
                ASSERT_EQ(cb, want.cb[at]) << y << "," << x;
                ASSERT_EQ(cr, want.cr[at]) << y << "," << x;
            }
    }
}

TEST(VideoFrameCaptureCopy, ScaledBlocksKeepTheirColours) {
    const std::array<Colour, 4> colours{Colour{255, 0, 0, 255}, Colour{0, 255, 0, 255}, Colour{0, 0, 255, 255},
                                        Colour{40, 120, 200, 255}};
    // An exact half, an odd size shrunk by one pixel each way, and unequal factors of a quarter
    // across and a half down.
    for (const auto& g : {VideoFrameGeometry{640, 480, 320, 240}, VideoFrameGeometry{641, 479, 640, 478},
                          VideoFrameGeometry{1000, 600, 250, 300}}) {
        SCOPED_TRACE(::testing::Message() << g.sourceWidth << "x" << g.sourceHeight << " to " << g.width << "x" << g.height);
        const int sw = static_cast<int>(g.sourceWidth), sh = static_cast<int>(g.sourceHeight);
        const auto source = quadrants(sw, sh, colours);
        const auto picture =
            VideoFrameCapture::copy({source.data(), sw, sh, static_cast<std::size_t>(sw) * 4}, g, VideoPicture::Layout::i420);
        ASSERT_TRUE(picture);
        ASSERT_EQ(picture->width(), g.width);
        ASSERT_EQ(picture->height(), g.height);
        const int w = picture->width(), h = picture->height();
        // Listed in the order quadrants() numbers its colours. The centres lie far from the
        // borders, where scaling may blend neighbours: 320x240 gives (80,60), (240,60), (80,180)
        // and (240,180).
        const std::array<std::pair<int, int>, 4> centres{{{w / 4, h / 4}, {3 * w / 4, h / 4}, {w / 4, 3 * h / 4},
                                                          {3 * w / 4, 3 * h / 4}}};
        for (std::size_t q = 0; q < 4; ++q) {
            const auto [x, y] = centres[q];
            const auto want = solidPlanes(colours[q]);
            EXPECT_NEAR(picture->plane(0)[y * picture->stride(0) + x], want.luma[0], 2) << "quadrant " << q;
            // One chroma sample covers 2x2 pixels, so luma (240,180) reads chroma (120,90).
            EXPECT_NEAR(picture->plane(1)[y / 2 * picture->stride(1) + x / 2], want.cb[0], 2) << "quadrant " << q;
            EXPECT_NEAR(picture->plane(2)[y / 2 * picture->stride(2) + x / 2], want.cr[0], 2) << "quadrant " << q;
        }
    }
}

TEST(VideoFrameCaptureCopy, RefusesWhatCannotBeMade) {
    // Sixteen bytes hold the largest framebuffer described below, 2x2 at four bytes a pixel.
    const std::vector<std::uint8_t> pixel(16, 0);
    constexpr auto i420 = VideoPicture::Layout::i420;
    EXPECT_FALSE(VideoFrameCapture::copy({nullptr, 2, 2, 8}, {2, 2, 2, 2}, i420));
    EXPECT_FALSE(VideoFrameCapture::copy({pixel.data(), 1, 1, 4}, {1, 1, 0, 0}, i420));
    EXPECT_FALSE(VideoFrameCapture::copy({pixel.data(), 1, 1, 4}, {1, 1, 1, PixelBuffer::maximumSide + 1}, i420));
    // A framebuffer of another size than the geometry's, or rows shorter than its width.
    EXPECT_FALSE(VideoFrameCapture::copy({pixel.data(), 2, 2, 8}, {1, 1, 1, 1}, i420));
    // Two pixels need 8 bytes a row, and the stride offers 4.
    EXPECT_FALSE(VideoFrameCapture::copy({pixel.data(), 2, 2, 4}, {2, 2, 2, 2}, i420));
}

// Here a Colour is in R, G, B, A order, unlike the framebuffers' B, G, R, X: the default is red,
// where the same bytes in quadrants() are blue.
VideoCursorShape solidCursor(std::int64_t w, std::int64_t h, std::int64_t hx, std::int64_t hy,
                             Colour rgba = {255, 0, 0, 255}) {
    VideoCursorShape s{w, h, hx, hy, {}};
    for (std::int64_t i = 0; i < w * h; ++i) s.rgba.insert(s.rgba.end(), rgba.begin(), rgba.end());
    return s;
}

TEST(VideoFrameCaptureCursor, PassesThroughWhatNeedsNoScaling) {
    // A geometry that does scale, so the hidden and malformed shapes below come back unchanged for
    // their own reasons and not because the sizes match.
    const VideoFrameGeometry half{64, 64, 32, 32};
    const auto shape = solidCursor(8, 8, 1, 1);
    auto wrongBytes = shape;
    // Leaves 255 bytes where 8x8 needs 256.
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
    // The expected sizes round to nearest but stay at least 1: 2 × 0.01 still gives 1. The
    // expected hot spots round down instead: 31 × ½ = 15.5 gives 15, the last column of a 16 wide
    // shape, and 9 × 1.5 = 13.5 gives 13.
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
    // Four distinct values, so an exchange shows: red and blue swapped would be off by 160.
    // Multiplying colour by alpha would show too, taking 250 to about 196.
    const Colour colour{250, 20, 90, 200};
    const auto out = VideoFrameCapture::cursor(solidCursor(16, 16, 0, 0, colour), VideoFrameGeometry{64, 64, 32, 32});
    // Must hold before the next line, which uses 8 as the row length: pixel (4,4) starts at byte
    // (4 × 8 + 4) × 4 = 144.
    ASSERT_EQ(out.width, 8);
    expectNear(&out.rgba[(4 * 8 + 4) * 4], colour, 2, "centre");
}

}  // namespace
}  // namespace zd::video
