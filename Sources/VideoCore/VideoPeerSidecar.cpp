// The iPad's requests to the controller: Sidecar entry with its fallback and the hand-over of the
// paused screen-sharing connection at close, the iPad connection lease, release, iPad mode and the
// Sidecar target query.

#include "Shared/Handoff/HandoffRecords.hpp"
#include "Shared/Handoff/MacControlOwnership.hpp"
#include "Support/FailureCode.hpp"
#include "Support/Output.hpp"
#include "VideoCore/VideoPeer.hpp"

namespace zd::video {

namespace {

// The text must be both 36 characters long and a valid UUID; a missing target fails as well.
bool sidecarTargetAcceptable(const std::optional<std::string>& target) {
    return target && target->size() == 36 && Uuid::isValid(*target);
}

}  // namespace

// First step of an entry: check the request, pause the framebuffer, then go on in sidecarPaused,
// which asks the controller, and end in finishSidecar. A bad target is answered even while another
// entry runs, because that check comes before the busy check.
void VideoPeer::beginSidecar(const std::optional<std::string>& targetID) {
    if (!sidecarTargetAcceptable(targetID)) {
        shared::VideoControl m("sidecarFailed");
        m.reason = codeText(FailureCode::targetRequired);
        return sendControl(m);
    }
    // The flag stays set after a successful entry until resumeSharing clears it, so a repeated
    // request is ignored without an answer both during the entry and while Sidecar is in use.
    if (sidecarBusy_) return;
    const bool serviceUser = consoleUserIsService();
    const auto refuse = [this] {
        shared::VideoControl m("sidecarFailed");
        m.reason = codeText(FailureCode::sessionLocked);
        sendControl(m);
    };
    // A session that may only release control has no frames to show as proof, so it must have an
    // unlocked session and no iPad mode or release under way instead.
    if (releaseControlOnly_) {
        if (!authenticated_ || !sameLocalAccount_ || !sessionUnlocked() || ipadModeInFlight_ || releasing_ ||
            !serviceUser || !rfb_)
            return refuse();
        // Must be set before the lease is published: publishConnectionLease ignores a release-only
        // session that is not on this path.
        fastPathSidecar_ = true;
        publishConnectionLease(true);
        if (!leaseTimerRunning_) startLeaseTimer();
    } else if (!authenticated_ || !sameLocalAccount_ || counters_.frames < 1 || !serviceUser || !rfb_) {
        return refuse();
    }
    sidecarBusy_ = true;
    // Until finishSidecar clears it, this flag holds off a release, iPad mode and resumeSharing,
    // so that none of them acts on a half-finished entry.
    sidecarTransitionInFlight_ = true;
    sidecarVerified_ = false;
    sendControl(shared::VideoControl("sidecarPreparing"));
    output::writeLine("video sidecar=requested");
    // The callback holds the peer weakly, so if the peer is gone by the time the pause is
    // answered, the entry ends there without calling the controller.
    rfb_->pauseFramebufferUpdates([weak = weak(), target = *targetID](bool paused) {
        if (auto self = weak.lock()) self->sidecarPaused(paused, target);
    });
}

void VideoPeer::sidecarPaused(bool paused, std::string targetID) {
    // A failed pause takes the same way out as a failed entry, so the flags and the lease from
    // beginSidecar are undone in one place.
    if (!paused) return finishSidecar(false, "pause_failed");
    if (closing()) return;
    // handOver demands this flag, since only a connection whose updates are paused may pass to
    // another session.
    framebufferPausedForSidecar_ = true;
    dropPending();
    // The session stays alive until the tool answers: a late outcome still reaches the paused
    // session it may have handed its connection to.
    services_.sidecar->enter(ownershipGeneration_, requestID_, targetID,
                             [self = shared_from_this(), queue = queue_](SidecarEntryOutcome outcome) {
                                 // The bridge may answer on its own executor or right inside the
                                 // call; posting to queue_ brings the state change back to the
                                 // peer's queue in both cases.
                                 queue->async([self, outcome] { self->finishSidecar(outcome.connected, outcome.reason); });
                             });
}

// Ends an entry in one of three ways: a closing peer forwards the result to the session it handed
// over, a success keeps sharing paused and arms the fallback, and a failure undoes what
// beginSidecar set up and starts sharing again.
void VideoPeer::finishSidecar(bool success, const std::string& reason) {
    output::writeLine(std::string("video sidecar=") + (success ? "connected" : "failed") +
                      " reason=" + (success ? "none" : reason));
    if (closing()) {
        // The handed-over session is only held weakly here, so it may be gone or disconnected by
        // now, and then the late result has no one left to reach.
        auto handed = handedOffSession_.lock();
        if (!didHandOffSession_ || !handed || !handed->isConnected()) return;
        if (success) {
            // The mark is set before check() runs, so that the check already sees the entry as
            // verified.
            handed->gate().verified = true;
            handed->check();
        } else {
            handed->end("verification_failed");
        }
        return;
    }
    sidecarTransitionInFlight_ = false;
    sidecarVerified_ = success;
    if (success) {
        // sidecarBusy_ and framebufferPausedForSidecar_ stay set on purpose: input remains
        // ignored, and handOver can still pass the paused connection on if the peer closes now. If
        // it does not close, the timer below brings sharing back.
        sendControl(shared::VideoControl("sidecarStarted"));
        // A later entry's fallback replaces this one in the field; the older one still runs.
        sidecarFallback_ = queue_->after(sidecarFallbackDelay, [weak = weak()] {
            if (auto self = weak.lock()) self->resumeSharing();
        });
        return;
    }
    // The order matters. The timer stops first so it cannot publish an active lease again, and the
    // flag is cleared last because publishConnectionLease still needs it to write the inactive one
    // for a release-only session.
    if (fastPathSidecar_) {
        stopLeaseTimer();
        publishConnectionLease(false);
        fastPathSidecar_ = false;
    }
    framebufferPausedForSidecar_ = false;
    sidecarBusy_ = false;
    shared::VideoControl m("sidecarFailed");
    m.reason = reason;
    sendControl(m);
    // A release-only session shows no video, so only a sharing session asks for new frames and
    // starts pumping again.
    if (!releaseControlOnly_) {
        if (rfb_) rfb_->resumeFramebufferUpdates([](bool) {});
        pump();
    }
}

// Ends the Sidecar pause and returns to screen sharing. It does nothing during a transition,
// because finishSidecar will settle that state itself.
void VideoPeer::resumeSharing() {
    if (closing() || sidecarTransitionInFlight_) return;
    sidecarFallback_.cancel();
    sidecarFallback_ = {};
    sidecarBusy_ = false;
    framebufferPausedForSidecar_ = false;
    sidecarVerified_ = false;
    if (fastPathSidecar_) {
        stopLeaseTimer();
        publishConnectionLease(false);
        fastPathSidecar_ = false;
    }
    if (!releaseControlOnly_ && rfb_) rfb_->resumeFramebufferUpdates([](bool) {});
    sendControl(shared::VideoControl("sharingResumed"));
    if (!releaseControlOnly_) pump();
}

// Writes the lease record that tells the controller this iPad is connected. It is skipped without
// authentication, the same account or an ownership generation, and also for a release-only session
// outside the fast path.
void VideoPeer::publishConnectionLease(bool active) {
    if (!authenticated_ || !sameLocalAccount_) return;
    if (releaseControlOnly_ && !fastPathSidecar_) return;
    if (!ownershipGeneration_) return;
    const shared::HandoffStore store(services_.checks.controllerFolder);
    if (!active) {
        // If nothing is stored, an inactive lease is still written; a stored one is replaced only
        // when its id equals requestID_.
        const auto current = store.read<shared::IPadConnectionLease>();
        // Only ever this session's own lease is deactivated.
        if (current && current->id != requestID_) return;
    }
    shared::IPadConnectionLease lease;
    lease.id = requestID_;
    lease.generation = *ownershipGeneration_;
    lease.updatedAt = wallNow();
    lease.uptime = uptime();
    lease.active = active;
    lease.deviceID = deviceID_;
    lease.identity = identity_;
    try {
        store.write(lease);
    } catch (const std::exception&) {
        // The controller then sees no current lease; nothing else depends on it.
    }
}

void VideoPeer::startLeaseTimer() {
    leaseTimerRunning_ = true;
    armLeaseTimer();
}

void VideoPeer::armLeaseTimer() {
    leaseTimer_ = queue_->after(leaseInterval, [weak = weak()] {
        auto self = weak.lock();
        if (!self || !self->leaseTimerRunning_) return;
        // Armed again before publishing, so the lease is renewed once per interval until
        // stopLeaseTimer clears the flag.
        self->armLeaseTimer();
        self->publishConnectionLease(true);
    });
}

void VideoPeer::stopLeaseTimer() {
    // Cancelling alone may come too late for a callback that is already queued; with the flag
    // cleared, that callback returns without publishing.
    leaseTimerRunning_ = false;
    leaseTimer_.cancel();
    leaseTimer_ = {};
}

// Passes the paused connection to a PausedSidecarSession so that Sidecar outlives this peer. It
// returns true only once that session has adopted the connection; each check before that returns
// false and leaves this peer's state as it was.
bool VideoPeer::handOver() {
    if (!authenticated_ || !sameLocalAccount_ || releasing_ || (releaseControlOnly_ && !fastPathSidecar_)) return false;
    // Only an ordinary close qualifies; a peer that ended for another reason does not pass its
    // connection on.
    if (lastReason_ != "closed") return false;
    if (!sidecarBusy_ || !framebufferPausedForSidecar_) return false;
    if (!ownershipGeneration_ || !onSidecarSession || !handoffToken) return false;
    try {
        // The ownership file is read again at this moment, since control may have moved to a newer
        // generation or been released since the entry began. An error while reading counts as a
        // refusal.
        const auto ownership = shared::MacControlOwnershipStore(services_.checks.ownershipFile).load(wallNow());
        if (ownership.generation != *ownershipGeneration_ || ownership.released) return false;
    } catch (const std::exception&) {
        return false;
    }
    const auto status = shared::HandoffStore(services_.checks.controllerFolder).read<shared::HandoffControllerStatus>();
    // An old status says nothing about the controller now, so the record must be fresh as well as
    // report a ready session.
    if (!status || !shared::HandoffStore::fresh(status->updatedAt, wallNow()) || !status->sessionReady) return false;
    if (!(counters_.frames >= 1 || fastPathSidecar_) || !sessionUnlocked()) return false;

    auto paused = PausedSidecarSession::make(rfb_, queue_, *ownershipGeneration_, status->instance, sidecarVerified_,
                                             services_.checks);
    // Adoption comes before any state changes, so a refusal leaves handoffToken with this peer.
    if (!paused->adopt(handoffToken)) return false;
    didHandOffSession_ = true;
    handoffToken = nullptr;
    // finishSidecar looks here for the session when the controller's answer arrives after the peer
    // has closed.
    handedOffSession_ = paused;
    // The hook is called through a local copy, so the callable stays alive even if the call
    // replaces onSidecarSession.
    if (auto hook = onSidecarSession) hook(paused);
    paused->start();
    return true;
}

// Asks the controller to let go of the iPad. Input and frames stop first, then the release runs,
// and the answer comes back through queue_.
void VideoPeer::beginRelease(const std::optional<std::string>& targetID) {
    if (!sidecarTargetAcceptable(targetID)) {
        shared::VideoControl m("releaseFailed");
        m.reason = codeText(FailureCode::targetRequired);
        return sendControl(m);
    }
    if (releasing_ || sidecarTransitionInFlight_) return;
    if (!authenticated_ || !sameLocalAccount_ || !consoleUserIsService()) {
        shared::VideoControl m("releaseFailed");
        m.reason = codeText(FailureCode::sessionLocked);
        return sendControl(m);
    }
    releasing_ = true;
    sidecarBusy_ = true;
    // A fallback left from an earlier entry would otherwise resume sharing in the middle of the
    // release.
    sidecarFallback_.cancel();
    sidecarFallback_ = {};
    sendControl(shared::VideoControl("releasePreparing"));
    if (rfb_) rfb_->pauseFramebufferUpdates([](bool) {});
    dropPending();
    const auto done = [weak = weak(), queue = queue_](SidecarReleaseOutcome outcome) {
        queue->async([weak, outcome] {
            auto self = weak.lock();
            if (!self) return;
            // This comes before the closing check because a confirmed release of the current
            // Sidecar must take effect even if the peer is already shutting down; only the
            // messages to the iPad depend on it still being open.
            if (outcome.released && outcome.releasedCurrentSidecar) self->takeOver();
            if (self->closing()) return;
            if (outcome.released) {
                self->sendControl(shared::VideoControl("deviceReleased"));
            } else {
                shared::VideoControl m("releaseFailed");
                m.reason = outcome.reason;
                self->sendControl(m);
            }
            output::writeLine(std::string("video release=") + (outcome.released ? "confirmed" : "failed"));
        });
    };
    services_.sidecar->release(ownershipGeneration_, *targetID, done);
}

// Only a release-only session may ask for iPad mode; a request from another kind of session closes
// the peer instead of getting a failure message.
void VideoPeer::beginIPadMode(const std::optional<std::string>& targetID) {
    if (!authenticated_ || !releaseControlOnly_) return close();
    if (!sidecarTargetAcceptable(targetID)) {
        shared::VideoControl m("ipadModeFailed");
        m.reason = codeText(FailureCode::targetRequired);
        return sendControl(m);
    }
    if (ipadModeInFlight_ || releasing_ || sidecarTransitionInFlight_) return;
    if (!sameLocalAccount_ || !consoleUserIsService() || !sessionUnlocked()) {
        shared::VideoControl m("ipadModeFailed");
        m.reason = codeText(FailureCode::sessionLocked);
        return sendControl(m);
    }
    ipadModeInFlight_ = true;
    sendControl(shared::VideoControl("ipadModePreparing"));
    output::writeLine("video ipad_mode=requested");
    // The refusal goes through ipadModeOutcome, so ipadModeInFlight_ is cleared and the iPad gets
    // an answer just as after a real run.
    if (!ownershipGeneration_ || !shared::MacControlOwnership::validGeneration(*ownershipGeneration_))
        return ipadModeOutcome(false, codeText(FailureCode::ownershipNotReady));
    services_.sidecar->enterIPadMode(ownershipGeneration_, *targetID,
                                     [weak = weak(), queue = queue_](SidecarIPadModeOutcome outcome) {
                                         queue->async([weak, outcome] {
                                             if (auto self = weak.lock())
                                                 self->ipadModeOutcome(outcome.verified, outcome.reason);
                                         });
                                     });
}

void VideoPeer::ipadModeOutcome(bool verified, const std::string& reason) {
    ipadModeInFlight_ = false;
    // As with a release, the take-over happens before the closing check, so a verified switch
    // counts even if the peer is closing meanwhile.
    if (verified) takeOver();
    if (closing()) return;
    if (verified) {
        sendControl(shared::VideoControl("ipadModeReady"));
    } else {
        shared::VideoControl m("ipadModeFailed");
        m.reason = reason;
        sendControl(m);
    }
    output::writeLine(std::string("video ipad_mode=") + (verified ? "linked" : "failed") +
                      " reason=" + (verified ? "none" : reason));
}

// Asks the controller for the iPads it can use with Sidecar. An account mismatch is answered with
// a reason and leaves the connection open, unlike missing authentication.
void VideoPeer::queryTargets() {
    if (!authenticated_) return close();
    if (!sameLocalAccount_) {
        shared::VideoControl m("sidecarTargets");
        m.reason = codeText(FailureCode::accountMismatch);
        return sendControl(m);
    }
    // A second query during a running one starts no second tool; the one reply already on its way
    // serves both.
    if (targetQueryInFlight_) return;
    targetQueryInFlight_ = true;
    const auto done = [weak = weak(), queue = queue_](SidecarTargetsOutcome outcome) {
        queue->async([weak, outcome] {
            auto self = weak.lock();
            if (!self || self->closing()) return;
            // Cleared before the reply is sent, so the iPad may ask again as soon as it has its
            // answer.
            self->targetQueryInFlight_ = false;
            shared::VideoControl m("sidecarTargets");
            m.sidecarTargets = outcome.targets;
            m.reason = outcome.reason;
            self->sendControl(m);
        });
    };
    services_.sidecar->targets(done);
}

}  // namespace zd::video
