// The suspension of automatic recovery, the start-up decision, the repair gate and the resume intent.
#include "ZendriftController/Model/AppModel/Recovery/AutomaticRecovery.hpp"

#include <exception>

#include "ControllerCore/Storage/ControllerStorage.hpp"
#include "ZendriftController/Model/AppModel/AppModel.hpp"

namespace zd::controller {

void AutomaticRecovery::setAutomaticSuspended(bool suspended) {
    model_.assign(automaticSuspended_, suspended, AppModelProperty::automaticSuspended);
}

void AutomaticRecovery::suspendAutomatic() {
    model_.assign(automaticSuspended_, true, AppModelProperty::automaticSuspended);
    startupPending_ = false;
    repairGate_.suspend();
}

void AutomaticRecovery::suspendRecoveryBookkeeping() {
    model_.assign(automaticSuspended_, true, AppModelProperty::automaticSuspended);
    startupPending_ = false;
    recoveryWasActive_ = false;
    repairGate_.suspend();
}

void AutomaticRecovery::suspendAtStart() {
    automaticSuspended_ = true;
    startupPending_ = false;
    repairGate_.suspend();
}

void AutomaticRecovery::readResumeIntent(const core::Configuration& configuration) {
    try {
        if (auto bytes = core::ControllerStorage::readBytesIfExists(model_.file("resume-intent.json"))) {
            auto intent = json::decodeText<core::ResumeIntent>(*bytes);
            if (intent.matches(configuration)) resumeIntent_ = intent;
        }
    } catch (const std::exception&) {
        // An intent that cannot be read counts as none: nothing is resumed, and the file stays.
    }
}

void AutomaticRecovery::rememberVerifiedMode() {
    const auto& engine = model_.engine();
    const auto mode = engine->lastSuccessful();
    if (!mode || !engine->snapshot().verifies(*mode, model_.clock()->wall())) return;
    auto intent = core::ResumeIntent::create(*mode, model_.setup().appliedConfiguration());
    if (!intent) return;
    resumeIntent_ = *intent;
    try {
        core::ControllerStorage::write(*intent, model_.file("resume-intent.json"));
    } catch (const std::exception&) {
        // The intent in memory still serves this run.
    }
}

void AutomaticRecovery::clearIntent() {
    model_.ownership().stopAwaitingIPad();
    resumeIntent_.reset();
    try {
        core::ControllerStorage::removeFile(model_.file("resume-intent.json"));
    } catch (const std::exception&) {
        // Cleared for this run; a file that stays is resumed only for the configuration it was kept for.
    }
}

}  // namespace zd::controller
