// Releasing the iPad to another Mac, and stopping the automatic recovery that a release implies.
#include <exception>

#include "ControllerCore/Readiness/OperationBudget.hpp"
#include "ControllerCore/Storage/ControllerStorage.hpp"
#include "ZendriftController/Model/AppModel/AppModel.hpp"

namespace zd::controller {

namespace {

using Verification = shared::PairingRegistryPresentation::OwnershipReleaseVerification;

// Clears the release flags however the release ends.
struct ReleaseScope {
    std::function<void()> end;
    ~ReleaseScope() { end(); }
};

}  // namespace

void AppModel::clearIntent() {
    assign(awaitingIPadConnection_, false, AppModelProperty::awaitingIPadConnection);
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

Awaitable<bool> AppModel::releaseDevice(Op op, std::optional<std::string> expected, bool fromVerifiedRemoval,
                                        std::optional<Uuid> expectedLeaseID,
                                        std::optional<shared::OwnershipReleaseExpectation> reverify) {
    auto self = shared_from_this();
    requireReadableConfiguration();
    if (showSetup_ && !(fromVerifiedRemoval && settingsMode_))
        throw core::ControllerFailure(FailureCode::busy, "请先关闭旧 Mac 的配置窗口", "保存或取消配置后重试切换。");
    // The release acts on the configuration in force, not on a draft being edited.
    if (showSetup_) native_->setConfig(appliedConfiguration_);
    if (!commandGate_.beginRelease())
        throw core::ControllerFailure(FailureCode::busy, "正在释放 iPad", "请等待本次释放结果，无需重复操作。");
    assign(releasingIPad_, true, AppModelProperty::releasingIPad);
    ReleaseScope scope{[self] {
                           self->commandGate_.endRelease();
                           self->assign(self->releasingIPad_, false, AppModelProperty::releasingIPad);
                       }};

    bool allowSidecarDisconnect = true;
    if (fromVerifiedRemoval) {
        co_await self->waitForEngineIdle(op);
        auto engine = self->engine_;
        const auto inspected = co_await engine->inspectSidecarState(op);
        shared::SidecarConnectionState state = shared::SidecarConnectionState::unknown;
        if (inspected == core::LinkState::connected) state = shared::SidecarConnectionState::connected;
        if (inspected == core::LinkState::disconnected) state = shared::SidecarConnectionState::disconnected;
        const std::optional<std::string> nativeTarget = self->native_->config().deviceID;
        const std::optional<std::string> appliedTarget = self->appliedConfiguration_.deviceID;
        switch (Verification::sidecarReleaseDecision(state, self->sidecarHolder_, expectedLeaseID, expected,
                                                     nativeTarget, appliedTarget)) {
            case Verification::SidecarReleaseDecision::rejectUnknownState:
                throw core::ControllerFailure(FailureCode::sidecarStateUnknown);
            case Verification::SidecarReleaseDecision::rejectNotThisIPad:
                throw core::ControllerFailure(FailureCode::sidecarNotReleasable);
            case Verification::SidecarReleaseDecision::allowDisconnect: allowSidecarDisconnect = true; break;
            case Verification::SidecarReleaseDecision::keepConnection: allowSidecarDisconnect = false; break;
        }
        if (reverify) {
            const auto lease = shared::HandoffStore(self->environment_.storageRoot).read<shared::IPadConnectionLease>();
            if (auto changed = Verification::verify(*reverify, self->loadOwnership(), lease,
                                                    self->environment_.clock->wall(), self->environment_.clock->uptime()))
                throw core::ControllerFailure(FailureCode::ownershipChanged, *changed,
                                              "无需操作；当前使用中的 iPad 不受影响。");
        }
    }

    self->sidecarHolder_.reset();
    try {
        const auto store = self->ownershipStore();
        const auto wall = self->environment_.clock->wall();
        store.save(store.load(wall).releasing(expected, wall));
    } catch (const std::exception& error) {
        throw core::ControllerFailure(FailureCode::ownershipNotReady, error.what(), "重新连接旧 Mac 后重试。");
    }
    self->assign(self->ownershipReleased_, true, AppModelProperty::ownershipReleased);
    co_await self->stopRecovery();
    self->modeBeforeSleep_.reset();
    self->setNotice({std::string(releasingText), UserNoticeSeverity::normal});
    if (!fromVerifiedRemoval) co_await self->waitForEngineIdle(op);

    auto engine = self->engine_;
    const bool released = co_await engine->releaseDevice(op.withDeadline(op.uptime() + releaseBudget),
                                                         allowSidecarDisconnect, fromVerifiedRemoval);
    if (released) self->setNotice({std::string(releasedText), UserNoticeSeverity::normal});
    co_return released;
}

Awaitable<void> AppModel::releaseForSwitching(Op op) {
    auto self = shared_from_this();
    std::optional<std::string> failure;
    try {
        auto releasing = releaseDevice(op, std::nullopt, false, std::nullopt, std::nullopt);
        const bool released = co_await std::move(releasing);
        self->setNotice(released ? UserNoticeState{std::string(releasedText), UserNoticeSeverity::normal}
                                 : UserNoticeState{std::string(releaseIncompleteText), UserNoticeSeverity::attention});
    } catch (const Cancelled&) {
        throw;
    } catch (const std::exception& error) {
        failure = error.what();
    }
    if (!failure) co_return;
    self->setNotice(UserNoticeState::fromMessage(*failure));
    if (self->showSetup_) {
        self->assign(self->setupMessage_, *failure, AppModelProperty::setupMessage);
        self->playSound(SystemSound::beep);
    }
}

}  // namespace zd::controller
