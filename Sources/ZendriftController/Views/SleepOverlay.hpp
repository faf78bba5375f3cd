#pragma once

// The rules of the dashboard's sleep overlay: present only while the Mac is being put to sleep,
// waits for sleep or sleeps, with the title and note of each of these phases.

#include <QString>
#include <QtQml/qqmlregistration.h>

#include "ZendriftController/Views/DashboardPart.hpp"

namespace zd::controller {

class SleepOverlay : public DashboardPart {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool shown READ shown NOTIFY changed)
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(QString note READ note NOTIFY changed)

public:
    explicit SleepOverlay(QObject* parent = nullptr) : DashboardPart(parent) { prime(); }

    bool shown() const { return ready() && dashboard::sleepOverlayShown(state()); }
    QString title() const { return shown() ? dashboard::qtext(dashboard::sleepOverlayTitle(state())) : QString(); }
    QString note() const { return shown() ? dashboard::qtext(dashboard::sleepOverlayNote(state())) : QString(); }

Q_SIGNALS:
    void changed();
};

}  // namespace zd::controller
