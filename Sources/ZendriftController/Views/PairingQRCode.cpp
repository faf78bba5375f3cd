/*
 * Paints the QR image of a QML item: a new image is stored and a repaint asked for, then the paint
 * step fits it to the item's bounds and draws it with hard pixel edges.
 */
#include "ZendriftController/Views/PairingQRCode.hpp"

#include <QPainter>

#include <algorithm>

namespace zd::controller {

PairingQRCode::PairingQRCode(QQuickItem* parent) : QQuickPaintedItem(parent) {
    setAntialiasing(false);
    setSmooth(false);
    setMipmap(false);
}

void PairingQRCode::setImage(const QVariant& value) {
    const QImage image = value.canConvert<QImage>() ? value.value<QImage>() : QImage();
    // An equal image stops here, without a signal or a repaint.
    if (image == image_) return;
    image_ = image;
    Q_EMIT imageChanged();
    update();
}

// A 100×50 image in 200×200 bounds gets scale min(2, 4) = 2, so it fills 200×100 at (0, 50).
QRectF PairingQRCode::fitted(QSizeF image, QRectF bounds) {
    if (image.isEmpty() || bounds.isEmpty()) return {};
    const qreal scale = std::min(bounds.width() / image.width(), bounds.height() / image.height());
    const QSizeF size = image * scale;
    return QRectF(bounds.center() - QPointF(size.width() / 2, size.height() / 2), size);
}

void PairingQRCode::paint(QPainter* painter) {
    if (image_.isNull()) return;
    painter->setRenderHint(QPainter::SmoothPixmapTransform, false);
    painter->setRenderHint(QPainter::Antialiasing, false);
    painter->drawImage(fitted(image_.size(), boundingRect()), image_);
}

}  // namespace zd::controller
