#pragma once

// The rules of the main window's dashboard: the accent from the user's shell colour (followed as it
// changes), the sidebar's card and actions, which sections the detail column holds, the
// connection overview, the readiness note, the notice row, the mode cards and the recovery
// buttons, the demo-fault choice, the event log and the toolbar. The QML lays them out.

#include <QColor>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <optional>
#include <string>

#include "Platform/UserDefaults.hpp"
#include "Support/Published.hpp"
#include "ZendriftController/Views/DashboardPart.hpp"

namespace zd::controller {

class Dashboard : public DashboardPart {
    Q_OBJECT
    QML_ELEMENT
    // Frame.
    Q_PROPERTY(QString shellColorName READ shellColorName NOTIFY shellColorNameChanged)
    Q_PROPERTY(QColor accent READ accent NOTIFY accentChanged)
    // The soft buttons' accent, an OrvoShellColor raw value.
    Q_PROPERTY(QString shellColor READ shellColor NOTIFY shellColorChanged)
    Q_PROPERTY(QString macCardTitle READ macCardTitle NOTIFY macCardChanged)
    Q_PROPERTY(QString macCardDetail READ macCardDetail NOTIFY macCardChanged)
    Q_PROPERTY(bool navigationEnabled READ navigationEnabled NOTIFY navigationEnabledChanged)
    // "wirelessNotice", "overview", "modeCards", "reconnect", "readinessNote", "readIssue" or
    // "userNotice", "details", "wakeRecovery", "failure", "demoFaults", "eventLog": those present.
    Q_PROPERTY(QStringList sections READ sections NOTIFY sectionsChanged)
    // Overview.
    Q_PROPERTY(bool headingConnected READ headingConnected NOTIFY overviewChanged)
    // An OrvoConnectionMood.
    Q_PROPERTY(int stageMood READ stageMood NOTIFY overviewChanged)
    Q_PROPERTY(QString stageLeftName READ stageLeftName NOTIFY overviewChanged)
    // "progress", "failure", "link" or "verified"; its symbol (empty for progress).
    Q_PROPERTY(QString indicator READ indicator NOTIFY overviewChanged)
    Q_PROPERTY(QString indicatorSymbol READ indicatorSymbol NOTIFY overviewChanged)
    Q_PROPERTY(QString statusTitle READ statusTitle NOTIFY overviewChanged)
    // Empty when there is no such line.
    Q_PROPERTY(QString failureLine READ failureLine NOTIFY overviewChanged)
    Q_PROPERTY(QString guidanceLine READ guidanceLine NOTIFY overviewChanged)
    Q_PROPERTY(QString readinessNote READ readinessNote NOTIFY readinessNoteChanged)
    // The read-problem banner or the user notice: {banner, text, attention, symbol, accessibleLabel},
    // or null.
    Q_PROPERTY(QVariant notice READ notice NOTIFY noticeChanged)
    // {mode, title, icon, subtitle, key, outlined, enabled}, for mac, ipad and sleep.
    Q_PROPERTY(QVariantList modeCards READ modeCards NOTIFY modeCardsChanged)
    // {shortcut, title, keyHint, icon, note, enabled}, for restore, stop and release.
    Q_PROPERTY(QVariantList recoveryButtons READ recoveryButtons NOTIFY recoveryButtonsChanged)
    // Demo faults, event log and toolbar.
    Q_PROPERTY(bool demo READ demo NOTIFY demoChanged)
    Q_PROPERTY(QStringList faults READ faults CONSTANT)
    // The picker's choice; "正常连接" for every new dashboard, whatever the backend holds.
    Q_PROPERTY(QString fault READ fault WRITE setFault NOTIFY faultChanged)
    Q_PROPERTY(bool busyControlsEnabled READ busyControlsEnabled NOTIFY busyControlsEnabledChanged)
    // The last five events, oldest first: {id, time, message}.
    Q_PROPERTY(QVariantList events READ events NOTIFY eventsChanged)

public:
    static constexpr std::string_view shellColorKey = "orvoShellColor";

    // This Mac's name for people, nothing when the system gives none; tests replace it.
    static std::function<std::optional<std::string>()>& hostName();
    // The user defaults the shell colour is read from; tests replace it before a dashboard is made.
    static std::function<UserDefaults&()>& defaults();

    explicit Dashboard(QObject* parent = nullptr);

    QString shellColorName() const { return shellColorName_; }
    QColor accent() const;
    QString shellColor() const;
    QString macCardTitle() const;
    QString macCardDetail() const;
    bool navigationEnabled() const;
    QStringList sections() const;
    bool headingConnected() const;
    int stageMood() const;
    QString stageLeftName() const;
    QString indicator() const;
    QString indicatorSymbol() const;
    QString statusTitle() const;
    QString failureLine() const;
    QString guidanceLine() const;
    QString readinessNote() const;
    QVariant notice() const;
    QVariantList modeCards() const;
    QVariantList recoveryButtons() const;
    bool demo() const { return state().demo; }
    QStringList faults() const;
    QString fault() const { return fault_; }
    void setFault(const QString& fault);
    bool busyControlsEnabled() const;
    QVariantList events() const;

    // The mode cards: "mac", "ipad" or "sleep".
    Q_INVOKABLE zd::controller::OperationHandle* run(const QString& mode);
    // The recovery buttons and panels: "restore", "stop", "release" or "ipadMode", as from a button.
    Q_INVOKABLE zd::controller::OperationHandle* performShortcut(const QString& shortcut);
    // "设备与连接" (sidebar and toolbar).
    Q_INVOKABLE void openSettings();
    // "新手引导".
    Q_INVOKABLE void openGuide();
    Q_INVOKABLE zd::controller::OperationHandle* exportDiagnostics();
    Q_INVOKABLE void retryConfigurationRead();

Q_SIGNALS:
    void shellColorNameChanged();
    void accentChanged();
    void shellColorChanged();
    void macCardChanged();
    void navigationEnabledChanged();
    void sectionsChanged();
    void overviewChanged();
    void readinessNoteChanged();
    void noticeChanged();
    void modeCardsChanged();
    void recoveryButtonsChanged();
    void demoChanged();
    void faultChanged();
    void busyControlsEnabledChanged();
    void eventsChanged();

private:
    void readShellColor();

    QString shellColorName_;
    QString hostTitle_;
    QString fault_;
    Subscription defaultsChanges_;
};

}  // namespace zd::controller
