#pragma once

// The model's room for what automatic recovery may do by itself: whether it is suspended until the
// person acts, whether the start-up decision is still due, the gate that notices a lost Mac-mode
// connection, the mode to resume ("resume-intent.json") and whether a started recovery's end is
// still to be handled. Main executor only, like the model that owns it.

#include <optional>

#include "ControllerCore/Model/Configuration.hpp"
#include "ControllerCore/Storage/ResumeIntent.hpp"

namespace zd::controller {

class AppModel;

class AutomaticRecovery {
public:
    explicit AutomaticRecovery(AppModel& model) : model_(model) {}
    AutomaticRecovery(const AutomaticRecovery&) = delete;
    AutomaticRecovery& operator=(const AutomaticRecovery&) = delete;

    bool automaticSuspended() const { return automaticSuspended_; }
    void setAutomaticSuspended(bool suspended);
    bool startupPending() const { return startupPending_; }
    // The start-up decision is taken, or no longer wanted.
    void startupDecided() { startupPending_ = false; }
    const core::ConnectionRepairGate& repairGate() const { return repairGate_; }
    core::ConnectionRepairGate& repairGate() { return repairGate_; }
    bool recoveryWasActive() const { return recoveryWasActive_; }
    void setRecoveryWasActive(bool active) { recoveryWasActive_ = active; }

    // Suspended until the person acts: no start-up decision, the repair gate disarmed.
    void suspendAutomatic();
    // The same, with the running recovery's end no longer handled.
    void suspendRecoveryBookkeeping();
    // Where the model starts without leave to act by itself; unannounced.
    void suspendAtStart();

    const std::optional<core::ResumeIntent>& resumeIntent() const { return resumeIntent_; }
    // The kept intent, only for this configuration; an intent that cannot be read counts as none.
    void readResumeIntent(const core::Configuration& configuration);
    // Keeps the engine's last verified Mac or iPad mode as the resume intent.
    void rememberVerifiedMode();
    // Forgets the intent and no longer waits for the iPad.
    void clearIntent();

private:
    AppModel& model_;
    bool automaticSuspended_ = false;
    bool startupPending_ = true;
    core::ConnectionRepairGate repairGate_;
    std::optional<core::ResumeIntent> resumeIntent_;
    bool recoveryWasActive_ = false;
};

}  // namespace zd::controller
