/*
 * Feeds raw cursor bytes, a mask, a size, a hot spot and a pixel format straight to
 * RFBCursor::fromServer, with no connection, and checks the RGBA bytes that come back. Input that
 * cannot form a cursor must give an empty result instead.
 */
#include <gtest/gtest.h>

#include <vector>

#include "VideoCore/RFBCursor.hpp"

namespace zd::video {
namespace {

TEST(RFBCursor, ServerPixelsAndMaskBecomeStraightRgba) {
    // Two pixels in the connection's own layout (B, G, R, X little-endian), the second masked out.
    const std::vector<std::uint8_t> pixels{0x10, 0x20, 0x30, 0x00, 0xFF, 0x00, 0x80, 0x00};
    // One byte per pixel, not packed bits. A 0 gives alpha 0 but keeps the colour: FF 00 80
    // becomes 80 00 FF 0.
    const std::vector<std::uint8_t> mask{1, 0};
    const auto c = RFBCursor::fromServer(pixels, mask, 2, 1, 1, 0, RFBPixelFormat{});
    ASSERT_TRUE(c);
    EXPECT_EQ(c->width, 2);
    EXPECT_EQ(c->height, 1);
    EXPECT_EQ(c->hotspotX, 1);
    EXPECT_EQ(c->bitsPerComponent, 8);
    EXPECT_EQ(c->bitsPerPixel, 32);
    EXPECT_EQ(c->rgba, (Data{0x30, 0x20, 0x10, 255, 0x80, 0x00, 0xFF, 0}));
}

TEST(RFBCursor, OtherPixelFormatsAreWidenedToEightBits) {
    // 16-bit 5-6-5, big-endian: pure red, then pure green.
    const RFBPixelFormat rgb565{16, true, 31, 63, 31, 11, 5, 0};
    // F8 00 is 0xF800; shifted right by 11 it is 31, red's maximum, which widens to 255.
    const auto c = RFBCursor::fromServer(std::vector<std::uint8_t>{0xF8, 0x00, 0x07, 0xE0}, std::vector<std::uint8_t>{1, 1},
                                         2, 1, 0, 0, rgb565);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->rgba, (Data{255, 0, 0, 255, 0, 255, 0, 255}));
}

TEST(RFBCursor, RefusesWhatDoesNotAddUp) {
    const std::vector<std::uint8_t> four(4), one(1);
    const RFBPixelFormat f{};
    EXPECT_FALSE(RFBCursor::fromServer(four, std::vector<std::uint8_t>(2), 1, 1, 0, 0, f)) << "mask size";
    EXPECT_FALSE(RFBCursor::fromServer(std::vector<std::uint8_t>(3), one, 1, 1, 0, 0, f)) << "pixel size";
    EXPECT_FALSE(RFBCursor::fromServer(four, one, 1, 1, 0, 0, RFBPixelFormat{24}));
    EXPECT_FALSE(RFBCursor::fromServer(four, one, 1, 1, 0, 0, RFBPixelFormat{32, false, 0}));
    EXPECT_FALSE(RFBCursor::fromServer(four, one, 1, 1, 0, 0, RFBPixelFormat{32, false, 255, 255, 255, 40}));
    // Both buffers fit 513 pixels, so the width itself is what gets refused.
    EXPECT_FALSE(RFBCursor::fromServer(std::vector<std::uint8_t>(513 * 4), std::vector<std::uint8_t>(513), 513, 1, 0, 0, f));
    EXPECT_FALSE(RFBCursor::fromServer({}, {}, -1, 1, 0, 0, f));
    // Zero by zero is a valid cursor without pixels, unlike the negative width above.
    const auto empty = RFBCursor::fromServer({}, {}, 0, 0, 0, 0, f);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    EXPECT_TRUE(empty->rgba.empty());
}

}  // namespace
}  // namespace zd::video
