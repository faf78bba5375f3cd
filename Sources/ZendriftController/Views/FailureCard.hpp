#pragma once

// The rules of the dashboard's failure card: present while the engine has a failure; its message,
// remedy and code, the spare-display warning, the first action chosen by the code, the restore
// button and "打开显示器设置", with their enablement.

#include <QString>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <string_view>

#include "ZendriftController/Views/DashboardPart.hpp"

namespace zd::controller {

class FailureCard : public DashboardPart {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool shown READ shown NOTIFY changed)
    Q_PROPERTY(QString message READ message NOTIFY changed)
    Q_PROPERTY(QString remedy READ remedy NOTIFY changed)
    Q_PROPERTY(QString code READ code NOTIFY changed)
    // The spare-display warning, empty for other failures.
    Q_PROPERTY(QString warning READ warning NOTIFY changed)
    // "repairRecord", "reviewRatio" or "retry", and its button's title.
    Q_PROPERTY(QString firstAction READ firstAction NOTIFY changed)
    Q_PROPERTY(QString firstActionTitle READ firstActionTitle NOTIFY changed)
    Q_PROPERTY(bool firstActionEnabled READ firstActionEnabled NOTIFY changed)
    Q_PROPERTY(bool restoreEnabled READ restoreEnabled NOTIFY changed)

public:
    // The settings opener (true when a settings window shows the page); tests may replace it.
    static std::function<bool(std::string_view)>& urlOpener();

    explicit FailureCard(QObject* parent = nullptr) : DashboardPart(parent) { prime(); }

    bool shown() const { return state().failure.has_value(); }
    QString message() const { return shown() ? dashboard::qtext(state().failure->message()) : QString(); }
    QString remedy() const { return shown() ? dashboard::qtext(state().failure->remedy()) : QString(); }
    QString code() const { return shown() ? dashboard::qtext(state().failure->codeText()) : QString(); }
    QString warning() const;
    QString firstAction() const;
    QString firstActionTitle() const;
    bool firstActionEnabled() const { return dashboard::firstActionEnabled(state()); }
    bool restoreEnabled() const { return dashboard::restoreEnabled(state()); }

    // The first action's operation; nothing when it is disabled now.
    Q_INVOKABLE zd::controller::OperationHandle* performFirstAction();
    // "恢复 Mac 画面", as the shortcut's button.
    Q_INVOKABLE zd::controller::OperationHandle* restore();
    // "打开显示器设置": the Displays settings, whatever runs; where this desktop has none, the
    // model's notice says so.
    Q_INVOKABLE void openDisplaySettings() const;

Q_SIGNALS:
    void changed();
};

}  // namespace zd::controller
