/*
 * Carries a handoff from waiting through preparing and connecting to confirmed, or to fallback.
 * Adoption of a lease and the wait for a quiet session happen in permitStartup;
 * markRecoveryStarted then notes that the attempt is under way, and observe judges its outcome and
 * watches readiness afterwards. Both permit methods reconcile with the lease before answering from
 * the phase.
 */
#include "Shared/Handoff/HandoffGate.hpp"

namespace zd::shared {

namespace {
// Time since an uptime mark; an absent mark counts as now.
double since(const std::optional<double>& mark, double now) {
    return now - mark.value_or(now);
}
}  // namespace

bool HandoffGate::freshEligible(const std::optional<HandoffLease>& lease, Date wallNow) const {
    return lease && lease->eligible && HandoffStore::fresh(lease->updatedAt, wallNow);
}

void HandoffGate::reconcile(const std::optional<HandoffLease>& lease, Date wallNow) {
    // The bridge's fresh fallback overrides every phase, even confirmed, and its id is adopted
    // whether or not the gate had one.
    if (lease && HandoffStore::fresh(lease->updatedAt, wallNow) && lease->phase == HandoffPhase::fallback) {
        id_ = lease->id;
        phase_ = HandoffPhase::fallback;
        return;
    }
    if (!id_) return;
    if (phase_ == HandoffPhase::preparing || phase_ == HandoffPhase::connecting) {
        // A missing, stale, ineligible or differently numbered lease ends an attempt in progress.
        // A confirmed handoff no longer depends on it.
        if (!(freshEligible(lease, wallNow) && lease->id == *id_)) phase_ = HandoffPhase::fallback;
    }
}

bool HandoffGate::permitAutomaticRecovery(const std::optional<HandoffLease>& lease, Date wallNow) {
    reconcile(lease, wallNow);
    return phase_ != HandoffPhase::fallback;
}

bool HandoffGate::permitStartup(const std::optional<HandoffLease>& lease, bool sessionReady, double now, Date wallNow) {
    if (!sessionReady) return false;
    reconcile(lease, wallNow);
    if (phase_ == HandoffPhase::connecting || phase_ == HandoffPhase::confirmed) return true;
    if (phase_ == HandoffPhase::fallback) return false;

    if (!freshEligible(lease, wallNow)) {
        // Nothing to wait for unless a handoff was already adopted.
        if (!id_) return true;
        phase_ = HandoffPhase::fallback;
        return false;
    }
    if (!id_) {
        id_ = lease->id;
        started_ = now;
        phase_ = HandoffPhase::preparing;
    }
    // The start mark is set once, at adoption: started at 100, a call at 115 falls back even if
    // the lease has just become quiet.
    if (*id_ != lease->id || since(started_, now) >= adoptionLimit) {
        phase_ = HandoffPhase::fallback;
        return false;
    }
    if (lease->paused && lease->quietSeconds >= quietTime) {
        phase_ = HandoffPhase::connecting;
        connectingAt_ = now;
        return true;
    }
    return false;
}

void HandoffGate::markRecoveryStarted() {
    if (phase_ == HandoffPhase::connecting) recoveryStarted_ = true;
}

bool HandoffGate::monitoring(double now) const {
    return phase_ == HandoffPhase::confirmed && since(confirmedAt_, now) < monitoringWindow;
}

void HandoffGate::observe(bool recoveryActive, bool recoveryStable, bool displayReady, bool sessionReady, double now) {
    if (!id_) return;
    if (phase_ == HandoffPhase::connecting) {
        // Tested before the result, so an attempt that succeeds only at 120 s still falls back.
        if (since(connectingAt_, now) >= connectingLimit) {
            phase_ = HandoffPhase::fallback;
            return;
        }
        // Inactive recovery means finished only after it was marked as started; otherwise the gap
        // between permission and start would count as failure.
        if (recoveryStarted_ && !recoveryActive) {
            if (recoveryStable && displayReady && sessionReady) {
                phase_ = HandoffPhase::confirmed;
                confirmedAt_ = now;
            } else {
                phase_ = HandoffPhase::fallback;
            }
            return;
        }
    }
    if (!monitoring(now)) return;
    if (displayReady && sessionReady) {
        badSince_.reset();
        return;
    }
    // Not ready at 10 and still at 13 means fallback; one good observation in between restarts the
    // count.
    if (!badSince_) badSince_ = now;
    if (now - *badSince_ >= notReadyTolerance) phase_ = HandoffPhase::fallback;
}

}  // namespace zd::shared
