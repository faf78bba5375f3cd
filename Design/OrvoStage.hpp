#pragma once

// The soft connection stage's inputs and arithmetic: the mood and what stands on the right, the
// stage progress, and where and how the pictures stand for a progress and a stage size.

#include <QObject>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

namespace zd {

namespace OrvoConnectionMood {
Q_NAMESPACE
QML_ELEMENT
enum Mood { Idle, Connecting, Connected, Attention };
Q_ENUM_NS(Mood)
}  // namespace OrvoConnectionMood

namespace OrvoStageRightDevice {
Q_NAMESPACE
QML_ELEMENT
enum Device { Mac, AddMac };
Q_ENUM_NS(Device)
}  // namespace OrvoStageRightDevice

struct OrvoStageGeometry {
    static qreal moodProgress(OrvoConnectionMood::Mood mood);
    // The override when there is one (a number), else the mood's progress.
    static qreal stageProgress(OrvoConnectionMood::Mood mood, const QVariant& progressOverride);
    // The fitting of the glyph: the 1080 by 520 design box in the stage.
    static qreal scale(qreal width, qreal height);
    // Half the ring centres' distance on the stage: where the pictures' centres stand.
    static qreal halfDistance(qreal progress, qreal scale);
    // Degrees, from the raw progress: the tablet leans anticlockwise, the laptop clockwise.
    static qreal tabletRotation(qreal progress) { return (1 - progress) * -8; }
    static qreal macRotation(qreal progress) { return (1 - progress) * 6; }
    // 0, except with an override under reduce motion: its whole hundredths.
    static int identity(const QVariant& progressOverride, bool reduceMotion);
};

class OrvoStageLayout : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    using QObject::QObject;
    Q_INVOKABLE qreal moodProgress(int mood) const;
    Q_INVOKABLE qreal stageProgress(int mood, const QVariant& progressOverride) const;
    Q_INVOKABLE qreal scale(qreal width, qreal height) const { return OrvoStageGeometry::scale(width, height); }
    Q_INVOKABLE qreal halfDistance(qreal progress, qreal scale) const {
        return OrvoStageGeometry::halfDistance(progress, scale);
    }
    Q_INVOKABLE qreal tabletRotation(qreal progress) const { return OrvoStageGeometry::tabletRotation(progress); }
    Q_INVOKABLE qreal macRotation(qreal progress) const { return OrvoStageGeometry::macRotation(progress); }
    Q_INVOKABLE int identity(const QVariant& progressOverride, bool reduceMotion) const {
        return OrvoStageGeometry::identity(progressOverride, reduceMotion);
    }
};

}  // namespace zd
