#pragma once

// A shadow cast by a union of rounded rectangles and ellipses: the shapes are filled as one
// silhouette in the shadow colour (overlaps do not darken), optionally blurred. Hard shadows are
// an offset copy with blurRadius 0. The item extends past the shapes by spread on every side so the
// blur is not cut; the shapes are given in coordinates that start spread inside the item.

#include <QColor>
#include <QImage>
#include <QQuickPaintedItem>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

namespace zd {

// Blurs the coverage (alpha) of an image in place with three box passes, close to a Gaussian of
// the given deviation; the image becomes an alpha-only image.
void blurImage(QImage& image, qreal sigma);

class OrvoShadow : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    // Each entry: x, y, width, height, and optional radius (continuous corners), ellipse (bool) and
    // opacity (within the silhouette).
    Q_PROPERTY(QVariantList shapes READ shapes WRITE setShapes NOTIFY shadowChanged)
    Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY shadowChanged)
    // As a design blur radius: twice the Gaussian's standard deviation.
    Q_PROPERTY(qreal blurRadius READ blurRadius WRITE setBlurRadius NOTIFY shadowChanged)
    Q_PROPERTY(qreal spread READ spread NOTIFY shadowChanged)

public:
    explicit OrvoShadow(QQuickItem* parent = nullptr);

    void paint(QPainter* painter) override;

    QVariantList shapes() const { return shapes_; }
    void setShapes(const QVariantList& shapes);
    QColor color() const { return color_; }
    void setColor(const QColor& color);
    qreal blurRadius() const { return blurRadius_; }
    void setBlurRadius(qreal radius);
    qreal spread() const;

Q_SIGNALS:
    void shadowChanged();

private:
    QVariantList shapes_;
    QColor color_ = Qt::black;
    qreal blurRadius_ = 0;
};

}  // namespace zd
