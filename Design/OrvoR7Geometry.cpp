#include "Design/OrvoR7Geometry.hpp"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPainterPathStroker>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "Design/OrvoShellColor.hpp"

namespace zd {

namespace {

constexpr qreal pi = std::numbers::pi;

// An arc around centre from angle `from` to angle `to`, increasing, in a y-down space (so it turns
// clockwise on screen); angles in radians.
QPainterPath arc(QPointF centre, qreal from, qreal to) {
    const qreal r = OrvoR7Geometry::radius;
    const QRectF box(centre.x() - r, centre.y() - r, 2 * r, 2 * r);
    QPainterPath path;
    // The painter path counts angles anticlockwise in degrees.
    path.arcMoveTo(box, -from * 180 / pi);
    path.arcTo(box, -from * 180 / pi, -(to - from) * 180 / pi);
    return path;
}

void strokeAsRing(QPainter& painter, const QPainterPath& path, const QColor& ink) {
    painter.strokePath(path, QPen(ink, OrvoR7Geometry::lineWidth, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
}

struct Stop {
    qreal at;
    int r, g, b;
    qreal alpha;
};

QColor srgb(int r, int g, int b, qreal alpha) {
    return QColor::fromRgbF(float(r) / 255.0f, float(g) / 255.0f, float(b) / 255.0f, float(alpha));
}

void fillGradient(QPainter& painter, const QRectF& area, QPointF from, QPointF to, std::initializer_list<Stop> stops) {
    QLinearGradient gradient(from, to);
    gradient.setSpread(QGradient::PadSpread);  // extended before its start and after its end
    for (const Stop& s : stops) gradient.setColorAt(s.at, srgb(s.r, s.g, s.b, s.alpha));
    painter.fillRect(area, gradient);
}

}  // namespace

qreal OrvoR7Geometry::distance(qreal progress) {
    if (!(progress >= 0)) return idleDistance;  // below zero, or not a number
    return idleDistance - (idleDistance - joinedDistance) * std::min<qreal>(progress, 1);
}

qreal OrvoR7Geometry::sharedAngle(qreal progress) {
    return std::acos(std::min<qreal>(distance(progress) / (2 * radius), 1));
}

QColor OrvoR7Geometry::color(std::uint32_t rgb, qreal alpha) { return colorFromRgb(rgb, alpha); }

void OrvoR7Geometry::draw(QPainter& painter, qreal progress, const QColor& ink) {
    const qreal d = distance(progress);
    const qreal h = d / 2;
    const QPointF left(512 - h, 512);
    const QPointF right(512 + h, 512);
    const qreal theta = sharedAngle(progress);

    painter.save();
    if (d >= 408) {
        strokeAsRing(painter, arc(left, 0, 2 * pi), ink);
        strokeAsRing(painter, arc(right, 0, 2 * pi), ink);
        painter.restore();
        return;
    }

    // Each ring without its part inside the other; the left ring's part (the bridge) goes on top.
    strokeAsRing(painter, arc(left, theta, 2 * pi - theta), ink);
    strokeAsRing(painter, arc(right, pi + theta, 3 * pi - theta), ink);
    const QPainterPath bridge = arc(left, -theta, theta);
    // 0 where the centre lines first touch, 1 at the joined distance.
    const qreal t = std::max<qreal>(0, (408 - d) / 72);
    const qreal a = std::min<qreal>(t, 1);

    if (t < 1) {
        painter.save();
        painter.setOpacity(painter.opacity() * (1 - t));
        strokeAsRing(painter, bridge, ink);
        painter.restore();
    }

    // The glass bridge: decoration laid out for the joined position, clipped to the bridge's outline.
    painter.save();
    painter.setOpacity(painter.opacity() * a);
    QPainterPathStroker stroker;
    stroker.setWidth(lineWidth);
    stroker.setCapStyle(Qt::RoundCap);
    stroker.setJoinStyle(Qt::RoundJoin);
    stroker.setMiterLimit(10);
    QPainterPath outline = stroker.createStroke(bridge);
    outline.setFillRule(Qt::WindingFill);
    painter.setClipPath(outline, Qt::IntersectClip);
    const qreal shift = left.x() - 344;
    painter.translate(shift, 0);
    const QRectF area = outline.boundingRect().translated(-shift, 0);

    painter.fillRect(QRectF(470, 340, 140, 350), srgb(230, 243, 255, 0.3));
    fillGradient(painter, area, {512, 382}, {552, 642},
                 {{0.00, 255, 255, 255, 0.94},
                  {0.14, 205, 190, 255, 0.85},
                  {0.29, 159, 200, 255, 0.80},
                  {0.43, 143, 232, 239, 0.78},
                  {0.57, 214, 245, 190, 0.78},
                  {0.71, 253, 226, 165, 0.85},
                  {0.86, 255, 175, 201, 0.83},
                  {1.00, 255, 255, 255, 0.94}});
    fillGradient(painter, area, {514, 512}, {576, 512},
                 {{0.00, 32, 61, 123, 0.14},
                  {0.20, 255, 255, 255, 0.03},
                  {0.38, 255, 255, 255, 0.56},
                  {0.68, 255, 255, 255, 0.02},
                  {1.00, 255, 255, 255, 0.72}});
    fillGradient(painter, area, {504, 386}, {566, 638},
                 {{0.00, 255, 255, 255, 0.0},
                  {0.24, 255, 255, 255, 0.62},
                  {0.38, 255, 255, 255, 0.0},
                  {0.70, 255, 255, 255, 0.18},
                  {1.00, 255, 255, 255, 0.0}});
    painter.restore();
    painter.restore();
}

}  // namespace zd
