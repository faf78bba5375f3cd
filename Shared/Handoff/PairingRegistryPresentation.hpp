#pragma once

// How the controller shows its paired iPads, and when removing one may release the Mac. Pure
// rules over values the caller has read: no file is opened, nothing is thrown, no state is kept.

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Shared/Exchange/PairingRegistryManager.hpp"
#include "Shared/Handoff/IPadConnectionLease.hpp"
#include "Shared/Handoff/MacControlOwnership.hpp"
#include "Support/Async.hpp"
#include "Support/Date.hpp"
#include "Support/Uuid.hpp"

namespace zd::shared {

// A mark on a paired iPad's row; the raw value is the title the views show.
enum class PairedDeviceBadge { inUse, legacy, unconfirmed, replacing };

}  // namespace zd::shared

template <>
struct zd::json::EnumRaw<zd::shared::PairedDeviceBadge> {
    using B = zd::shared::PairedDeviceBadge;
    static constexpr std::array table{
        std::pair{B::inUse, std::string_view("正在使用")}, std::pair{B::legacy, std::string_view("升级前添加")},
        std::pair{B::unconfirmed, std::string_view("未确认")}, std::pair{B::replacing, std::string_view("替换中")}};
};

namespace zd::shared {

inline constexpr std::array allPairedDeviceBadges{PairedDeviceBadge::inUse, PairedDeviceBadge::legacy,
                                                  PairedDeviceBadge::unconfirmed, PairedDeviceBadge::replacing};
inline std::string_view title(PairedDeviceBadge badge) {
    return json::rawValue(badge);
}

// One paired iPad as the list shows it; identified by deviceID.
struct PairedDeviceRow {
    std::string deviceID;
    std::string name;
    std::optional<std::string> model;
    std::string addedText;
    std::string lastSeenText;
    std::vector<PairedDeviceBadge> badges;
    // Oldest first.
    std::vector<std::string> previousDeviceIDs;

    const std::string& id() const { return deviceID; }
    friend bool operator==(const PairedDeviceRow&, const PairedDeviceRow&) = default;
};

// Shown above the list when the registry cannot be used as it is; without an action it only informs.
struct PairedDeviceBanner {
    enum class Action { updateWireless, recover };

    std::string message;
    std::optional<Action> action;

    bool offersUpdate() const { return action == Action::updateWireless; }
    bool offersRecovery() const { return action == Action::recover; }
    friend bool operator==(const PairedDeviceBanner&, const PairedDeviceBanner&) = default;
};

// Which pairing code the Mac may issue: none (with the reason to show), a per-iPad credential, or
// the older shared pairing.
class PairingExchangeMode {
public:
    enum class Kind { blocked, perDevice, legacy };

    static PairingExchangeMode blocked(std::string reason) {
        return PairingExchangeMode(Kind::blocked, std::move(reason));
    }
    static PairingExchangeMode perDevice() { return PairingExchangeMode(Kind::perDevice, {}); }
    static PairingExchangeMode legacy() { return PairingExchangeMode(Kind::legacy, {}); }

    Kind kind() const { return kind_; }
    // The text of blocked; empty otherwise.
    const std::string& reason() const { return reason_; }
    friend bool operator==(const PairingExchangeMode&, const PairingExchangeMode&) = default;

private:
    PairingExchangeMode(Kind kind, std::string reason) : kind_(kind), reason_(std::move(reason)) {}
    Kind kind_;
    std::string reason_;
};

// What the controller knows about the Sidecar connection.
enum class SidecarConnectionState { connected, disconnected, unknown };
inline bool mayBeConnected(SidecarConnectionState state) {
    return state != SidecarConnectionState::disconnected;
}

// The paired iPad that holds the Mac: a per-iPad identity, or the iPad of the shared pairing.
struct ActivePairedDevice {
    std::optional<std::string> deviceID;
    bool legacy = false;
    friend bool operator==(const ActivePairedDevice&, const ActivePairedDevice&) = default;
};

// What was true when a release was decided, checked again just before the release.
struct OwnershipReleaseExpectation {
    Uuid leaseID;
    std::string generation;
    std::optional<std::string> deviceID;
    std::optional<IPadConnectionLease::Identity> identity;
    std::string ownershipGeneration;
    friend bool operator==(const OwnershipReleaseExpectation&, const OwnershipReleaseExpectation&) = default;
};

struct PairingRegistryPresentation {
    // Carried along; no rule reads it.
    Date now;
    // An ICU locale identifier ("zh_CN", "en-US") and an IANA time zone ("Asia/Shanghai") for the
    // date texts.
    std::string locale;
    std::string timeZone;

    static constexpr std::string_view noConnectionText = "尚未连接";
    static constexpr std::string_view emptyListText = "还没有已配对的 iPad";
    static constexpr std::string_view updateWirelessText =
        "请先更新无线服务：更新后才能恢复视频服务、按 iPad 管理配对。原配对保留。";
    static constexpr std::string_view macMismatchText = "已配对 iPad 列表属于另一台 Mac 的配对。";
    static constexpr std::string_view lostText = "已配对 iPad 列表丢失。";
    static constexpr std::string_view registryUnavailableText =
        "已配对 iPad 列表不可用，请先在“已配对的 iPad”中重建配对列表。";
    static constexpr std::string_view removalConfirmationText =
        "移除后这台 iPad 需要重新扫码才能连接，其他 iPad 不受影响。";
    static constexpr std::string_view legacyRemovalConfirmationText =
        "移除后，所有使用这份升级前配对的 iPad 都需要重新扫码才能连接。";
    static constexpr std::string_view inUseRemovalConfirmationText =
        "这台 iPad 正在使用；若能确认它持有当前连接，移除后会同时释放这台 Mac 的占用。";
    static constexpr std::string_view setupWizardInUseRemovalText =
        "这台 iPad 正在使用。在设置向导中移除不会同时释放这台 Mac 的占用；请关闭向导后在 Orvo 助手主界面点“释放 "
        "iPad”。";
    static constexpr std::string_view removalNoticeText = "已移除这台 iPad；其他 iPad 不受影响。";
    static constexpr std::string_view legacyRemovalNoticeText = "已移除升级前添加的配对；使用它的 iPad 需要重新扫码。";
    static constexpr std::string_view wirelessRevocationConfirmationText =
        "所有 iPad 的无线配对都会失效，USB 视频连接也会失效，视频服务会停止。USB 设备绑定保留；之后请生成新码，在 iPad "
        "重新添加这台 Mac。";
    static constexpr std::string_view inUseWirelessRevocationConfirmationText =
        "这台 Mac 正被一台 iPad 使用；若能确认它持有当前连接，确认后会同时断开它的随航。";
    static constexpr std::string_view wirelessRevocationNoticeText = "已移除所有 iPad 并停止无线服务。";
    static constexpr std::string_view wirelessRevocationInUseNoticeText =
        "已移除所有 iPad 并停止无线服务，正在使用的 iPad 已断开。";

    using DeviceSummary = PairingRegistryManager::DeviceSummary;
    using RegistryState = PairingRegistryManager::State;

    // One row per record in display order; none unless the registry is usable. The active device
    // is the one that holds the Mac (absent and false when none does).
    std::vector<PairedDeviceRow> rows(const std::vector<DeviceSummary>& devices, const RegistryState& state,
                                      const std::optional<std::string>& activeDeviceID, bool activeIsLegacy) const;
    // The problem of an unusable registry, with the way out the controller can offer.
    std::optional<PairedDeviceBanner> banner(const RegistryState& state, bool wirelessUpdateNeeded) const;
    // Only for a usable registry without records; otherwise the banner speaks.
    std::optional<std::string> emptyMessage(const std::vector<DeviceSummary>& devices,
                                            const RegistryState& state) const;

    static std::vector<PairedDeviceBadge> badges(const DeviceSummary& device,
                                                 const std::optional<std::string>& activeDeviceID, bool activeIsLegacy);
    // Per-iPad records before the legacy one, newer before older, then by identifier.
    static bool displayOrder(const DeviceSummary& a, const DeviceSummary& b);
    static PairingExchangeMode exchangeMode(const RegistryState& state);

    // "yyyy-MM-dd HH:mm" on the Gregorian calendar in the presentation's locale and time zone.
    std::string timeText(Date date) const;

    // The texts around removing one iPad and revoking every wireless pairing. An optional text
    // counts only when it is present and not empty (blanks do count).
    static std::string removalConfirmation(bool legacy, bool inUse,
                                           const std::optional<std::string>& releaseBlockedReason);
    static std::string removalNotice(bool legacy, const std::optional<std::string>& releaseBlockedReason,
                                     const std::optional<std::string>& releaseFailure);
    static std::string wirelessRevocationConfirmation(bool inUse,
                                                      const std::optional<std::string>& releaseBlockedReason);
    static std::string wirelessRevocationNotice(bool wasInUse, const std::optional<std::string>& releaseBlockedReason,
                                                const std::optional<std::string>& releaseFailure);

    // Who holds the Mac, judged from the iPad connection lease and the ownership record. A lease
    // counts as fresh only by IPadConnectionLease::permits with the ownership's generation, on both
    // clocks.

    // legacy for a legacy lease without a device, device for a device lease that names one.
    static std::optional<IPadConnectionLease::Identity> knownIdentity(const IPadConnectionLease& lease);
    static std::optional<ActivePairedDevice> activeDevice(const std::optional<IPadConnectionLease>& lease,
                                                          const std::optional<MacControlOwnership>& ownership,
                                                          bool sidecarHolding, Date now, double uptime);
    // Stricter than activeDevice: while Sidecar may be connected only the controller's own Sidecar
    // holder vouches for the lease.
    static std::optional<OwnershipReleaseExpectation> releaseExpectation(
        const std::optional<IPadConnectionLease>& lease, const std::optional<MacControlOwnership>& ownership,
        bool sidecarHolding, SidecarConnectionState sidecarState, Date now, double uptime);
    // Whether a listed record is the active device (by its identifier or a previous one).
    static bool matches(const std::optional<ActivePairedDevice>& active, std::string_view deviceID, bool legacy,
                        const std::vector<std::string>& previousDeviceIDs);

    // The controller's record of the Sidecar session that an iPad's request started.
    struct SidecarHolder {
        // The request, which is also the id of the lease its session publishes.
        Uuid requestID;
        std::string ownershipGeneration;
        std::string appliedTargetID;

        // The lease and ownership are this request's and the native Sidecar target is the one
        // applied for it. Neither activity nor freshness of the lease is looked at.
        bool binds(const std::optional<IPadConnectionLease>& lease, const std::optional<MacControlOwnership>& ownership,
                   const std::optional<std::string>& nativeTargetID,
                   const std::optional<std::string>& appliedTargetID) const;
        bool holds(const std::optional<IPadConnectionLease>& lease, const std::optional<MacControlOwnership>& ownership,
                   bool sidecarConnected, const std::optional<std::string>& nativeTargetID,
                   const std::optional<std::string>& appliedTargetID) const;
        friend bool operator==(const SidecarHolder&, const SidecarHolder&) = default;
    };

    using OwnershipReader = std::function<std::optional<MacControlOwnership>()>;
    using LeaseReader = std::function<std::optional<IPadConnectionLease>()>;
    // Releases the Mac; a failure text, or nothing.
    using ReleaseOperation = std::function<Awaitable<std::optional<std::string>>()>;
    using ExpectedReleaseOperation = std::function<Awaitable<std::optional<std::string>>(OwnershipReleaseExpectation)>;

    struct OwnershipReleaseVerification {
        static constexpr std::string_view changedReason = "占用已变化（另一台 iPad 已接手或已释放），未自动释放。";
        static constexpr std::string_view sidecarNotThisIPadReason = "当前随航不属于这台 iPad，已保留。";
        static constexpr std::string_view sidecarStateUnknownReason =
            "无法确认当前随航状态，已保留随航；请在 Orvo 助手主界面点“释放 iPad”。";

        enum class SidecarReleaseDecision { allowDisconnect, keepConnection, rejectNotThisIPad, rejectUnknownState };

        static SidecarReleaseDecision sidecarReleaseDecision(SidecarConnectionState state,
                                                             const std::optional<SidecarHolder>& holder,
                                                             const std::optional<Uuid>& expectedLeaseID,
                                                             const std::optional<std::string>& expectedGeneration,
                                                             const std::optional<std::string>& nativeTargetID,
                                                             const std::optional<std::string>& appliedTargetID);
        // A reason not to release, or nothing when the release may proceed.
        static std::optional<std::string> verify(const OwnershipReleaseExpectation& expectation,
                                                 const std::optional<MacControlOwnership>& ownership,
                                                 const std::optional<IPadConnectionLease>& lease, Date now,
                                                 double uptime);
        // Reads the ownership, then the lease (each once), verifies, and only then releases.
        static Awaitable<std::optional<std::string>> perform(OwnershipReleaseExpectation expectation,
                                                             OwnershipReader readOwnership, LeaseReader readLease,
                                                             Date now, double uptime, ReleaseOperation release);
    };

    // The outcome of removing one iPad or revoking every wireless pairing.
    struct ReleaseResult {
        // The removed iPad (for a revocation: any iPad) held the Mac.
        bool wasInUse = false;
        bool releaseAttempted = false;
        // Why the Mac was not released or what the release reported; absent after a clean release.
        std::optional<std::string> releaseFailure;
        // The caller's reason that prevented the release.
        std::optional<std::string> blockedReason;
        friend bool operator==(const ReleaseResult&, const ReleaseResult&) = default;
    };

    // The text of releaseFailure when no release operation was supplied.
    static constexpr std::string_view releasePathUnavailableText = "释放路径不可用。";

    struct PairedDeviceRemoval {
        using Result = ReleaseResult;
        // Removes the record through deleteRecord (which returns its previous identifiers and may
        // throw: rethrown, nothing released) and then releases the Mac if, and only if, the removed
        // iPad held it. An empty release operation means there is none.
        static Awaitable<Result> perform(std::string deviceID, bool legacy, std::optional<IPadConnectionLease> lease,
                                         std::optional<MacControlOwnership> ownership, bool sidecarHolding,
                                         SidecarConnectionState sidecarState,
                                         std::optional<std::string> releaseBlockedReason, Date now, double uptime,
                                         std::function<Awaitable<std::vector<std::string>>()> deleteRecord,
                                         ExpectedReleaseOperation release);
    };

    struct WirelessServiceRevocation {
        using Result = ReleaseResult;
        // As a removal, for every paired iPad at once: whichever holds the Mac is affected.
        static Awaitable<Result> perform(std::optional<IPadConnectionLease> lease,
                                         std::optional<MacControlOwnership> ownership, bool sidecarHolding,
                                         SidecarConnectionState sidecarState,
                                         std::optional<std::string> releaseBlockedReason, Date now, double uptime,
                                         std::function<Awaitable<void>()> revoke, ExpectedReleaseOperation release);
    };
};

}  // namespace zd::shared
