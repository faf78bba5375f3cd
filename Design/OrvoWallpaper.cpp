/*
 * Draws a decorative picture into an off-screen image and uses that image as the brush for a
 * rounded shape. Nothing is cached: each paint builds the picture again from the item's current
 * size, so a new radius only has to ask for a repaint.
 */
#include "Design/OrvoWallpaper.hpp"

#include <QImage>
#include <QLinearGradient>
#include <QPainter>

#include <cmath>

#include "Design/Assign.hpp"
#include "Design/OrvoContinuousShape.hpp"

namespace zd {

OrvoWallpaper::OrvoWallpaper(QQuickItem* parent) : QQuickPaintedItem(parent) { setAntialiasing(true); }

void OrvoWallpaper::setCornerRadius(qreal radius) {
    if (!assignChanged(cornerRadius_, radius)) return;
    Q_EMIT cornerRadiusChanged();
    update();
}

QImage OrvoWallpaper::render(QSize size) {
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    const qreal w = size.width();
    const qreal h = size.height();
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient gradient(0, 0, w, h);
    gradient.setColorAt(0, QColor::fromRgbF(0.45f, 0.71f, 0.75f));
    gradient.setColorAt(0.5, QColor::fromRgbF(0.71f, 0.83f, 0.87f));
    gradient.setColorAt(1, QColor::fromRgbF(0.93f, 0.91f, 0.72f));
    p.fillRect(QRectF(0, 0, w, h), gradient);
    // Takes an ellipse's size and its centre's offset from the middle of the picture. At 100 by
    // 100 the first ellipse is 80 by 60 around (80, 15), so its top lies at -15 and is cut off.
    auto ellipseAt = [&](qreal width, qreal height, qreal dx, qreal dy) {
        return QRectF(w / 2 + dx - width / 2, h / 2 + dy - height / 2, width, height);
    };
    p.setPen(Qt::NoPen);
    p.setBrush(QColor::fromRgbF(0.78f, 0.93f, 0.90f));
    p.drawEllipse(ellipseAt(w * 0.8, h * 0.6, w * 0.3, h * -0.35));
    p.setBrush(QColor::fromRgbF(0.82f, 0.85f, 0.96f));
    p.drawEllipse(ellipseAt(w, h * 0.55, w * -0.35, h * 0.38));
    // Comes after the ellipses, which need the unturned coordinates; the ring is then laid around
    // the new origin.
    p.translate(w / 2, h / 2);
    p.rotate(-30);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(QColor::fromRgbF(1, 1, 1, 0.4f), 9, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin));
    p.drawEllipse(QRectF(-w * 1.3 / 2, -h * 0.38 / 2, w * 1.3, h * 0.38));
    return image;
}

void OrvoWallpaper::paint(QPainter* painter) {
    // Rounded up to cover a fractional size: at 100.2 wide, 100 pixels would let the brush repeat
    // at the edge.
    const QSize size(int(std::ceil(width())), int(std::ceil(height())));
    if (size.isEmpty()) return;
    const QImage wallpaper = render(size);
    painter->setRenderHint(QPainter::Antialiasing, antialiasing());
    painter->fillPath(continuousRoundedRect(QRectF(0, 0, width(), height()), cornerRadius_), QBrush(wallpaper));
}

}  // namespace zd
