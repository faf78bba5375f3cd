/*
 * Runs one table of points, desktop rectangles and frame sizes through NativeCursorMapping::point
 * and compares each result with an expected pixel or with none. The rows cover ordinary mapping,
 * rounding, both ends of the desktop, and input that has to be refused: unequal or too large
 * scales, empty or oversized frames, and missing, empty or non-finite geometry.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

#include "VideoCore/NativeCursorMapping.hpp"

namespace zd::video {
namespace {

using Pixel = std::optional<std::pair<std::uint16_t, std::uint16_t>>;

TEST(NativeCursorMapping, MapsDesktopPointsToFramePixels) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // A 3024 × 1964 frame is exactly twice this size on both axes, so the centre (756, 491) lands
    // on pixel (1512, 982).
    const DesktopRect retina{0, 0, 1512, 982};
    struct Case {
        const char* what;
        DesktopPoint point;
        std::optional<DesktopRect> desktop;
        std::int64_t width, height;
        Pixel expected;
    };
    // The clamped row needs its limit because 1511.9 × 2 = 3023.8 rounds to 3024, one past the
    // last column, 3023. In the differing scales, 3024 / 1512 is 2 but 1900 / 982 is about 1.93.
    const Case cases[] = {
        {"centre", {756, 491}, retina, 3024, 1964, Pixel{{1512, 982}}},
        {"top-left corner", {0, 0}, retina, 3024, 1964, Pixel{{0, 0}}},
        {"last point inside, clamped", {1511.9, 981.9}, retina, 3024, 1964, Pixel{{3023, 1963}}},
        {"maximum edge is outside", {1512, 491}, retina, 3024, 1964, std::nullopt},
        {"left of the desktop", {-0.5, 10}, retina, 3024, 1964, std::nullopt},
        {"scales differ", {756, 491}, retina, 3024, 1900, std::nullopt},
        {"scale above 4", {756, 491}, retina, 7000, 4546, std::nullopt},
        {"scale of exactly 4", {756, 491}, DesktopRect{0, 0, 2048, 2048}, 8192, 8192, Pixel{{3024, 1964}}},
        {"frame too wide", {1, 1}, DesktopRect{0, 0, 8193, 8193}, 8193, 8193, std::nullopt},
        {"empty frame", {1, 1}, retina, 0, 1964, std::nullopt},
        {"no desktop", {1, 1}, std::nullopt, 3024, 1964, std::nullopt},
        {"empty desktop", {0, 0}, DesktopRect{0, 0, 0, 982}, 3024, 1964, std::nullopt},
        {"NaN desktop", {0, 0}, DesktopRect{0, 0, nan, 982}, 3024, 1964, std::nullopt},
        {"infinite point", {inf, 1}, retina, 3024, 1964, std::nullopt},
        {"NaN point", {1, nan}, retina, 3024, 1964, std::nullopt},
        // A second display to the left: the desktop starts at a negative origin.
        {"offset desktop", {-1512, 0}, DesktopRect{-1512, 0, 3024, 982}, 3024, 982, Pixel{{0, 0}}},
        // Halves round away from zero: 0.25 × 2 = 0.5 gives 1, 1.25 × 2 = 2.5 gives 3.
        {"rounding", {0.25, 1.25}, DesktopRect{0, 0, 100, 100}, 200, 200, Pixel{{1, 3}}},
    };
    // The row's name is printed on a mismatch, since every row fails at this same line.
    for (const auto& c : cases) EXPECT_EQ(NativeCursorMapping::point(c.point, c.desktop, c.width, c.height), c.expected) << c.what;
}

}  // namespace
}  // namespace zd::video
