// Mac-control ownership: the claim, the Sidecar holder and the connection permission, the release
// of the iPad to another Mac, and the connection setup's hooks into them.
#include "ZendriftController/Model/AppModel/Ownership/Ownership.hpp"

#include <exception>

#include "ControllerCore/Readiness/OperationBudget.hpp"
#include "Shared/Handoff/IPadConnectionLease.hpp"
#include "ZendriftController/Model/AppModel/AppModel.hpp"

namespace zd::controller {

namespace {

// The text promises that an existing release record is unchanged. That holds because saving is the
// last step of the claim's try block, so a failed load or a refused claim writes nothing.
constexpr const char* claimRemedy = "重新连接此 Mac 后重试；已有释放记录保持不变。";

using Verification = shared::PairingRegistryPresentation::OwnershipReleaseVerification;

// Clears the release flags however the release ends.
struct ReleaseScope {
    std::function<void()> end;
    ~ReleaseScope() { end(); }
};

}  // namespace

// Without a readable record the flag keeps its initial value.
void Ownership::readRecordAtStart() {
    if (auto record = loadOwnership()) ownershipReleased_ = record->released;
}

void Ownership::stopAwaitingIPad() {
    model_.assign(awaitingIPadConnection_, false, AppModelProperty::awaitingIPadConnection);
}

shared::MacControlOwnershipStore Ownership::ownershipStore() const {
    return shared::MacControlOwnershipStore(model_.file(shared::MacControlOwnershipStore::fileName));
}

// Turns every load error into no record, which the callers here treat as no permission. The claim
// and the release load from the store themselves, so that the error text reaches the person.
std::optional<shared::MacControlOwnership> Ownership::loadOwnership() const {
    try {
        return ownershipStore().load(model_.clock()->wall());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Needs both an unreleased record and a connection lease that permits that record's generation
// now. No request id is named, and a missing file on either side means no.
bool Ownership::ownershipPermitsAutomatic() const {
    const auto record = loadOwnership();
    if (!record || record->released) return false;
    const auto lease = shared::HandoffStore(model_.storageRoot()).read<shared::IPadConnectionLease>();
    return lease && lease->permits(std::nullopt, record->generation, model_.clock()->wall(), model_.clock()->uptime());
}

void Ownership::claimDevice(const std::optional<std::string>& expected) {
    // Stands outside the try block, so an unreadable configuration is reported as such and not
    // reworded as an ownership failure.
    model_.setup().requireReadableConfiguration();
    try {
        const auto store = ownershipStore();
        const auto wall = model_.clock()->wall();
        store.save(store.load(wall).claiming(expected, wall));
    } catch (const std::exception& error) {
        // The file stays as it was.
        throw core::ControllerFailure(FailureCode::ownershipNotReady, error.what(), claimRemedy);
    }
    // The flags and notices change after the save has succeeded, so the model does not show a
    // claim that the file lacks.
    model_.assign(ownershipReleased_, false, AppModelProperty::ownershipReleased);
    model_.assign(awaitingIPadConnection_, false, AppModelProperty::awaitingIPadConnection);
    model_.setNotice({});
    model_.clearIPadGuidanceNotice();
}

// Clears the old holder first, so every early return leaves none. A holder is recorded only when
// Sidecar is connected, the applied device is the one the native side is configured for, and the
// record is unreleased.
void Ownership::recordSidecarHolder(const Uuid& requestID, const std::optional<std::string>& requestedGeneration) {
    sidecarHolder_.reset();
    if (model_.engine()->snapshot().sidecar != core::LinkState::connected) return;
    const auto& applied = model_.setup().appliedConfiguration().deviceID;
    if (applied.empty() || applied != model_.native().config().deviceID) return;
    const auto record = loadOwnership();
    if (!record || record->released) return;
    // A request made for generation A that finishes when the record already says B must not become
    // the holder; a request without a generation accepts the current one.
    if (requestedGeneration && *requestedGeneration != record->generation) return;
    sidecarHolder_ = shared::PairingRegistryPresentation::SidecarHolder{requestID, record->generation, applied};
}

// Drops the holder as soon as one fact it was recorded on fails: the link, the unreleased record,
// its generation or the applied device. The heartbeat calls this after the request pass, so it
// judges the state that pass left.
void Ownership::pruneSidecarHolder() {
    if (!sidecarHolder_) return;
    const auto record = loadOwnership();
    const bool keep = model_.engine()->snapshot().sidecar == core::LinkState::connected && record &&
                      !record->released && record->generation == sidecarHolder_->ownershipGeneration &&
                      model_.setup().appliedConfiguration().deviceID == sidecarHolder_->appliedTargetID;
    if (!keep) sidecarHolder_.reset();
}

// Freezes the generation and the lease ids at the time of the call, while the returned check reads
// the files again each time it runs. A run started under one claim therefore loses its permission
// once the record or the lease moves on.
std::function<bool()> Ownership::remoteConnectionPermission(const std::optional<Uuid>& requestID, bool startup) const {
    const auto record = loadOwnership();
    // No valid record carries this generation, so a permission made now always refuses.
    const std::string generation = record ? record->generation : "invalid";
    const shared::HandoffStore handoffFiles(model_.storageRoot());
    // Without a request id the permission binds to the lease present now, so a later lease with
    // another id does not extend it.
    std::optional<Uuid> leaseID = requestID;
    if (!leaseID)
        if (auto lease = handoffFiles.read<shared::IPadConnectionLease>()) leaseID = lease->id;
    std::optional<Uuid> startupID;
    if (startup)
        if (auto lease = handoffFiles.read<shared::HandoffLease>()) startupID = lease->id;

    // Captures values and not this, so the check does not depend on the lifetime of this object.
    return [store = ownershipStore(), handoffFiles, clock = model_.clock(), generation, leaseID, startupID] {
        const auto wall = clock->wall();
        try {
            // If the permission was made under generation A and a later claim has written B, the
            // comparison fails and the run is refused. A record that cannot be loaded refuses as
            // well.
            if (store.load(wall).generation != generation) return false;
        } catch (const std::exception&) {
            return false;
        }
        // The start-up id takes precedence over the connection lease id, which may also be set. A
        // start-up request that found no handoff lease falls through to the connection lease.
        if (startupID)
            return shared::OfflineSwitchPolicy::startupMayConnect(handoffFiles.read<shared::HandoffLease>(), *startupID,
                                                                  generation, wall);
        if (leaseID) {
            const auto lease = handoffFiles.read<shared::IPadConnectionLease>();
            return lease && lease->permits(leaseID, generation, wall, clock->uptime());
        }
        // Neither kind of lease existed when the permission was made, so there is nothing to allow
        // the connection.
        return false;
    };
}

// Polls until the engine is idle or the limit has passed. The state is asked once more after the
// loop, so an engine that became idle during the last sleep still counts as a success.
Awaitable<void> Ownership::waitForEngineIdle(Op op) {
    const double started = op.uptime();
    while (model_.engine()->isBusy() && op.uptime() - started < engineIdleLimit) co_await zd::sleep(op, engineIdlePoll);
    if (model_.engine()->isBusy())
        throw core::ControllerFailure(FailureCode::busy, "当前操作尚未结束，释放未完成",
                                      "自动恢复已暂停，请稍后再次释放 iPad。");
}

// The order is guards, release gate, checks of a verified removal, record on disk, end of
// recovery, and last the engine's release. A throw before the save leaves the ownership record as
// it was; after it the record stays released even if the engine does not finish.
Awaitable<bool> Ownership::releaseDevice(Op op, std::optional<std::string> expected, bool fromVerifiedRemoval,
                                         std::optional<Uuid> expectedLeaseID,
                                         std::optional<shared::OwnershipReleaseExpectation> reverify) {
    auto self = model_.shared_from_this();
    self->setup().requireReadableConfiguration();
    // An open setup window blocks the release, except for a verified removal made from its
    // settings mode.
    if (self->setup().showSetup() && !(fromVerifiedRemoval && self->setup().settingsMode()))
        throw core::ControllerFailure(FailureCode::busy, "请先关闭旧 Mac 的配置窗口", "保存或取消配置后重试切换。");
    // The release acts on the configuration in force, not on a draft being edited.
    if (self->setup().showSetup()) self->native().setConfig(self->setup().appliedConfiguration());
    // Admits one release at a time. It comes after the guards, so a call refused by them has no
    // gate to give back.
    if (!self->commandGate().beginRelease())
        throw core::ControllerFailure(FailureCode::busy, "正在释放 iPad", "请等待本次释放结果，无需重复操作。");
    self->assign(releasingIPad_, true, AppModelProperty::releasingIPad);
    // Set up with no suspension after the gate was taken, so a throw or a cancelled await still
    // reopens it. The captured self keeps the model alive for the callback.
    ReleaseScope scope{[self, this] {
        self->commandGate().endRelease();
        self->assign(releasingIPad_, false, AppModelProperty::releasingIPad);
    }};

    // An ordinary release may disconnect Sidecar; only the verified removal below can withdraw
    // this.
    bool allowSidecarDisconnect = true;
    if (fromVerifiedRemoval) {
        co_await waitForEngineIdle(op);
        auto engine = self->engine();
        // Asks the engine for the present state, not its last snapshot, and waits for it to be
        // idle first. A result other than connected or disconnected stays unknown.
        const auto inspected = co_await engine->inspectSidecarState(op);
        shared::SidecarConnectionState state = shared::SidecarConnectionState::unknown;
        if (inspected == core::LinkState::connected) state = shared::SidecarConnectionState::connected;
        if (inspected == core::LinkState::disconnected) state = shared::SidecarConnectionState::disconnected;
        const std::optional<std::string> nativeTarget = self->native().config().deviceID;
        const std::optional<std::string> appliedTarget = self->setup().appliedConfiguration().deviceID;
        switch (Verification::sidecarReleaseDecision(state, sidecarHolder_, expectedLeaseID, expected, nativeTarget,
                                                     appliedTarget)) {
            case Verification::SidecarReleaseDecision::rejectUnknownState:
                throw core::ControllerFailure(FailureCode::sidecarStateUnknown);
            case Verification::SidecarReleaseDecision::rejectNotThisIPad:
                throw core::ControllerFailure(FailureCode::sidecarNotReleasable);
            case Verification::SidecarReleaseDecision::allowDisconnect: allowSidecarDisconnect = true; break;
            // The record is still released, but the engine is told to leave the Sidecar connection
            // alone.
            case Verification::SidecarReleaseDecision::keepConnection: allowSidecarDisconnect = false; break;
        }
        // The waits above gave other work time to change the record or the lease, so the
        // expectation is checked again. No suspension lies between this check and the save, so
        // nothing else on the main executor can slip in between.
        if (reverify) {
            const auto lease = shared::HandoffStore(self->storageRoot()).read<shared::IPadConnectionLease>();
            if (auto changed = Verification::verify(*reverify, loadOwnership(), lease, self->clock()->wall(),
                                                    self->clock()->uptime()))
                throw core::ControllerFailure(FailureCode::ownershipChanged, *changed,
                                              "无需操作；当前使用中的 iPad 不受影响。");
        }
    }

    sidecarHolder_.reset();
    try {
        const auto store = ownershipStore();
        const auto wall = self->clock()->wall();
        // Written before recovery is stopped and before any further await. A heartbeat that runs
        // during those awaits reads a released record, and ownershipPermitsAutomatic refuses it.
        store.save(store.load(wall).releasing(expected, wall));
    } catch (const std::exception& error) {
        throw core::ControllerFailure(FailureCode::ownershipNotReady, error.what(), "重新连接旧 Mac 后重试。");
    }
    self->assign(ownershipReleased_, true, AppModelProperty::ownershipReleased);
    co_await self->recoveryActions().stopRecovery();
    self->recoveryActions().forgetModeBeforeSleep();
    self->setNotice({std::string(releasingText), UserNoticeSeverity::normal});
    // The verified path has already waited before its inspection. The ordinary path waits here,
    // after recovery was stopped, so that a run of its own does not hold the engine.
    if (!fromVerifiedRemoval) co_await waitForEngineIdle(op);

    auto engine = self->engine();
    // The deadline is counted from this moment, so the time spent waiting for an idle engine does
    // not use up the budget. At an uptime of 100 it is 100 plus releaseBudget.
    const bool released = co_await engine->releaseDevice(op.withDeadline(op.uptime() + releaseBudget),
                                                         allowSidecarDisconnect, fromVerifiedRemoval);
    // On false the notice still says that the release is under way; releaseForSwitching then
    // replaces it with the incomplete text, and releaseVerified returns a failure text.
    if (released) self->setNotice({std::string(releasedText), UserNoticeSeverity::normal});
    co_return released;
}

Awaitable<void> Ownership::releaseForSwitching(Op op) {
    auto self = model_.shared_from_this();
    std::optional<std::string> failure;
    try {
        auto releasing = releaseDevice(op, std::nullopt, false, std::nullopt, std::nullopt);
        const bool released = co_await std::move(releasing);
        self->setNotice(released ? UserNoticeState{std::string(releasedText), UserNoticeSeverity::normal}
                                 : UserNoticeState{std::string(releaseIncompleteText), UserNoticeSeverity::attention});
    } catch (const Cancelled&) {
        // Cancellation is passed on to the caller and not shown to the person as a failed release.
        throw;
    } catch (const std::exception& error) {
        failure = error.what();
    }
    if (!failure) co_return;
    self->setNotice(UserNoticeState::fromMessage(*failure));
    // With the setup window open, the message is also shown there, with a beep.
    if (self->setup().showSetup()) {
        self->setup().reportSetupMessage(*failure);
        self->playSound(SystemSound::beep);
    }
}

// The hooks hold the model weakly, because they are stored in the model's own connections object
// and a strong pointer would form a cycle.
void Ownership::installConnectionHooks() {
    std::weak_ptr<AppModel> weak = model_.weak_from_this();
    ConnectionSetupHooks hooks;
    hooks.releaseOwnership = [weak](shared::OwnershipReleaseExpectation expectation) {
        return releaseOwnershipTask(weak, std::move(expectation));
    };
    // Gives the reason in the same situation in which releaseDevice refuses a verified removal:
    // the setup window is open but not in settings mode.
    hooks.ownershipReleaseBlockedReason = [weak]() -> std::optional<std::string> {
        auto self = weak.lock();
        if (self && self->setup().showSetup() && !self->setup().settingsMode())
            return std::string(shared::PairingRegistryPresentation::setupWizardInUseRemovalText);
        return std::nullopt;
    };
    // Answers from the engine's last snapshot without waiting, unlike the release, which inspects
    // afresh. A state that is neither connected nor disconnected, or a model that is gone, reads
    // as unknown.
    hooks.sidecarStateReader = [weak] {
        auto self = weak.lock();
        if (!self) return shared::SidecarConnectionState::unknown;
        switch (self->engine()->snapshot().sidecar) {
            case core::LinkState::connected: return shared::SidecarConnectionState::connected;
            case core::LinkState::disconnected: return shared::SidecarConnectionState::disconnected;
            default: return shared::SidecarConnectionState::unknown;
        }
    };
    // A recorded holder is required in every case. A connected state is tested with holds, a
    // disconnected one is refused outright, and an unknown one is tested with binds, which is not
    // told of any connection.
    hooks.sidecarHoldingAppliedTarget = [weak](const std::optional<shared::IPadConnectionLease>& lease,
                                               const std::optional<shared::MacControlOwnership>& ownership,
                                               shared::SidecarConnectionState state) {
        auto self = weak.lock();
        if (!self) return false;
        const auto& holder = self->ownership().sidecarHolder();
        if (!holder) return false;
        const std::optional<std::string> nativeTarget = self->native().config().deviceID;
        const std::optional<std::string> appliedTarget = self->setup().appliedConfiguration().deviceID;
        switch (state) {
            case shared::SidecarConnectionState::connected:
                return holder->holds(lease, ownership, true, nativeTarget, appliedTarget);
            case shared::SidecarConnectionState::disconnected: return false;
            case shared::SidecarConnectionState::unknown:
                return holder->binds(lease, ownership, nativeTarget, appliedTarget);
        }
        return false;
    };
    model_.connections().installHooks(std::move(hooks));
}

Awaitable<std::optional<std::string>> Ownership::releaseOwnershipTask(std::weak_ptr<AppModel> model,
                                                                      shared::OwnershipReleaseExpectation expectation) {
    auto self = model.lock();
    if (!self) co_return std::string(modelGoneReleaseText);
    auto root = self->storageRoot();
    const auto wall = self->clock()->wall();
    const auto uptime = self->clock()->uptime();
    // The root and both times were copied out first, so the model need not be kept alive during
    // the verification. The closures below lock it again when they run.
    self.reset();
    auto readOwnership = [model]() -> std::optional<shared::MacControlOwnership> {
        auto s = model.lock();
        return s ? s->ownership().loadOwnership() : std::nullopt;
    };
    auto readLease = [root] { return shared::HandoffStore(root).read<shared::IPadConnectionLease>(); };
    // Captures its own copy of the expectation, and must be built before the next statement moves
    // the original away.
    auto release = [model, expectation] { return releaseVerified(model, expectation); };
    auto verified = Verification::perform(std::move(expectation), std::move(readOwnership), std::move(readLease), wall,
                                          uptime, std::move(release));
    auto result = co_await std::move(verified);
    co_return result;
}

// Returns nothing on success and a text to show on failure. The one expectation serves three
// times: its generation and lease id name what is released, and the whole is checked again inside
// releaseDevice after its waits.
Awaitable<std::optional<std::string>> Ownership::releaseVerified(std::weak_ptr<AppModel> model,
                                                                 shared::OwnershipReleaseExpectation expectation) {
    auto self = model.lock();
    if (!self) co_return std::string(modelGoneReleaseText);
    std::optional<std::string> failure;
    try {
        auto releasing = self->ownership().releaseDevice(self->op(), expectation.ownershipGeneration, true,
                                                         expectation.leaseID, expectation);
        const bool released = co_await std::move(releasing);
        // Prefers the engine's own message; the general incomplete text stands in when the engine
        // reports no failure.
        if (!released)
            failure =
                self->engine()->failure() ? self->engine()->failure()->message() : std::string(releaseIncompleteText);
    } catch (const std::exception& error) {
        failure = error.what();
    }
    co_return failure;
}

}  // namespace zd::controller
