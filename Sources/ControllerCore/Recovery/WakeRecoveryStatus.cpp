/*
 * Keeps a run's two clocks and turns the status records into JSON and back. RecoveryTiming stores
 * closed periods as sums and adds the open one when asked, so reading it changes nothing;
 * refreshClocks copies its results into the published record.
 */
#include "ControllerCore/Recovery/WakeRecoveryStatus.hpp"

#include <algorithm>

#include "Support/JsonFields.hpp"

namespace zd::core {

// One field list serves both reading and writing, so the two directions cannot drift apart. The
// strings are the JSON keys that readers of the status depend on.
template <class Self, class Field>
void UnlockDisplayStatus::fields(Self& self, Field&& field) {
    field("state", self.state);
    field("attempts", self.attempts);
    field("elapsedSeconds", self.elapsedSeconds);
    field("detail", self.detail);
    field("lastError", self.lastError);
}

UnlockDisplayStatus UnlockDisplayStatus::fromJson(const Json& j) {
    return json::readRecord<UnlockDisplayStatus>(j);
}
Json UnlockDisplayStatus::toJson() const {
    return json::writeFields(*this);
}

// The max(0, …) keeps a clock reading earlier than changedAt from taking time away.
void RecoveryTiming::observe(bool sessionUnlocked, double t) {
    if (sessionUnlocked == unlocked) return;
    // The period that just ended is added to the state being left. Started at 100, unlocked at 130
    // and locked again at 150, this gives waiting 30 and active 20.
    if (sessionUnlocked)
        waiting += std::max(0.0, t - changedAt);
    else
        active += std::max(0.0, t - changedAt);
    unlocked = sessionUnlocked;
    changedAt = t;
}

double RecoveryTiming::unlockWait(double t) const {
    return waiting + (unlocked ? 0.0 : std::max(0.0, t - changedAt));
}

// Continuing that example, at 160 the session is locked, so this stays at 20 while unlockWait
// gives 30 + 10 = 40.
double RecoveryTiming::connectionTime(double t) const {
    return active + (unlocked ? std::max(0.0, t - changedAt) : 0.0);
}

void WakeRecoveryStatus::refreshClocks(const Clock& clock, double runStart, const RecoveryTiming& timing,
                                       const WakeRecoveryPolicy& policy, std::optional<double> stableSince) {
    elapsedSeconds = clock.uptime() - runStart;
    unlockWaitSeconds = timing.unlockWait(clock.uptime());
    connectionElapsedSeconds = timing.connectionTime(clock.uptime());
    // Stops at zero when the budget is overspent, while connectionElapsedSeconds goes on growing.
    connectionRemainingSeconds = std::max(0.0, policy.timeout - connectionElapsedSeconds);
    stableSeconds = stableSince ? clock.uptime() - *stableSince : 0.0;
}

template <class Self, class Field>
void WakeRecoveryStatus::fields(Self& self, Field&& field) {
    field("state", self.state);
    field("mode", self.mode);
    field("attempts", self.attempts);
    field("elapsedSeconds", self.elapsedSeconds);
    field("unlockWaitSeconds", self.unlockWaitSeconds);
    field("connectionElapsedSeconds", self.connectionElapsedSeconds);
    field("connectionRemainingSeconds", self.connectionRemainingSeconds);
    field("stableSeconds", self.stableSeconds);
    field("detail", self.detail);
    field("contentionWarning", self.contentionWarning);
    field("trigger", self.trigger);
    field("unlockDisplay", self.unlockDisplay);
}

WakeRecoveryStatus WakeRecoveryStatus::fromJson(const Json& j) {
    return json::readRecord<WakeRecoveryStatus>(j);
}
Json WakeRecoveryStatus::toJson() const {
    return json::writeFields(*this);
}

}  // namespace zd::core
