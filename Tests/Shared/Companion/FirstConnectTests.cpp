/*
 * Checks the state and rules behind connecting a first Mac: a one-shot password tied to one Mac
 * id, the eligibility ruling for a context of facts, and the choice of a transition source from UI
 * state. The password tests drive one holder through stage, take and clear in sequence, so each
 * expectation depends on the calls above it. The policy and presentation tests compare results
 * with a table or with a full enumeration of the flags.
 */
#include <gtest/gtest.h>

#include "Shared/Companion/FirstConnect.hpp"

namespace zd::shared {
namespace {

using R = FirstConnectPasswordClearReason;
using Route = FirstConnectRoute;
using Src = FirstConnectTransitionSource;

TEST(FirstConnectPendingPassword, RawValues) {
    const std::vector<std::pair<R, const char*>> reasons{
        {R::submitted, "submitted"},       {R::userStopped, "userStopped"},   {R::pairingFailed, "pairingFailed"},
        {R::authenticationFailed, "authenticationFailed"}, {R::switchedMac, "switchedMac"},
        {R::backgrounded, "backgrounded"}, {R::connectionFailed, "connectionFailed"}};
    // This has to stop the test on a mismatch: the loop indexes the library's array up to
    // reasons.size(), and a shorter array would be read past its end.
    ASSERT_EQ(allFirstConnectPasswordClearReasons.size(), reasons.size());
    for (std::size_t i = 0; i < reasons.size(); ++i) {
        // The order is pinned too, not just the contents: entry i of the library's array must be
        // the reason at entry i of this table.
        EXPECT_EQ(allFirstConnectPasswordClearReasons[i], reasons[i].first);
        EXPECT_EQ(rawValue(reasons[i].first), reasons[i].second);
        EXPECT_EQ(firstConnectPasswordClearReasonFromRaw(reasons[i].second), reasons[i].first);
    }
    // Parsing is case sensitive, and a text that matches no reason gives an empty result instead
    // of a default.
    EXPECT_FALSE(firstConnectPasswordClearReasonFromRaw("Submitted"));
    for (auto [route, raw] : std::vector<std::pair<Route, const char*>>{{Route::wirelessVideo, "wirelessVideo"},
                                                                       {Route::usb, "usb"},
                                                                       {Route::nativeSharing, "nativeSharing"},
                                                                       {Route::manualLAN, "manualLAN"},
                                                                       {Route::other, "other"}}) {
        EXPECT_EQ(rawValue(route), raw);
        EXPECT_EQ(firstConnectRouteFromRaw(raw), route);
    }
    EXPECT_FALSE(firstConnectRouteFromRaw("USB"));
}

TEST(FirstConnectPendingPassword, StagedOnceForItsMac) {
    FirstConnectPendingPassword holder;
    EXPECT_EQ(holder, FirstConnectPendingPassword());
    EXPECT_FALSE(holder.isArmed() || holder.macID() || holder.lastClearReason());

    holder.stage("secret", "");  // no Mac: nothing staged
    EXPECT_EQ(holder, FirstConnectPendingPassword());

    holder.stage("secret", "mac-a");
    EXPECT_TRUE(holder.isArmed());
    EXPECT_EQ(holder.macID(), "mac-a");
    const FirstConnectPendingPassword armed = holder;
    // A stage without a Mac is refused as a whole. It neither replaces nor disarms the password
    // already held, as the take of "secret" below confirms.
    holder.stage("other", "");
    EXPECT_EQ(holder, armed);

    // A matching id hands the password out once: the same call disarms the holder and records
    // submitted, so the second take finds nothing.
    EXPECT_EQ(holder.take("mac-a"), "secret");
    EXPECT_FALSE(holder.isArmed() || holder.macID());
    EXPECT_EQ(holder.lastClearReason(), R::submitted);
    EXPECT_EQ(holder.take("mac-a"), std::nullopt);

    // An empty password is a password.
    holder.stage("", "mac-a");
    // Staging wipes the submitted left by the earlier take. The take that follows must tell ""
    // from nullopt, so an empty text cannot serve as the sign that nothing is staged.
    EXPECT_FALSE(holder.lastClearReason());
    EXPECT_EQ(holder.take("mac-a"), "");
}

TEST(FirstConnectPendingPassword, AskedForAnotherMacLosesIt) {
    FirstConnectPendingPassword holder;
    holder.stage("secret", "mac-a");
    // A wrong id is destructive. The password is not kept back for mac-a, whose own take
    // afterwards comes back empty as well.
    EXPECT_EQ(holder.take("mac-b"), std::nullopt);
    EXPECT_EQ(holder.lastClearReason(), R::switchedMac);
    EXPECT_FALSE(holder.isArmed());
    EXPECT_EQ(holder.take("mac-a"), std::nullopt);

    holder.stage("secret", "mac-a");
    holder.clear(R::userStopped);
    EXPECT_FALSE(holder.isArmed() || holder.macID());
    EXPECT_EQ(holder.lastClearReason(), R::userStopped);
    EXPECT_EQ(holder.take("mac-a"), std::nullopt);
    EXPECT_EQ(holder.lastClearReason(), R::userStopped);  // a take on an empty holder changes nothing
    // Unlike take, clear acts on an empty holder too: the recorded reason moves from userStopped
    // to backgrounded.
    holder.clear(R::backgrounded);
    EXPECT_EQ(holder.lastClearReason(), R::backgrounded);
    holder.stage("again", "mac-a");
    EXPECT_FALSE(holder.lastClearReason());
}

TEST(FirstConnectPolicy, Evaluate) {
    using E = FirstConnectEligibility;
    using K = E::Kind;
    // The first row meets several obstacles at once and reports existingMacs, so that check comes
    // first. {false, true, usb, true} reports the route although the last flag alone would give
    // macPreparing, so the route is judged before that flag.
    const std::vector<std::pair<FirstConnectContext, E>> cases{
        {{true, false, Route::usb, true}, E::of(K::existingMacs)},
        {{false, false, Route::wirelessVideo, false}, E::of(K::catalogUnavailable)},
        {{false, true, Route::usb, true}, E::unsupportedRoute(Route::usb)},
        {{false, true, Route::manualLAN, false}, E::unsupportedRoute(Route::manualLAN)},
        {{false, true, Route::wirelessVideo, true}, E::of(K::macPreparing)},
        {{false, true, Route::wirelessVideo, false}, E::of(K::eligible)},
    };
    for (const auto& [context, expected] : cases) {
        EXPECT_EQ(FirstConnectPolicy::evaluate(context), expected);
        EXPECT_EQ(FirstConnectPolicy::isEligible(context), expected.kind() == K::eligible);
    }
    // The refused route is part of the value, so two unsupportedRoute results are equal only for
    // the same route.
    EXPECT_NE(E::unsupportedRoute(Route::usb), E::unsupportedRoute(Route::other));
    EXPECT_EQ(E::unsupportedRoute(Route::usb).route(), Route::usb);
}

TEST(FirstConnectPresentationRules, Sources) {
    EXPECT_EQ(FirstConnectPresentationRules::addMacSource(FirstConnectAddMacEntry::emptySeat), Src::emptyMacSeat);
    EXPECT_EQ(FirstConnectPresentationRules::addMacSource(FirstConnectAddMacEntry::scanButton), Src::addMacButton);
    EXPECT_EQ(FirstConnectPresentationRules::addMacSource(FirstConnectAddMacEntry::plusButton), Src::addMacPlusButton);
    EXPECT_EQ(FirstConnectPresentationRules::addMacSource(FirstConnectAddMacEntry::other), std::nullopt);

    // Every combination of (hasFrame, showsDevices, trackVisible).
    for (int bits = 0; bits < 8; ++bits) {
        // Bit 0 is frame, bit 1 devices and bit 2 track. Only bits == 5, a frame and a visible
        // track without devices, leads to the status bar; bits == 1 gives no source, and the other
        // six give stageIPad.
        const bool frame = bits & 1, devices = bits & 2, track = bits & 4;
        const auto source = FirstConnectPresentationRules::sidecarTargetSource(frame, devices, track);
        std::optional<Src> expected;
        if (!frame || devices) expected = Src::stageIPad;
        else if (track) expected = Src::firstConnectStatusBar;
        EXPECT_EQ(source, expected) << bits;
        // Ties the two functions together: the bar is shown exactly when it is also the source, so
        // a change to one rule without the other fails here.
        EXPECT_EQ(FirstConnectPresentationRules::showsFirstConnectStatusBar(frame, devices, track),
                  source == Src::firstConnectStatusBar)
            << bits;
    }
    // Both flags are needed; either one alone gives no source.
    EXPECT_EQ(FirstConnectPresentationRules::credentialRetrySource(true, true), Src::stageMac);
    EXPECT_EQ(FirstConnectPresentationRules::credentialRetrySource(true, false), std::nullopt);
    EXPECT_EQ(FirstConnectPresentationRules::credentialRetrySource(false, true), std::nullopt);
}

}  // namespace
}  // namespace zd::shared
