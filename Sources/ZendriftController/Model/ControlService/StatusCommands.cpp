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

Awaitable<std::optional<core::ControlResponse>> ControlService::disconnectCommand(std::shared_ptr<AppModel>) {
    // Served once the model can take the keyboard and pointer back; until then no test matches.
    throw unknownCommandFailure();
}

}  // namespace zd::controller
