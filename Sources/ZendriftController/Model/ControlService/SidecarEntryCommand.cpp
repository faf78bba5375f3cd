// "enter-sidecar": the video service hands the screen of an iPad it serves over to Sidecar. The
// request is checked before anything is awaited; the body then runs under the iPad's connection
// permission and one deadline, re-points the Sidecar target, waits until the iPad can be reached
// and switches to Mac mode.
#include "ControllerCore/Engine/SidecarEntry.hpp"
#include "Support/Cancellation.hpp"
#include "ZendriftController/Model/ControlService/ControlService.hpp"

namespace zd::controller {

namespace {

core::ControllerFailure entrySessionLocked(const char* remedy) {
    return core::ControllerFailure(FailureCode::sessionLocked, "请先解锁 Mac", remedy);
}

}  // namespace

Awaitable<std::optional<core::ControlResponse>> ControlService::enterSidecar(std::shared_ptr<AppModel> model,
                                                                            core::ControlRequest request) {
    // Whoever held Sidecar before, this request does not until its switch succeeds.
    model->ownership().forgetSidecarHolder();
    const std::uint64_t revision = model->commandGate().revision();
    if (model->sessionReady() != true) throw entrySessionLocked("在共享画面正常登录后，再进入随航。");
    const auto record = model->ownership().ownershipStore().load(model->clock()->wall());
    if (request.ownershipGeneration) {
        // Compared as written: a generation is a token, not a UUID value.
        if (*request.ownershipGeneration != record.generation)
            throw shared::MacControlOwnership::Failure(shared::MacControlOwnershipFailureCase::stale);
        if (!request.ipadRequestID)
            throw core::ControllerFailure(FailureCode::ownershipNotReady, "iPad 连接请求已失效",
                                          "请在 iPad 重新连接。");
    }
    // Without a request identifier nothing vouches for the connection, and nothing is bound.
    Op::Validator permission;
    if (request.ipadRequestID) permission = model->ownership().remoteConnectionPermission(request.ipadRequestID, false);

    auto body = entryBody(model, request, revision, model->op().withValidator(std::move(permission)));
    const bool entered = co_await std::move(body);

    if (entered && request.ipadRequestID) {
        model->ownership().recordSidecarHolder(*request.ipadRequestID, request.ownershipGeneration);
    } else {
        model->ownership().forgetSidecarHolder();
    }
    const auto& engine = *model->engine();
    co_return core::ControlResponse(entered, model->setup().configuration().demo,
                                    entered ? std::string("随航连接已重新建立") : engine.phase().title(), false,
                                    engine.snapshot(), engine.failure());
}

Awaitable<bool> ControlService::entryBody(std::shared_ptr<AppModel> model, core::ControlRequest request,
                                          std::uint64_t revision, Op op) {
    // Every budget-aware step below clips its own waits to what is left.
    op = op.withDeadline(op.uptime() + entryBudget);
    core::SidecarConnectionPermission::check(op);
    if (request.sidecarTargetID) {
        auto routing = model->recoveryActions().applyRemoteSidecarTarget(op, *request.sidecarTargetID, revision);
        co_await std::move(routing);
    }

    const auto journal = model->journal();
    journal("entry-wait.begin", "");
    std::weak_ptr<AppModel> weak = model;
    auto waiting = core::SidecarEntryWait::wait(
        op, entryWaitTimeout, entryPollInterval,
        [weak](const std::string& text) {
            if (auto m = weak.lock()) m->engine()->record(text);
        },
        [model, revision](Op probeOp) { return entryProbe(model, revision, std::move(probeOp)); });
    co_await std::move(waiting);
    journal("entry-wait.end", "");

    // A stop, a release or a newer restore since the request arrived overrides it.
    if (!model->commandGate().isCurrent(revision)) throw Cancelled();
    core::SidecarConnectionPermission::check(op);
    auto switching = model->performTransition(op, core::DriftMode::mac, true, request.ownershipGeneration);
    const bool switched = co_await std::move(switching);
    co_return switched;
}

Awaitable<core::WakeReadiness> ControlService::entryProbe(std::shared_ptr<AppModel> model, std::uint64_t revision,
                                                         Op op) {
    if (!model->commandGate().isCurrent(revision)) throw Cancelled();
    core::SidecarConnectionPermission::check(op);
    if (model->sessionReady() != true) throw entrySessionLocked("解锁后再进入随航。");
    auto& native = model->native();
    auto reading = native.wakeReadiness(op, core::DriftMode::mac);
    const auto readiness = co_await std::move(reading);
    co_return readiness;
}

}  // namespace zd::controller
