#pragma once

// The transition engine and the wake recovery on QML. The engine's presentation reads the clock
// (observedMode, universalNeedsVerification, the connection title): the adapter arms a timer for
// the next moment one of them may lapse or begin to hold, so its NOTIFY fires then without a new
// snapshot. What a refresh changes is announced once the turn is over, as the screen would show
// it: a refresh that is busy and done again within one turn (the heartbeat's, over the demo)
// changes nothing there, and the dashboard is not rebuilt for it.

#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantList>

#include <memory>

#include "ControllerCore/Engine/TransitionEngine.hpp"
#include "ControllerCore/Recovery/WakeRecovery.hpp"
#include "Support/Clock.hpp"
#include "ZendriftController/Bridge/Gadgets.hpp"
#include "ZendriftController/Bridge/ModelBridge.hpp"
#include "ZendriftController/Bridge/OperationHandle.hpp"
#include "ZendriftController/Model/AppModel/Presentation/ConnectionTitles.hpp"

namespace zd::controller {

class TransitionEngineBridge : public ModelBridge {
    Q_OBJECT
    Q_PROPERTY(bool isBusy READ isBusy NOTIFY isBusyChanged)
    Q_PROPERTY(bool showsOperationProgress READ showsOperationProgress NOTIFY showsOperationProgressChanged)
    Q_PROPERTY(zd::controller::PhaseGadget phase READ phase NOTIFY phaseChanged)
    Q_PROPERTY(zd::controller::SnapshotGadget snapshot READ snapshot NOTIFY snapshotChanged)
    // "mac" or "ipad"; null when the snapshot proves no mode now.
    Q_PROPERTY(QVariant observedMode READ observedMode NOTIFY observedModeChanged)
    // A FailureGadget, or null.
    Q_PROPERTY(QVariant failure READ failure NOTIFY failureChanged)
    Q_PROPERTY(QVariant lastRequested READ lastRequested NOTIFY lastRequestedChanged)
    Q_PROPERTY(QVariant lastSuccessful READ lastSuccessful NOTIFY lastSuccessfulChanged)
    // EventGadgets, oldest first.
    Q_PROPERTY(QVariantList events READ events NOTIFY eventsChanged)
    Q_PROPERTY(bool universalNeedsVerification READ universalNeedsVerification NOTIFY universalNeedsVerificationChanged)
    Q_PROPERTY(QString connectionTitle READ connectionTitle NOTIFY connectionTitleChanged)

public:
    // The clock is the engine's: its wall time decides the time-bound values, its timers lapse them.
    TransitionEngineBridge(std::shared_ptr<core::TransitionEngine> engine, asio::any_io_executor executor,
                           std::shared_ptr<Clock> clock, QObject* parent = nullptr);
    ~TransitionEngineBridge() override;

    const std::shared_ptr<core::TransitionEngine>& model() const { return engine_; }

    bool isBusy() const { return engine_->isBusy(); }
    bool showsOperationProgress() const { return engine_->showsOperationProgress(); }
    PhaseGadget phase() const { return PhaseGadget(engine_->phase()); }
    SnapshotGadget snapshot() const { return SnapshotGadget(engine_->snapshot()); }
    QVariant observedMode() const;
    QVariant failure() const { return gadgetOrNull<FailureGadget>(engine_->failure()); }
    QVariant lastRequested() const;
    QVariant lastSuccessful() const;
    QVariantList events() const { return gadgetList<EventGadget>(engine_->events()); }
    bool universalNeedsVerification() const { return engine_->universalNeedsVerification(); }
    QString connectionTitle() const { return gadget::text(ConnectionTitles::title(*engine_)); }

    Q_INVOKABLE void record(const QString& message);
    Q_INVOKABLE zd::controller::OperationHandle* refresh(bool probeUniversal);
    Q_INVOKABLE zd::controller::OperationHandle* disconnectInput();

Q_SIGNALS:
    void isBusyChanged();
    void showsOperationProgressChanged();
    void phaseChanged();
    void snapshotChanged();
    void observedModeChanged();
    void failureChanged();
    void lastRequestedChanged();
    void lastSuccessfulChanged();
    void eventsChanged();
    void universalNeedsVerificationChanged();
    void connectionTitleChanged();

private:
    // The timer for the next moment a time-bound value may change.
    void armLapse();
    // What the engine changed: announced now, or after the turn while it refreshes.
    void announce();
    // One sync on the executor, after what runs now.
    void syncSoon();

    std::shared_ptr<core::TransitionEngine> engine_;
    asio::any_io_executor executor_;
    std::shared_ptr<Clock> clock_;
    TimerHandle lapse_;
    bool syncDue_ = false;
};

class WakeRecoveryBridge : public ModelBridge {
    Q_OBJECT
    Q_PROPERTY(bool isActive READ isActive NOTIFY isActiveChanged)
    Q_PROPERTY(zd::controller::RecoveryStatusGadget status READ status NOTIFY statusChanged)

public:
    explicit WakeRecoveryBridge(core::WakeRecovery& recovery, QObject* parent = nullptr);

    bool isActive() const { return recovery_.isActive(); }
    RecoveryStatusGadget status() const { return RecoveryStatusGadget(recovery_.status()); }

Q_SIGNALS:
    void isActiveChanged();
    void statusChanged();

private:
    core::WakeRecovery& recovery_;
};

}  // namespace zd::controller
