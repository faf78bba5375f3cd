/*
 * Pins down the decisions around a fast connection path: whether to prewarm, whether to use, await
 * or skip a prewarmed link, when to retry, and how to judge an attempt from what is observed. Time
 * enters as plain numbers, so the limits are tested on both sides without waiting. Missing,
 * undated or out-of-range input is expected to end in the cautious answer.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Shared/Handoff/SidecarFastPath.hpp"

namespace zd::shared {
namespace {

using D = SidecarFastPathDecision;
using Prewarm = SidecarPrewarmState;
namespace Policy = SidecarFastPathPolicy;
// Compares false with everything, itself included, so an age computed from it must be handled
// explicitly or by the direction of the comparison.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A true first argument clears the other three results. Otherwise exactly one of the second and
// third results is set in these cases, and the fourth follows the last argument.
TEST(SharingConnectionPlan, Make) {
    EXPECT_EQ(SharingConnectionPlan::make(true, true, 5, true, true),
              (SharingConnectionPlan{true, false, false, false}));
    EXPECT_EQ(SharingConnectionPlan::make(false, false, 2, false, false),
              (SharingConnectionPlan{false, true, false, false}));
    EXPECT_EQ(SharingConnectionPlan::make(false, false, 1, true, true),
              (SharingConnectionPlan{false, false, true, true}));
    EXPECT_EQ(SharingConnectionPlan::make(false, true, 0, false, true),
              (SharingConnectionPlan{false, true, false, true}));
}

// The listed reasons may be retried while the count is below 3, so 2 passes and 3 does not. A true
// second argument rules out a retry even at count 0.
TEST(SidecarFastPathPolicy, QuickRetry) {
    for (const char* reason :
         {"connection_failed", "connection_closed", "connection_timeout", "discovery_failed", "usb_unavailable"}) {
        EXPECT_TRUE(Policy::quickRetry(reason, false, 0)) << reason;
        EXPECT_TRUE(Policy::quickRetry(reason, false, 2)) << reason;
        EXPECT_FALSE(Policy::quickRetry(reason, false, 3)) << reason;
        EXPECT_FALSE(Policy::quickRetry(reason, true, 0)) << reason;
    }
    // Matching is exact: different capitals, an unlisted reason and an empty one are all refused.
    EXPECT_FALSE(Policy::quickRetry("Connection_Timeout", false, 1));
    EXPECT_FALSE(Policy::quickRetry("authentication_failed", false, 1));
    EXPECT_FALSE(Policy::quickRetry("", false, 1));
}

// Starts from conditions that pass and breaks one at a time, so each refusal can be traced to a
// single condition.
TEST(SidecarFastPathPolicy, MayPrewarm) {
    const SidecarPrewarmConditions ready{true, true, true, "mac-a", std::nullopt, true, true, false};
    const std::vector<std::pair<const char*, std::function<void(SidecarPrewarmConditions&)>>> blockers{
        {"background", [](auto& c) { c.foreground = false; }},
        {"home busy", [](auto& c) { c.homeIdle = false; }},
        {"not paired", [](auto& c) { c.paired = false; }},
        {"no Mac", [](auto& c) { c.selectedMacID.reset(); }},
        {"empty Mac", [](auto& c) { c.selectedMacID = ""; }},
        {"another owner", [](auto& c) { c.ownerID = "mac-b"; }},
        {"no password", [](auto& c) { c.savedPasswordAvailable = false; }},
        {"no auto plan", [](auto& c) { c.videoAutoSidecarPlan = false; }},
        {"manual LAN", [](auto& c) { c.manualLAN = true; }},
    };
    EXPECT_TRUE(Policy::mayPrewarm(ready, Prewarm::idle(), 100));
    auto owned = ready;
    // An owner is acceptable when it is the selected Mac; the base case covers having no owner.
    owned.ownerID = "mac-a";
    EXPECT_TRUE(Policy::mayPrewarm(owned, Prewarm::idle(), 100));
    for (const auto& [what, change] : blockers) {
        // A fresh copy for each entry keeps one broken condition from leaking into the next.
        auto c = ready;
        change(c);
        EXPECT_FALSE(Policy::mayPrewarm(c, Prewarm::idle(), 100)) << what;
    }
    // Only a recent failure of the same Mac holds prewarming back, for 15 units: age 14.9 is
    // refused and 15 allowed. Another Mac's failure does not count, and connecting or ready states
    // do not refuse either.
    const std::vector<std::tuple<Prewarm, double, bool>> states{
        {Prewarm::failed("mac-a", 100), 114.9, false}, {Prewarm::failed("mac-a", 100), 115, true},
        {Prewarm::failed("mac-a", 100), 99, false},    // a failure dated ahead still backs off
        {Prewarm::failed("mac-a", kNaN), 115, false},  // so does one that cannot be dated
        {Prewarm::failed("mac-b", 100), 100, true},    {Prewarm::connecting("mac-a", 100), 100, true},
        {Prewarm::ready("mac-a", 1, 100), 100, true},
    };
    for (const auto& [state, now, allowed] : states)
        EXPECT_EQ(Policy::mayPrewarm(ready, state, now), allowed) << static_cast<int>(state.kind()) << " " << now;
}

// A ready link qualifies only for the selected Mac, at version 1 and at an age below 60: 159.9 -
// 100 = 59.9 passes, 60 does not. A connecting one is worth waiting for below age 3. Everything
// else takes the video path.
TEST(SidecarFastPathPolicy, Decide) {
    const std::optional<std::string> a = "mac-a";
    const std::vector<std::tuple<const char*, Prewarm, std::optional<std::string>, double, D>> cases{
        {"ready v1", Prewarm::ready("mac-a", 1, 100), a, 159.9, D::useFastPath},
        {"ready v1 too old", Prewarm::ready("mac-a", 1, 100), a, 160, D::useVideoPath},
        {"ready v2", Prewarm::ready("mac-a", 2, 100), a, 101, D::useVideoPath},
        {"ready without version", Prewarm::ready("mac-a", std::nullopt, 100), a, 101, D::useVideoPath},
        {"ready other Mac", Prewarm::ready("mac-b", 1, 100), a, 101, D::useVideoPath},
        {"ready undated", Prewarm::ready("mac-a", 1, kNaN), a, 101, D::useVideoPath},
        {"connecting", Prewarm::connecting("mac-a", 100), a, 102.9, D::waitForPrewarm},
        {"connecting too long", Prewarm::connecting("mac-a", 100), a, 103, D::useVideoPath},
        {"failed", Prewarm::failed("mac-a", 100), a, 101, D::useVideoPath},
        {"idle", Prewarm::idle(), a, 101, D::useVideoPath},
        {"no Mac", Prewarm::ready("mac-a", 1, 100), std::nullopt, 101, D::useVideoPath},
    };
    for (const auto& [what, state, selected, now, expected] : cases) {
        EXPECT_EQ(Policy::decide(state, selected, now), expected) << what;
        // The extra flag can only veto: true gives the same answer as the shorter call, while
        // false forces the video path even for a fresh link.
        EXPECT_EQ(Policy::decide(state, selected, true, now), expected) << what;
        EXPECT_EQ(Policy::decide(state, selected, false, now), D::useVideoPath) << what;
    }
}

// The raw strings differ from the enumerator names, so "videoPath" does not parse, and parsing is
// case-sensitive.
TEST(SidecarHandoffPath, RawValuesAndDiagnostic) {
    EXPECT_EQ(rawValue(SidecarHandoffPath::fastPath), "fast_path");
    EXPECT_EQ(rawValue(SidecarHandoffPath::videoPath), "video_handoff");
    EXPECT_EQ(sidecarHandoffPathFromRaw("fast_path"), SidecarHandoffPath::fastPath);
    EXPECT_EQ(sidecarHandoffPathFromRaw("video_handoff"), SidecarHandoffPath::videoPath);
    EXPECT_FALSE(sidecarHandoffPathFromRaw("videoPath"));
    EXPECT_FALSE(sidecarHandoffPathFromRaw("FAST_PATH"));
    EXPECT_EQ(diagnostic(SidecarHandoffPath::fastPath, "connection_failed"), "fast_path_connection_failed");
    // The separator is added even when the reason is empty, which leaves a trailing underscore.
    EXPECT_EQ(diagnostic(SidecarHandoffPath::videoPath, ""), "video_handoff_");
}

TEST(SidecarFastPathAwaiting, MayRestoreSharedScreen) {
    EXPECT_TRUE(SidecarFastPathAwaiting::mayRestoreSharedScreen(false));
    EXPECT_FALSE(SidecarFastPathAwaiting::mayRestoreSharedScreen(true));
    // Unknown is treated like true, so restoring needs a definite false.
    EXPECT_FALSE(SidecarFastPathAwaiting::mayRestoreSharedScreen(std::nullopt));
}

}  // namespace
}  // namespace zd::shared

namespace zd::shared {
namespace {

using O = ObservedConnection;
using Res = SidecarFastPathAwaiting::Resolution;
// Needs its own name: unnamed namespaces within the same enclosing namespace and source file are
// one namespace, so a second kNaN would be a redefinition.
constexpr double kNaN2 = std::numeric_limits<double>::quiet_NaN();

// Both tests below loop over this list, so a new observation is covered only once it is added
// here. The leading nullopt stands for having no observation.
const std::vector<std::optional<O>> kEveryObservation{
    std::nullopt,  O::checking,      O::unknown,    O::disconnected, O::sidecar,
    O::incomplete, O::needsMacSetup, O::macWorking, O::iPadControl,  O::iPadControlUnconfirmed};

TEST(SidecarFastPathPolicy, ObservationAllowsPrewarm) {
    for (const auto& observation : kEveryObservation) {
        // Comparing an empty optional with a value gives false, so a missing observation falls on
        // the refusing side without a special case.
        const bool off =
            observation == O::disconnected || observation == O::iPadControl || observation == O::iPadControlUnconfirmed;
        EXPECT_EQ(SidecarFastPathPolicy::observationAllowsPrewarm(observation, false), off);
        // An allowing observation is not enough: the second argument must be a definite false, and
        // unknown refuses just as true does.
        EXPECT_FALSE(SidecarFastPathPolicy::observationAllowsPrewarm(observation, true));
        EXPECT_FALSE(SidecarFastPathPolicy::observationAllowsPrewarm(observation, std::nullopt));
    }
}

TEST(SidecarFastPathAwaiting, Resolve) {
    for (const auto& observation : kEveryObservation) {
        // Waiting is the default, so inconclusive observations such as checking, unknown or none
        // neither confirm nor fail the attempt.
        Res expected = Res::wait;
        if (observation == O::sidecar || observation == O::incomplete) expected = Res::confirmed;
        if (observation == O::disconnected || observation == O::iPadControl || observation == O::iPadControlUnconfirmed)
            expected = Res::failed;
        EXPECT_EQ(SidecarFastPathAwaiting::resolve("mac-a", std::string("mac-a"), observation, 10), expected);
        // The overload without identifiers must agree with the matching-Mac case, here just under
        // the limit of 120.
        EXPECT_EQ(SidecarFastPathAwaiting::resolve(observation, 119.9), expected);
        // An observation from another Mac, or from none, says nothing about this attempt, so even
        // a sidecar one leaves it waiting.
        EXPECT_EQ(SidecarFastPathAwaiting::resolve("mac-a", std::string("mac-b"), observation, 10), Res::wait);
        EXPECT_EQ(SidecarFastPathAwaiting::resolve("mac-a", std::nullopt, observation, 10), Res::wait);
        // Expiry outranks both the observation and the identifier check. The limit itself counts
        // as expired, and so do negative, NaN and infinite times, which keeps a bad clock reading
        // from prolonging the wait.
        for (double elapsed : {120.0, -1.0, kNaN2, std::numeric_limits<double>::infinity()}) {
            EXPECT_EQ(SidecarFastPathAwaiting::resolve("mac-a", std::string("mac-a"), observation, elapsed),
                      Res::expired);
            EXPECT_EQ(SidecarFastPathAwaiting::resolve("mac-a", std::string("mac-b"), observation, elapsed),
                      Res::expired);
            EXPECT_EQ(SidecarFastPathAwaiting::resolve(observation, elapsed), Res::expired);
        }
    }
}

}  // namespace
}  // namespace zd::shared
