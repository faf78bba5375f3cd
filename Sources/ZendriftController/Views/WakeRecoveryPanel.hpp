#pragma once

// The rules of the dashboard's wake-recovery panel: present from the first recovery of the run on,
// its title with the trigger, the current sentence, the progress lines in whole seconds, the
// contention warning, and the stop button while a recovery runs.

#include <QString>
#include <QtQml/qqmlregistration.h>

#include "ZendriftController/Views/DashboardPart.hpp"

namespace zd::controller {

class WakeRecoveryPanel : public DashboardPart {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool shown READ shown NOTIFY changed)
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(QString detail READ detail NOTIFY changed)
    // Empty while no unlock-screen display is being prepared.
    Q_PROPERTY(QString unlockDisplayLine READ unlockDisplayLine NOTIFY changed)
    Q_PROPERTY(QString unlockWaitLine READ unlockWaitLine NOTIFY changed)
    // Empty when there is none.
    Q_PROPERTY(QString contentionWarning READ contentionWarning NOTIFY changed)
    Q_PROPERTY(bool stopShown READ stopShown NOTIFY changed)

public:
    explicit WakeRecoveryPanel(QObject* parent = nullptr) : DashboardPart(parent) { prime(); }

    bool shown() const { return dashboard::recoveryPanelShown(state()); }
    QString title() const { return dashboard::qtext(dashboard::recoveryTitle(state())); }
    QString detail() const { return dashboard::qtext(state().recovery.detail); }
    QString unlockDisplayLine() const { return dashboard::qtext(dashboard::unlockDisplayLine(state()).value_or("")); }
    QString unlockWaitLine() const { return dashboard::qtext(dashboard::unlockWaitLine(state())); }
    QString contentionWarning() const { return dashboard::qtext(state().recovery.contentionWarning.value_or("")); }
    bool stopShown() const { return state().recoveryActive; }

    // "停止恢复 · ⌃⌥⌘S", as the button's shortcut.
    Q_INVOKABLE zd::controller::OperationHandle* stop();

Q_SIGNALS:
    void changed();
};

}  // namespace zd::controller
