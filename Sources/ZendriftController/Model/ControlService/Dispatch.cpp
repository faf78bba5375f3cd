// Which command path serves a request, and whether the controller may serve it now.
#include "Support/Uuid.hpp"
#include "ZendriftController/Model/ControlService/ControlService.hpp"

namespace zd::controller {

core::ControllerFailure ControlService::busyFailure() {
    return core::ControllerFailure(FailureCode::busy, "控制器正在操作或配置中", "完成当前操作后重新发起命令。");
}

core::ControllerFailure ControlService::unknownCommandFailure() {
    return core::ControllerFailure(FailureCode::unknownCommand, "未知命令", "使用 mac、ipad、sleep 或 status。");
}

// Text that doesn't parse never matches, not even an identical copy of itself, because the left
// side must be a valid UUID.
bool ControlService::sameDevice(std::string_view a, std::string_view b) {
    const auto left = Uuid::parse(a);
    return left && left == Uuid::parse(b);
}

// Success is true even though a recovery is running: the status query itself worked, and the
// recovery's detail text is the message.
core::ControlResponse ControlService::recoveryStatusReply(const AppModel& model) {
    const auto& engine = *model.engine();
    return core::ControlResponse(true, model.setup().configuration().demo, model.recovery().status().detail, true,
                                 engine.snapshot(), engine.failure());
}

namespace {

// Wraps a finished reply so that commands with nothing to await fit the return type of command.
// The reply is taken by value and lives in the coroutine's frame.
Awaitable<std::optional<core::ControlResponse>> readyReply(core::ControlResponse reply) { co_return reply; }

}  // namespace

// Handles a request in three steps: words exempt from the gate, an optional stop of a running
// recovery, then the gate and the command. Refusals are thrown, not returned.
Awaitable<std::optional<core::ControlResponse>> ControlService::dispatch(std::shared_ptr<AppModel> model,
                                                                        core::ControlRequest request) {
    const std::string word = request.command;
    auto& recovery = model->recovery();

    // Served whatever the engine, a recovery or the setup window are doing.
    if (word == "release-ipad" || word == "cancel-recovery" || word == "restore-display" ||
        word == "sidecar-targets") {
        auto work = command(model, request);
        auto reply = co_await std::move(work);
        co_return reply;
    }
    // Without a running recovery, status goes through the gate like other words and is refused
    // while the engine is busy.
    if (word == "status" && recovery.isActive()) co_return recoveryStatusReply(*model);

    // The iPad that asks for its own mode, or an entry the iPad's lease vouches for, ends a
    // running recovery first; the gate below still decides.
    if (word == "ipad" && request.ownershipGeneration && recovery.isActive() && request.sidecarTargetID &&
        sameDevice(*request.sidecarTargetID, model->setup().configuration().deviceID)) {
        auto stop = model->recoveryActions().stopRecovery();
        co_await std::move(stop);
    } else if (word == "enter-sidecar" && request.sidecarTargetID && request.ipadRequestID && recovery.isActive() &&
               model->ownership().remoteConnectionPermission(request.ipadRequestID, false)()) {
        auto stop = model->recoveryActions().stopRecovery();
        co_await std::move(stop);
    }

    // Read afresh because the await above may have let the engine or setup window change. Unknown
    // words also meet this gate first, so while busy they get the busy failure.
    if (model->engine()->isBusy() || model->recovery().isActive() || model->setup().showSetup()) throw busyFailure();
    auto work = command(model, request);
    auto reply = co_await std::move(work);
    co_return reply;
}

// A plain function, not a coroutine: an unknown word throws at the call itself, before anything is
// awaited.
Awaitable<std::optional<core::ControlResponse>> ControlService::command(std::shared_ptr<AppModel> model,
                                                                       const core::ControlRequest& request) {
    const std::string& word = request.command;
    if (word == "release-ipad") return releaseIPad(model, request);
    if (word == "cancel-recovery") return cancelRecoveryCommand(model);
    if (word == "restore-display") return restoreDisplayCommand(model);
    if (word == "sidecar-targets") return sidecarTargets(model);
    if (word == "login-on" || word == "login-off") return loginCommand(model, word == "login-on");
    if (word == "login-status") return readyReply(loginStatusCommand(*model));
    if (word == "diagnose") return diagnoseCommand(model);
    if (word == "enter-sidecar") return enterSidecar(model, request);
    if (word == "recover") return readyReply(recoverCommand(*model));
    if (word == "status" || word == "check") return statusCommand(model, word == "check");
    if (word == "disconnect-ipad") return disconnectCommand(model);
    if (word == "test-ipad-recovery") return recoveryTestCommand(model);
    // Must precede the mode lookup, which doesn't look at the target. An "ipad" request without a
    // target falls through to that lookup.
    if (word == "ipad" && request.sidecarTargetID) return ipadWithTarget(model, request);
    const auto mode = core::driftModeFromRaw(word);
    if (!mode) throw unknownCommandFailure();
    return modeCommand(model, *mode);
}

}  // namespace zd::controller
