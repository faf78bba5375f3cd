// The heartbeat: the control-request pass, the end of a recovery, the two start-up decisions (the
// iPad's start-up relay and the relaunch repair), the periodic refreshes and the repair after a
// lost Mac-mode connection; and the one entry that starts every recovery run.
#include <exception>

#include "ControllerCore/Engine/SidecarEntry.hpp"
#include "Shared/Handoff/IPadConnectionLease.hpp"
#include "ZendriftController/Model/AppModel/AppModel.hpp"

namespace zd::controller {

namespace {

// What a trigger word enables.
struct TriggerRules {
    bool gated = false;       // suspension and handoff gate
    bool permission = false;  // remote connection permission
    bool startup = false;     // ... as a start-up request
    bool unlockDisplay = false;
};

// Maps a trigger word to its rules, given in the order gated, permission, startup, unlockDisplay.
// The relaunch word yields {true, true, false, false}: gate and permission are checked, the
// display is not unlocked. An unlisted word falls through to the person's own rules, so a new
// automatic trigger must be added here.
TriggerRules rulesFor(std::string_view trigger) {
    if (trigger == AppModel::wakeTrigger) return {true, true, false, true};
    if (trigger == AppModel::relaunchTrigger || trigger == AppModel::connectionChangeTrigger)
        return {true, true, false, false};
    // Not gated here because the heartbeat has already checked the suspension and the handoff
    // phase before it starts this trigger.
    if (trigger == AppModel::startupRelayTrigger) return {false, true, true, false};
    // The person's own restores and waits.
    return {false, false, false, true};
}

// Clears the running flag however the heartbeat ends.
struct HeartbeatScope {
    // Refers to a member of the model, so the scope must end before the model can go. heartbeat()
    // declares self ahead of it, and locals are destroyed in reverse order.
    bool& running;
    ~HeartbeatScope() { running = false; }
};

}  // namespace

// Runs its steps in a fixed order, and each sees what the earlier ones changed: a recovery started
// by the relay makes idle() false for the repairs below it.
Awaitable<void> AppModel::heartbeat() {
    // The awaits below let another call in before this one ends. Such a call is dropped, not
    // queued.
    if (heartbeatRunning_) co_return;
    heartbeatRunning_ = true;
    auto self = shared_from_this();
    HeartbeatScope scope{heartbeatRunning_};

    // The pending control requests, the Sidecar holder; nothing more while the configuration is unreadable.
    if (auto pass = requestPass_) {
        // Calls the copy made in the condition, so the function object outlives the await even if
        // requestPass_ is reassigned meanwhile.
        auto serving = pass();
        co_await std::move(serving);
    }
    self->ownership_.pruneSidecarHolder();
    if (!self->configurationReadIssue_.empty()) co_return;

    // The end of a recovery.
    if (self->automatic_.recoveryWasActive() && !self->recovery_->isActive()) {
        // Cleared at once, so the outcome of each run is handled a single time; startRecovery()
        // sets it again.
        self->automatic_.setRecoveryWasActive(false);
        if (self->recovery_->status().state == "stable") {
            self->automatic_.rememberVerifiedMode();
        } else {
            // Any state other than "stable" suspends the repair gate. The relay and the relaunch
            // repair arm it again before they start a run.
            self->automatic_.repairGate().suspend();
        }
    }

    const shared::HandoffStore handoffFiles(self->environment_.storageRoot);
    auto& clock = *self->environment_.clock;
    // A lambda rather than a stored value, because both answers can change across an await or
    // after startRecovery().
    auto idle = [&self] { return !self->engine_->isBusy() && !self->recovery_->isActive(); };

    // The iPad's start-up relay.
    if (auto lease = handoffFiles.read<shared::HandoffLease>(); lease && lease->startupGeneration) {
        // A lease id seen before is judged by the rule for continuing, a new one by the rule for
        // beginning.
        const bool known = self->startupHandoffID_ && *self->startupHandoffID_ == lease->id;
        const auto wall = clock.wall();
        const bool allowed = known ? shared::OfflineSwitchPolicy::startupMayConnect(lease, lease->id,
                                                                                   *lease->startupGeneration, wall)
                                   : shared::OfflineSwitchPolicy::startupMayBegin(lease, wall);
        if (allowed && self->sessionReady().value_or(false) && !self->showSetup_ && idle()) {
            if (!known) {
                // Noted before the claim is tried, so a failed claim is not repeated at every
                // heartbeat for the same lease.
                self->startupHandoffID_ = lease->id;
                std::optional<std::string> failure;
                try {
                    // Thrown only to share the catch below with a failed claim; both end as the
                    // notice text.
                    if (!self->commandGate_.permitsConnection())
                        throw shared::MacControlOwnership::Failure(shared::MacControlOwnershipFailureCase::stale);
                    self->ownership_.claimDevice(lease->startupGeneration);
                } catch (const std::exception& error) {
                    failure = error.what();
                }
                if (failure) {
                    // Without a revision the start condition below cannot hold, so this lease
                    // starts nothing.
                    self->startupHandoffRevision_.reset();
                    self->setNotice(UserNoticeState::fromMessage(*failure));
                } else {
                    // Ties the start to the command gate as it stood at the claim. If 7 is kept
                    // here and the gate has moved to 8 by a later heartbeat, the comparison below
                    // fails and the relay does not start.
                    self->startupHandoffRevision_ = self->commandGate_.revision();
                    // A fresh gate drops whatever phase an earlier handoff left, such as fallback,
                    // which would fail the phase test below.
                    self->publication_.handoff() = shared::HandoffGate();
                    self->automatic_.setAutomaticSuspended(false);
                    // The relay counts as the start-up decision, taking the place of the relaunch
                    // repair.
                    self->automatic_.startupDecided();
                }
            }
            const auto phase = self->publication_.handoff().phase();
            if (self->startupHandoffRevision_ && *self->startupHandoffRevision_ == self->commandGate_.revision() &&
                !self->automatic_.automaticSuspended() &&
                (phase == shared::HandoffPhase::waiting || phase == shared::HandoffPhase::preparing)) {
                const bool permitted = self->publication_.handoff().permitStartup(lease, true, clock.uptime(), clock.wall());
                self->publication_.publishHandoff();
                if (permitted) {
                    self->automatic_.repairGate().arm();
                    self->startRecovery(core::DriftMode::mac, std::string(startupRelayTrigger));
                    // Spends the revision while the id stays known, so one lease leads to at most
                    // one start.
                    self->startupHandoffRevision_.reset();
                }
            }
        }
    }

    // The relaunch repair.
    if (self->automatic_.startupPending() && self->ownership_.ownershipPermitsAutomatic() && !self->showSetup_ && idle() &&
        !sleeping(self->engine_->phase())) {
        const auto& applied = self->appliedConfiguration_;
        const bool maintain = applied.maintainConnection.value_or(false);
        // Only a kept Mac mode outside the demo has to wait for the handoff gate; another
        // remembered mode goes straight on to the decision.
        if (!applied.demo && maintain && self->automatic_.resumeIntent() && self->automatic_.resumeIntent()->mode == core::DriftMode::mac) {
            const auto lease = handoffFiles.read<shared::HandoffLease>();
            const bool permitted = self->publication_.handoff().permitStartup(lease, self->sessionReady().value_or(false),
                                                                clock.uptime(), clock.wall());
            self->publication_.publishHandoff();
            // Tried again at the next heartbeat; the tick stays where it is.
            if (!permitted) co_return;
        }
        // Decided even when nothing is to be resumed, so this block does not come up again at each
        // heartbeat.
        self->automatic_.startupDecided();
        if (maintain && self->automatic_.resumeIntent()) {
            self->automatic_.repairGate().arm();
            self->startRecovery(self->automatic_.resumeIntent()->mode, std::string(relaunchTrigger));
        }
    }

    // The engine's refresh: every second tick while a handoff is monitored, every twentieth when idle,
    // then the repair of a kept mode that was lost.
    const int tick = ++self->tick_;
    // Tick 20 meets this test and the next one, so a monitored handoff may be refreshed twice in
    // that heartbeat; idle() is asked anew for each.
    if (tick % 2 == 0 && self->publication_.handoff().monitoring(clock.uptime()) && idle()) {
        // The copy keeps this engine alive until its refresh ends, even if makeEngine() replaces
        // it during the await.
        auto engine = self->engine_;
        co_await engine->refresh(self->op(), false);
        self->publication_.publishHandoff();
    }
    if (tick % 20 == 0 && !self->showSetup_ && idle() && !sleeping(self->engine_->phase())) {
        auto engine = self->engine_;
        co_await engine->refresh(self->op(), false);
        // Tested after the refresh, since ownership, phase and intent may have changed while it
        // ran.
        if (self->ownership_.ownershipPermitsAutomatic() && self->publication_.handoff().phase() != shared::HandoffPhase::fallback &&
            self->appliedConfiguration_.maintainConnection.value_or(false) && self->automatic_.resumeIntent()) {
            const auto mode = self->automatic_.resumeIntent()->mode;
            if (self->automatic_.repairGate().observe(self->engine_->snapshot(), mode))
                self->startRecovery(mode, std::string(connectionChangeTrigger));
        }
    }
}

// Starts a run only if the guards pass, and otherwise returns without telling the caller. Callers
// that need to know must look at recovery_->isActive() afterwards.
void AppModel::startRecovery(core::DriftMode mode, std::string trigger) {
    if (!configurationReadIssue_.empty() || !commandGate_.permitsConnection() || showSetup_ || engine_->isBusy() ||
        recovery_->isActive())
        return;
    const auto rules = rulesFor(trigger);
    if (rules.gated) {
        // Reads the lease again so that the phase tested next reflects the stored file and not the
        // last publication.
        publication_.handoff().reconcile(shared::HandoffStore(environment_.storageRoot).read<shared::HandoffLease>(),
                           environment_.clock->wall());
        if (automatic_.automaticSuspended() || !ownership_.ownershipPermitsAutomatic() || publication_.handoff().phase() == shared::HandoffPhase::fallback) {
            automatic_.suspendAutomatic();
            publication_.publishHandoff();
            engine_->record(std::string(suspendedRecoveryText));
            return;
        }
    }
    // Set before the start, so that a run already over by the next heartbeat still has its outcome
    // handled there.
    automatic_.setRecoveryWasActive(true);
    ownership_.forgetSidecarHolder();

    Op run = op();
    // The permission travels with the Op handed to the runner, so it can be checked again during
    // the run and not just here.
    if (rules.permission) run = run.withValidator(ownership_.remoteConnectionPermission(std::nullopt, rules.startup));
    std::shared_ptr<core::UnlockDisplayBackend> unlock;
    if (rules.unlockDisplay && !appliedConfiguration_.demo) unlock = native_;

    std::weak_ptr<AppModel> weak = weak_from_this();
    // Held weakly because the model owns the runner that receives this callback; a strong capture
    // could keep both alive. Once the model is gone the answer is unknown, not false.
    auto sessionReady = [weak]() -> std::optional<bool> {
        auto self = weak.lock();
        if (!self) return std::nullopt;
        if (self->appliedConfiguration_.demo) return true;
        return self->sessionReady();
    };
    auto readiness = [weak, mode](Op readinessOp) { return recoveryReadiness(weak, std::move(readinessOp), mode); };
    recovery_->start(run, mode, engine_, recoveryPolicy(), std::move(trigger), std::move(sessionReady), std::move(unlock),
                     std::move(readiness));
    // The start may not have led to an active run, so the gate is told only after looking.
    if (recovery_->isActive() && publication_.handoff().phase() == shared::HandoffPhase::connecting) publication_.handoff().markRecoveryStarted();
}

// Takes the model weakly, since a run may ask after it is gone. A missing model or an open setup
// sheet cancels the run instead of reporting it as not ready.
Awaitable<core::WakeReadiness> AppModel::recoveryReadiness(std::weak_ptr<AppModel> model, Op op, core::DriftMode mode) {
    auto self = model.lock();
    if (!self || self->showSetup_) throw Cancelled();
    core::SidecarConnectionPermission::check(op);
    if (self->appliedConfiguration_.demo) co_return core::WakeReadiness::ready();
    auto native = self->native_;
    // Lets go of the model before the wait, so a slow reading does not prolong its life; the
    // copied native is all the reading needs.
    self.reset();
    auto reading = native->wakeReadiness(op, mode);
    auto readiness = co_await std::move(reading);
    co_return readiness;
}

}  // namespace zd::controller
