#include "ControllerCore/Recovery/WakeRecoveryStatus.hpp"

#include <algorithm>

namespace zd::core {

UnlockDisplayStatus UnlockDisplayStatus::fromJson(const Json& j) {
    return UnlockDisplayStatus{json::req<std::string>(j, "state"), json::req<std::int64_t>(j, "attempts"),
                               json::req<double>(j, "elapsedSeconds"), json::req<std::string>(j, "detail"),
                               json::opt<std::string>(j, "lastError")};
}

Json UnlockDisplayStatus::toJson() const {
    Json o = Json::object();
    json::put(o, "state", state);
    json::put(o, "attempts", attempts);
    json::put(o, "elapsedSeconds", elapsedSeconds);
    json::put(o, "detail", detail);
    json::put(o, "lastError", lastError);
    return o;
}

// The max(0, …) keeps a clock reading earlier than changedAt from taking time away.
void RecoveryTiming::observe(bool sessionUnlocked, double t) {
    if (sessionUnlocked == unlocked) return;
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

double RecoveryTiming::connectionTime(double t) const {
    return active + (unlocked ? std::max(0.0, t - changedAt) : 0.0);
}

void WakeRecoveryStatus::refreshClocks(const Clock& clock, double runStart, const RecoveryTiming& timing,
                                       const WakeRecoveryPolicy& policy, std::optional<double> stableSince) {
    elapsedSeconds = clock.uptime() - runStart;
    unlockWaitSeconds = timing.unlockWait(clock.uptime());
    connectionElapsedSeconds = timing.connectionTime(clock.uptime());
    connectionRemainingSeconds = std::max(0.0, policy.timeout - connectionElapsedSeconds);
    stableSeconds = stableSince ? clock.uptime() - *stableSince : 0.0;
}

WakeRecoveryStatus WakeRecoveryStatus::fromJson(const Json& j) {
    WakeRecoveryStatus s;
    s.state = json::req<std::string>(j, "state");
    s.mode = json::opt<DriftMode>(j, "mode");
    s.attempts = json::req<std::int64_t>(j, "attempts");
    s.elapsedSeconds = json::req<double>(j, "elapsedSeconds");
    s.unlockWaitSeconds = json::req<double>(j, "unlockWaitSeconds");
    s.connectionElapsedSeconds = json::req<double>(j, "connectionElapsedSeconds");
    s.connectionRemainingSeconds = json::req<double>(j, "connectionRemainingSeconds");
    s.stableSeconds = json::req<double>(j, "stableSeconds");
    s.detail = json::req<std::string>(j, "detail");
    s.contentionWarning = json::opt<std::string>(j, "contentionWarning");
    s.trigger = json::opt<std::string>(j, "trigger");
    s.unlockDisplay = json::opt<UnlockDisplayStatus>(j, "unlockDisplay");
    return s;
}

Json WakeRecoveryStatus::toJson() const {
    Json o = Json::object();
    json::put(o, "state", state);
    json::put(o, "mode", mode);
    json::put(o, "attempts", attempts);
    json::put(o, "elapsedSeconds", elapsedSeconds);
    json::put(o, "unlockWaitSeconds", unlockWaitSeconds);
    json::put(o, "connectionElapsedSeconds", connectionElapsedSeconds);
    json::put(o, "connectionRemainingSeconds", connectionRemainingSeconds);
    json::put(o, "stableSeconds", stableSeconds);
    json::put(o, "detail", detail);
    json::put(o, "contentionWarning", contentionWarning);
    json::put(o, "trigger", trigger);
    json::put(o, "unlockDisplay", unlockDisplay);
    return o;
}

}  // namespace zd::core
