#include <gtest/gtest.h>

#include <QColor>
#include <QImage>

#include <cmath>

#include "ZendriftController/App/Qt/MenuUpdateIcon.hpp"

namespace zd::controller::testing {
namespace {

TEST(MenuUpdateIcon, WithoutAnUpdateTheBaseComesBackAsItIs) {
    QImage base(36, 36, QImage::Format_ARGB32_Premultiplied);
    base.fill(QColor(200, 10, 10));
    const auto same = MenuUpdateIcon::image(base, false);
    EXPECT_EQ(same.cacheKey(), base.cacheKey());
}

TEST(MenuUpdateIcon, TheBadgeIsAHoleWithABlackArrowAndTheRestIsTheBase) {
    for (const double ratio : {1.0, 2.0}) {
        QImage base(static_cast<int>(44 * ratio), static_cast<int>(36 * ratio), QImage::Format_ARGB32_Premultiplied);
        base.setDevicePixelRatio(ratio);
        base.fill(QColor(200, 10, 10));
        const auto badged = MenuUpdateIcon::image(base, true);
        ASSERT_EQ(badged.size(), base.size());
        EXPECT_EQ(badged.devicePixelRatio(), ratio);

        // In pixels: the badge is the circle of diameter 0.52 × the shorter side at the top right.
        const double d = 0.52 * 36 * ratio;
        const double cx = base.width() - d / 2, cy = d / 2, a = 0.31 * d;
        int black = 0;
        for (int y = 0; y < base.height(); ++y) {
            for (int x = 0; x < base.width(); ++x) {
                const double distance = std::hypot(x + 0.5 - cx, y + 0.5 - cy);
                const QColor pixel = badged.pixelColor(x, y);
                if (distance > d / 2 + 1.5) {
                    ASSERT_EQ(pixel, base.pixelColor(x, y)) << "outside the badge at " << x << "," << y;
                } else if (distance < d / 2 - 1.5) {
                    // Transparent, or the arrow's black (with its soft edge).
                    ASSERT_TRUE(pixel.alpha() == 0 || (pixel.red() == 0 && pixel.green() == 0 && pixel.blue() == 0))
                        << "inside the badge at " << x << "," << y;
                    black += pixel.alpha() == 255;
                }
            }
        }
        EXPECT_GT(black, 0);
        // The stem runs through the centre; beside it, low in the badge, the hole shows.
        EXPECT_EQ(badged.pixelColor(static_cast<int>(cx), static_cast<int>(cy)).alpha(), 255);
        EXPECT_EQ(badged.pixelColor(static_cast<int>(cx + 0.6 * a), static_cast<int>(cy + 0.6 * a)).alpha(), 0);
        // The tip is above the centre: the arrow points up.
        EXPECT_EQ(badged.pixelColor(static_cast<int>(cx), static_cast<int>(cy - 0.9 * a)).alpha(), 255);
        EXPECT_EQ(badged.pixelColor(static_cast<int>(cx - 0.6 * a), static_cast<int>(cy + 0.6 * a)).alpha(), 0);
    }
}

}  // namespace
}  // namespace zd::controller::testing
