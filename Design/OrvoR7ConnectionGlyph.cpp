/*
 * Paints the glyph by mapping a fixed design space onto the item and leaving the drawing to
 * OrvoR7Geometry. Progress, accent and the shared colour scheme each trigger a repaint, and the
 * ink is chosen anew in every paint.
 */
#include "Design/OrvoR7ConnectionGlyph.hpp"

#include <QPainter>

#include <algorithm>
#include <cmath>

#include "Design/Assign.hpp"
#include "Design/OrvoEnvironment.hpp"
#include "Design/OrvoR7Geometry.hpp"

namespace zd {

OrvoR7ConnectionGlyph::OrvoR7ConnectionGlyph(QQuickItem* parent) : QQuickPaintedItem(parent) {
    setAntialiasing(true);
    connect(&OrvoEnvironment::instance(), &OrvoEnvironment::colorSchemeChanged, this, [this] { update(); });
}

void OrvoR7ConnectionGlyph::setProgress(qreal progress) {
    // NaN never equals itself, so without the second test, setting NaN again would signal and
    // repaint each time.
    if (progress == progress_ || (std::isnan(progress) && std::isnan(progress_))) return;
    progress_ = progress;
    Q_EMIT progressChanged();
    update();
}

void OrvoR7ConnectionGlyph::setAccent(OrvoShellColor accent) {
    if (!assignChanged(accent_, accent)) return;
    Q_EMIT accentChanged();
    update();
}

qreal OrvoR7ConnectionGlyph::fitScale(qreal width, qreal height) { return std::min(width / 1080, height / 520); }

QColor OrvoR7ConnectionGlyph::inkFor(OrvoShellColor accent, int scheme) {
    return OrvoR7Geometry::color(scheme == OrvoEnvironment::Dark ? accent.lightInk() : accent.ink(), 1);
}

QTransform OrvoR7ConnectionGlyph::fitTransform(qreal width, qreal height) {
    const qreal s = fitScale(width, height);
    // The scale applies first, then the move. At 1080 by 520 the scale is 1 and the shift (28,
    // -252), which takes the design centre (512, 512) to (540, 260).
    return QTransform::fromTranslate(width / 2 - 512 * s, height / 2 - 512 * s).scale(s, s);
}

void OrvoR7ConnectionGlyph::paint(QPainter* painter) {
    // Written as a negation so that a NaN scale is skipped along with an empty item.
    if (!(fitScale(width(), height()) > 0)) return;
    painter->setRenderHint(QPainter::Antialiasing, antialiasing());
    // The true combines the fit with the transform already on the painter instead of replacing it.
    painter->setTransform(fitTransform(width(), height()), true);
    OrvoR7Geometry::draw(*painter, progress_, inkFor(accent_, OrvoEnvironment::instance().colorScheme()));
}

}  // namespace zd
