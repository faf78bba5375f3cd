// Stopping the automatic recovery, as a release of the iPad implies.
#include "ZendriftController/Model/AppModel/AppModel.hpp"

namespace zd::controller {

Awaitable<void> AppModel::stopRecovery() {
    if (!configurationReadIssue_.empty()) {
        setNotice(UserNoticeState::fromMessage(configurationReadIssue_));
        co_return;
    }
    commandGate_.beginStop();
    assign(stoppingRecovery_, true, AppModelProperty::stoppingRecovery);
    // The sleep state and the intent go before the wait, so that nothing running during the stop
    // finds a mode to resume.
    sleepContinuation_.reset();
    modeBeforeSleep_.reset();
    automatic_.suspendRecoveryBookkeeping();
    automatic_.clearIntent();
    auto self = shared_from_this();
    co_await recovery_->stop();
    self->setNotice({std::string(stoppedRecoveryText), UserNoticeSeverity::normal});
    self->engine_->record(std::string(stoppedRecoveryText));
    self->commandGate_.endStop();
    // Read back from the gate instead of set to false: if another stop is still open, the flag
    // stays true.
    self->assign(self->stoppingRecovery_, self->commandGate_.isStopping(), AppModelProperty::stoppingRecovery);
}

}  // namespace zd::controller
