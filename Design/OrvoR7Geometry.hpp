#pragma once

// The two-ring connection glyph: its design constants, its geometry by progress and its drawing.
// The design space is 1024 by 1024 points centred at (512, 512), y downwards.

#include <QColor>
#include <QtGlobal>

#include <cstdint>

class QPainter;

namespace zd {

struct OrvoR7Geometry {
    static constexpr qreal radius = 204;
    static constexpr qreal lineWidth = 44;
    static constexpr qreal idleDistance = 560;
    static constexpr qreal joinedDistance = 336;
    // Where the rings' outer edges first touch: a centre distance of 2 × (204 + 22).
    static constexpr qreal contactProgress = 108.0 / 224.0;

    // Distance between the ring centres: 560 below 0 (and for not-a-number), 336 from 1 on.
    static qreal distance(qreal progress);
    // Half the angle, seen from a ring's centre, of its arc inside the other ring.
    static qreal sharedAngle(qreal progress);
    // An sRGB colour from 0xRRGGBB and an alpha.
    static QColor color(std::uint32_t rgb, qreal alpha);
    // Draws the glyph into a painter whose user space is the design space; leaves its state as found.
    static void draw(QPainter& painter, qreal progress, const QColor& ink);
};

}  // namespace zd
