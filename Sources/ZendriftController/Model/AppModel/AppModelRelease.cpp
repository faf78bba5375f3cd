// Stopping the automatic recovery, as a release of the iPad implies, and forgetting the resume intent.
#include <exception>

#include "ControllerCore/Storage/ControllerStorage.hpp"
#include "ZendriftController/Model/AppModel/AppModel.hpp"

namespace zd::controller {

void AppModel::clearIntent() {
    ownership_.stopAwaitingIPad();
    resumeIntent_.reset();
    try {
        core::ControllerStorage::removeFile(file("resume-intent.json"));
    } catch (const std::exception&) {
        // Cleared for this run; a file that stays is resumed only for the configuration it was kept for.
    }
}

Awaitable<void> AppModel::stopRecovery() {
    if (!configurationReadIssue_.empty()) {
        setNotice(UserNoticeState::fromMessage(configurationReadIssue_));
        co_return;
    }
    commandGate_.beginStop();
    assign(stoppingRecovery_, true, AppModelProperty::stoppingRecovery);
    sleepContinuation_.reset();
    modeBeforeSleep_.reset();
    assign(automaticSuspended_, true, AppModelProperty::automaticSuspended);
    startupPending_ = false;
    recoveryWasActive_ = false;
    repairGate_.suspend();
    clearIntent();
    auto self = shared_from_this();
    co_await recovery_->stop();
    self->setNotice({std::string(stoppedRecoveryText), UserNoticeSeverity::normal});
    self->engine_->record(std::string(stoppedRecoveryText));
    self->commandGate_.endStop();
    self->assign(self->stoppingRecovery_, self->commandGate_.isStopping(), AppModelProperty::stoppingRecovery);
}

}  // namespace zd::controller
