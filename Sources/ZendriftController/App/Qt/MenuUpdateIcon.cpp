/*
 * Draws the update badge onto a copy of the base icon, working in logical points so that every
 * measure scales with the icon's size and pixel density. The colours are irrelevant in the result:
 * as a mask, only its transparency counts.
 */
#include "ZendriftController/App/Qt/MenuUpdateIcon.hpp"

#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QPixmap>

#include <algorithm>

namespace zd::controller {

QImage MenuUpdateIcon::image(const QImage& base, bool hasUpdate) {
    if (!hasUpdate) return base;
    // The format has an alpha channel whatever the base's format is; without one the hole could
    // not become transparent.
    QImage out(base.size(), QImage::Format_ARGB32_Premultiplied);
    out.setDevicePixelRatio(base.devicePixelRatio());
    out.fill(Qt::transparent);
    // In the base image's own points; the painter scales them to its pixels.
    const QSizeF size = base.deviceIndependentSize();
    const QRectF r(QPointF(0, 0), size);
    QPainter painter(&out);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    painter.drawImage(r, base);

    // For an 18 by 18 point base, d is 9.36: the badge spans x 8.64 to 18 and y 0 to 9.36, and the
    // arrow runs from y 7.58 up to 1.78.
    const double d = 0.52 * std::min(size.width(), size.height());
    const QRectF badge(r.right() - d, r.top(), d, d);
    painter.save();
    // Clear erases whatever it covers, regardless of the brush's colour. The restore below brings
    // back normal drawing; without it the arrow would be erased too.
    painter.setCompositionMode(QPainter::CompositionMode_Clear);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::black);
    painter.drawEllipse(badge);
    painter.restore();

    // Upward: y grows downwards here, so the tip is above the centre.
    const QPointF c = badge.center();
    const double a = 0.31 * d;
    QPainterPath arrow;
    arrow.moveTo(c.x(), c.y() + a);
    arrow.lineTo(c.x(), c.y() - a);
    arrow.moveTo(c.x() - 0.82 * a, c.y());
    arrow.lineTo(c.x(), c.y() - a);
    arrow.lineTo(c.x() + 0.82 * a, c.y());
    QPen pen(Qt::black, 0.17 * d, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(arrow);
    painter.end();
    return out;
}

QIcon MenuUpdateIcon::icon(const QImage& base, bool hasUpdate) {
    QIcon icon(QPixmap::fromImage(image(base, hasUpdate)));
    icon.setIsMask(true);
    return icon;
}

}  // namespace zd::controller
