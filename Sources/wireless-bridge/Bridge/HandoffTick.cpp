// The session's 1 s tick and its start-up retention.
#include "Support/Output.hpp"
#include "wireless-bridge/Bridge/HandoffPeer.hpp"

namespace zd::wireless {

using shared::HandoffControllerStatus;
using shared::HandoffLease;

// Runs in a fixed order: check that the session may live on, follow the controller's phase, apply
// the time-outs, then write the lease, so the lease carries the phase this tick arrived at. One
// reading of the clock serves every comparison.
void HandoffPeer::tick() {
    if (ended_) return;
    const double at = now();
    const auto status = controllerStatus();
    if (retaining_) {
        std::optional<shared::MacControlOwnership> ownership;
        try {
            ownership = environment_.ownership.load(wallNow());
        } catch (const std::exception&) {
            // Not loadable: not authorised.
        }
        // Retaining without its tracker leaves nothing to judge the session by, so it ends.
        if (!retention_) {
            finish();
            return;
        }
        // A lease of control that was released, or that carries another generation than the one
        // seen at start-up, does not authorise. The result is only an input to keep(), which
        // decides whether the session ends.
        const bool authorized = ownership && startupGeneration_ && ownership->generation == *startupGeneration_ &&
                                !ownership->released;
        const bool controllerFresh = status && status->instance == retainedController_ && fresh(*status);
        if (!retention_->keep(at, authorized, controllerFresh, status && status->sessionReady,
                              status && status->displayReady)) {
            finish();
            return;
        }
    } else if (at - lastPing_ >= pingSilence) {
        close();
        return;
    }

    // A stale status, or one written for another session id, counts as no controller at all.
    const bool followed = status && fresh(*status) && status->id == id_;
    if (followed) {
        // While waiting, a missing controller is normal; once a pause was requested it means the
        // takeover cannot finish.
        followController(*status, at);
    } else if (phase_ == Phase::preparing || phase_ == Phase::connecting) {
        fallback(HandoffFallback::controllerUnavailable);
    }
    if (prepareAt_) {
        // Both limits count from the pause request, not from the start of the phase: time spent
        // preparing also uses up takeoverTimeout.
        if (phase_ == Phase::preparing && at - *prepareAt_ > pauseTimeout) fallback(HandoffFallback::pauseTimeout);
        if (phase_ == Phase::connecting && at - *prepareAt_ > takeoverTimeout)
            fallback(HandoffFallback::takeoverTimeout);
    }
    // A failed send above may have ended the session, with its closing lease.
    if (ended_) return;
    writeLease(at);

    tickCount_ += 1;
    // With a tick each second, a status goes out every 2 s and the traffic event every 10 s. The
    // send may end the session, so the event checks again.
    if (tickCount_ % 2 == 0) send(HandoffKind::status);
    if (tickCount_ % 10 == 0 && !ended_)
        output::writeEvent("handoff.traffic", withSession({{"phase", std::string(json::rawValue(phase_))},
                                                           {"dataActive", relay_ != nullptr},
                                                           {"quietSeconds", quietSeconds(at)}}));
}

// Each step is accepted only from the phase just before it, so a status repeated on later ticks
// sends no second pause or commit.
void HandoffPeer::followController(const HandoffControllerStatus& status, double at) {
    switch (status.phase) {
        case Phase::waiting: break;
        case Phase::preparing:
            if (phase_ != Phase::waiting) break;
            phase_ = Phase::preparing;
            prepareAt_ = at;
            // The byte count at the request is the base for the later event: 1000 here and 1500 at
            // connecting gives bytesSincePauseRequest 500.
            pauseBytes_ = bytes_;
            output::writeEvent("handoff.pause_requested", withSession(Json::object()));
            send(HandoffKind::pause);
            break;
        case Phase::connecting:
            if (phase_ != Phase::preparing) break;
            phase_ = Phase::connecting;
            output::writeEvent("handoff.sidecar_started", withSession({{"bytesSincePauseRequest", bytes_ - pauseBytes_},
                                                                       {"quietSeconds", at - lastBytesAt_}}));
            break;
        case Phase::confirmed:
            if (phase_ != Phase::connecting) break;
            // The commit needs everything at once: display and session ready, the iPad's pause
            // acknowledged, quiet for quietBeforeCommit and nothing still on its way to the iPad.
            // If one is lacking, the handoff falls back immediately instead of waiting for the
            // next tick.
            if (status.displayReady && status.sessionReady && pauseAck_ && at - lastBytesAt_ >= quietBeforeCommit &&
                nothingPendingToIPad()) {
                phase_ = Phase::confirmed;
                output::writeEvent("handoff.committed", withSession({{"elapsedSeconds", prepareAt_ ? at - *prepareAt_ : 0},
                                                                     {"quietSeconds", at - lastBytesAt_}}));
                send(HandoffKind::commit);
                // The commit is sent before this, since both branches take the relay's wireless
                // connection down. Only a start-up session keeps its local side.
                if (startupGeneration_) {
                    beginRetention(status);
                } else if (relay_) {
                    relay_->finish(RelayEnd::handoffCommitted);
                }
            } else {
                fallback(HandoffFallback::invalidConfirmation);
            }
            break;
        case Phase::fallback: fallback(HandoffFallback::controllerFallback); break;
    }
}

void HandoffPeer::beginRetention(const HandoffControllerStatus& status) {
    if (retaining_ || !startupGeneration_ || !pauseAck_ || !nothingPendingToIPad() || !status.sessionReady ||
        !fresh(status))
        return;
    retaining_ = true;
    retainedController_ = status.instance;
    retention_.emplace(now());
    if (relay_) relay_->retainPausedLocal();
    // The control connection outlives the start of retention by controlCancelDelay. The weak
    // pointer lets the peer go meanwhile, and the handler is removed first so that this cancel is
    // not taken for a lost connection.
    queue_->after(controlCancelDelay, [weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self || !self->retaining_) return;
        self->control_->setStateHandler(nullptr);
        self->control_->cancel();
    });
}

void HandoffPeer::writeLease(double at) {
    HandoffLease lease;
    lease.id = id_;
    lease.updatedAt = wallNow();
    lease.startupGeneration = startupGeneration_;
    lease.retaining = retaining_;
    lease.eligible = streaming_ && phase_ != Phase::fallback;
    // An acknowledged pause reads as false again while bytes to the iPad are pending.
    lease.paused = pauseAck_ && nothingPendingToIPad();
    lease.dataActive = relay_ != nullptr;
    lease.quietSeconds = quietSeconds(at);
    lease.bytesToIPad = bytes_;
    lease.phase = phase_;
    try {
        environment_.store.write(lease);
    } catch (const std::exception&) {
        // Written again on the next tick.
    }
}

}  // namespace zd::wireless
