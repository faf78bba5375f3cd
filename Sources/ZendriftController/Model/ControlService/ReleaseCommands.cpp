// "release-ipad" and "sidecar-targets": what the video service asks for an iPad it serves.
#include "ControllerCore/Storage/ControllerStorage.hpp"
#include "Support/Uuid.hpp"
#include "ZendriftController/Model/ControlService/ControlService.hpp"

namespace zd::controller {

Awaitable<std::optional<core::ControlResponse>> ControlService::releaseIPad(std::shared_ptr<AppModel> model,
                                                                           core::ControlRequest request) {
    const auto configured = Uuid::parse(model->setup().configuration().deviceID);
    const bool otherIPad = request.sidecarTargetID && Uuid::parse(*request.sidecarTargetID) != configured;

    if (!otherIPad) {
        auto work = model->ownership().releaseDevice(model->op(), request.ownershipGeneration, false, std::nullopt, std::nullopt);
        const bool released = co_await std::move(work);
        auto reply = engineReply(*model, released, released ? "此 Mac 已释放 iPad" : "旧连接尚未确认释放");
        reply.deviceReleased = released;
        reply.releasedCurrentSidecar = released;
        co_return reply;
    }

    // Another iPad: nothing is released here, the agent only says whether it has left Sidecar.
    auto& native = model->native();
    auto inspection = native.call(model->op(), "inspect", {*request.sidecarTargetID}, NativeBackend::agentTimeout);
    const auto inspected = co_await std::move(inspection);
    const auto snapshot = inspected.requireSnapshot(model->clock()->wall());
    if (snapshot.sidecar != core::LinkState::disconnected)
        throw core::ControllerFailure(FailureCode::targetMismatch, "随航目标状态已变化",
                                      "重新连接当前 iPad 后再断开。其他 iPad 的连接保持。");
    core::ControlResponse reply(true, model->setup().configuration().demo, "当前 iPad 已不在此 Mac 的随航连接中；其他设备保持。",
                                false, snapshot);
    reply.deviceReleased = true;
    // Answered here, as it stands: a failed write is this request's failure.
    core::ControllerStorage::write(reply, core::ControlSpool::responsesFolder(model->storageRoot()) /
                                              core::ControlSpool::fileName(request.id));
    co_return std::nullopt;
}

Awaitable<std::optional<core::ControlResponse>> ControlService::sidecarTargets(std::shared_ptr<AppModel> model) {
    auto& native = model->native();
    auto listing = native.call(model->op(), "devices", {}, NativeBackend::agentTimeout);
    const auto listed = co_await std::move(listing);
    auto devices = listed.requireDevices();
    // Refused whole: a caller never picks from a list cut at random.
    if (devices.size() > targetListLimit) throw core::ControllerFailure(FailureCode::targetListTooLarge);
    core::ControlResponse reply(true, model->setup().configuration().demo, "已读取本机随航设备", false,
                                model->engine()->snapshot());
    reply.sidecarTargets = std::move(devices);
    co_return reply;
}

}  // namespace zd::controller
