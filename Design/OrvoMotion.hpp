#pragma once

// The design's animation curves and the identity rule of views that cross-fade under reduce motion.

#include <QObject>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

namespace zd {

class OrvoMotion : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    // Cubic Bézier control points for Easing.Bezier.
    Q_PROPERTY(QVariantList easeInOut READ easeInOut CONSTANT)
    Q_PROPERTY(QVariantList easeOut READ easeOut CONSTANT)
    // The common fallback under reduce motion: ease-in-out over 0.25 s.
    Q_PROPERTY(int reducedDuration READ reducedDuration CONSTANT)

public:
    using QObject::QObject;

    QVariantList easeInOut() const { return {0.42, 0.0, 0.58, 1.0, 1.0, 1.0}; }
    QVariantList easeOut() const { return {0.0, 0.0, 0.58, 1.0, 1.0, 1.0}; }
    int reducedDuration() const { return 250; }

    // value × 100 truncated toward zero: a new whole hundredth is a new identity. Not a number has
    // an identity of its own (the smallest integer); infinities and values beyond the integers are
    // held at the ends of the rest.
    static int hundredthsOf(double value);
    Q_INVOKABLE int hundredths(double value) const { return hundredthsOf(value); }
};

}  // namespace zd
