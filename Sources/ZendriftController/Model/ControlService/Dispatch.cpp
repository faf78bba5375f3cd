// Which command path serves a request, and whether the controller may serve it now.
#include "Support/Uuid.hpp"
#include "ZendriftController/Model/ControlService/ControlService.hpp"

namespace zd::controller {

core::ControllerFailure ControlService::busyFailure() {
    return core::ControllerFailure("BUSY", "控制器正在操作或配置中", "完成当前操作后重新发起命令。");
}

core::ControllerFailure ControlService::unknownCommandFailure() {
    return core::ControllerFailure("UNKNOWN_COMMAND", "未知命令", "使用 mac、ipad、sleep 或 status。");
}

bool ControlService::sameDevice(std::string_view a, std::string_view b) {
    const auto left = Uuid::parse(a);
    return left && left == Uuid::parse(b);
}

core::ControlResponse ControlService::recoveryStatusReply(const AppModel& model) {
    const auto& engine = *model.engine();
    return core::ControlResponse(true, model.configuration().demo, model.recovery().status().detail, true,
                                 engine.snapshot(), engine.failure());
}

Awaitable<std::optional<core::ControlResponse>> ControlService::dispatch(std::shared_ptr<AppModel> model,
                                                                        core::ControlRequest request) {
    const std::string word = request.command;
    auto& recovery = model->recovery();

    // Served whatever the engine, a recovery or the setup window are doing.
    if (word == "release-ipad") {
        auto work = releaseIPad(model, request);
        auto reply = co_await std::move(work);
        co_return reply;
    }
    if (word == "cancel-recovery") {
        auto work = cancelRecoveryCommand(model);
        auto reply = co_await std::move(work);
        co_return reply;
    }
    if (word == "restore-display") {
        auto work = restoreDisplayCommand(model);
        auto reply = co_await std::move(work);
        co_return reply;
    }
    if (word == "sidecar-targets") {
        auto work = sidecarTargets(model);
        auto reply = co_await std::move(work);
        co_return reply;
    }
    if (word == "status" && recovery.isActive()) co_return recoveryStatusReply(*model);

    // The iPad that asks for its own mode, or an entry the iPad's lease vouches for, ends a
    // running recovery first; the gate below still decides.
    if (word == "ipad" && request.ownershipGeneration && recovery.isActive() && request.sidecarTargetID &&
        sameDevice(*request.sidecarTargetID, model->configuration().deviceID)) {
        auto stop = model->stopRecovery();
        co_await std::move(stop);
    } else if (word == "enter-sidecar" && request.sidecarTargetID && request.ipadRequestID && recovery.isActive() &&
               model->remoteConnectionPermission(request.ipadRequestID, false)()) {
        auto stop = model->stopRecovery();
        co_await std::move(stop);
    }

    if (model->engine()->isBusy() || model->recovery().isActive() || model->showSetup()) throw busyFailure();

    if (word == "login-on" || word == "login-off") {
        auto work = loginCommand(model, word == "login-on");
        auto reply = co_await std::move(work);
        co_return reply;
    }
    if (word == "login-status") co_return loginStatusCommand(*model);
    if (word == "diagnose") {
        auto work = diagnoseCommand(model);
        auto reply = co_await std::move(work);
        co_return reply;
    }
    if (word == "enter-sidecar") {
        auto work = enterSidecar(model, request);
        auto reply = co_await std::move(work);
        co_return reply;
    }
    if (word == "recover") co_return recoverCommand(*model);
    if (word == "status" || word == "check") {
        auto work = statusCommand(model, word == "check");
        auto reply = co_await std::move(work);
        co_return reply;
    }
    if (word == "disconnect-ipad") {
        auto work = disconnectCommand(model);
        auto reply = co_await std::move(work);
        co_return reply;
    }
    if (word == "test-ipad-recovery") {
        auto work = recoveryTestCommand(model);
        auto reply = co_await std::move(work);
        co_return reply;
    }
    if (word == "ipad" && request.sidecarTargetID) {
        auto work = ipadWithTarget(model, request);
        auto reply = co_await std::move(work);
        co_return reply;
    }
    const auto mode = core::driftModeFromRaw(word);
    if (!mode) throw unknownCommandFailure();
    auto work = modeCommand(model, *mode);
    auto reply = co_await std::move(work);
    co_return reply;
}

}  // namespace zd::controller
