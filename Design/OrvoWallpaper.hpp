#pragma once

// The soft wallpaper on the drawn devices' screens: a diagonal gradient, two pale ellipses and a
// tilted white ring, cut hard at its own bounds and then by the screen's rounded corners.

#include <QQuickPaintedItem>
#include <QtQml/qqmlregistration.h>

class QImage;

namespace zd {

class OrvoWallpaper : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    // The radius of the screen's continuous corners that clip the wallpaper (0: none).
    Q_PROPERTY(qreal cornerRadius READ cornerRadius WRITE setCornerRadius NOTIFY cornerRadiusChanged)

public:
    explicit OrvoWallpaper(QQuickItem* parent = nullptr);

    void paint(QPainter* painter) override;

    qreal cornerRadius() const { return cornerRadius_; }
    void setCornerRadius(qreal radius);

    // The wallpaper alone, at a size, clipped to its bounds without antialiasing.
    static QImage render(QSize size);

Q_SIGNALS:
    void cornerRadiusChanged();

private:
    qreal cornerRadius_ = 0;
};

}  // namespace zd
