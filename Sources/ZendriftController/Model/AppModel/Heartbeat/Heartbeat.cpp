// The heartbeat: the control-request pass, the end of a recovery, the two start-up decisions (the
// iPad's start-up relay and the relaunch repair), the periodic refreshes and the repair after a
// lost Mac-mode connection; the timer that drives it; and the one entry that starts every recovery
// run.
#include "ZendriftController/Model/AppModel/Heartbeat/Heartbeat.hpp"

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
    // Hands the shared native backend to the run as its unlock backend. startRecovery leaves it
    // out in the demo whatever the trigger says.
    bool unlockDisplay = false;
};

// The braces fill the flags in declaration order, so the wake word is gated, carries the
// permission, is no start-up request and may unlock the display. A word not listed here falls
// through to the last row and runs with neither gate nor permission, so a new automatic trigger
// needs a row of its own.
TriggerRules rulesFor(std::string_view trigger) {
    if (trigger == Heartbeat::wakeTrigger) return {true, true, false, true};
    if (trigger == Heartbeat::relaunchTrigger || trigger == Heartbeat::connectionChangeTrigger)
        return {true, true, false, false};
    if (trigger == Heartbeat::startupRelayTrigger) return {false, true, true, false};
    // The person's own restores and waits.
    return {false, false, false, true};
}

// Clears the running flag however the heartbeat ends.
struct HeartbeatScope {
    bool& running;
    ~HeartbeatScope() { running = false; }
};

}  // namespace

// The test and the set of the running flag have no suspension between them, so on the main
// executor two beats cannot interleave. This matters because the timer keeps firing while a beat
// is suspended in one of its awaits.
Awaitable<void> Heartbeat::beat() {
    if (heartbeatRunning_) co_return;
    heartbeatRunning_ = true;
    auto self = model_.shared_from_this();
    // Declared after self, so it is destroyed first and clears the flag while the model that owns
    // this object is still held.
    HeartbeatScope scope{heartbeatRunning_};

    // The pending control requests, the Sidecar holder; nothing more while the configuration is unreadable.
    if (auto pass = requestPass_) {
        // Runs from the local copy of the function, so a setRequestPass during the await cannot
        // destroy the callable that is still running.
        auto serving = pass();
        co_await std::move(serving);
    }
    self->ownership().pruneSidecarHolder();
    if (!self->setup().configurationReadIssue().empty()) co_return;

    // The end of a recovery.
    if (self->automatic().recoveryWasActive() && !self->recovery().isActive()) {
        // Cleared before the result is looked at, so the end of one run is handled once. A stable
        // end is remembered as the verified mode; every other end suspends the repair gate.
        self->automatic().setRecoveryWasActive(false);
        if (self->recovery().status().state == "stable") {
            self->automatic().rememberVerifiedMode();
        } else {
            self->automatic().repairGate().suspend();
        }
    }

    const shared::HandoffStore handoffFiles(self->storageRoot());
    auto& clock = *self->clock();
    // Evaluated afresh at each use, because the steps below change the answer: once the relay has
    // made a recovery active, the relaunch repair and the refreshes of the same beat are skipped.
    auto idle = [&self] { return !self->engine()->isBusy() && !self->recovery().isActive(); };

    // The iPad's start-up relay.
    if (auto lease = handoffFiles.read<shared::HandoffLease>(); lease && lease->startupGeneration) {
        // A lease id seen before has had its claim. It is then judged against its own id and
        // generation, while a new lease must first pass the rule for beginning.
        const bool known = startupHandoffID_ && *startupHandoffID_ == lease->id;
        const auto wall = clock.wall();
        const bool allowed =
            known ? shared::OfflineSwitchPolicy::startupMayConnect(lease, lease->id, *lease->startupGeneration, wall)
                  : shared::OfflineSwitchPolicy::startupMayBegin(lease, wall);
        if (allowed && self->sessionReady().value_or(false) && !self->setup().showSetup() && idle()) {
            if (!known) {
                // Noted before the claim is tried, so a claim that fails is not repeated at every
                // beat for the same lease. The failure also clears the revision, which keeps the
                // block below closed for that lease.
                startupHandoffID_ = lease->id;
                std::optional<std::string> failure;
                try {
                    if (!self->commandGate().permitsConnection())
                        throw shared::MacControlOwnership::Failure(shared::MacControlOwnershipFailureCase::stale);
                    self->ownership().claimDevice(lease->startupGeneration);
                } catch (const std::exception& error) {
                    failure = error.what();
                }
                if (failure) {
                    startupHandoffRevision_.reset();
                    self->setNotice(UserNoticeState::fromMessage(*failure));
                } else {
                    // Taken after the claim has succeeded. If the command gate's revision differs
                    // at a later beat, the relay no longer continues.
                    startupHandoffRevision_ = self->commandGate().revision();
                    // A fresh gate drops the phase of an earlier round; a leftover fallback would
                    // fail the phase test below.
                    self->publication().handoff() = shared::HandoffGate();
                    self->automatic().setAutomaticSuspended(false);
                    self->automatic().startupDecided();
                }
            }
            const auto phase = self->publication().handoff().phase();
            if (startupHandoffRevision_ && *startupHandoffRevision_ == self->commandGate().revision() &&
                !self->automatic().automaticSuspended() &&
                (phase == shared::HandoffPhase::waiting || phase == shared::HandoffPhase::preparing)) {
                // May be refused over several beats while the phase is waiting or preparing; each
                // beat asks again. The session is passed as true because the enclosing condition
                // has just checked it.
                const bool permitted =
                    self->publication().handoff().permitStartup(lease, true, clock.uptime(), clock.wall());
                self->publication().publishHandoff();
                if (permitted) {
                    self->automatic().repairGate().arm();
                    startRecovery(core::DriftMode::mac, std::string(startupRelayTrigger));
                    // Cleared even if startRecovery returned at a guard, so one lease id leads to
                    // at most one start attempt.
                    startupHandoffRevision_.reset();
                }
            }
        }
    }

    // The relaunch repair.
    if (self->automatic().startupPending() && self->ownership().ownershipPermitsAutomatic() && !self->setup().showSetup() &&
        idle() && !sleeping(self->engine()->phase())) {
        const auto& applied = self->setup().appliedConfiguration();
        const bool maintain = applied.maintainConnection.value_or(false);
        // Only a kept Mac mode outside the demo has to pass the handoff gate; a different
        // remembered mode goes straight to the decision below.
        if (!applied.demo && maintain && self->automatic().resumeIntent() &&
            self->automatic().resumeIntent()->mode == core::DriftMode::mac) {
            const auto lease = handoffFiles.read<shared::HandoffLease>();
            const bool permitted = self->publication().handoff().permitStartup(
                lease, self->sessionReady().value_or(false), clock.uptime(), clock.wall());
            self->publication().publishHandoff();
            // Tried again at the next heartbeat; the tick stays where it is.
            if (!permitted) co_return;
        }
        // The decision is taken here even when nothing is to be repaired, as when the connection
        // is not maintained.
        self->automatic().startupDecided();
        if (maintain && self->automatic().resumeIntent()) {
            self->automatic().repairGate().arm();
            startRecovery(self->automatic().resumeIntent()->mode, std::string(relaunchTrigger));
        }
    }

    // The engine's refresh: every second tick while a handoff is monitored, every twentieth when idle,
    // then the repair of a kept mode that was lost.
    const int tick = ++tick_;
    // With 0.5 s between firings, 2 ticks are about 1 s and 20 ticks about 10 s. Beats that
    // returned earlier do not count, so the real spacing can be longer.
    if (tick % 2 == 0 && self->publication().handoff().monitoring(clock.uptime()) && idle()) {
        auto engine = self->engine();
        co_await engine->refresh(self->op(), false);
        self->publication().publishHandoff();
    }
    if (tick % 20 == 0 && !self->setup().showSetup() && idle() && !sleeping(self->engine()->phase())) {
        auto engine = self->engine();
        co_await engine->refresh(self->op(), false);
        // Read after the await, because ownership, the handoff phase and the settings may have
        // changed while the refresh was suspended.
        if (self->ownership().ownershipPermitsAutomatic() &&
            self->publication().handoff().phase() != shared::HandoffPhase::fallback &&
            self->setup().appliedConfiguration().maintainConnection.value_or(false) && self->automatic().resumeIntent()) {
            const auto mode = self->automatic().resumeIntent()->mode;
            if (self->automatic().repairGate().observe(self->engine()->snapshot(), mode))
                startRecovery(mode, std::string(connectionChangeTrigger));
        }
    }
}

// The first guards return silently. A gated trigger that is refused further down leaves a trace
// instead: automatic recovery is suspended, the status published and a line recorded.
void Heartbeat::startRecovery(core::DriftMode mode, std::string trigger) {
    if (!model_.setup().configurationReadIssue().empty() || !model_.commandGate().permitsConnection() || model_.setup().showSetup() ||
        model_.engine()->isBusy() || model_.recovery().isActive())
        return;
    const auto rules = rulesFor(trigger);
    if (rules.gated) {
        // Brings the gate up to date with the lease on disk before its phase is read, so the
        // decision does not rest on an older lease.
        model_.publication().handoff().reconcile(
            shared::HandoffStore(model_.storageRoot()).read<shared::HandoffLease>(), model_.clock()->wall());
        if (model_.automatic().automaticSuspended() || !model_.ownership().ownershipPermitsAutomatic() ||
            model_.publication().handoff().phase() == shared::HandoffPhase::fallback) {
            model_.automatic().suspendAutomatic();
            model_.publication().publishHandoff();
            model_.engine()->record(std::string(suspendedRecoveryText));
            return;
        }
    }
    // Set before the run starts, so that even a run that ends before the next beat is noticed
    // there.
    model_.automatic().setRecoveryWasActive(true);
    model_.ownership().forgetSidecarHolder();

    Op run = model_.op();
    if (rules.permission)
        run = run.withValidator(model_.ownership().remoteConnectionPermission(std::nullopt, rules.startup));
    std::shared_ptr<core::UnlockDisplayBackend> unlock;
    if (rules.unlockDisplay && !model_.setup().appliedConfiguration().demo) unlock = model_.sharedNative();

    // The callbacks hold the model weakly, so a run does not keep it alive. With the model gone
    // the session reads as unknown and the readiness check is cancelled.
    std::weak_ptr<AppModel> weak = model_.weak_from_this();
    auto sessionReady = [weak]() -> std::optional<bool> {
        auto self = weak.lock();
        if (!self) return std::nullopt;
        if (self->setup().appliedConfiguration().demo) return true;
        return self->sessionReady();
    };
    auto readiness = [weak, mode](Op readinessOp) { return recoveryReadiness(weak, std::move(readinessOp), mode); };
    model_.recovery().start(run, mode, model_.engine(), recoveryPolicy(), std::move(trigger), std::move(sessionReady),
                            std::move(unlock), std::move(readiness));
    if (model_.recovery().isActive() && model_.publication().handoff().phase() == shared::HandoffPhase::connecting)
        model_.publication().handoff().markRecoveryStarted();
}

// Opening the setup window cancels the check, and the permission is tested before the demo
// shortcut, so a demo run obeys it too.
Awaitable<core::WakeReadiness> Heartbeat::recoveryReadiness(std::weak_ptr<AppModel> model, Op op,
                                                            core::DriftMode mode) {
    auto self = model.lock();
    if (!self || self->setup().showSetup()) throw Cancelled();
    core::SidecarConnectionPermission::check(op);
    if (self->setup().appliedConfiguration().demo) co_return core::WakeReadiness::ready();
    auto native = self->sharedNative();
    // Lets go of the model before the wait, so a slow reading does not prolong its life.
    self.reset();
    auto reading = native->wakeReadiness(op, mode);
    auto readiness = co_await std::move(reading);
    co_return readiness;
}

void Heartbeat::scheduleTimer() {
    std::weak_ptr<AppModel> weak = model_.weak_from_this();
    timer_ = model_.clock()->schedule(model_.executor(), durationFromSeconds(heartbeatInterval), [weak] {
        if (auto self = weak.lock()) self->heartbeat().timerFired();
    });
}

// Arms the next firing before the work is spawned, so a beat that is slow or fails does not stop
// the timer.
void Heartbeat::timerFired() {
    scheduleTimer();
    spawn(model_.executor(), model_.op(), [self = model_.shared_from_this()](Op) { return timerTask(self); });
}

Awaitable<void> Heartbeat::timerTask(std::shared_ptr<AppModel> self) {
    // Comes before the beat, so the status is still published when the beat returns at once
    // because another is running.
    self->publication().publishHandoff();
    co_await self->heartbeat().beat();
}

}  // namespace zd::controller
