/*
 * Builds one outline and uses it for filling, stroking and hit testing, so what is drawn and what
 * counts as inside agree. continuousRoundedRect settles a usable radius and smoothing, then walks
 * clockwise from the top edge, and addCorner appends each corner to the same path. The setters
 * share one change signal, which schedules a repaint; paint then rebuilds the outline from the
 * current size and fields, since no path is cached.
 */
#include "Design/OrvoContinuousShape.hpp"

#include <QLinearGradient>
#include <QPainter>
#include <QPen>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "Design/Assign.hpp"

namespace zd {

namespace {

constexpr qreal degrees = std::numbers::pi / 180;
// How far a corner eases out along its edges, as a share of the radius beyond the radius itself.
constexpr qreal cornerSmoothing = 0.6;

// A zero vector comes back unchanged, which avoids dividing by zero.
QPointF unit(QPointF v) {
    const qreal length = std::hypot(v.x(), v.y());
    return length > 0 ? v / length : v;
}

// One corner at point c, reached along direction u and left along direction v (unit vectors).
// The corner takes length p of both edges: a cubic out of the edge, a circular arc (here as one
// cubic) around the centre of the plain rounded corner, and a cubic back into the next edge.
void addCorner(QPainterPath& path, QPointF c, QPointF u, QPointF v, qreal r, qreal smoothing) {
    // With r = 10 and smoothing = 0.6, p is 16 and the arc spans 36 degrees, taking 4.37 along
    // each edge; cc is 2.14, d 1.09, b 2.80 and a 5.60.
    const qreal p = (1 + smoothing) * r;
    const qreal arcMeasure = 90 * (1 - smoothing);
    const qreal arcSection = std::sin(arcMeasure / 2 * degrees) * r * std::numbers::sqrt2;
    const qreal alpha = (90 - arcMeasure) / 2;
    const qreal p3ToP4 = r * std::tan(alpha / 2 * degrees);
    const qreal beta = 45 * smoothing;
    const qreal cc = p3ToP4 * std::cos(beta * degrees);
    const qreal d = cc * std::tan(beta * degrees);
    // Along u, a + b + cc + arcSection + d must add up to p, and a is 2b, hence the division by 3.
    // At smoothing 0 only arcSection remains, and it equals r.
    const qreal b = (p - arcSection - cc - d) / 3;
    const qreal a = 2 * b;

    const QPointF start = c - p * u;
    path.lineTo(start);
    const QPointF arcStart = start + (a + b + cc) * u + d * v;
    if (smoothing > 0) path.cubicTo(start + a * u, start + (a + b) * u, arcStart);
    const QPointF arcEnd = arcStart + arcSection * (u + v);
    // The arc must start in the direction in which the easing cubic ends, or the outline would
    // show a kink. Without smoothing, cc and d are both 0 and give no direction, so the edge
    // directions serve.
    const QPointF inTangent = smoothing > 0 ? unit(cc * u + d * v) : u;
    const QPointF outTangent = smoothing > 0 ? unit(d * u + cc * v) : v;
    // The usual handle length for a cubic that approximates an arc: 4/3 tan(angle / 4) times the
    // radius, about 0.55 r for a full quarter turn.
    const qreal k = 4.0 / 3.0 * std::tan(arcMeasure * degrees / 4) * r;
    path.cubicTo(arcStart + k * inTangent, arcEnd - k * outTangent, arcEnd);
    if (smoothing > 0) {
        const QPointF end = c + p * v;
        // Mirrors the first cubic: arcEnd lies d short of the edge line, so adding d * u puts both
        // the second handle and the end on that edge.
        path.cubicTo(arcEnd + d * u + cc * v, arcEnd + d * u + (b + cc) * v, end);
    }
}

}  // namespace

QPainterPath continuousRoundedRect(const QRectF& rect, qreal radius) {
    QPainterPath path;
    const QRectF r = rect.normalized();
    if (r.isEmpty()) return path;
    const qreal half = std::min(r.width(), r.height()) / 2;
    // A negative, infinite or NaN radius becomes 0 and gives a plain rectangle.
    const qreal radiusUsed = std::clamp(std::isfinite(radius) ? radius : 0.0, 0.0, half);
    if (radiusUsed <= 0) {
        path.addRect(r);
        return path;
    }
    // Short sides leave less room to ease out; the corner turns circular before it would overlap.
    const qreal smoothing = std::clamp(half / radiusUsed - 1, 0.0, cornerSmoothing);
    // For a 100 by 40 rect with radius 15, half is 20, smoothing is 20 / 15 - 1 = 0.33 and p is
    // 20, so two corners just meet in the middle of the short side.
    const qreal p = (1 + smoothing) * radiusUsed;

    // This is also where the top left corner, added last, ends, so the outline closes without an
    // extra edge.
    path.moveTo(r.left() + p, r.top());
    addCorner(path, r.topRight(), {1, 0}, {0, 1}, radiusUsed, smoothing);
    addCorner(path, r.bottomRight(), {0, 1}, {-1, 0}, radiusUsed, smoothing);
    addCorner(path, r.bottomLeft(), {-1, 0}, {0, -1}, radiusUsed, smoothing);
    addCorner(path, r.topLeft(), {0, -1}, {1, 0}, radiusUsed, smoothing);
    path.closeSubpath();
    return path;
}

OrvoContinuousShape::OrvoContinuousShape(QQuickItem* parent) : QQuickPaintedItem(parent) {
    setAntialiasing(true);
    connect(this, &OrvoContinuousShape::shapeChanged, this, [this] { update(); });
}

template <typename T>
void OrvoContinuousShape::assign(T& field, const T& value) {
    if (assignChanged(field, value)) Q_EMIT shapeChanged();
}

void OrvoContinuousShape::setRadius(qreal radius) { assign(radius_, radius); }
void OrvoContinuousShape::setFillColor(const QColor& color) { assign(fillColor_, color); }
void OrvoContinuousShape::setFillGradient(const QVariantList& colors) { assign(fillGradient_, colors); }
void OrvoContinuousShape::setStrokeColor(const QColor& color) { assign(strokeColor_, color); }
void OrvoContinuousShape::setStrokeWidth(qreal width) { assign(strokeWidth_, width); }
void OrvoContinuousShape::setStrokeInside(bool inside) { assign(strokeInside_, inside); }
void OrvoContinuousShape::setDashPattern(const QList<qreal>& pattern) { assign(dashPattern_, pattern); }
void OrvoContinuousShape::setDashOffset(qreal offset) { assign(dashOffset_, offset); }

// Points in the cut-off corners are outside, and an item without area contains no point.
bool OrvoContinuousShape::contains(const QPointF& point) const {
    return continuousRoundedRect(QRectF(0, 0, width(), height()), radius_).contains(point);
}

void OrvoContinuousShape::paint(QPainter* painter) {
    const QRectF bounds(0, 0, width(), height());
    painter->setRenderHint(QPainter::Antialiasing, antialiasing());
    if (!fillGradient_.isEmpty()) {
        QLinearGradient gradient(bounds.topLeft(), bounds.bottomLeft());
        const qsizetype stops = fillGradient_.size();
        for (qsizetype i = 0; i < stops; ++i) {
            // Three colours land at 0, 0.5 and 1; a single one goes to 0, as stops - 1 would
            // divide by zero.
            gradient.setColorAt(stops == 1 ? 0 : qreal(i) / qreal(stops - 1), fillGradient_[i].value<QColor>());
        }
        painter->fillPath(continuousRoundedRect(bounds, radius_), gradient);
    } else if (fillColor_.alpha() > 0) {
        painter->fillPath(continuousRoundedRect(bounds, radius_), fillColor_);
    }
    if (strokeWidth_ <= 0 || strokeColor_.alpha() == 0) return;

    // The pen is centred on its path, so a width of 4 inside the border moves the outline in by 2
    // and turns radius 20 into 18, keeping the stroke's outer edge on the bounds.
    const qreal inset = strokeInside_ ? strokeWidth_ / 2 : 0;
    const QPainterPath outline =
        continuousRoundedRect(bounds.adjusted(inset, inset, -inset, -inset), std::max<qreal>(0, radius_ - inset));
    QPen pen(strokeColor_, strokeWidth_, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
    pen.setMiterLimit(10);
    if (!dashPattern_.isEmpty()) {
        // The pen measures dashes in line widths.
        QList<qreal> pattern;
        // The early return above guarantees a positive width here. A length of 6 with width 2
        // becomes 3.
        for (qreal length : dashPattern_) pattern.append(length / strokeWidth_);
        // QPen needs an even number of entries, so an odd pattern is repeated once: 3, 1, 2
        // becomes 3, 1, 2, 3, 1, 2.
        if (pattern.size() % 2 == 1) pattern.append(pattern);
        pen.setDashPattern(pattern);
        pen.setDashOffset(dashOffset_ / strokeWidth_);
    }
    painter->strokePath(outline, pen);
}

}  // namespace zd
