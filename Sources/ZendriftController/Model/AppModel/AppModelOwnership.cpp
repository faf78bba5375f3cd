// Mac-control ownership: the claim, the Sidecar holder and the connection permission. Every
// operation reads the record afresh; nothing is cached.
#include <exception>

#include "ZendriftController/Model/AppModel/AppModel.hpp"

namespace zd::controller {

namespace {

constexpr const char* claimRemedy = "重新连接此 Mac 后重试；已有释放记录保持不变。";

}  // namespace

shared::MacControlOwnershipStore AppModel::ownershipStore() const {
    return shared::MacControlOwnershipStore(file(shared::MacControlOwnershipStore::fileName));
}

// Loads, claims and saves in one go; the published values change only once the save has succeeded.
// The configuration check stands outside the try, so its failure keeps its own text and is not
// given claimRemedy.
void AppModel::claimDevice(const std::optional<std::string>& expected) {
    requireReadableConfiguration();
    try {
        const auto store = ownershipStore();
        const auto wall = environment_.clock->wall();
        store.save(store.load(wall).claiming(expected, wall));
    } catch (const std::exception& error) {
        // The file stays as it was.
        throw core::ControllerFailure(FailureCode::ownershipNotReady, error.what(), claimRemedy);
    }
    assign(ownershipReleased_, false, AppModelProperty::ownershipReleased);
    assign(awaitingIPadConnection_, false, AppModelProperty::awaitingIPadConnection);
    setNotice({});
    assign(ipadGuidanceNotice_, std::nullopt, AppModelProperty::ipadGuidanceNotice);
}

// The old holder is cleared first, so each early return below leaves no holder at all instead of
// an outdated one.
void AppModel::recordSidecarHolder(const Uuid& requestID, const std::optional<std::string>& requestedGeneration) {
    sidecarHolder_.reset();
    if (engine_->snapshot().sidecar != core::LinkState::connected) return;
    const auto& applied = appliedConfiguration_.deviceID;
    // The backend can be set to an unsaved choice, as discover() does. Then the link cannot be
    // credited to the applied iPad.
    if (applied.empty() || applied != native_->config().deviceID) return;
    const auto record = loadOwnership();
    if (!record || record->released) return;
    // A request without a generation accepts the current record; one made for "g1" is dropped when
    // the record now says "g2".
    if (requestedGeneration && *requestedGeneration != record->generation) return;
    sidecarHolder_ = shared::PairingRegistryPresentation::SidecarHolder{requestID, record->generation, applied};
}

void AppModel::pruneSidecarHolder() {
    if (!sidecarHolder_) return;
    const auto record = loadOwnership();
    const bool keep = engine_->snapshot().sidecar == core::LinkState::connected && record && !record->released &&
                      record->generation == sidecarHolder_->ownershipGeneration &&
                      appliedConfiguration_.deviceID == sidecarHolder_->appliedTargetID;
    if (!keep) sidecarHolder_.reset();
}

// Fixes the generation and lease IDs now, but reads the files again at each call of the returned
// function. That function holds copies and no reference to the model, so it can outlive it.
std::function<bool()> AppModel::remoteConnectionPermission(const std::optional<Uuid>& requestID, bool startup) const {
    const auto record = loadOwnership();
    // No valid record carries this generation, so a permission made now always refuses.
    const std::string generation = record ? record->generation : "invalid";
    const shared::HandoffStore handoffFiles(environment_.storageRoot);
    // The caller's request ID wins; only without one is the lease now on disk adopted.
    std::optional<Uuid> leaseID = requestID;
    if (!leaseID)
        if (auto lease = handoffFiles.read<shared::IPadConnectionLease>()) leaseID = lease->id;
    std::optional<Uuid> startupID;
    if (startup)
        if (auto lease = handoffFiles.read<shared::HandoffLease>()) startupID = lease->id;

    return [store = ownershipStore(), handoffFiles, clock = environment_.clock, generation, leaseID, startupID] {
        const auto wall = clock->wall();
        try {
            if (store.load(wall).generation != generation) return false;
        } catch (const std::exception&) {
            return false;
        }
        // A startup lease takes precedence over a connection lease. With startup requested but no
        // handoff lease found, startupID is empty and the connection lease decides; with neither
        // ID the answer is no.
        if (startupID)
            return shared::OfflineSwitchPolicy::startupMayConnect(handoffFiles.read<shared::HandoffLease>(), *startupID,
                                                                 generation, wall);
        if (leaseID) {
            const auto lease = handoffFiles.read<shared::IPadConnectionLease>();
            return lease && lease->permits(leaseID, generation, wall, clock->uptime());
        }
        return false;
    };
}

// The limit is measured in uptime, so a changed wall clock cannot stretch or cut it. The last busy
// test decides, not the elapsed time: an engine that became idle during the final poll still
// passes.
Awaitable<void> AppModel::waitForEngineIdle(Op op) {
    const double started = op.uptime();
    while (engine_->isBusy() && op.uptime() - started < engineIdleLimit) co_await zd::sleep(op, engineIdlePoll);
    if (engine_->isBusy())
        throw core::ControllerFailure(FailureCode::busy, "当前操作尚未结束，释放未完成",
                                      "自动恢复已暂停，请稍后再次释放 iPad。");
}

}  // namespace zd::controller
