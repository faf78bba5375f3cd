#pragma once

// The limits of one wake-recovery run and the status records it publishes. The status travels as
// "wakeRecovery" in every control response, so its JSON form is printed by the command-line tool.

#include <cstdint>
#include <optional>
#include <string>

#include "ControllerCore/Model/Modes.hpp"
#include "Support/Clock.hpp"
#include "Support/Json.hpp"

namespace zd::core {

// Durations in seconds of system uptime. Nothing is validated; the loop needs finite values.
struct WakeRecoveryPolicy {
    double timeout = 90;
    double initialDelay = 2;
    double observationInterval = 3;
    double stableDuration = 15;
    std::int64_t minimumSamples = 4;
    std::int64_t maximumAttempts = 3;
    double retryDelay = 2;
    double unlockDisplayTimeout = 60;
    std::int64_t unlockDisplayMaximumAttempts = 3;
    double unlockDisplayRetryDelay = 5;

    friend bool operator==(const WakeRecoveryPolicy&, const WakeRecoveryPolicy&) = default;
};

// The published outcome of the unlock-display recovery.
struct UnlockDisplayStatus {
    std::string state = "idle";
    std::int64_t attempts = 0;
    double elapsedSeconds = 0;
    std::string detail;
    // The failure code of the last failed step.
    std::optional<std::string> lastError;

    template <class Self, class Field>
    static void fields(Self& self, Field&& field);
    static UnlockDisplayStatus fromJson(const Json& j);
    Json toJson() const;
    friend bool operator==(const UnlockDisplayStatus&, const UnlockDisplayStatus&) = default;
};

// Splits a run's time into time spent waiting for the session to be unlocked and connection time;
// only the latter counts against the budget. Times are system uptime.
struct RecoveryTiming {
    double changedAt = 0;
    bool unlocked = false;
    double active = 0;
    double waiting = 0;

    // A run begins waiting for unlock.
    static RecoveryTiming startingAt(double t) { return RecoveryTiming{t, false, 0, 0}; }

    // The session was found unlocked (or not) at t; a finding that agrees changes nothing.
    void observe(bool sessionUnlocked, double t);
    double unlockWait(double t) const;
    double connectionTime(double t) const;

    friend bool operator==(const RecoveryTiming&, const RecoveryTiming&) = default;
};

struct WakeRecoveryStatus {
    // The state words of a run.
    static constexpr const char* idle = "idle";
    static constexpr const char* waiting = "waiting";
    static constexpr const char* waitingForUnlock = "waitingForUnlock";
    static constexpr const char* checking = "checking";
    static constexpr const char* verifying = "verifying";
    static constexpr const char* retrying = "retrying";
    static constexpr const char* stable = "stable";
    static constexpr const char* cancelling = "cancelling";
    static constexpr const char* cancelled = "cancelled";
    static constexpr const char* failed = "failed";

    std::string state = idle;
    std::optional<DriftMode> mode;
    std::int64_t attempts = 0;
    double elapsedSeconds = 0;
    double unlockWaitSeconds = 0;
    double connectionElapsedSeconds = 0;
    // 90 in the idle value whatever policy the next run uses.
    double connectionRemainingSeconds = 90;
    double stableSeconds = 0;
    std::string detail;
    std::optional<std::string> contentionWarning;
    // The caller's word for what started the run ("唤醒", "应用重开", "显示连接变化").
    std::optional<std::string> trigger;
    std::optional<UnlockDisplayStatus> unlockDisplay;

    // Brings the five time fields up to date, each from its own reading of the uptime clock;
    // stableSince is the start of the current verified stretch, absent when there is none.
    void refreshClocks(const Clock& clock, double runStart, const RecoveryTiming& timing,
                       const WakeRecoveryPolicy& policy, std::optional<double> stableSince);

    template <class Self, class Field>
    static void fields(Self& self, Field&& field);
    static WakeRecoveryStatus fromJson(const Json& j);
    Json toJson() const;
    friend bool operator==(const WakeRecoveryStatus&, const WakeRecoveryStatus&) = default;
};

}  // namespace zd::core
