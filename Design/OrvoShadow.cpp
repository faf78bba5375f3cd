/*
 * Paints the shadow of a list of shapes in one colour. A property change raises shadowChanged,
 * which schedules a repaint; paint then fills the shapes into an alpha-only silhouette, has
 * blurImage soften it, cuts a solid sheet of the colour to that coverage and draws the sheet at
 * the colour's own alpha. The blur and spread both follow from blurRadius_, so the margin left
 * around the shapes matches how far the blur reaches.
 */
#include "Design/OrvoShadow.hpp"

#include <QPainter>
#include <QVariantMap>

#include <algorithm>
#include <cmath>
#include <vector>

#include "Design/Assign.hpp"
#include "Design/OrvoContinuousShape.hpp"

namespace zd {

namespace {

// One box pass of the given radius along every row (horizontal) or every column.
void boxPass(std::vector<float>& data, int width, int height, int radius, bool horizontal) {
    // Works on a copy of each line with a running sum, so the cost per pixel does not grow with
    // the radius. The copy is needed because the value that leaves the window has already been
    // overwritten in data. Positions outside the image count as zero but the divisor stays 2 ×
    // radius + 1, so coverage fades towards the borders.
    const int lines = horizontal ? height : width;
    const int length = horizontal ? width : height;
    std::vector<float> line(length);
    const float scale = 1.0f / float(2 * radius + 1);
    for (int l = 0; l < lines; ++l) {
        auto at = [&](int i) -> float& { return horizontal ? data[l * width + i] : data[i * width + l]; };
        for (int i = 0; i < length; ++i) line[i] = at(i);
        float sum = 0;
        for (int i = -radius; i <= radius; ++i) sum += (i >= 0 && i < length) ? line[i] : 0.0f;
        for (int i = 0; i < length; ++i) {
            at(i) = sum * scale;
            const int add = i + radius + 1;
            const int drop = i - radius;
            if (add < length) sum += line[add];
            if (drop >= 0) sum -= line[drop];
        }
    }
}

}  // namespace

void blurImage(QImage& image, qreal sigma) {
    if (sigma <= 0 || image.isNull()) return;
    image = image.convertToFormat(QImage::Format_Alpha8);
    const int w = image.width();
    // For sigma 10 the root is about 20.02, so the box is 20 and the radius 9: an even box loses
    // one to stay centred on its pixel. At sigma 0.5 the radius is 0 and the passes change
    // nothing.
    const int h = image.height();
    // Three boxes of this width match a Gaussian of sigma.
    const int box = std::max(1, int(std::lround(std::sqrt(12.0 * sigma * sigma / 3.0 + 1.0))));
    const int radius = std::max(0, (box - 1) / 2);
    // Floats carry the values through all six passes, so rounding to whole bytes happens once, at
    // the end.
    std::vector<float> data(size_t(w) * size_t(h));
    for (int y = 0; y < h; ++y) {
        const uchar* row = image.constScanLine(y);
        for (int x = 0; x < w; ++x) data[size_t(y) * w + x] = float(row[x]);
    }
    for (int pass = 0; pass < 3; ++pass) {
        boxPass(data, w, h, radius, true);
        boxPass(data, w, h, radius, false);
    }
    for (int y = 0; y < h; ++y) {
        uchar* row = image.scanLine(y);
        for (int x = 0; x < w; ++x) row[x] = uchar(std::clamp(std::lround(data[size_t(y) * w + x]), 0L, 255L));
    }
}

OrvoShadow::OrvoShadow(QQuickItem* parent) : QQuickPaintedItem(parent) {
    setAntialiasing(true);
    // One signal serves every property, spread included, so a single connection is enough to
    // repaint after each change.
    connect(this, &OrvoShadow::shadowChanged, this, [this] { update(); });
}

void OrvoShadow::setShapes(const QVariantList& shapes) {
    if (assignChanged(shapes_, shapes)) Q_EMIT shadowChanged();
}

void OrvoShadow::setColor(const QColor& color) {
    if (assignChanged(color_, color)) Q_EMIT shadowChanged();
}

void OrvoShadow::setBlurRadius(qreal radius) {
    if (assignChanged(blurRadius_, radius)) Q_EMIT shadowChanged();
}

// Three boxes reach about 1.5 × blurRadius_. With 20, sigma is 10 and the box radius 9, a reach of
// 27 pixels inside a spread of 31.
qreal OrvoShadow::spread() const { return blurRadius_ > 0 ? std::ceil(blurRadius_ * 1.5) + 1 : 0; }

void OrvoShadow::paint(QPainter* painter) {
    const QSize size(int(std::ceil(width())), int(std::ceil(height())));
    if (size.isEmpty() || shapes_.isEmpty()) return;
    // The silhouette's coverage, blurred, then filled with the colour at its alpha: overlaps
    // count once.
    QImage silhouette(size, QImage::Format_Alpha8);
    // A new QImage holds undefined pixels, so it is cleared before drawing.
    silhouette.fill(0);
    {
        // The inner scope ends the painter before blurImage converts and rewrites the image.
        QPainter p(&silhouette);
        p.setRenderHint(QPainter::Antialiasing, antialiasing());
        p.translate(spread(), spread());
        const QColor opaque = Qt::black;
        for (const QVariant& entry : shapes_) {
            const QVariantMap shape = entry.toMap();
            const QRectF rect(shape.value("x").toDouble(), shape.value("y").toDouble(),
                              shape.value("width").toDouble(), shape.value("height").toDouble());
            QPainterPath path;
            if (shape.value("ellipse").toBool()) {
                path.addEllipse(rect);
            } else {
                path = continuousRoundedRect(rect, shape.value("radius").toDouble());
            }
            // Opacity applies per shape as it is laid over the earlier ones: two overlapping
            // shapes at 0.5 give 0.75, while a full one stays at 1.
            p.setOpacity(shape.contains("opacity") ? shape.value("opacity").toDouble() : 1.0);
            p.fillPath(path, opaque);
        }
    }
    blurImage(silhouette, blurRadius_ / 2);
    QImage shadow(size, QImage::Format_ARGB32_Premultiplied);
    QColor opaque = color_;
    opaque.setAlphaF(1);
    shadow.fill(opaque);
    {
        QPainter p(&shadow);
        // DestinationIn keeps the sheet's colour and multiplies its alpha by the silhouette's,
        // which clears everything outside the shapes.
        p.setCompositionMode(QPainter::CompositionMode_DestinationIn);
        p.drawImage(0, 0, silhouette);
    }
    painter->setOpacity(color_.alphaF());
    painter->drawImage(QPointF(0, 0), shadow);
}

}  // namespace zd
