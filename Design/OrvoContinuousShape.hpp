#pragma once

// Rounded rectangles with continuous corners: each corner eases out of its edges instead of meeting
// them with a circular arc. One path serves every rounded rectangle of the design, and one painted
// item draws it: fill (a colour or a top-to-bottom gradient), stroke inside the border or along the
// path, dashes.

#include <QColor>
#include <QList>
#include <QPainterPath>
#include <QQuickPaintedItem>
#include <QRectF>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

namespace zd {

// The outline of rect with continuous corners of the given radius. The radius is capped at half the
// shorter side, where the shape becomes a capsule (or a circle) with circular ends.
QPainterPath continuousRoundedRect(const QRectF& rect, qreal radius);

class OrvoContinuousShape : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(qreal radius READ radius WRITE setRadius NOTIFY shapeChanged)
    Q_PROPERTY(QColor fillColor READ fillColor WRITE setFillColor NOTIFY shapeChanged)
    // Colours spread evenly from the top edge to the bottom edge; replaces fillColor when set.
    Q_PROPERTY(QVariantList fillGradient READ fillGradient WRITE setFillGradient NOTIFY shapeChanged)
    Q_PROPERTY(QColor strokeColor READ strokeColor WRITE setStrokeColor NOTIFY shapeChanged)
    Q_PROPERTY(qreal strokeWidth READ strokeWidth WRITE setStrokeWidth NOTIFY shapeChanged)
    // Inside the border (the whole stroke within the shape), or centred on the outline (the half
    // outside the item's bounds is not drawn).
    Q_PROPERTY(bool strokeInside READ strokeInside WRITE setStrokeInside NOTIFY shapeChanged)
    // Drawn and left-out lengths in points, starting at dashOffset.
    Q_PROPERTY(QList<qreal> dashPattern READ dashPattern WRITE setDashPattern NOTIFY shapeChanged)
    Q_PROPERTY(qreal dashOffset READ dashOffset WRITE setDashOffset NOTIFY shapeChanged)

public:
    explicit OrvoContinuousShape(QQuickItem* parent = nullptr);

    void paint(QPainter* painter) override;
    // The shape itself, so the item serves as a containment mask.
    Q_INVOKABLE bool contains(const QPointF& point) const override;

    qreal radius() const { return radius_; }
    void setRadius(qreal radius);
    QColor fillColor() const { return fillColor_; }
    void setFillColor(const QColor& color);
    QVariantList fillGradient() const { return fillGradient_; }
    void setFillGradient(const QVariantList& colors);
    QColor strokeColor() const { return strokeColor_; }
    void setStrokeColor(const QColor& color);
    qreal strokeWidth() const { return strokeWidth_; }
    void setStrokeWidth(qreal width);
    bool strokeInside() const { return strokeInside_; }
    void setStrokeInside(bool inside);
    QList<qreal> dashPattern() const { return dashPattern_; }
    void setDashPattern(const QList<qreal>& pattern);
    qreal dashOffset() const { return dashOffset_; }
    void setDashOffset(qreal offset);

Q_SIGNALS:
    void shapeChanged();

private:
    template <typename T>
    void assign(T& field, const T& value);

    qreal radius_ = 0;
    QColor fillColor_ = Qt::transparent;
    QVariantList fillGradient_;
    QColor strokeColor_ = Qt::transparent;
    qreal strokeWidth_ = 0;
    bool strokeInside_ = true;
    QList<qreal> dashPattern_;
    qreal dashOffset_ = 0;
};

}  // namespace zd
