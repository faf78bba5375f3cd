#pragma once

// The setup wizard's rules beyond drawing: the gates of its buttons, the step content it shows,
// the navigation row, the discard confirmation, the help and conditions groups with the readings
// of the Universal Control basics they trigger, and the two finishing actions. Everything it
// edits lives in the app model; it owns only the sheet's four flags.

#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <memory>

#include "Support/Async.hpp"
#include "ZendriftController/Bridge/AppModelBridge.hpp"
#include "ZendriftController/Bridge/ConnectionSetupBridge.hpp"
#include "ZendriftController/Bridge/ModelBridge.hpp"
#include "ZendriftController/Views/ViewRules.hpp"

namespace zd::controller {

// The wizard's gates over the model's state; the finishing task re-reads them after its probe.
struct SetupGates {
    static bool isBusy(const AppModel& model);
    static bool targetAvailable(const AppModel& model);
    static bool setupComplete(const AppModel& model) { return model.setup().appliedConfiguration().setupComplete; }
    // setup may be null (no connection setup model): its readiness then counts as unknown.
    static bool readyToStart(const AppModel& model, const ConnectionSetup* setup);
};

class SetupView : public ModelBridge, public QQmlParserStatus {
    Q_OBJECT
    QML_NAMED_ELEMENT(SetupViewRules)
    Q_INTERFACES(QQmlParserStatus)
    Q_PROPERTY(QObject* model READ model WRITE setModel NOTIFY modelChanged)
    Q_PROPERTY(QObject* connections READ connections WRITE setConnections NOTIFY connectionsChanged)
    // Any object with notifying isDeferringInstall, lastFailure and statusText (the updater's adapter).
    Q_PROPERTY(QObject* updater READ updater WRITE setUpdater NOTIFY updaterChanged)

    Q_PROPERTY(bool showAdvancedDisplay READ showAdvancedDisplay WRITE setShowAdvancedDisplay NOTIFY showAdvancedDisplayChanged)
    Q_PROPERTY(bool showRuntimeConditions READ showRuntimeConditions WRITE setShowRuntimeConditions NOTIFY showRuntimeConditionsChanged)
    Q_PROPERTY(bool showHelp READ showHelp WRITE setShowHelp NOTIFY showHelpChanged)
    Q_PROPERTY(bool confirmDiscard READ confirmDiscard NOTIFY confirmDiscardChanged)

    Q_PROPERTY(bool isBusy READ isBusy NOTIFY isBusyChanged)
    Q_PROPERTY(bool targetAvailable READ targetAvailable NOTIFY targetAvailableChanged)
    Q_PROPERTY(bool readyToStart READ readyToStart NOTIFY readyToStartChanged)
    Q_PROPERTY(bool setupComplete READ setupComplete NOTIFY setupCompleteChanged)
    Q_PROPERTY(bool hasReadIssue READ hasReadIssue NOTIFY hasReadIssueChanged)
    Q_PROPERTY(bool demo READ demo NOTIFY demoChanged)
    // "1 / 3" …; empty while the configuration is unreadable.
    Q_PROPERTY(QString stepCounter READ stepCounter NOTIFY stepCounterChanged)
    // "readIssue", "demoConnection", "connection", "chooseDevice" or "startUsing".
    Q_PROPERTY(QString content READ content NOTIFY contentChanged)
    Q_PROPERTY(bool discardEnabled READ discardEnabled NOTIFY discardEnabledChanged)
    Q_PROPERTY(bool showBack READ showBack NOTIFY showBackChanged)
    Q_PROPERTY(bool showNext READ showNext NOTIFY showNextChanged)
    Q_PROPERTY(bool nextEnabled READ nextEnabled NOTIFY nextEnabledChanged)
    Q_PROPERTY(bool showSaveOnly READ showSaveOnly NOTIFY showSaveOnlyChanged)
    Q_PROPERTY(bool saveOnlyEnabled READ saveOnlyEnabled NOTIFY saveOnlyEnabledChanged)
    Q_PROPERTY(bool showStart READ showStart NOTIFY showStartChanged)
    Q_PROPERTY(bool startEnabled READ startEnabled NOTIFY startEnabledChanged)
    Q_PROPERTY(QString startTitle READ startTitle NOTIFY startTitleChanged)
    Q_PROPERTY(bool deferringInstall READ deferringInstall NOTIFY deferringInstallChanged)
    // The last failed update check, as the settings sheet shows it (the menus send people there).
    Q_PROPERTY(QString updateFailureLine READ updateFailureLine NOTIFY updateFailureLineChanged)

public:
    static constexpr std::string_view connectionHelpHint = "connection-help";

    explicit SetupView(QObject* parent = nullptr);
    ~SetupView() override;

    QObject* model() const { return model_; }
    void setModel(QObject* model);
    QObject* connections() const { return connections_; }
    void setConnections(QObject* connections);
    QObject* updater() const { return updater_; }
    void setUpdater(QObject* updater);

    bool showAdvancedDisplay() const { return showAdvancedDisplay_; }
    void setShowAdvancedDisplay(bool shown);
    bool showRuntimeConditions() const { return showRuntimeConditions_; }
    void setShowRuntimeConditions(bool shown);
    bool showHelp() const { return showHelp_; }
    void setShowHelp(bool shown);
    bool confirmDiscard() const { return confirmDiscard_; }

    bool isBusy() const;
    bool targetAvailable() const;
    bool readyToStart() const;
    bool setupComplete() const;
    bool hasReadIssue() const;
    bool demo() const;
    int step() const;
    QString stepCounter() const;
    QString content() const;
    bool discardEnabled() const { return model_ && !hasReadIssue(); }
    bool showBack() const { return model_ && !hasReadIssue() && step() >= 1; }
    bool showNext() const { return model_ && !hasReadIssue() && step() <= 1; }
    bool nextEnabled() const;
    bool showSaveOnly() const { return model_ && !hasReadIssue() && step() > 1 && setupComplete(); }
    bool saveOnlyEnabled() const;
    bool showStart() const { return model_ && !hasReadIssue() && step() > 1; }
    bool startEnabled() const;
    QString startTitle() const { return demo() ? QStringLiteral("开始演示") : QStringLiteral("在 iPad 上显示 Mac"); }
    bool deferringInstall() const;
    QString updateFailureLine() const { return zd::controller::updateFailureLine(updater_); }

    // "关闭", Escape and "稍后设置": the draft is kept and the sheet closes; nothing while busy.
    Q_INVOKABLE void close();
    // "放弃草稿": asks first; the confirmation's two answers.
    Q_INVOKABLE void askDiscard();
    Q_INVOKABLE void discard();
    Q_INVOKABLE void keepEditing();
    Q_INVOKABLE void back();
    Q_INVOKABLE void next();
    Q_INVOKABLE void retryConfigurationRead();
    Q_INVOKABLE void exportDiagnostics();
    // The runtime choice: only the model changes the configuration.
    Q_INVOKABLE void changeRuntime(bool demo);
    // A fresh reading of this Mac's Universal Control settings into the model.
    Q_INVOKABLE void readBasics();
    // The finishing actions of the last step.
    Q_INVOKABLE void saveOnly();
    Q_INVOKABLE void start();

    std::shared_ptr<AppModel> appModel() const;
    std::shared_ptr<ConnectionSetup> setupModel() const;
    // The last finishing task, for tests.
    const Task<void>& finishing() const { return finishing_; }

    void classBegin() override {}
    void componentComplete() override;

Q_SIGNALS:
    void modelChanged();
    void connectionsChanged();
    void updaterChanged();
    void showAdvancedDisplayChanged();
    void showRuntimeConditionsChanged();
    void showHelpChanged();
    void confirmDiscardChanged();
    void isBusyChanged();
    void targetAvailableChanged();
    void readyToStartChanged();
    void setupCompleteChanged();
    void hasReadIssueChanged();
    void demoChanged();
    void stepCounterChanged();
    void contentChanged();
    void discardEnabledChanged();
    void showBackChanged();
    void showNextChanged();
    void nextEnabledChanged();
    void showSaveOnlyChanged();
    void saveOnlyEnabledChanged();
    void showStartChanged();
    void startEnabledChanged();
    void startTitleChanged();
    void deferringInstallChanged();
    void updateFailureLineChanged();

private:
    void checkHelpShown();

    QPointer<AppModelBridge> model_;
    QPointer<ConnectionSetupBridge> connections_;
    QPointer<QObject> updater_;
    bool showAdvancedDisplay_ = false;
    bool showRuntimeConditions_ = false;
    bool showHelp_ = false;
    bool confirmDiscard_ = false;
    bool helpContentShown_ = false;
    bool complete_ = false;
    Task<void> finishing_;
};

}  // namespace zd::controller
