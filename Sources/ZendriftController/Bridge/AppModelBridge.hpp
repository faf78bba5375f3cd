#pragma once

// The app model on QML: its published state and the values computed from it, the engine and the
// wake recovery as adapters of their own (the engine's adapter is replaced when the model rebuilds
// its engine), edits that replace a whole value, and the model's operations as invokables.
//
// Modes travel as their raw names ("mac", "ipad", "sleep"), shortcuts as theirs ("restore",
// "stop", "release", "ipadMode"). An asynchronous operation returns its handle; a synchronous
// one that can fail returns its failure's text (empty on success).

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>

#include <map>
#include <memory>
#include <vector>

#include "ZendriftController/Bridge/Gadgets.hpp"
#include "ZendriftController/Bridge/ModelBridge.hpp"
#include "ZendriftController/Bridge/OperationHandle.hpp"
#include "ZendriftController/Bridge/TransitionEngineBridge.hpp"
#include "ZendriftController/Model/AppModel/AppModel.hpp"

namespace zd::controller {

class LauncherReadinessGadget {
    Q_GADGET
    QML_VALUE_TYPE(launcherReadiness)
    Q_PROPERTY(bool setupComplete MEMBER setupComplete)
    Q_PROPERTY(bool loginEnabled MEMBER loginEnabled)
    Q_PROPERTY(bool remembersMode MEMBER remembersMode)
    Q_PROPERTY(bool hasMacIntent MEMBER hasMacIntent)
    Q_PROPERTY(QVariant videoServiceRunning MEMBER videoServiceRunning)

public:
    LauncherReadinessGadget() = default;
    explicit LauncherReadinessGadget(const shared::LauncherReadiness& r)
        : setupComplete(r.setupComplete),
          loginEnabled(r.loginEnabled),
          remembersMode(r.remembersMode),
          hasMacIntent(r.hasMacIntent),
          videoServiceRunning(gadget::optional(r.videoServiceRunning)) {}
    bool setupComplete = false, loginEnabled = false, remembersMode = false, hasMacIntent = false;
    QVariant videoServiceRunning;
    friend bool operator==(const LauncherReadinessGadget&, const LauncherReadinessGadget&) = default;
};

class AppModelBridge : public ModelBridge {
    Q_OBJECT
    Q_PROPERTY(zd::controller::TransitionEngineBridge* engine READ engine NOTIFY engineChanged)
    Q_PROPERTY(zd::controller::WakeRecoveryBridge* recovery READ recovery CONSTANT)

    Q_PROPERTY(zd::controller::ConfigurationGadget configuration READ configuration NOTIFY configurationChanged)
    Q_PROPERTY(zd::controller::ConfigurationGadget appliedConfiguration READ appliedConfiguration NOTIFY appliedConfigurationChanged)
    Q_PROPERTY(QString configurationReadIssue READ configurationReadIssue NOTIFY configurationReadIssueChanged)
    Q_PROPERTY(bool showSetup READ showSetup NOTIFY showSetupChanged)
    Q_PROPERTY(bool settingsMode READ settingsMode NOTIFY settingsModeChanged)
    Q_PROPERTY(bool setupBusy READ setupBusy NOTIFY setupBusyChanged)
    Q_PROPERTY(int setupStep READ setupStep NOTIFY setupStepChanged)
    Q_PROPERTY(QString setupMessage READ setupMessage NOTIFY setupMessageChanged)
    Q_PROPERTY(QString setupDraftNotice READ setupDraftNotice NOTIFY setupDraftNoticeChanged)
    Q_PROPERTY(QStringList setupReadHints READ setupReadHints NOTIFY setupReadHintsChanged)
    Q_PROPERTY(bool reviewDisplayRatio READ reviewDisplayRatio NOTIFY reviewDisplayRatioChanged)
    // DeviceGadgets, in the order the native agent listed them.
    Q_PROPERTY(QVariantList devices READ devices NOTIFY devicesChanged)
    // A BasicsGadget, or null.
    Q_PROPERTY(QVariant setupBasics READ setupBasics NOTIFY setupBasicsChanged)
    Q_PROPERTY(bool diagnosisBusy READ diagnosisBusy NOTIFY diagnosisBusyChanged)
    // A ConnectionReportGadget, or null.
    Q_PROPERTY(QVariant connectionReport READ connectionReport NOTIFY connectionReportChanged)
    Q_PROPERTY(QString loginItemStatus READ loginItemStatus NOTIFY loginItemStatusChanged)
    Q_PROPERTY(bool loginItemBusy READ loginItemBusy NOTIFY loginItemBusyChanged)
    Q_PROPERTY(QString displayHotKeyStatus READ displayHotKeyStatus NOTIFY displayHotKeyStatusChanged)
    Q_PROPERTY(zd::controller::UserNoticeGadget userNoticeState READ userNoticeState NOTIFY userNoticeStateChanged)
    Q_PROPERTY(QVariant ipadGuidanceNotice READ ipadGuidanceNotice NOTIFY ipadGuidanceNoticeChanged)
    Q_PROPERTY(bool releasingIPad READ releasingIPad NOTIFY releasingIPadChanged)
    Q_PROPERTY(bool stoppingRecovery READ stoppingRecovery NOTIFY stoppingRecoveryChanged)
    Q_PROPERTY(bool ownershipReleased READ ownershipReleased NOTIFY ownershipReleasedChanged)
    Q_PROPERTY(bool awaitingIPadConnection READ awaitingIPadConnection NOTIFY awaitingIPadConnectionChanged)
    // ModeGadgets and ShortcutGadgets, in their order.
    Q_PROPERTY(QVariantList modes READ modes CONSTANT)
    Q_PROPERTY(QVariantList shortcuts READ shortcuts CONSTANT)
    // The demo backend's next fault, as its text ("正常连接", ...); writing sets it.
    Q_PROPERTY(QString demoFault READ demoFault WRITE setDemoFault NOTIFY demoFaultChanged)
    Q_PROPERTY(QStringList demoFaults READ demoFaults CONSTANT)

    // Computed.
    Q_PROPERTY(bool canContinuePairing READ canContinuePairing NOTIFY canContinuePairingChanged)
    Q_PROPERTY(bool modeActionsAvailable READ modeActionsAvailable NOTIFY modeActionsAvailableChanged)
    Q_PROPERTY(QString connectionTitle READ connectionTitle NOTIFY connectionTitleChanged)
    Q_PROPERTY(zd::controller::LauncherReadinessGadget launcherReadiness READ launcherReadiness NOTIFY launcherReadinessChanged)

public:
    // The executor and clock are the model's.
    AppModelBridge(std::shared_ptr<AppModel> model, asio::any_io_executor executor, std::shared_ptr<Clock> clock,
                   QObject* parent = nullptr);
    ~AppModelBridge() override;

    const std::shared_ptr<AppModel>& model() const { return model_; }
    // The model's executor and clock, for the view objects whose rules run on them.
    const asio::any_io_executor& executor() const { return executor_; }
    const std::shared_ptr<Clock>& clock() const { return clock_; }
    // Re-reads the computed values whenever the other adapter announces a change (the connection
    // setup, whose state they read through the model).
    void follow(QObject* other);

    TransitionEngineBridge* engine() const { return engine_; }
    WakeRecoveryBridge* recovery() const { return recovery_; }
    ConfigurationGadget configuration() const { return ConfigurationGadget(model_->setup().configuration()); }
    ConfigurationGadget appliedConfiguration() const { return ConfigurationGadget(model_->setup().appliedConfiguration()); }
    QString configurationReadIssue() const { return gadget::text(model_->setup().configurationReadIssue()); }
    bool showSetup() const { return model_->setup().showSetup(); }
    bool settingsMode() const { return model_->setup().settingsMode(); }
    bool setupBusy() const { return model_->setup().setupBusy(); }
    int setupStep() const { return model_->setup().draft().setupStep(); }
    QString setupMessage() const { return gadget::text(model_->setup().setupMessage()); }
    QString setupDraftNotice() const { return gadget::text(model_->setup().draft().setupDraftNotice()); }
    QStringList setupReadHints() const;
    bool reviewDisplayRatio() const { return model_->setup().reviewDisplayRatio(); }
    QVariantList devices() const { return gadgetList<DeviceGadget>(model_->setup().devices()); }
    QVariant setupBasics() const { return gadgetOrNull<BasicsGadget>(model_->setup().setupBasics()); }
    bool diagnosisBusy() const { return model_->diagnosis().busy(); }
    QVariant connectionReport() const { return gadgetOrNull<ConnectionReportGadget>(model_->diagnosis().report()); }
    QString loginItemStatus() const { return gadget::text(model_->shell().loginItemStatus()); }
    bool loginItemBusy() const { return model_->shell().loginItemBusy(); }
    QString displayHotKeyStatus() const { return gadget::text(model_->shell().displayHotKeyStatus()); }
    UserNoticeGadget userNoticeState() const;
    QVariant ipadGuidanceNotice() const { return gadget::optional(model_->ipadGuidanceNotice()); }
    bool releasingIPad() const { return model_->ownership().releasingIPad(); }
    bool stoppingRecovery() const { return model_->recoveryActions().stoppingRecovery(); }
    bool ownershipReleased() const { return model_->ownership().ownershipReleased(); }
    bool awaitingIPadConnection() const { return model_->ownership().awaitingIPadConnection(); }
    QVariantList modes() const;
    QVariantList shortcuts() const;
    QString demoFault() const;
    void setDemoFault(const QString& fault);
    QStringList demoFaults() const;

    bool canContinuePairing() const { return model_->canContinuePairing(); }
    bool modeActionsAvailable() const;
    QString connectionTitle() const { return gadget::text(model_->connectionTitle()); }
    LauncherReadinessGadget launcherReadiness() const { return LauncherReadinessGadget(model_->launcherReadiness()); }

    // Edits: each replaces the whole value once (and so writes the setup draft once). A view edits
    // a copy (the property itself is a read-only reference in QML) and hands it back whole.
    Q_INVOKABLE zd::controller::ConfigurationGadget configurationCopy() const { return configuration(); }
    Q_INVOKABLE void setConfiguration(const zd::controller::ConfigurationGadget& configuration);
    Q_INVOKABLE void setSetupStep(int step);

    // Operations.
    Q_INVOKABLE void retryConfigurationRead();
    Q_INVOKABLE bool persistSetupDraft();
    Q_INVOKABLE void clearIPadGuidanceNotice();
    Q_INVOKABLE zd::controller::OperationHandle* stopRecovery();

    // Mode and recovery operations.
    Q_INVOKABLE zd::controller::OperationHandle* run(const QString& mode);
    Q_INVOKABLE zd::controller::OperationHandle* performShortcut(const QString& shortcut, const QString& source);
    Q_INVOKABLE void recoverConnection();
    // result: whether the input was disconnected.
    Q_INVOKABLE zd::controller::OperationHandle* disconnectInput();
    Q_INVOKABLE zd::controller::OperationHandle* recoverDisplayRecord();
    // result: whether the test passed.
    Q_INVOKABLE zd::controller::OperationHandle* runRecoveryTest();
    Q_INVOKABLE zd::controller::OperationHandle* diagnose();

    // The sheet and the application.
    Q_INVOKABLE void openConfiguration(bool reviewDisplay);
    Q_INVOKABLE void closeConfiguration(bool saveDraft);
    Q_INVOKABLE void restartSetupWizard();
    Q_INVOKABLE void requestQuit();
    Q_INVOKABLE zd::controller::OperationHandle* exportDiagnostics();

    // The setup wizard and the settings.
    Q_INVOKABLE void discardSetupDraft();
    Q_INVOKABLE void markSetupHintRead(const QString& hint);
    Q_INVOKABLE void changeRuntime(bool demo);
    Q_INVOKABLE zd::controller::OperationHandle* discover();
    Q_INVOKABLE void selectDevice(const QString& id);
    Q_INVOKABLE void readSetupBasics();
    Q_INVOKABLE void setSetupMessage(const QString& message);
    Q_INVOKABLE QString saveConfiguration();
    // result: whether it saved.
    Q_INVOKABLE zd::controller::OperationHandle* saveConfigurationApplyingSpareDisplayChange();
    Q_INVOKABLE zd::controller::OperationHandle* setLoginAtLaunch(bool enabled);
    Q_INVOKABLE void refreshLoginItemStatus(bool force);

Q_SIGNALS:
    void engineChanged();
    void configurationChanged();
    void appliedConfigurationChanged();
    void configurationReadIssueChanged();
    void showSetupChanged();
    void settingsModeChanged();
    void setupBusyChanged();
    void setupStepChanged();
    void setupMessageChanged();
    void setupDraftNoticeChanged();
    void setupReadHintsChanged();
    void reviewDisplayRatioChanged();
    void devicesChanged();
    void setupBasicsChanged();
    void diagnosisBusyChanged();
    void connectionReportChanged();
    void loginItemStatusChanged();
    void loginItemBusyChanged();
    void displayHotKeyStatusChanged();
    void userNoticeStateChanged();
    void ipadGuidanceNoticeChanged();
    void releasingIPadChanged();
    void stoppingRecoveryChanged();
    void ownershipReleasedChanged();
    void awaitingIPadConnectionChanged();
    void demoFaultChanged();
    void canContinuePairingChanged();
    void modeActionsAvailableChanged();
    void connectionTitleChanged();
    void launcherReadinessChanged();

private Q_SLOTS:
    void syncComputed();

private:
    void bindEngine();
    OperationHandle* start(OperationHandle::Body body);
    OperationHandle* startWithResult(OperationHandle::ResultBody body);

    std::shared_ptr<AppModel> model_;
    asio::any_io_executor executor_;
    std::shared_ptr<Clock> clock_;
    TransitionEngineBridge* engine_ = nullptr;
    WakeRecoveryBridge* recovery_ = nullptr;
    Subscription modelChanges_;
    // Meta-object indices: what each announcement of the model re-reads, and the computed values.
    std::map<AppModelProperty, std::vector<int>> feeds_;
    std::vector<int> computed_;
};

}  // namespace zd::controller
