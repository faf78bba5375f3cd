#pragma once

// The pairing code's image, scaled to fit the item with its aspect kept and drawn without
// smoothing, so that each module stays a sharp square.

#include <QImage>
#include <QQuickPaintedItem>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

namespace zd::controller {

class PairingQRCode : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    // A QImage; anything else draws nothing.
    Q_PROPERTY(QVariant image READ image WRITE setImage NOTIFY imageChanged)

public:
    explicit PairingQRCode(QQuickItem* parent = nullptr);

    QVariant image() const { return QVariant::fromValue(image_); }
    void setImage(const QVariant& image);
    void paint(QPainter* painter) override;

    // Where an image of that size is drawn in the bounds: as large as fits, centred.
    static QRectF fitted(QSizeF image, QRectF bounds);

Q_SIGNALS:
    void imageChanged();

private:
    QImage image_;
};

}  // namespace zd::controller
