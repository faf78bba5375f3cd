// The system's sleep and wake: what a sleep keeps for the wake, and the wake's recovery or refresh.
#include "ZendriftController/Model/AppModel/Recovery/RecoveryActions.hpp"

#include "ZendriftController/Model/AppModel/AppModel.hpp"

namespace zd::controller {

void RecoveryActions::watchSleep() {
    if (!model_.environment().watchSleep) return;
    // The callbacks hold the model weakly, so the stored watcher does not keep it alive and a
    // sleep or wake reported after its end does nothing.
    std::weak_ptr<AppModel> weak = model_.weak_from_this();
    sleepWatcher_ = model_.environment().watchSleep(
        [weak] {
            if (auto self = weak.lock()) self->recoveryActions().systemWillSleep();
        },
        [weak] {
            if (auto self = weak.lock()) self->recoveryActions().systemDidWake();
        });
    // No logind to ask (no system bus, as in a container): said once, here, and nowhere else.
    if (!sleepWatcher_) model_.journal()("sleep.watch", "available=false");
}

void RecoveryActions::systemWillSleep() {
    // Sleep and wake both raise this number. With sleep 1, wake 2 and sleep 3, the task started by
    // wake 2 finds 3 after its wait and gives up.
    ++sleepWakeSerial_;
    // Taken before the cancel below, because it reads whether a recovery is active and in which
    // mode.
    const core::SleepRecoveryContinuation continuation(
        model_.recovery().isActive(), model_.recovery().status().mode, model_.engine()->lastSuccessful(),
        model_.automatic().resumeIntent() ? std::optional(model_.automatic().resumeIntent()->mode) : std::nullopt,
        model_.ownership().ownershipPermitsAutomatic() && !model_.automatic().automaticSuspended());
    sleepContinuation_ = continuation;
    modeBeforeSleep_ = continuation.mode;
    model_.recovery().cancel();
    model_.native().endUnlockDisplay();
    model_.ownership().forgetSidecarHolder();
    model_.engine()->systemWillSleep();
}

void RecoveryActions::systemDidWake() {
    const int serial = ++sleepWakeSerial_;
    // The mode for the wake is looked up in order: the one kept at sleep, the engine's last
    // successful one, then the resume intent's.
    std::optional<core::DriftMode> fallback = modeBeforeSleep_;
    if (!fallback) fallback = model_.engine()->lastSuccessful();
    if (!fallback && model_.automatic().resumeIntent()) fallback = model_.automatic().resumeIntent()->mode;
    std::optional<core::DriftMode> continuationMode;
    if (sleepContinuation_ && model_.ownership().ownershipPermitsAutomatic() &&
        !model_.automatic().automaticSuspended() &&
        (sleepContinuation_->interrupted || model_.setup().appliedConfiguration().restoreOnWake))
        continuationMode = sleepContinuation_->mode;
    // The continuation serves one wake only; a second wake with no sleep between has just the
    // fallback.
    sleepContinuation_.reset();
    std::optional<core::DriftMode> mode = continuationMode ? continuationMode : fallback;
    // With no continuation mode and restoreOnWake off, the task gets no mode even if a fallback
    // was found, and so only refreshes.
    const bool wanted = continuationMode.has_value() || model_.setup().appliedConfiguration().restoreOnWake;
    spawn(model_.executor(), model_.op(),
          [self = model_.shared_from_this(), serial, mode = wanted ? mode : std::nullopt](Op) {
              return wakeTask(self, serial, mode);
          });
}

Awaitable<void> RecoveryActions::wakeTask(std::shared_ptr<AppModel> self, int serial,
                                          std::optional<core::DriftMode> mode) {
    co_await self->recovery().stop();
    // A later sleep or wake took over meanwhile.
    if (self->recoveryActions().sleepWakeSerial() != serial) co_return;
    self->ownership().forgetSidecarHolder();
    self->engine()->systemDidWake();
    // Asked again here, since ownership, suspension or the open setup sheet may have changed while
    // the stop was awaited. If any of them objects, the wake ends in a plain refresh.
    if (mode && self->ownership().ownershipPermitsAutomatic() && !self->automatic().automaticSuspended() &&
        !self->setup().showSetup()) {
        self->automatic().repairGate().arm();
        self->heartbeat().startRecovery(*mode, std::string(Heartbeat::wakeTrigger));
        co_return;
    }
    auto engine = self->engine();
    co_await engine->refresh(self->op(), false);
}

}  // namespace zd::controller
