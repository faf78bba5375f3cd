// "mac", "ipad" and "sleep": one switch through the model's mode action.
#include "ZendriftController/Model/ControlService/ControlService.hpp"

namespace zd::controller {

Awaitable<std::optional<core::ControlResponse>> ControlService::ipadWithTarget(std::shared_ptr<AppModel>,
                                                                              core::ControlRequest) {
    throw unknownCommandFailure();
}

Awaitable<std::optional<core::ControlResponse>> ControlService::modeCommand(std::shared_ptr<AppModel>,
                                                                           core::DriftMode) {
    throw unknownCommandFailure();
}

}  // namespace zd::controller
