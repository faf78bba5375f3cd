/*
 * Checks a figure of two rings that slide together as progress runs from 0 to 1. The numeric tests
 * compare distance and angle with worked values, while the pixel tests go through Drawn, which
 * renders once in its constructor and then answers questions about single points. Distance is 560
 * minus 224 times progress, and tests use it in both directions so that their sample points follow
 * the rings. The last tests cover fitting the design box into a given size and choosing the ink.
 */
#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>

#include <cmath>
#include <limits>
#include <vector>

#include "Design/OrvoEnvironment.hpp"
#include "Design/OrvoR7ConnectionGlyph.hpp"
#include "Design/OrvoR7Geometry.hpp"

namespace zd {
namespace {

using G = OrvoR7Geometry;
// A progress that is not a number is expected to act like 0, with the rings fully apart.
const qreal nan = std::numeric_limits<qreal>::quiet_NaN();
// Fully opaque, because Drawn::close accepts only pixels with alpha 255.
const QColor ink = G::color(0x548367, 1);

TEST(OrvoR7Geometry, DistanceAndSharedAngleAroundEachThreshold) {
    struct Case {
        qreal progress, distance, angle;
    };
    // At progress 1 the centres are 560 - 224 = 336 apart; half of that over the ring radius 204
    // equals 336 / 408, the cosine of the angle.
    const qreal joinedAngle = std::acos(336.0 / 408.0);
    // Progress is held between 0 and 1, so -0.5 gives 560 and 1.7 gives 336. The angle stays 0
    // until the distance falls below 408, twice the radius; the row 0.01 past that point is 2.24
    // closer and already has an angle.
    const std::vector<Case> cases{
        {-0.5, 560, 0},
        {nan, 560, 0},
        {0, 560, 0},
        {0.25, 504, 0},
        {G::contactProgress, 452, 0},
        {152.0 / 224.0, 408, 0},
        {152.0 / 224.0 + 0.01, 408 - 2.24, std::acos((408 - 2.24) / 408)},
        {1, 336, joinedAngle},
        {1.7, 336, joinedAngle},
    };
    for (const auto& c : cases) {
        EXPECT_NEAR(G::distance(c.progress), c.distance, 1e-9) << c.progress;
        EXPECT_NEAR(G::sharedAngle(c.progress), c.angle, 1e-9) << c.progress;
    }
    EXPECT_NEAR(joinedAngle, 0.6032, 1e-4);
    // 560 - 452 = 108, and 108 / 224 is this value.
    EXPECT_DOUBLE_EQ(G::contactProgress, 0.48214285714285715);
}

TEST(OrvoR7Geometry, ColourFromRgbAndAlpha) {
    const QColor c = G::color(0xB6D7BE, 0.5);
    // QColor keeps 16 bits per channel, so the fractions come back slightly rounded.
    EXPECT_NEAR(c.redF(), 0xB6 / 255.0, 1e-4);
    EXPECT_NEAR(c.greenF(), 0xD7 / 255.0, 1e-4);
    EXPECT_NEAR(c.blueF(), 0xBE / 255.0, 1e-4);
    EXPECT_NEAR(c.alphaF(), 0.5, 1e-4);
}

// The glyph drawn at half scale into a 512 by 512 image; samples are taken in design points.
class Drawn {
public:
    // Starts from full transparency so that alpha 0 means nothing was painted there. The painter
    // ends with the constructor, before any pixel is read.
    explicit Drawn(qreal progress) : image_(512, 512, QImage::Format_ARGB32_Premultiplied) {
        image_.fill(Qt::transparent);
        QPainter painter(&image_);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.scale(0.5, 0.5);
        G::draw(painter, progress, ink);
    }
    // Halves the design point to match the drawing scale: x = 548 reads column 274. Coordinates
    // must stay below 1024 to hit the image.
    QColor at(qreal x, qreal y) const { return image_.pixelColor(int(x / 2), int(y / 2)); }
    bool inked(qreal x, qreal y) const { return close(at(x, y), ink); }
    // Not the opposite of inked: a faint antialiased edge is neither.
    bool empty(qreal x, qreal y) const { return at(x, y).alpha() == 0; }
    static bool close(const QColor& a, const QColor& b, int tolerance = 3) {
        return a.alpha() == 255 && std::abs(a.red() - b.red()) <= tolerance &&
               std::abs(a.green() - b.green()) <= tolerance && std::abs(a.blue() - b.blue()) <= tolerance;
    }

private:
    QImage image_;
};

TEST(OrvoR7Geometry, ApartTheRingsAreTwoFullRingsAt232And792) {
    for (qreal progress : {0.0, -3.0, nan}) {
        const Drawn d(progress);
        for (qreal centre : {232.0, 792.0}) {
            EXPECT_TRUE(d.empty(centre, 512)) << progress;
            for (auto [dx, dy] : {std::pair{204.0, 0.0}, {-204.0, 0.0}, {0.0, 204.0}, {0.0, -204.0}}) {
                EXPECT_TRUE(d.inked(centre + dx, 512 + dy)) << progress << " " << centre << " " << dx << "," << dy;
            }
        }
        EXPECT_TRUE(d.empty(512, 512)) << progress;
    }
}

TEST(OrvoR7Geometry, OverlappingFullRingsBeforeTheCentreLinesCross) {
    // Past contact, before 152/224: both rings whole, their strokes overlapping between them.
    const qreal progress = 0.6;
    // The distance is 560 - 134.4 = 425.6, so h is 212.8 and the facing centre lines reach 503.2
    // and 520.8, close enough to 512 for both strokes to cover it.
    const qreal h = G::distance(progress) / 2;
    const Drawn d(progress);
    EXPECT_TRUE(d.inked(512, 512));
    EXPECT_TRUE(d.inked(512 - h + 204, 512));
    EXPECT_TRUE(d.inked(512 + h - 204, 512));
    EXPECT_TRUE(d.empty(512 - h, 512));
    EXPECT_TRUE(d.empty(512 + h, 512));
}

TEST(OrvoR7Geometry, JoinedTheRightRingGivesWayToTheGlassBridge) {
    // Distance 336 puts the centres at 512 - 168 = 344 and 512 + 168 = 680.
    const Drawn d(1);
    // The right ring's arc inside the left ring is left out.
    EXPECT_TRUE(d.empty(680 - 204, 512));
    // The left ring's arc inside the right ring is the glass bridge, not plain ink.
    const QColor glass = d.at(344 + 204, 512);
    EXPECT_GT(glass.alpha(), 200);
    // This holds once alpha is below 255 or one channel differs from the ink by more than 20.
    EXPECT_FALSE(Drawn::close(glass, ink, 20));
    // The glass stays inside the bridge's outline.
    EXPECT_TRUE(d.empty(344 + 204 + 30, 512));
    // Elsewhere both rings are plain ink.
    EXPECT_TRUE(d.inked(344 - 204, 512));
    EXPECT_TRUE(d.inked(680 + 204, 512));
    // Above 1 draws the same.
    const Drawn beyond(1.4);
    EXPECT_EQ(beyond.at(344 + 204, 512), glass);
}

TEST(OrvoR7Geometry, TheBridgeCrossFadesFromInkToGlass) {
    auto bridgeAt = [](qreal distance) {
        // Inverts the distance formula: 372 gives 188 / 224, about 0.839. The sample follows the
        // rightmost point of the left ring, here 512 - 186 + 204 = 530.
        const qreal progress = (560 - distance) / 224;
        const Drawn d(progress);
        return d.at(512 - distance / 2 + 204, 512);
    };
    auto fromInk = [](const QColor& c) {
        return std::abs(c.red() - ink.red()) + std::abs(c.green() - ink.green()) + std::abs(c.blue() - ink.blue());
    };
    const QColor plain = bridgeAt(407);  // t close to 0
    const QColor half = bridgeAt(372);   // t = 0.5
    const QColor glass = bridgeAt(336);  // t = 1
    EXPECT_LT(fromInk(plain), 12);
    EXPECT_GT(fromInk(half), fromInk(plain) + 20);
    // The margin of 20 towards both ends demands a real mixture halfway; a sudden switch would
    // match one end and fail.
    EXPECT_LT(fromInk(half), fromInk(glass) - 20);
}

TEST(OrvoR7Geometry, LeavesThePainterAsFound) {
    QImage image(64, 64, QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&image);
    // State is set away from the defaults, so a draw that resets the painter instead of restoring
    // it is noticed too.
    painter.scale(0.05, 0.05);
    painter.setOpacity(0.7);
    painter.setPen(QPen(Qt::red, 3));
    painter.setBrush(Qt::blue);
    const QTransform transform = painter.transform();
    for (qreal progress : {0.0, 0.8, 1.0}) {
        G::draw(painter, progress, ink);
        EXPECT_EQ(painter.transform(), transform);
        EXPECT_DOUBLE_EQ(painter.opacity(), 0.7);
        EXPECT_EQ(painter.pen(), QPen(Qt::red, 3));
        EXPECT_EQ(painter.brush(), QBrush(Qt::blue));
        EXPECT_FALSE(painter.hasClipping());
    }
}

TEST(OrvoR7ConnectionGlyph, FitsTheDesignBoxAndCentresIt) {
    struct Case {
        qreal w, h, scale;
    };
    // The tighter side sets the scale: 540 / 1080 = 0.5 wins over 520 / 520, while a width of 2160
    // is held to 1 by the height. For 62 by 30 the width wins narrowly, 0.0574 against 0.0577.
    for (const auto& c : std::vector<Case>{{1080, 520, 1}, {540, 520, 0.5}, {2160, 520, 1}, {62, 30, 62.0 / 1080}}) {
        EXPECT_DOUBLE_EQ(OrvoR7ConnectionGlyph::fitScale(c.w, c.h), c.scale);
        const QTransform t = OrvoR7ConnectionGlyph::fitTransform(c.w, c.h);
        const QPointF centre = t.map(QPointF(512, 512));
        EXPECT_DOUBLE_EQ(centre.x(), c.w / 2);
        EXPECT_DOUBLE_EQ(centre.y(), c.h / 2);
        EXPECT_DOUBLE_EQ(t.map(QPointF(512 + 540, 512)).x() - centre.x(), 540 * c.scale);
    }
}

TEST(OrvoR7ConnectionGlyph, TheSchemePicksTheInk) {
    EXPECT_EQ(OrvoR7ConnectionGlyph::inkFor(OrvoShellColor::green, OrvoEnvironment::Dark), G::color(0xB6D7BE, 1));
    EXPECT_EQ(OrvoR7ConnectionGlyph::inkFor(OrvoShellColor::green, OrvoEnvironment::Light), G::color(0x548367, 1));
    EXPECT_EQ(OrvoR7ConnectionGlyph::inkFor(OrvoShellColor::orange, OrvoEnvironment::Dark), G::color(0xF2CAA6, 1));
}

}  // namespace
}  // namespace zd
