#pragma once

// The connection glyph as an item: the design space fitted by min(width / 1080, height / 520) and
// centred, the rings in the accent's ink (its light tint in the dark scheme). progress can be
// animated; every change redraws.

#include <QQuickPaintedItem>
#include <QTransform>
#include <QtQml/qqmlregistration.h>

#include "Design/OrvoShellColor.hpp"

namespace zd {

class OrvoR7ConnectionGlyph : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(qreal progress READ progress WRITE setProgress NOTIFY progressChanged)
    Q_PROPERTY(zd::OrvoShellColor accent READ accent WRITE setAccent NOTIFY accentChanged)

public:
    explicit OrvoR7ConnectionGlyph(QQuickItem* parent = nullptr);

    void paint(QPainter* painter) override;

    qreal progress() const { return progress_; }
    void setProgress(qreal progress);
    OrvoShellColor accent() const { return accent_; }
    void setAccent(OrvoShellColor accent);

    // The scale that fits the 1080 by 520 design box into a canvas.
    static qreal fitScale(qreal width, qreal height);
    // From design space to a canvas: the design centre on the canvas centre, at fitScale.
    static QTransform fitTransform(qreal width, qreal height);
    // The ink for an accent in a colour scheme.
    static QColor inkFor(OrvoShellColor accent, int scheme);

Q_SIGNALS:
    void progressChanged();
    void accentChanged();

private:
    qreal progress_ = 0;
    OrvoShellColor accent_;
};

}  // namespace zd
