/*
 * Turns the caller's readings into decisions about preparing, starting and awaiting Sidecar.
 * mayPrewarm and decide look at the same SidecarPrewarmState: the first for a recent failure, the
 * second for a prewarm that is ready or still connecting. The resolve functions then judge a
 * started switch from its age and the latest observation. Missing readings lead to the cautious
 * answer: no prewarm, the video path, or more waiting.
 */
#include "Shared/Handoff/SidecarFastPath.hpp"

namespace zd::shared {

SharingConnectionPlan SharingConnectionPlan::make(bool nativeTrial, bool videoEnabled, std::int64_t macCount, bool usb,
                                                  bool autoSidecar) {
    if (nativeTrial) return {true, false, false, false};
    // Two Macs turn useVideo on even with videoEnabled false; with one Mac videoEnabled decides.
    return {false, videoEnabled || macCount > 1, usb, autoSidecar};
}

std::string_view rawValue(SidecarHandoffPath path) { return json::rawValue(path); }

std::optional<SidecarHandoffPath> sidecarHandoffPathFromRaw(std::string_view raw) {
    return json::fromRaw<SidecarHandoffPath>(raw);
}

std::string diagnostic(SidecarHandoffPath path, std::string_view detail) {
    return std::string(rawValue(path)) + "_" + std::string(detail);
}

namespace SidecarFastPathPolicy {

bool quickRetry(std::string_view reason, bool authenticated, std::int64_t attempt) {
    // With the limit of 3, attempts 0, 1 and 2 may retry and attempt 3 may not.
    if (authenticated || attempt >= maxQuickRetries) return false;
    for (std::string_view transient :
         {"connection_failed", "connection_closed", "connection_timeout", "discovery_failed", "usb_unavailable"})
        if (reason == transient) return true;
    return false;
}

bool mayPrewarm(const SidecarPrewarmConditions& c, const SidecarPrewarmState& state, double now) {
    if (!(c.foreground && c.homeIdle && c.paired && c.selectedMacID && !c.selectedMacID->empty())) return false;
    // An absent owner does not block; an owner other than the selected Mac does.
    if (c.ownerID && *c.ownerID != *c.selectedMacID) return false;
    if (!(c.savedPasswordAvailable && c.videoAutoSidecarPlan && !c.manualLAN)) return false;
    // A failure holds back only the Mac it happened on. After one at 100, that Mac is refused at
    // 114 and allowed again at 115.
    if (state.kind() == SidecarPrewarmState::Kind::failed && state.macID() == *c.selectedMacID) {
        // Written so that an elapsed time that is not a number keeps backing off.
        return now - state.time() >= failureBackoff;
    }
    return true;
}

bool observationAllowsPrewarm(std::optional<ObservedConnection> observation, std::optional<bool> macSidecarActive) {
    // An absent reading also differs from false, so an unknown Sidecar state refuses just as an
    // active one does.
    if (macSidecarActive != false || !observation) return false;
    return *observation == ObservedConnection::disconnected || *observation == ObservedConnection::iPadControl ||
           *observation == ObservedConnection::iPadControlUnconfirmed;
}

SidecarFastPathDecision decide(const SidecarPrewarmState& state, const std::optional<std::string>& selectedMacID,
                               bool transportMatches, double now) {
    using K = SidecarPrewarmState::Kind;
    if (!transportMatches || !selectedMacID) return SidecarFastPathDecision::useVideoPath;
    if (state.macID() != *selectedMacID) return SidecarFastPathDecision::useVideoPath;
    // Both limits are exclusive: a prewarm ready at 100 serves until just before 160, and one
    // connecting since 100 is waited for until just before 103. An age that is not a number fails
    // both comparisons and takes the video path.
    const double age = now - state.time();
    // A ready prewarm with another version, or none, falls through to the video path.
    if (state.kind() == K::ready && state.fastPathVersion() == 1 && age < idleLifetime)
        return SidecarFastPathDecision::useFastPath;
    if (state.kind() == K::connecting && age < maxPrewarmWait) return SidecarFastPathDecision::waitForPrewarm;
    return SidecarFastPathDecision::useVideoPath;
}

}  // namespace SidecarFastPathPolicy

namespace SidecarFastPathAwaiting {

namespace {

// Negative or not a number counts as expired too: such a wait cannot be judged.
bool expired(double elapsed) { return !(elapsed >= 0 && elapsed < lifetime); }

}  // namespace

Resolution resolve(std::optional<ObservedConnection> observation, double elapsed) {
    if (expired(elapsed)) return Resolution::expired;
    if (!observation) return Resolution::wait;
    switch (*observation) {
        case ObservedConnection::sidecar:
        // An incomplete connection already counts as a successful switch.
        case ObservedConnection::incomplete: return Resolution::confirmed;
        case ObservedConnection::disconnected:
        case ObservedConnection::iPadControl:
        case ObservedConnection::iPadControlUnconfirmed: return Resolution::failed;
        case ObservedConnection::needsMacSetup:
        case ObservedConnection::macWorking:
        case ObservedConnection::checking:
        case ObservedConnection::unknown: return Resolution::wait;
    }
    return Resolution::wait;
}

Resolution resolve(std::string_view awaitingMacID, const std::optional<std::string>& selectedMacID,
                   std::optional<ObservedConnection> observation, double elapsed) {
    // Checked before the Macs are compared, so a wait still ends at 120 seconds while another Mac
    // is selected.
    if (expired(elapsed)) return Resolution::expired;
    // The user moved on to another Mac: this switch's outcome says nothing yet.
    if (!selectedMacID || *selectedMacID != awaitingMacID) return Resolution::wait;
    return resolve(observation, elapsed);
}

// An unknown reading does not permit restoring; the Mac must have reported Sidecar inactive.
bool mayRestoreSharedScreen(std::optional<bool> macSidecarActive) { return macSidecarActive == false; }

}  // namespace SidecarFastPathAwaiting

}  // namespace zd::shared
