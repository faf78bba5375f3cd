/*
 * Keeps a typed password for a single use and answers the home screen's questions by fixed rules.
 * Every way of emptying the holder passes through one private function, so the password, its Mac
 * and the recorded reason change together. The policy and anchor functions keep no state; an
 * absent anchor means that no source applies.
 */
#include "Shared/Companion/FirstConnect.hpp"

namespace zd::shared {

std::string_view rawValue(FirstConnectPasswordClearReason r) { return json::rawValue(r); }
std::optional<FirstConnectPasswordClearReason> firstConnectPasswordClearReasonFromRaw(std::string_view raw) {
    return json::fromRaw<FirstConnectPasswordClearReason>(raw);
}
std::string_view rawValue(FirstConnectRoute r) { return json::rawValue(r); }
std::optional<FirstConnectRoute> firstConnectRouteFromRaw(std::string_view raw) {
    return json::fromRaw<FirstConnectRoute>(raw);
}

void FirstConnectPendingPassword::stage(std::string password, std::string_view macID) {
    if (macID.empty()) return;
    // Staging again replaces an earlier password and its Mac without recording a reason. The early
    // return above leaves an earlier one in place.
    password_ = std::move(password);
    macID_ = std::string(macID);
    lastClearReason_.reset();
}

std::optional<std::string> FirstConnectPendingPassword::take(std::string_view macID) {
    if (!password_ || !macID_) return std::nullopt;
    if (*macID_ != macID) {
        // Typed for another Mac: never hand it to this one, and do not keep it either.
        empty(FirstConnectPasswordClearReason::switchedMac);
        return std::nullopt;
    }
    // Moving out of an optional leaves it holding a moved-from string. Without the reset in empty,
    // isArmed would stay true and a second take would still return a value.
    std::optional<std::string> password = std::move(password_);
    empty(FirstConnectPasswordClearReason::submitted);
    return password;
}

// The reason is recorded even when nothing is staged: clearing with backgrounded after a take
// replaces submitted.
void FirstConnectPendingPassword::clear(FirstConnectPasswordClearReason reason) { empty(reason); }

void FirstConnectPendingPassword::empty(FirstConnectPasswordClearReason reason) {
    password_.reset();
    macID_.reset();
    lastClearReason_ = reason;
}

FirstConnectEligibility FirstConnectEligibility::of(Kind kind) {
    ZD_PRECONDITION(kind != Kind::unsupportedRoute, "unsupportedRoute carries its route");
    return FirstConnectEligibility(kind, std::nullopt);
}

namespace FirstConnectPolicy {

FirstConnectEligibility evaluate(const FirstConnectContext& context) {
    using K = FirstConnectEligibility::Kind;
    // Comes before the read check, so saved Macs with a failed read give existingMacs, not
    // catalogUnavailable.
    if (context.hasSavedMacs) return FirstConnectEligibility::of(K::existingMacs);
    if (!context.catalogReadSucceeded) return FirstConnectEligibility::of(K::catalogUnavailable);
    if (context.route != FirstConnectRoute::wirelessVideo) return FirstConnectEligibility::unsupportedRoute(context.route);
    if (context.macPreparationBlocksStart) return FirstConnectEligibility::of(K::macPreparing);
    return FirstConnectEligibility::of(K::eligible);
}

}  // namespace FirstConnectPolicy

namespace FirstConnectPresentationRules {

std::optional<FirstConnectTransitionSource> addMacSource(FirstConnectAddMacEntry entry) {
    switch (entry) {
        case FirstConnectAddMacEntry::emptySeat: return FirstConnectTransitionSource::emptyMacSeat;
        case FirstConnectAddMacEntry::scanButton: return FirstConnectTransitionSource::addMacButton;
        case FirstConnectAddMacEntry::plusButton: return FirstConnectTransitionSource::addMacPlusButton;
        case FirstConnectAddMacEntry::other: return std::nullopt;
    }
    return std::nullopt;
}

std::optional<FirstConnectTransitionSource> sidecarTargetSource(bool hasFrame, bool showsDevices,
                                                                bool firstConnectTrackVisible) {
    if (!hasFrame || showsDevices) return FirstConnectTransitionSource::stageIPad;
    // With the check above, this holds under the same conditions as showsFirstConnectStatusBar.
    // Change both together, or the picker could be anchored to a bar that is not shown.
    if (firstConnectTrackVisible) return FirstConnectTransitionSource::firstConnectStatusBar;
    return std::nullopt;
}

std::optional<FirstConnectTransitionSource> credentialRetrySource(bool isFirstConnectRetry, bool homeStageVisible) {
    // A first-connect retry has no anchor either while the home stage is hidden.
    if (isFirstConnectRetry && homeStageVisible) return FirstConnectTransitionSource::stageMac;
    return std::nullopt;
}

bool showsFirstConnectStatusBar(bool hasFrame, bool showsDevices, bool firstConnectTrackVisible) {
    return hasFrame && !showsDevices && firstConnectTrackVisible;
}

}  // namespace FirstConnectPresentationRules

}  // namespace zd::shared
