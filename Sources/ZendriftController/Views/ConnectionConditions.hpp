#pragma once

// The rules of the dashboard's "连接详情与诊断": the hot-key lines, the four condition tiles, the
// last time the keyboard and pointer were seen connected, the Universal Control basics, the
// diagnosis checklist, and the enablement of "重新检查", "检查连接条件", "等待并恢复" and
// "断开 iPad 键鼠".

#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include "ZendriftController/Views/DashboardPart.hpp"

namespace zd::controller {

class ConnectionConditions : public DashboardPart {
    Q_OBJECT
    QML_ELEMENT
    // The hot-key lines and "断开 iPad 键鼠" exist only outside demo mode.
    Q_PROPERTY(bool realDevices READ realDevices NOTIFY realDevicesChanged)
    Q_PROPERTY(QString hotKeyStatus READ hotKeyStatus NOTIFY hotKeyStatusChanged)
    Q_PROPERTY(QString hotKeyNote READ hotKeyNote CONSTANT)
    // {title, stateText, ready} for "随航画面", "通用控制", "备用屏幕", "主屏与镜像".
    Q_PROPERTY(QVariantList tiles READ tiles NOTIFY tilesChanged)
    // The time of day of the last connected observation, empty when no line is shown.
    Q_PROPERTY(QString lastSeen READ lastSeen NOTIFY lastSeenChanged)
    // The snapshot's basics for BasicsView, or null.
    Q_PROPERTY(QVariant basics READ basics NOTIFY basicsChanged)
    Q_PROPERTY(bool actionsEnabled READ actionsEnabled NOTIFY enablementChanged)
    Q_PROPERTY(bool diagnoseEnabled READ diagnoseEnabled NOTIFY enablementChanged)
    Q_PROPERTY(bool diagnosing READ diagnosing NOTIFY enablementChanged)
    Q_PROPERTY(bool hasReport READ hasReport NOTIFY reportChanged)
    Q_PROPERTY(QString reportTime READ reportTime NOTIFY reportChanged)
    // {id, title, symbol, color ("teal", "orange" or "secondary"), detail}, in the report's order.
    Q_PROPERTY(QVariantList checklist READ checklist NOTIFY reportChanged)

public:
    explicit ConnectionConditions(QObject* parent = nullptr);

    bool realDevices() const { return !state().demo; }
    QString hotKeyStatus() const { return dashboard::qtext(state().displayHotKeyStatus); }
    QString hotKeyNote() const { return dashboard::qtext(dashboard::hotKeyNote); }
    QVariantList tiles() const;
    QString lastSeen() const;
    QVariant basics() const;
    bool actionsEnabled() const { return dashboard::connectionActionsEnabled(state()); }
    bool diagnoseEnabled() const { return dashboard::diagnoseEnabled(state()); }
    bool diagnosing() const { return state().diagnosisBusy; }
    bool hasReport() const { return state().report.has_value(); }
    QString reportTime() const;
    QVariantList checklist() const;

    // "重新检查": a refresh that reads Universal Control too.
    Q_INVOKABLE zd::controller::OperationHandle* recheck();
    Q_INVOKABLE zd::controller::OperationHandle* diagnose();
    Q_INVOKABLE void recoverConnection();
    Q_INVOKABLE zd::controller::OperationHandle* disconnectInput();

Q_SIGNALS:
    void realDevicesChanged();
    void hotKeyStatusChanged();
    void tilesChanged();
    void lastSeenChanged();
    void basicsChanged();
    void enablementChanged();
    void reportChanged();
};

}  // namespace zd::controller
