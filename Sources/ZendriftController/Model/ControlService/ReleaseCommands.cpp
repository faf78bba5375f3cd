// "release-ipad" and "sidecar-targets": what the video service asks for an iPad it serves.
#include "ControllerCore/Storage/ControllerStorage.hpp"
#include "Support/Uuid.hpp"
#include "ZendriftController/Model/ControlService/ControlService.hpp"

namespace zd::controller {

Awaitable<std::optional<core::ControlResponse>> ControlService::releaseIPad(std::shared_ptr<AppModel>,
                                                                           core::ControlRequest) {
    throw unknownCommandFailure();
}

Awaitable<std::optional<core::ControlResponse>> ControlService::sidecarTargets(std::shared_ptr<AppModel>) {
    throw unknownCommandFailure();
}

}  // namespace zd::controller
