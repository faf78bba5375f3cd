/*
 * Checks a rounded-rectangle path whose corners ease into the edges, and an image blur that works
 * in place. The path tests ask whether chosen points lie inside, and the blur test reads alpha at
 * growing distances from a square.
 */
#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>

#include "Design/OrvoContinuousShape.hpp"
#include "Design/OrvoShadow.hpp"

namespace zd {
namespace {

TEST(ContinuousRoundedRect, StaysInsideItsRectAndEasesOutOfTheCorners) {
    const QRectF rect(10, 20, 200, 100);
    const QPainterPath path = continuousRoundedRect(rect, 24);
    EXPECT_TRUE(rect.adjusted(-1e-9, -1e-9, 1e-9, 1e-9).contains(path.boundingRect()));
    EXPECT_NEAR(path.boundingRect().width(), 200, 1e-6);
    EXPECT_TRUE(path.contains(rect.center()));
    EXPECT_FALSE(path.contains(rect.topLeft() + QPointF(2, 2)));
    // Near the end of the edge a circular corner of 24 has nearly met the edge; the continuous one
    // is still easing in, and reaches the edge 1.6 times the radius from the corner.
    QPainterPath circular;
    circular.addRoundedRect(rect, 24, 24);
    // At 20 along the edge the circular outline is only 24 - sqrt(576 - 16) = 0.34 below it, so a
    // depth of 0.6 is inside.
    const QPointF easing = rect.topLeft() + QPointF(20, 0.6);
    EXPECT_TRUE(circular.contains(easing));
    EXPECT_FALSE(path.contains(easing));
    EXPECT_TRUE(path.contains(rect.topLeft() + QPointF(39, 0.3)));
}

TEST(ContinuousRoundedRect, ALargeRadiusMakesACapsuleOrACircle) {
    // A radius of 100 cannot fit a height of 3, so it has to be limited without changing the
    // bounds.
    const QPainterPath capsule = continuousRoundedRect(QRectF(0, 0, 24, 3), 100);
    EXPECT_NEAR(capsule.boundingRect().width(), 24, 1e-6);
    EXPECT_NEAR(capsule.boundingRect().height(), 3, 1e-6);
    const QPainterPath circle = continuousRoundedRect(QRectF(0, 0, 22, 22), 11);
    for (double a = 0; a < 6.28; a += 0.5) {
        EXPECT_TRUE(circle.contains(QPointF(11 + 10.5 * std::cos(a), 11 + 10.5 * std::sin(a))));
        EXPECT_FALSE(circle.contains(QPointF(11 + 11.3 * std::cos(a), 11 + 11.3 * std::sin(a))));
    }
    EXPECT_TRUE(continuousRoundedRect(QRectF(0, 0, 0, 10), 4).isEmpty());
}

TEST(BlurImage, SpreadsASquareSoftly) {
    QImage image(60, 60, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    // The temporary painter ends with this statement, before the image is blurred.
    QPainter(&image).fillRect(20, 20, 20, 20, Qt::black);
    blurImage(image, 3);
    EXPECT_EQ(image.format(), QImage::Format_Alpha8);
    EXPECT_GT(image.pixelColor(30, 30).alpha(), 240);
    // Column 20 is the square's first, so roughly half of what is averaged there is transparent.
    EXPECT_NEAR(image.pixelColor(20, 30).alpha(), 128, 20);
    EXPECT_GT(image.pixelColor(17, 30).alpha(), 5);
    EXPECT_EQ(image.pixelColor(5, 30).alpha(), 0);
}

}  // namespace
}  // namespace zd
