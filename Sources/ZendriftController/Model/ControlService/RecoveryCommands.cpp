// "recover", "cancel-recovery", "restore-display" and "test-ipad-recovery": each runs one of the
// model's recovery operations, which decides; the reply reads the model after it returned.
#include "ZendriftController/Model/ControlService/ControlService.hpp"

namespace zd::controller {

core::ControlResponse ControlService::recoverCommand(AppModel& model) {
    model.recoveryActions().recoverConnection();
    // Nothing lies between the call and these reads: they see the state it left.
    const bool started = model.recovery().isActive();
    return core::ControlResponse(started, model.setup().configuration().demo,
                                 started ? "限时恢复已开始；使用 status 查看结果" : "请先选择一次目标工作模式", started,
                                 model.engine()->snapshot());
}

Awaitable<std::optional<core::ControlResponse>> ControlService::cancelRecoveryCommand(std::shared_ptr<AppModel> model) {
    auto stopping = model->recoveryActions().stopRecovery();
    co_await std::move(stopping);
    // The notice says what the stop did, or why it could not.
    co_return engineReply(*model, true, model->userNoticeState().text);
}

Awaitable<std::optional<core::ControlResponse>> ControlService::restoreDisplayCommand(std::shared_ptr<AppModel> model) {
    auto restoring = model->recoveryActions().restoreMacDisplay(std::string(Heartbeat::restoreCommandTrigger));
    const bool scheduled = co_await std::move(restoring);
    const bool busy = model->recovery().isActive() || model->engine()->isBusy();
    co_return core::ControlResponse(scheduled, model->setup().configuration().demo,
                                    scheduled ? "Mac 画面恢复已安排；先准备解锁界面，解锁后恢复桌面，使用 status 查看结果"
                                              : "暂未开始恢复画面：请检查配置、当前操作或睡眠状态",
                                    busy, model->engine()->snapshot());
}

Awaitable<std::optional<core::ControlResponse>> ControlService::recoveryTestCommand(std::shared_ptr<AppModel> model) {
    auto testing = model->recoveryActions().runRecoveryTest(model->op());
    const bool passed = co_await std::move(testing);
    const auto& engine = *model->engine();
    // A completed test ran on real devices: the demo refuses before it switches anything.
    co_return core::ControlResponse(passed, false,
                                    passed ? "受控故障测试通过：真实随航断开后已恢复 Mac 模式" : "实机回滚测试未通过，请查看记录",
                                    engine.isBusy(), engine.snapshot(), engine.failure());
}

}  // namespace zd::controller
