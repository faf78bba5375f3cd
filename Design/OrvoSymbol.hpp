#pragma once

// The design's own symbol images, drawn from its SVGs: sized like text of pointSize and drawn with
// strokes as heavy as the weight, in one colour.

#include <QColor>
#include <QQuickPaintedItem>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <memory>

class QSvgRenderer;

namespace zd {

class OrvoSymbol : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString name READ name WRITE setName NOTIFY symbolChanged)
    Q_PROPERTY(qreal pointSize READ pointSize WRITE setPointSize NOTIFY symbolChanged)
    // A font weight (Font.UltraLight ... Font.Black); the strokes follow it.
    Q_PROPERTY(int weight READ weight WRITE setWeight NOTIFY symbolChanged)
    Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY symbolChanged)

public:
    explicit OrvoSymbol(QQuickItem* parent = nullptr);
    ~OrvoSymbol() override;

    void paint(QPainter* painter) override;

    QString name() const { return name_; }
    void setName(const QString& name);
    qreal pointSize() const { return pointSize_; }
    void setPointSize(qreal size);
    int weight() const { return weight_; }
    void setWeight(int weight);
    QColor color() const { return color_; }
    void setColor(const QColor& color);

    // The stroke width of a weight, in hundredths of the point size.
    static qreal strokeUnits(int weight);

Q_SIGNALS:
    void symbolChanged();

private:
    void reload();

    QString name_;
    qreal pointSize_ = 17;
    int weight_ = 400;
    QColor color_ = Qt::black;
    std::unique_ptr<QSvgRenderer> renderer_;
};

}  // namespace zd
