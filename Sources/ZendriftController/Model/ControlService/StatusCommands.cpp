// "status", "check" and "disconnect-ipad": the engine's state after one more look, and the
// keyboard and pointer taken back from the iPad.
#include "ZendriftController/Model/ControlService/ControlService.hpp"

namespace zd::controller {

Awaitable<std::optional<core::ControlResponse>> ControlService::statusCommand(std::shared_ptr<AppModel> model,
                                                                             bool check) {
    auto engine = model->engine();
    auto refresh = engine->refresh(model->op(), check);
    co_await std::move(refresh);
    // The model may hold another engine by now; the reply describes the one it holds.
    const bool success = !model->engine()->failure().has_value();
    co_return engineReply(*model, success, model->connectionTitle());
}

Awaitable<std::optional<core::ControlResponse>> ControlService::disconnectCommand(std::shared_ptr<AppModel> model) {
    auto work = model->recoveryActions().disconnectInput(model->op());
    const bool verified = co_await std::move(work);
    co_return engineReply(*model, verified,
                          verified ? std::string("iPad 键鼠连接已断开并核验") : model->engine()->phase().title());
}

}  // namespace zd::controller
