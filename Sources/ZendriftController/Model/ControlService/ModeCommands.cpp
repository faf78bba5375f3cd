// "mac", "ipad" and "sleep": one switch through the model's mode action.
#include "ZendriftController/Model/ControlService/ControlService.hpp"

namespace zd::controller {

Awaitable<std::optional<core::ControlResponse>> ControlService::ipadWithTarget(std::shared_ptr<AppModel> model,
                                                                              core::ControlRequest request) {
    // The session first: a locked Mac cannot take the keyboard and pointer, whatever else holds.
    if (model->sessionReady() != true)
        throw core::ControllerFailure(FailureCode::sessionLocked, "请先解锁 Mac", "通用控制需要 Mac 已登录并解锁。");
    const auto& configuration = model->setup().configuration();
    if (configuration.demo || !configuration.setupComplete)
        throw core::ControllerFailure(FailureCode::setupRequired, "Mac 助手尚未配置真实设备",
                                      "先完成 Mac 助手的真实设备配置。");
    if (!sameDevice(configuration.deviceID, *request.sidecarTargetID))
        throw core::ControllerFailure(FailureCode::targetMismatch, "Mac 助手配置的是另一台 iPad",
                                      "在 Mac 助手中选择这台 iPad，或从这台 iPad 连接一次 Mac 模式。");
    auto work = model->performTransition(model->op(), core::DriftMode::ipad, false, request.ownershipGeneration);
    const bool connected = co_await std::move(work);
    co_return engineReply(*model, connected,
                          connected ? std::string("已通过通用控制连接这台 iPad") : model->engine()->phase().title());
}

Awaitable<std::optional<core::ControlResponse>> ControlService::modeCommand(std::shared_ptr<AppModel> model,
                                                                           core::DriftMode mode) {
    // Any generation is accepted: a person at the Mac asks for the mode, not an iPad.
    auto work = model->performTransition(model->op(), mode, false, std::nullopt);
    const bool done = co_await std::move(work);
    co_return engineReply(*model, done, model->engine()->phase().title());
}

}  // namespace zd::controller
