#pragma once

#include <optional>

#include "Shared/Handoff/HandoffRecords.hpp"
#include "Support/Date.hpp"
#include "Support/Uuid.hpp"

namespace zd::shared {

// The controller's decisions about a start-up Sidecar handoff: may the start-up connection begin,
// may automatic recovery run, has the takeover held. A plain value: the caller passes the bridge's
// lease, the readiness facts and both clocks (uptime `now` for every duration, the wall clock only
// against the lease's date). Every doubtful input leads to waiting or to fallback, which is final.
class HandoffGate {
public:
    static constexpr double adoptionLimit = 15;
    static constexpr double quietTime = 2;
    static constexpr double connectingLimit = 120;
    static constexpr double monitoringWindow = 180;
    static constexpr double notReadyTolerance = 3;

    const std::optional<Uuid>& id() const { return id_; }
    HandoffPhase phase() const { return phase_; }

    // Brings the gate in line with the bridge's lease.
    void reconcile(const std::optional<HandoffLease>& lease, Date wallNow);
    bool permitAutomaticRecovery(const std::optional<HandoffLease>& lease, Date wallNow);
    // False in preparing means: ask again at the next heartbeat.
    bool permitStartup(const std::optional<HandoffLease>& lease, bool sessionReady, double now, Date wallNow);
    void markRecoveryStarted();
    // Inside the 180 s after the takeover was confirmed.
    bool monitoring(double now) const;
    void observe(bool recoveryActive, bool recoveryStable, bool displayReady, bool sessionReady, double now);

    friend bool operator==(const HandoffGate&, const HandoffGate&) = default;

private:
    bool freshEligible(const std::optional<HandoffLease>& lease, Date wallNow) const;

    std::optional<Uuid> id_;
    HandoffPhase phase_ = HandoffPhase::waiting;
    std::optional<double> started_;
    std::optional<double> confirmedAt_;
    std::optional<double> badSince_;
    std::optional<double> connectingAt_;
    bool recoveryStarted_ = false;
};

}  // namespace zd::shared
