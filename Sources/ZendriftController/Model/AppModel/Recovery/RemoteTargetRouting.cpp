// Re-routing the controller to the iPad that asked for Sidecar, proved by a preflight first; the
// configuration before the first re-routing is kept once.
#include <exception>

#include "ControllerCore/Engine/SidecarEntry.hpp"
#include "ControllerCore/Storage/ConfigurationStore.hpp"
#include "ControllerCore/Storage/ControllerStorage.hpp"
#include "Support/Uuid.hpp"
#include "ZendriftController/Model/AppModel/AppModel.hpp"
#include "ZendriftController/Model/AppModel/Recovery/RecoveryActions.hpp"

namespace zd::controller {

namespace {

// Two texts that are no UUIDs count as the same; a UUID and a non-UUID do not.
bool sameDevice(const std::string& a, const std::string& b) {
    return Uuid::parse(a) == Uuid::parse(b);
}

}  // namespace

Awaitable<void> RecoveryActions::applyRemoteSidecarTarget(Op op, std::string target, std::uint64_t revision) {
    auto self = model_.shared_from_this();
    model_.setup().requireReadableConfiguration();
    auto native = model_.sharedNative();
    auto listing = native->call(op, "devices", {}, 32);
    const auto reply = co_await std::move(listing);
    const auto resolved = core::SidecarTargetRouting::resolve(target, reply.requireDevices());
    core::SidecarConnectionPermission::check(op);

    auto refuseWhileBusy = [&self, revision](const char* message) {
        if (!self->commandGate().isCurrent(revision) || self->setup().showSetup() || self->engine()->isBusy() ||
            self->recovery().isActive())
            throw core::ControllerFailure(FailureCode::busy, message, "稍后在当前 iPad 重试。");
    };
    refuseWhileBusy("Mac 正在完成其他操作");
    // The configuration in force, not a copy being edited in an open sheet.
    const auto applied = self->setup().appliedConfiguration();
    if (applied.demo || !applied.setupComplete)
        throw core::ControllerFailure(FailureCode::setupRequired, "Mac 助手尚未配置真实设备",
                                      "先完成 Mac 助手的真实设备配置。");
    if (sameDevice(applied.deviceID, resolved.id) && applied.deviceName == resolved.name) co_return;

    auto candidate = applied;
    candidate.deviceID = resolved.id;
    candidate.deviceName = resolved.name;
    {
        // Used by this routing alone and dropped afterwards.
        auto probe = std::make_shared<NativeBackend>(candidate, self->environment().native);
        auto preflight = probe->preflight(op, core::DriftMode::mac);
        co_await std::move(preflight);
    }
    core::SidecarConnectionPermission::check(op);
    refuseWhileBusy("Mac 状态已变化");

    const auto backup = self->file(routingBackupName);
    if (!std::filesystem::exists(backup)) core::ControllerStorage::write(applied, backup);
    try {
        core::ConfigurationStore{self->file("configuration.json")}.save(candidate);
    } catch (const std::exception&) {
        self->setup().markConfigurationUnavailable(std::string(Setup::unconfirmedSaveText));
        throw;
    }
    self->setup().setConfiguration(candidate);
    self->setup().setAppliedConfiguration(candidate);
    self->native().setConfig(candidate);
    self->automatic().clearIntent();
    self->automatic().repairGate().suspend();
    self->automatic().startupDecided();
    self->publication().refreshConnectionStatusService();
    self->engine()->record(std::string(routedText));
}

}  // namespace zd::controller
