/*
 * Decides which paired iPad currently holds the Mac and releases the Mac when that iPad is removed
 * or wireless service is revoked. Both flows first capture the active device and a release
 * expectation from the lease and ownership they were given, then await the removal or revocation,
 * and only then try the release. The expectation travels with the release so that
 * OwnershipReleaseVerification can compare it with freshly read records and stop if another iPad
 * or generation has taken over. A separate decision says whether a Sidecar connection may be cut,
 * based on the holder that it was bound to.
 */
#include "Shared/Handoff/PairingRegistryPresentation.hpp"
#include "Support/Text.hpp"

namespace zd::shared {

namespace {

using Presentation = PairingRegistryPresentation;
using Identity = IPadConnectionLease::Identity;
using Verification = Presentation::OwnershipReleaseVerification;

using text::present;

// No session id is passed, so any session under this ownership's generation counts.
bool leaseFresh(const IPadConnectionLease& lease, const MacControlOwnership& ownership, Date now, double uptime) {
    return lease.permits(std::nullopt, ownership.generation, now, uptime);
}

// The first four tests shared by activeDevice and releaseExpectation: a held Mac, a lease of its
// generation with a known identity.
std::optional<Identity> heldLeaseIdentity(const std::optional<IPadConnectionLease>& lease,
                                          const std::optional<MacControlOwnership>& ownership) {
    if (!ownership || ownership->released || !lease) return std::nullopt;
    // A lease left over from an earlier generation says nothing about who holds the Mac now.
    if (lease->generation != ownership->generation) return std::nullopt;
    return Presentation::knownIdentity(*lease);
}

// Steps after the removal or revocation, for an iPad that held the Mac.
Awaitable<Presentation::ReleaseResult> releaseHeldDevice(std::optional<OwnershipReleaseExpectation> expectation,
                                                         SidecarConnectionState sidecarState,
                                                         std::optional<std::string> releaseBlockedReason,
                                                         Presentation::ExpectedReleaseOperation release) {
    Presentation::ReleaseResult result{.wasInUse = true};
    // A blocking reason outranks the failures below, and the result then shows no attempted
    // release.
    if (present(releaseBlockedReason)) {
        result.blockedReason = releaseBlockedReason;
        co_return result;
    }
    // The iPad counted as active, yet there was no expectation to release it by. That happens when
    // only a fresh lease speaks for it while Sidecar is not disconnected, so the Sidecar state
    // picks the reason.
    if (!expectation) {
        result.releaseFailure =
            std::string(sidecarState == SidecarConnectionState::unknown ? Verification::sidecarStateUnknownReason
                                                                        : Verification::sidecarNotThisIPadReason);
        co_return result;
    }
    if (!release) {
        result.releaseFailure = std::string(Presentation::releasePathUnavailableText);
        co_return result;
    }
    // Set before the wait, so a release that reports a failure still counts as attempted.
    result.releaseAttempted = true;
    const std::optional<std::string> failure = co_await release(*expectation);
    if (failure) {
        std::string trimmed = text::trimWhiteSpace(*failure);
        // A failure made only of white space leaves releaseFailure unset, which keeps an empty
        // reason out of the notice.
        if (!trimmed.empty()) result.releaseFailure = std::move(trimmed);
    }
    co_return result;
}

}  // namespace

// The identity and the device id must agree: legacy carries no id, and device needs one. A legacy
// lease with an id, or a device lease without one, identifies nobody, and callers treat it as
// unknown.
std::optional<Identity> Presentation::knownIdentity(const IPadConnectionLease& lease) {
    if (lease.identity == Identity::legacy && !lease.deviceID) return Identity::legacy;
    if (lease.identity == Identity::device && present(lease.deviceID)) return Identity::device;
    return std::nullopt;
}

std::optional<ActivePairedDevice> Presentation::activeDevice(const std::optional<IPadConnectionLease>& lease,
                                                             const std::optional<MacControlOwnership>& ownership,
                                                             bool sidecarHolding, Date now, double uptime) {
    const auto identity = heldLeaseIdentity(lease, ownership);
    if (!identity) return std::nullopt;
    // Either sign is enough. A Sidecar session can outlast the lease's 5 seconds, so a lease 20
    // seconds old still names the active iPad while sidecarHolding is true.
    if (!leaseFresh(*lease, *ownership, now, uptime) && !sidecarHolding) return std::nullopt;
    if (*identity == Identity::device) return ActivePairedDevice{lease->deviceID, false};
    return ActivePairedDevice{std::nullopt, true};
}

std::optional<OwnershipReleaseExpectation> Presentation::releaseExpectation(
    const std::optional<IPadConnectionLease>& lease, const std::optional<MacControlOwnership>& ownership,
    bool sidecarHolding, SidecarConnectionState sidecarState, Date now, double uptime) {
    const auto identity = heldLeaseIdentity(lease, ownership);
    if (!identity) return std::nullopt;
    // Stricter than activeDevice: a fresh lease counts by itself only when Sidecar is known to be
    // disconnected. If Sidecar is connected but not held by this iPad, activeDevice still reports
    // the iPad while this returns nothing, and releaseHeldDevice explains why no release was
    // tried.
    const bool leaseCounts =
        sidecarState == SidecarConnectionState::disconnected && leaseFresh(*lease, *ownership, now, uptime);
    if (!leaseCounts && !sidecarHolding) return std::nullopt;
    return OwnershipReleaseExpectation{lease->id, lease->generation, lease->deviceID, identity, ownership->generation};
}

bool Presentation::matches(const std::optional<ActivePairedDevice>& active, std::string_view deviceID, bool legacy,
                           const std::vector<std::string>& previousDeviceIDs) {
    if (!active) return false;
    // As soon as either side is legacy, both must be, and ids are not compared.
    if (legacy || active->legacy) return legacy && active->legacy;
    if (!active->deviceID) return false;
    if (*active->deviceID == deviceID) return true;
    // The active lease may still carry an id the iPad had earlier: active A matches a removed
    // device B whose previous ids include A.
    for (const auto& previous : previousDeviceIDs)
        if (previous == *active->deviceID) return true;
    return false;
}

bool Presentation::SidecarHolder::binds(const std::optional<IPadConnectionLease>& lease,
                                        const std::optional<MacControlOwnership>& ownership,
                                        const std::optional<std::string>& nativeTargetID,
                                        const std::optional<std::string>& appliedTargetID) const {
    if (!ownership || ownership->released || ownership->generation != ownershipGeneration) return false;
    if (!lease || lease->id != requestID || lease->generation != ownershipGeneration) return false;
    // Two absent targets would compare equal, so the applied one must be present before equality
    // means anything.
    if (!present(appliedTargetID) || nativeTargetID != appliedTargetID) return false;
    // The parameter hides the member of the same name, hence the explicit this.
    return *appliedTargetID == this->appliedTargetID;
}

bool Presentation::SidecarHolder::holds(const std::optional<IPadConnectionLease>& lease,
                                        const std::optional<MacControlOwnership>& ownership, bool sidecarConnected,
                                        const std::optional<std::string>& nativeTargetID,
                                        const std::optional<std::string>& appliedTargetID) const {
    // The binding alone only shows that records and targets agree; a holder counts only while
    // Sidecar is actually connected.
    return sidecarConnected && binds(lease, ownership, nativeTargetID, appliedTargetID);
}

Verification::SidecarReleaseDecision Verification::sidecarReleaseDecision(
    SidecarConnectionState state, const std::optional<SidecarHolder>& holder,
    const std::optional<Uuid>& expectedLeaseID, const std::optional<std::string>& expectedGeneration,
    const std::optional<std::string>& nativeTargetID, const std::optional<std::string>& appliedTargetID) {
    switch (state) {
        case SidecarConnectionState::disconnected:
            return SidecarReleaseDecision::keepConnection;
        case SidecarConnectionState::unknown:
            // Unknown is kept apart from disconnected, because a connection might exist and belong
            // to something else.
            return SidecarReleaseDecision::rejectUnknownState;
        case SidecarConnectionState::connected:
            break;
    }
    // The holder is compared with what the release expected, not with a current lease, and the
    // native, applied and recorded targets must all be the same. One mismatch, or no holder,
    // leaves the connection alone.
    const bool ours = holder && expectedLeaseID == holder->requestID &&
                      expectedGeneration == holder->ownershipGeneration && present(appliedTargetID) &&
                      *appliedTargetID == holder->appliedTargetID && nativeTargetID == appliedTargetID;
    return ours ? SidecarReleaseDecision::allowDisconnect : SidecarReleaseDecision::rejectNotThisIPad;
}

// Returns nothing when the release may go ahead, otherwise the reason to stop.
std::optional<std::string> Verification::verify(const OwnershipReleaseExpectation& expectation,
                                                const std::optional<MacControlOwnership>& ownership,
                                                const std::optional<IPadConnectionLease>& lease, Date now,
                                                double uptime) {
    const std::string changed(changedReason);
    if (!ownership || ownership->released) return changed;
    if (ownership->generation != expectation.ownershipGeneration) return changed;
    // With no lease there is no session to contradict the expectation, so the matching ownership
    // is enough.
    if (!lease) return std::nullopt;
    if (lease->generation == ownership->generation) {
        if (const auto identity = knownIdentity(*lease)) {
            // The lease's age and id are left out here: a new session of the same iPad still
            // passes, while another iPad's lease stops the release even when it is old.
            const bool same = identity == expectation.identity && lease->deviceID == expectation.deviceID;
            return same ? std::nullopt : std::optional(changed);
        }
        // A live session whose iPad cannot be told apart may be another one.
        if (leaseFresh(*lease, *ownership, now, uptime)) return changed;
    }
    // What gets here is a lease of another generation, or one with an unknown identity that is no
    // longer fresh.
    return std::nullopt;
}

Awaitable<std::optional<std::string>> Verification::perform(OwnershipReleaseExpectation expectation,
                                                            OwnershipReader readOwnership, LeaseReader readLease,
                                                            Date now, double uptime, ReleaseOperation release) {
    // Both records are read at the time of the release, and no co_await lies between these reads
    // and the call to release, so this coroutine does not suspend on a decision already made.
    const auto ownership = readOwnership();
    const auto lease = readLease();
    if (auto reason = verify(expectation, ownership, lease, now, uptime)) co_return reason;
    std::optional<std::string> result = co_await release();
    co_return result;
}

Awaitable<Presentation::ReleaseResult> Presentation::PairedDeviceRemoval::perform(
    std::string deviceID, bool legacy, std::optional<IPadConnectionLease> lease,
    std::optional<MacControlOwnership> ownership, bool sidecarHolding, SidecarConnectionState sidecarState,
    std::optional<std::string> releaseBlockedReason, Date now, double uptime,
    std::function<Awaitable<std::vector<std::string>>()> deleteRecord, ExpectedReleaseOperation release) {
    // Captured before anything is removed: the release later re-reads both files.
    const auto active = activeDevice(lease, ownership, sidecarHolding, now, uptime);
    auto expectation = releaseExpectation(lease, ownership, sidecarHolding, sidecarState, now, uptime);
    // The previous ids come from the deletion itself, so the match against the active iPad has to
    // wait for it. If the deletion throws, no release is tried.
    const std::vector<std::string> previousDeviceIDs = co_await deleteRecord();
    // Removing an iPad other than the active one must not take the Mac from the one in use.
    if (!matches(active, deviceID, legacy, previousDeviceIDs)) co_return ReleaseResult{};
    ReleaseResult result = co_await releaseHeldDevice(std::move(expectation), sidecarState,
                                                      std::move(releaseBlockedReason), std::move(release));
    co_return result;
}

Awaitable<Presentation::ReleaseResult> Presentation::WirelessServiceRevocation::perform(
    std::optional<IPadConnectionLease> lease, std::optional<MacControlOwnership> ownership, bool sidecarHolding,
    SidecarConnectionState sidecarState, std::optional<std::string> releaseBlockedReason, Date now, double uptime,
    std::function<Awaitable<void>()> revoke, ExpectedReleaseOperation release) {
    // Taken before the revocation, since revoking may end the session that these values describe.
    const auto active = activeDevice(lease, ownership, sidecarHolding, now, uptime);
    auto expectation = releaseExpectation(lease, ownership, sidecarHolding, sidecarState, now, uptime);
    co_await revoke();
    // No device match is needed as in PairedDeviceRemoval: revoking concerns whichever iPad is
    // active.
    if (!active) co_return ReleaseResult{};
    ReleaseResult result = co_await releaseHeldDevice(std::move(expectation), sidecarState,
                                                      std::move(releaseBlockedReason), std::move(release));
    co_return result;
}

}  // namespace zd::shared
