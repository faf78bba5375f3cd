#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "VideoCore/PictureConversion.hpp"

namespace zd::video {
namespace {

struct Yuv {
    int y, cb, cr;
};

// A picture of one colour (B, G, R) with an odd side each way, so the last column and row are
// blocks of their own; both layouts give the colour's BT.709 video-range values everywhere.
TEST(PictureConversion, ColoursGiveTheirVideoRangeValuesInBothLayouts) {
    struct Case {
        std::array<std::uint8_t, 3> bgr;
        Yuv want;
    };
    const std::vector<Case> cases = {
        {{255, 255, 255}, {235, 128, 128}},  // white
        {{0, 0, 0}, {16, 128, 128}},         // black
        {{0, 0, 255}, {63, 102, 240}},       // red
        {{0, 255, 0}, {173, 42, 26}},        // green
        {{255, 0, 0}, {32, 240, 118}},       // blue
        {{128, 128, 128}, {126, 128, 128}},  // grey
    };
    constexpr int w = 5, h = 3;
    for (const auto& c : cases) {
        SCOPED_TRACE("luma " + std::to_string(c.want.y));
        auto picture = PixelBuffer::make(w, h);
        ASSERT_TRUE(picture);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                auto* p = picture->row(y) + 4 * x;
                p[0] = c.bgr[0], p[1] = c.bgr[1], p[2] = c.bgr[2], p[3] = 255;
            }
        std::vector<std::uint8_t> luma(w * h), cb(3 * 2), cr(3 * 2), chroma(6 * 2);
        convertToI420(packedImageOf(*picture), luma.data(), w, cb.data(), 3, cr.data(), 3);
        for (auto v : luma) EXPECT_NEAR(v, c.want.y, 1);
        for (auto v : cb) EXPECT_NEAR(v, c.want.cb, 1);
        for (auto v : cr) EXPECT_NEAR(v, c.want.cr, 1);
        std::vector<std::uint8_t> luma12(w * h);
        convertToNV12(packedImageOf(*picture), luma12.data(), w, chroma.data(), 6);
        EXPECT_EQ(luma12, luma);
        for (std::size_t i = 0; i < chroma.size(); i += 2) {
            EXPECT_EQ(chroma[i], cb[i / 2]);
            EXPECT_EQ(chroma[i + 1], cr[i / 2]);
        }
    }
}

// Chroma is the mean of its block: a block half black, half white is mid-grey's colourless value,
// and a red column next to a blue one mixes them.
TEST(PictureConversion, ChromaIsTheMeanOfItsBlock) {
    auto picture = PixelBuffer::make(2, 2);
    ASSERT_TRUE(picture);
    const std::uint8_t red[4] = {0, 0, 255, 255}, blue[4] = {255, 0, 0, 255};
    for (int y = 0; y < 2; ++y) {
        std::copy_n(red, 4, picture->row(y));
        std::copy_n(blue, 4, picture->row(y) + 4);
    }
    std::uint8_t luma[4], cb = 0, cr = 0;
    convertToI420(packedImageOf(*picture), luma, 2, &cb, 1, &cr, 1);
    EXPECT_NEAR(cb, (102 + 240) / 2, 1);
    EXPECT_NEAR(cr, (240 + 118) / 2, 1);
    EXPECT_NEAR(luma[0], 63, 1);
    EXPECT_NEAR(luma[1], 32, 1);
}

}  // namespace
}  // namespace zd::video
