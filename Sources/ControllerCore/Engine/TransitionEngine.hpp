#pragma once

// The one object through which the controller changes the iPad's mode. It never touches the system
// itself: every effect goes through its backend, and a mode counts as reached only when a fresh
// snapshot verifies it. It keeps a running account of what it did (its last 200 events).
//
// Main executor only. The asynchronous operations suspend only at backend calls and pauses; while
// one is suspended the synchronous hooks may run. isBusy is the guard against overlapping
// operations. A background refresh is not an operation: it leaves isBusy false, so nothing the
// user can do is refused or greyed out while it looks, and an operation asked for meanwhile waits
// for it to end and then starts. Callers keep the engine alive while they await one of its
// operations.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ControllerCore/Engine/ControllerBackend.hpp"
#include "ControllerCore/Model/ConnectionSnapshot.hpp"
#include "ControllerCore/Model/Event.hpp"
#include "ControllerCore/Model/Failure.hpp"
#include "ControllerCore/Model/Modes.hpp"
#include "Support/Async.hpp"
#include "Support/Clock.hpp"
#include "Support/Op.hpp"
#include "Support/Published.hpp"

namespace zd::core {

class TransitionEngine {
public:
    using EventSink = std::function<void(const std::string&)>;

    static constexpr std::size_t maximumEvents = 200;
    // How far from now a snapshot's check time may lie for it to prove a mode.
    static constexpr double observedModeMaximumAge = 15;
    static constexpr double observedModeFutureTolerance = 1;

    // The clock gives the wall-clock times of events and the freshness of snapshots. Nothing is
    // recorded and the backend is not called.
    TransitionEngine(std::shared_ptr<ControllerBackend> backend, double stowNoticeDuration, EventSink eventSink,
                     std::optional<ConnectionSnapshot> carriedSnapshot, std::shared_ptr<Clock> clock);
    TransitionEngine(const TransitionEngine&) = delete;
    TransitionEngine& operator=(const TransitionEngine&) = delete;

    // State. The observable properties notify their observers of every assignment.
    const Phase& phase() const { return phase_.get(); }
    const ConnectionSnapshot& snapshot() const { return snapshot_.get(); }
    // True only while the snapshot is still the one handed over at construction.
    bool snapshotCarried() const { return snapshotCarried_; }
    // Oldest first.
    const std::vector<Event>& events() const { return events_.get(); }
    const std::optional<ControllerFailure>& failure() const { return failure_.get(); }
    bool isBusy() const { return isBusy_.get(); }
    const std::optional<DriftMode>& lastSuccessful() const { return lastSuccessful_.get(); }
    const std::optional<DriftMode>& lastRequested() const { return lastRequested_.get(); }
    const std::optional<DriftMode>& desired() const { return desired_; }
    ControllerBackend& backend() const { return *backend_; }
    const std::shared_ptr<ControllerBackend>& sharedBackend() const { return backend_; }

    [[nodiscard]] Subscription observePhase(std::function<void(const Phase&)> f) { return phase_.observe(std::move(f)); }
    [[nodiscard]] Subscription observeSnapshot(std::function<void(const ConnectionSnapshot&)> f) {
        return snapshot_.observe(std::move(f));
    }
    [[nodiscard]] Subscription observeEvents(std::function<void(const std::vector<Event>&)> f) {
        return events_.observe(std::move(f));
    }
    [[nodiscard]] Subscription observeFailure(std::function<void(const std::optional<ControllerFailure>&)> f) {
        return failure_.observe(std::move(f));
    }
    [[nodiscard]] Subscription observeBusy(std::function<void(const bool&)> f) { return isBusy_.observe(std::move(f)); }
    [[nodiscard]] Subscription observeLastSuccessful(std::function<void(const std::optional<DriftMode>&)> f) {
        return lastSuccessful_.observe(std::move(f));
    }
    [[nodiscard]] Subscription observeLastRequested(std::function<void(const std::optional<DriftMode>&)> f) {
        return lastRequested_.observe(std::move(f));
    }

    // Appends an event stamped now, hands its text to the sink, then keeps the newest 200.
    void record(std::string message);

    // What the views and status texts are drawn from; they read the wall clock.
    // The mode the current snapshot proves while it was checked between 1 s ahead and 15 s ago.
    std::optional<DriftMode> observedMode() const;
    // A background refresh does not show as an operation (nor count as one).
    bool showsOperationProgress() const { return isBusy(); }
    // A background refresh is running, until its end has been published.
    bool isRefreshing() const { return isRefreshing_; }
    bool universalNeedsVerification() const;
    // The snapshot was checked between 1 s ahead and 15 s ago.
    bool snapshotIsRecent() const;
    // The standing failure was raised by an observation of the links rather than by an operation.
    bool failureFromObservation() const { return failureFromObservation_; }

    // Switches to the mode and verifies it with a fresh snapshot; on a failure after the links may
    // have changed, rolls back once to the mode verified before. reconnectDisplay (Mac mode only)
    // takes a connected Sidecar down and opens it again. Never fails: true when the mode was
    // reached and verified (or already was), or the stow ended with the sleep requested; false when
    // the engine was busy, the run was cancelled or vetoed, or it failed (also after a rollback).
    // Every step honours op's deadline and cancellation; its validator vetoes Sidecar connections.
    Awaitable<bool> transition(Op op, DriftMode mode, bool reconnectDisplay);

    // Every operation below but refresh() first waits for a running refresh to end.
    // A quiet look at Sidecar: publishes the inspection; absent while busy or when it fails.
    Awaitable<std::optional<LinkState>> inspectSidecarState(Op op);
    // Gives the iPad free for another Mac: ends Sidecar (a connected one only when
    // allowSidecarDisconnect; an unknown one only when that is allowed and refuseUnknown is not)
    // and Universal Control, and verifies both. Forgets the verified and requested modes first.
    // True when released and verified; every error, a cancellation included, is published.
    Awaitable<bool> releaseDevice(Op op, bool allowSidecarDisconnect, bool refuseUnknown);
    // Ends Universal Control only, and verifies it; every error is published.
    Awaitable<bool> disconnectInput(Op op);
    // The periodic look: publishes the inspection and repairs or downgrades the phase. Its failures
    // are observation failures, which never replace a failure an operation set. Returns at once
    // while an operation or another refresh runs.
    Awaitable<void> refresh(Op op, bool probeUniversal);
    // One sample for wake recovery; throws "BUSY" while busy, and passes every error through. The
    // live Universal Control reading is taken for iPad mode only.
    Awaitable<ConnectionSnapshot> observeForRecovery(Op op, DriftMode mode);
    // The spare display's record was repaired: clears "VIRTUAL_RECORD_MISSING", or replaces it by
    // the size mismatch found; never during an operation (a refresh may run).
    void displayRecordRecovered(std::optional<ControllerFailure> mismatch);

    // System notifications; they do not test isBusy, so they may arrive while an operation waits.
    void systemWillSleep();
    void systemDidWake();
    // The end of a wake recovery; they do not test isBusy either.
    void confirmWakeRecovery(DriftMode mode);
    void failWakeRecovery(ControllerFailure failure);

    // The failure of a mode that its final verification did not prove.
    static ControllerFailure unverified(DriftMode mode);

private:
    friend struct TransitionEngineTestAccess;

    // Sets isBusy (or, for a refresh, isRefreshing) and clears it on every way out, cancellation
    // included; the end of a refresh wakes the operations that wait for it.
    class BusyScope {
    public:
        BusyScope(TransitionEngine& engine, bool refreshing);
        ~BusyScope();
        BusyScope(const BusyScope&) = delete;
        BusyScope& operator=(const BusyScope&) = delete;

    private:
        TransitionEngine& engine_;
        bool refreshing_;
    };

    // Whether an operation may start now: false while another operation runs (or when cancelled
    // while it waited); waits first while a refresh runs. Set the busy flag right after it, in the
    // same turn.
    Awaitable<bool> mayStart(Op op);

    Date now() const { return clock_->wall(); }
    double snapshotAge() const;
    void publish(ConnectionSnapshot snapshot);
    void setFailure(std::optional<ControllerFailure> failure);

    // The working values of one transition.
    struct Run {
        DriftMode mode;
        std::optional<DriftMode> rollbackTarget;
        // Set once a step may have changed the links, so that a failure rolls back.
        bool canRollBack = false;
    };

    Awaitable<void> switchMode(Op op, std::shared_ptr<Run> run, bool reconnectDisplay);
    Awaitable<void> stow(Op op, std::shared_ptr<Run> run);
    Awaitable<void> handleFailure(Op op, std::shared_ptr<Run> run, std::exception_ptr error);
    // The end of a cancelled or vetoed run: phase idle, unless the system already announced sleep.
    void stopped(bool withEvent);
    void publishUnknown() { publish(ConnectionSnapshot::unknownAt(now())); }

    Awaitable<void> releaseSidecar(Op op);

    // The steps that bring the links into one mode; failing when a step fails. Returning does not
    // mean the mode is verified: the caller inspects afterwards.
    Awaitable<void> apply(Op op, DriftMode mode);
    Awaitable<void> applyMac(Op op, ConnectionSnapshot start);
    Awaitable<void> applyIPad(Op op, ConnectionSnapshot start);

    std::shared_ptr<Clock> clock_;
    Published<Phase> phase_{Phase::idle()};
    Published<ConnectionSnapshot> snapshot_;
    bool snapshotCarried_ = false;
    Published<std::vector<Event>> events_;
    Published<std::optional<ControllerFailure>> failure_;
    bool failureFromObservation_ = false;
    Published<bool> isBusy_{false};
    bool isRefreshing_ = false;
    std::vector<std::shared_ptr<Wakeup>> refreshWaiters_;
    Published<std::optional<DriftMode>> lastSuccessful_;
    Published<std::optional<DriftMode>> lastRequested_;
    std::optional<DriftMode> desired_;
    std::shared_ptr<ControllerBackend> backend_;
    EventSink eventSink_;
    double stowNoticeDuration_;
    std::int64_t systemSleepRevision_ = 0;
    std::int64_t sleepNotificationCount_ = 0;
};

}  // namespace zd::core
