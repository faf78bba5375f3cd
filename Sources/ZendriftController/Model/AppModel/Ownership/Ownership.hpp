#pragma once

// The model's room for Mac-control ownership: whether this Mac released the iPad or waits for it,
// the claim, the release to another Mac, the request that holds Sidecar and the connection
// permission of remote requests, and the hooks through which the connection setup's removals
// reach them. Every operation reads the record afresh; nothing of it is cached. Main executor
// only, like the model that owns it.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Shared/Handoff/MacControlOwnership.hpp"
#include "Shared/Handoff/PairingRegistryPresentation.hpp"
#include "Support/Async.hpp"
#include "Support/Op.hpp"
#include "Support/Uuid.hpp"

namespace zd::controller {

class AppModel;

class Ownership {
public:
    static constexpr std::string_view modelGoneReleaseText = "Orvo 助手已关闭，未能释放这台 Mac 的占用。";
    static constexpr std::string_view releaseIncompleteText = "释放尚未完成，请检查连接后重试。";
    static constexpr std::string_view releasingText = "正在释放 iPad；自动恢复已暂停。";
    static constexpr std::string_view releasedText = "此 Mac 已释放 iPad，等待在 iPad 首页再次选择。";
    // The engine's release is bounded by this many seconds.
    static constexpr double releaseBudget = 60;
    static constexpr double engineIdleLimit = 15;
    static constexpr double engineIdlePoll = 0.1;

    explicit Ownership(AppModel& model) : model_(model) {}
    Ownership(const Ownership&) = delete;
    Ownership& operator=(const Ownership&) = delete;

    bool ownershipReleased() const { return ownershipReleased_; }
    bool awaitingIPadConnection() const { return awaitingIPadConnection_; }
    bool releasingIPad() const { return releasingIPad_; }
    const std::optional<shared::PairingRegistryPresentation::SidecarHolder>& sidecarHolder() const {
        return sidecarHolder_;
    }

    // Where the model starts: the record's released flag, and whether a kept intent waits for the
    // iPad; neither announced.
    void readRecordAtStart();
    void awaitIPadAtStart(bool awaiting) { awaitingIPadConnection_ = awaiting && !ownershipReleased_; }
    // The iPad is no longer awaited (the intent is gone or the iPad was claimed).
    void stopAwaitingIPad();

    shared::MacControlOwnershipStore ownershipStore() const;
    // The record now; none when it is missing or cannot be read.
    std::optional<shared::MacControlOwnership> loadOwnership() const;
    // Whether automatic actions may run under the current generation: the record is held and the
    // video service's lease of that generation is fresh.
    bool ownershipPermitsAutomatic() const;
    // Holds the iPad under the generation it keeps; "OWNERSHIP_NOT_READY" with the file untouched.
    void claimDevice(const std::optional<std::string>& expected);
    // The iPad request that entered Sidecar, while the engine, record and target agree.
    void recordSidecarHolder(const Uuid& requestID, const std::optional<std::string>& requestedGeneration);
    void pruneSidecarHolder();
    void forgetSidecarHolder() { sidecarHolder_.reset(); }
    // A check that reloads the record at every call and refuses once its generation changed, and,
    // for start-up, once the handoff lease no longer permits; otherwise it asks the iPad
    // connection lease of the request (or the one current when it was made).
    std::function<bool()> remoteConnectionPermission(const std::optional<Uuid>& requestID, bool startup) const;
    // Waits up to 15 s for the engine to be idle; "BUSY" after that.
    Awaitable<void> waitForEngineIdle(Op op);
    // Gives the iPad free for another Mac under a new generation. A verified removal first checks
    // that Sidecar belongs to the removed iPad's request and, with reverify, that the record and
    // lease are still what the removal decided on. True when the engine released and verified.
    Awaitable<bool> releaseDevice(Op op, std::optional<std::string> expected, bool fromVerifiedRemoval,
                                  std::optional<Uuid> expectedLeaseID,
                                  std::optional<shared::OwnershipReleaseExpectation> reverify);
    // The release shortcut: releases the iPad and says how it went.
    Awaitable<void> releaseForSwitching(Op op);

    // The connection setup's ways into the model: the release of a removed iPad, the reason it
    // must wait, and the state of Sidecar and whose request holds it.
    void installConnectionHooks();

private:
    static Awaitable<std::optional<std::string>> releaseOwnershipTask(std::weak_ptr<AppModel> model,
                                                                      shared::OwnershipReleaseExpectation expectation);
    static Awaitable<std::optional<std::string>> releaseVerified(std::weak_ptr<AppModel> model,
                                                                 shared::OwnershipReleaseExpectation expectation);

    AppModel& model_;
    bool ownershipReleased_ = false;
    bool awaitingIPadConnection_ = false;
    bool releasingIPad_ = false;
    std::optional<shared::PairingRegistryPresentation::SidecarHolder> sidecarHolder_;
};

}  // namespace zd::controller
