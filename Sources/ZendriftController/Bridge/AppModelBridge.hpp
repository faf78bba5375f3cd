#pragma once

// The app model on QML: its published state and the values computed from it, the engine and the
// wake recovery as adapters of their own (the engine's adapter is replaced when the model rebuilds
// its engine), and the model's operations as invokables; the setup and settings part, with the
// edits that replace a whole value, comes from its base.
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

#include "ZendriftController/Bridge/AppSetupBridge.hpp"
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

class AppModelBridge : public AppSetupBridge {
    Q_OBJECT
    Q_PROPERTY(zd::controller::TransitionEngineBridge* engine READ engine NOTIFY engineChanged)
    Q_PROPERTY(zd::controller::WakeRecoveryBridge* recovery READ recovery CONSTANT)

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

    // Re-reads the computed values whenever the other adapter announces a change (the connection
    // setup, whose state they read through the model).
    void follow(QObject* other);

    TransitionEngineBridge* engine() const { return engine_; }
    WakeRecoveryBridge* recovery() const { return recovery_; }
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

    // Operations.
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

    Q_INVOKABLE zd::controller::OperationHandle* exportDiagnostics();

    // The login item.
    Q_INVOKABLE zd::controller::OperationHandle* setLoginAtLaunch(bool enabled);
    Q_INVOKABLE void refreshLoginItemStatus(bool force);

Q_SIGNALS:
    void engineChanged();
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

    TransitionEngineBridge* engine_ = nullptr;
    WakeRecoveryBridge* recovery_ = nullptr;
    Subscription modelChanges_;
    // Meta-object indices: what each announcement of the model re-reads, and the computed values.
    std::map<AppModelProperty, std::vector<int>> feeds_;
    std::vector<int> computed_;
};

}  // namespace zd::controller
