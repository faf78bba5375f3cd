/*
 * Draws a named symbol by editing its SVG text before parsing. Any property change raises
 * symbolChanged, which runs reload: it reads the file, writes in the colour and stroke width,
 * builds the renderer and sets the implicit size. paint only renders the result, scaled to the
 * item.
 */
#include "Design/OrvoSymbol.hpp"

#include <QFile>
#include <QPainter>
#include <QRegularExpression>
#include <QSvgRenderer>

#include <algorithm>
#include <iterator>

#include "Design/Assign.hpp"

namespace zd {

namespace {

struct WeightStroke {
    int weight;
    qreal units;
};

// From ultra-light to black; the symbols' files are drawn at the regular stroke of 8.
constexpr WeightStroke strokes[] = {{100, 2.5}, {200, 3.5}, {300, 5.5}, {400, 8},  {500, 9},
                                    {600, 10},  {700, 12},  {800, 14},  {900, 16}};

}  // namespace

OrvoSymbol::OrvoSymbol(QQuickItem* parent) : QQuickPaintedItem(parent) {
    setAntialiasing(true);
    connect(this, &OrvoSymbol::symbolChanged, this, &OrvoSymbol::reload);
}

// Defined here, where QSvgRenderer is a complete type, as the unique_ptr needs for deleting it.
OrvoSymbol::~OrvoSymbol() = default;

qreal OrvoSymbol::strokeUnits(int weight) {
    // Picks the closest listed weight. A tie goes to the lighter one, because min_element keeps
    // the first: 450 gives 8. Weights beyond the ends take 2.5 or 16.
    const auto* nearest = std::min_element(std::begin(strokes), std::end(strokes), [&](auto a, auto b) {
        return std::abs(a.weight - weight) < std::abs(b.weight - weight);
    });
    return nearest->units;
}

void OrvoSymbol::setName(const QString& name) {
    if (assignChanged(name_, name)) Q_EMIT symbolChanged();
}

void OrvoSymbol::setPointSize(qreal size) {
    if (assignChanged(pointSize_, size)) Q_EMIT symbolChanged();
}

void OrvoSymbol::setWeight(int weight) {
    if (assignChanged(weight_, weight)) Q_EMIT symbolChanged();
}

void OrvoSymbol::setColor(const QColor& color) {
    if (assignChanged(color_, color)) Q_EMIT symbolChanged();
}

void OrvoSymbol::reload() {
    // Dropped first, so an empty name or a missing file leaves nothing for paint to draw.
    renderer_.reset();
    QFile file(QStringLiteral(":/qt/qml/Zendrift/Design/symbols/%1.svg").arg(name_));
    if (name_.isEmpty() || !file.open(QIODevice::ReadOnly)) {
        if (!name_.isEmpty()) qWarning("OrvoSymbol: no symbol named %s", qPrintable(name_));
        setImplicitSize(0, 0);
        update();
        return;
    }
    QString svg = QString::fromUtf8(file.readAll());
    // The SVG gets the colour without alpha; paint applies the alpha as painter opacity.
    QColor opaque = color_;
    opaque.setAlphaF(1);
    svg.replace(QStringLiteral("currentColor"), opaque.name(QColor::HexRgb));
    // The match is on the exact text, so only strokes written with width 8 follow the weight;
    // other widths stay as drawn.
    svg.replace(QStringLiteral("stroke-width=\"8\""), QStringLiteral("stroke-width=\"%1\"").arg(strokeUnits(weight_)));
    renderer_ = std::make_unique<QSvgRenderer>(svg.toUtf8());
    const QRectF box = renderer_->viewBoxF();
    // A hundred view box units equal one point size: a box 120 wide at size 17 is 20.4 wide.
    setImplicitSize(box.width() * pointSize_ / 100, box.height() * pointSize_ / 100);
    update();
}

void OrvoSymbol::paint(QPainter* painter) {
    if (!renderer_ || !renderer_->isValid()) return;
    painter->setRenderHint(QPainter::Antialiasing, antialiasing());
    painter->setOpacity(color_.alphaF());
    // Centred at its own aspect in whatever frame it is given.
    QSizeF size = renderer_->viewBoxF().size();
    // A 24 by 12 symbol in a 48 by 48 item grows to 48 by 24 and starts 12 down.
    size.scale(width(), height(), Qt::KeepAspectRatio);
    renderer_->render(painter, QRectF(QPointF((width() - size.width()) / 2, (height() - size.height()) / 2), size));
}

}  // namespace zd
