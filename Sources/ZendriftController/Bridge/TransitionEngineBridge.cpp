/*
 * Connects the observers of the engine and of the wake recovery to a sync of the properties QML
 * reads. A change in the engine goes through announce(), which syncs at once or, while a refresh
 * runs, posts one sync to the executor. A new snapshot also re-arms a one-shot timer, since some
 * values turn with the clock alone; when it fires it syncs and arms the next. Posted work and
 * timer callbacks reach the bridge through a QPointer, so they do nothing once it is destroyed.
 */
#include "ZendriftController/Bridge/TransitionEngineBridge.hpp"

#include <QPointer>

#include <asio/post.hpp>

#include <cmath>
#include <limits>
#include <utility>

namespace zd::controller {

namespace {

QVariant engineModeOrNull(const std::optional<core::DriftMode>& mode) {
    if (!mode) return {};
    const auto raw = core::rawValue(*mode);
    return QString::fromUtf8(raw.data(), qsizetype(raw.size()));
}

// The engine is taken by value, so the coroutine's frame owns it until the refresh ends, even when
// the bridge goes first.
Awaitable<void> engineRefreshHolding(std::shared_ptr<core::TransitionEngine> engine, Op op, bool probeUniversal) {
    co_await engine->refresh(op, probeUniversal);
}

Awaitable<void> engineDisconnectHolding(std::shared_ptr<core::TransitionEngine> engine, Op op) {
    co_await engine->disconnectInput(op);
}

}  // namespace

TransitionEngineBridge::TransitionEngineBridge(std::shared_ptr<core::TransitionEngine> engine,
                                               asio::any_io_executor executor, std::shared_ptr<Clock> clock,
                                               QObject* parent)
    : ModelBridge(parent), engine_(std::move(engine)), executor_(std::move(executor)), clock_(std::move(clock)) {
    auto changed = [this](const auto&) { announce(); };
    keep(engine_->observePhase(changed));
    keep(engine_->observeSnapshot([this](const auto&) {
        announce();
        armLapse();
    }));
    keep(engine_->observeEvents(changed));
    keep(engine_->observeFailure(changed));
    keep(engine_->observeBusy(changed));
    keep(engine_->observeLastSuccessful(changed));
    keep(engine_->observeLastRequested(changed));
    prime();
    // The snapshot the engine already holds gets its timer here, without waiting for a newer one.
    armLapse();
}

TransitionEngineBridge::~TransitionEngineBridge() { lapse_.cancel(); }

QVariant TransitionEngineBridge::observedMode() const { return engineModeOrNull(engine_->observedMode()); }
QVariant TransitionEngineBridge::lastRequested() const { return engineModeOrNull(engine_->lastRequested()); }
QVariant TransitionEngineBridge::lastSuccessful() const { return engineModeOrNull(engine_->lastSuccessful()); }

void TransitionEngineBridge::record(const QString& message) { engine_->record(gadget::text(message)); }

OperationHandle* TransitionEngineBridge::refresh(bool probeUniversal) {
    return OperationHandle::start(executor_, Op(clock_), [engine = engine_, probeUniversal](Op op) {
        return engineRefreshHolding(engine, std::move(op), probeUniversal);
    });
}

OperationHandle* TransitionEngineBridge::disconnectInput() {
    return OperationHandle::start(executor_, Op(clock_),
                                  [engine = engine_](Op op) { return engineDisconnectHolding(engine, std::move(op)); });
}

void TransitionEngineBridge::announce() {
    if (engine_->isRefreshing())
        syncSoon();
    else
        sync();
}

void TransitionEngineBridge::syncSoon() {
    // When a sync is already due this returns, so three changes in one turn still post a single
    // sync.
    if (std::exchange(syncDue_, true)) return;
    asio::post(executor_, [self = QPointer<TransitionEngineBridge>(this)] {
        if (!self) return;
        // Cleared before the sync, so that a change made while it runs can post another.
        self->syncDue_ = false;
        self->sync();
    });
}

void TransitionEngineBridge::armLapse() {
    // Cancelling first keeps at most one lapse pending, whether the call comes from a snapshot or
    // from the timer itself.
    lapse_.cancel();
    lapse_ = {};
    // The moments, relative to the check and observation times, at which the engine's rules turn.
    const auto& s = engine_->snapshot();
    const Date now = clock_->wall();
    double next = std::numeric_limits<double>::infinity();
    auto consider = [&](Date at) {
        // Seconds from now: a moment already past is negative and passed over, and so is one that
        // is not finite.
        const double in = at.since(now);
        if (std::isfinite(in) && in >= 0 && in < next) next = in;
    };
    consider(s.checkedAt.adding(-core::TransitionEngine::observedModeFutureTolerance));
    consider(s.checkedAt.adding(core::TransitionEngine::observedModeMaximumAge));
    if (s.universalObservedAt) {
        consider(s.universalObservedAt->adding(-1));
        consider(s.universalObservedAt->adding(core::ConnectionSnapshot::universalFreshness));
    }
    // With no moment ahead no timer is set, and the next snapshot arms one again.
    if (!std::isfinite(next)) return;
    // Just past the moment: the rules hold at their bound and turn after it.
    QPointer<TransitionEngineBridge> self(this);
    // A moment 5 s ahead is scheduled for 5.001 s; by then it lies in the past, so arming again
    // moves on to the following moment.
    lapse_ = clock_->schedule(executor_, durationFromSeconds(next + 0.001), [self] {
        if (!self) return;
        self->sync();
        self->armLapse();
    });
}

// Holds the recovery by reference, so it has to outlive the bridge.
WakeRecoveryBridge::WakeRecoveryBridge(core::WakeRecovery& recovery, QObject* parent)
    : ModelBridge(parent), recovery_(recovery) {
    keep(recovery_.observeStatus([this](const auto&) { sync(); }));
    keep(recovery_.observeActive([this](const auto&) { sync(); }));
    prime();
}

}  // namespace zd::controller
