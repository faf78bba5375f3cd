#pragma once

// The rules that decide whether, when and where Sidecar may be entered, and what the spare virtual
// display needs first.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ControllerCore/Model/Modes.hpp"
#include "Support/Async.hpp"
#include "Support/Op.hpp"

namespace zd::core {

// A veto bound to the current operation (Op::withValidator) that every Sidecar connection step
// consults.
namespace SidecarConnectionPermission {

// The bound callback; empty outside any binding.
const Op::Validator& validate(const Op& op);
// Throws Cancelled when the operation is cancelled, or when the bound callback says no: a vetoed
// connection ends like a cancelled one and never as a ControllerFailure.
void check(const Op& op);

}  // namespace SidecarConnectionPermission

// A bounded wait until the Mac can see the iPad again, before Sidecar is entered on a remote request.
namespace SidecarEntryWait {

using WaitingCallback = std::function<void(const std::string&)>;
// Takes one readiness reading, bounded by the operation it is given.
using Probe = std::function<Awaitable<WakeReadiness>(Op)>;

// Polls the probe until it answers ready. The operation's deadline is narrowed to `timeout` from
// now for the whole wait (probe included); running out of time fails with "CONNECTION_NOT_READY".
// The waiting callback hears the first waiting text only. Other failures and cancellation pass
// through unchanged.
Awaitable<void> wait(Op op, double timeout, double pollInterval, WaitingCallback onWaiting, Probe probe);

}  // namespace SidecarEntryWait

// Picks the Sidecar device a remote request names among the devices the Mac reports.
namespace SidecarTargetRouting {

// The one candidate whose identifier is the same UUID as the target (in any letter case), as
// listed. Fails with "INVALID_TARGET" when the target is not a UUID, and with
// "TARGET_UNAVAILABLE" unless exactly one named candidate matches.
Device resolve(std::string_view target, const std::vector<Device>& candidates);

}  // namespace SidecarTargetRouting

// Which mode to restore after the Mac wakes, captured when it goes to sleep.
struct SleepRecoveryContinuation {
    std::optional<DriftMode> mode;
    bool interrupted = false;

    SleepRecoveryContinuation() = default;
    // active: a wake recovery is running; requested: the mode it restores; lastSuccessful: the
    // engine's last verified mode; saved: the resume intent's mode; permitted: automatic restoring
    // is allowed now.
    SleepRecoveryContinuation(bool active, std::optional<DriftMode> requested, std::optional<DriftMode> lastSuccessful,
                              std::optional<DriftMode> saved, bool permitted);

    // Asked after wake: an interrupted recovery resumes even when restore-on-wake is off.
    std::optional<DriftMode> target(bool restoreOnWake, bool permitted) const;

    friend bool operator==(const SleepRecoveryContinuation&, const SleepRecoveryContinuation&) = default;
};

// What to do about the spare virtual display before Mac mode is applied.
namespace VirtualDisplayPreparation {

struct Size {
    std::int64_t width = 0;
    std::int64_t height = 0;
    friend bool operator==(const Size&, const Size&) = default;
};

class Decision {
public:
    enum class Kind { sizeMismatch, alreadyPrepared, needsCreation, recordMissing };

    static Decision sizeMismatch(Size reported) { return Decision(Kind::sizeMismatch, reported); }
    static Decision alreadyPrepared() { return Decision(Kind::alreadyPrepared, {}); }
    static Decision needsCreation() { return Decision(Kind::needsCreation, {}); }
    static Decision recordMissing() { return Decision(Kind::recordMissing, {}); }

    Kind kind() const { return kind_; }
    // The size the agent reports; only sizeMismatch carries one.
    std::optional<Size> reported() const {
        return kind_ == Kind::sizeMismatch ? std::optional<Size>(reported_) : std::nullopt;
    }
    friend bool operator==(const Decision&, const Decision&) = default;

private:
    Decision(Kind kind, Size reported) : kind_(kind), reported_(reported) {}
    Kind kind_;
    Size reported_;
};

Decision decide(bool virtualReady, std::optional<std::int64_t> agentWidth, std::optional<std::int64_t> agentHeight,
                Size expected);

}  // namespace VirtualDisplayPreparation

}  // namespace zd::core
