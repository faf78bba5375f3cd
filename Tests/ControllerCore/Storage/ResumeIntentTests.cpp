/*
 * Checks the record that lets a drift mode be resumed and the gate that decides when a lost
 * connection needs repair. An intent is created from a mode and a configuration, goes through
 * JSON, and is later matched against the configuration then in force. The gate has to be armed
 * before it reports anything. It then counts consecutive losses over a series of snapshots, and
 * reporting one disarms it again.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ControllerCore/Storage/ResumeIntent.hpp"

namespace zd::core {
namespace {

// A configuration that passes validation. Tests copy it and change one thing, so that a refusal
// can be traced to that change.
Configuration completeReal() {
    Configuration c;
    c.demo = false;
    c.deviceID = "A0B1C2D3-E4F5-4607-8899-AABBCCDDEEFF";
    c.deviceName = "iPad";
    c.virtualDisplayID = "builtin";
    c.aspectWidth = 16;
    c.aspectHeight = 10;
    c.setupComplete = true;
    return c;
}

TEST(ResumeIntent, CreatedOnlyForAResumableModeAndValidConfiguration) {
    const auto c = completeReal();
    EXPECT_EQ(ResumeIntent::create(std::nullopt, c), std::nullopt);
    EXPECT_EQ(ResumeIntent::create(DriftMode::sleep, c), std::nullopt);
    auto invalid = c;
    invalid.deviceID = "";
    EXPECT_EQ(ResumeIntent::create(DriftMode::mac, invalid), std::nullopt);
    EXPECT_EQ(ResumeIntent::create(DriftMode::ipad, c),
              (ResumeIntent{DriftMode::ipad, c.deviceID, "iPad", false, 16, 10}));
}

TEST(ResumeIntent, MatchesOnlyTheSameCompleteConfiguration) {
    const auto c = completeReal();
    // Dereferencing without a check relies on create() accepting this mode and configuration.
    const auto intent = *ResumeIntent::create(DriftMode::mac, c);
    EXPECT_TRUE(intent.matches(c));
    // Each entry breaks the match by itself. Name and device ID are compared exactly, so a change
    // of letter case is already a different device.
    const std::vector<std::function<void(Configuration&)>> differing{
        [](Configuration& x) { x.setupComplete = false; },
        [](Configuration& x) { x.deviceName = "IPAD"; },
        [](Configuration& x) { x.deviceID = "a0b1c2d3-e4f5-4607-8899-aabbccddeeff"; },
        [](Configuration& x) { x.aspectWidth = 4, x.aspectHeight = 3; },
        [](Configuration& x) { x.demo = true; },
        [](Configuration& x) { x.virtualDisplayID = "other"; },  // no longer valid
    };
    for (std::size_t i = 0; i < differing.size(); ++i) {
        // A fresh copy for each case keeps one difference from hiding behind an earlier one.
        auto x = c;
        differing[i](x);
        EXPECT_FALSE(intent.matches(x)) << i;
    }
    // Things the intent does not record do not matter.
    auto other = c;
    other.restoreOnWake = true;
    EXPECT_TRUE(intent.matches(other));

    auto sleeping = intent;
    // create() refuses sleep, but fromJson() accepts it, so matches() has to reject the mode
    // itself.
    sleeping.mode = DriftMode::sleep;  // as a file may hold it
    EXPECT_FALSE(sleeping.matches(c));
}

TEST(ResumeIntent, JsonRoundTripNeedsAllSixKeys) {
    const ResumeIntent intent{DriftMode::mac, "A0B1C2D3-E4F5-4607-8899-AABBCCDDEEFF", "书房", true, 4, 3};
    const Json j = intent.toJson();
    EXPECT_EQ(j, json::parse(R"({"mode":"mac","deviceID":"A0B1C2D3-E4F5-4607-8899-AABBCCDDEEFF",
        "deviceName":"书房","demo":true,"aspectWidth":4,"aspectHeight":3})"));
    EXPECT_EQ(ResumeIntent::fromJson(j), intent);
    // Decoding checks the form and not whether the mode can be resumed, so sleep comes through
    // here.
    EXPECT_EQ(ResumeIntent::fromJson(json::parse(R"({"mode":"sleep","deviceID":"","deviceName":"","demo":false,
        "aspectWidth":1,"aspectHeight":1})"))
                  .mode,
              DriftMode::sleep);
    for (const char* key : {"mode", "deviceID", "deviceName", "demo", "aspectWidth", "aspectHeight"}) {
        Json missing = j;
        missing.erase(key);
        EXPECT_THROW(ResumeIntent::fromJson(missing), DecodeError) << key;
    }
    Json badMode = j;
    // Mode names are case-sensitive: "mac" decodes and "Mac" does not.
    badMode["mode"] = "Mac";
    EXPECT_THROW(ResumeIntent::fromJson(badMode), DecodeError);
}

// With the defaults, a connected sidecar makes a complete connection, so a test names just the
// part that is missing. The second link state is fixed at unknown, which does not by itself count
// as a loss.
ConnectionSnapshot snap(LinkState sidecar, bool virtualReady = true, bool layoutReady = true,
                        std::optional<bool> spareRequired = std::nullopt) {
    return ConnectionSnapshot(sidecar, LinkState::unknown, virtualReady, layoutReady, Date{0}, std::nullopt,
                              spareRequired);
}

// Returns one answer per snapshot. The gate is taken by reference, so its count and armed state
// carry over into the next call.
std::vector<bool> feed(ConnectionRepairGate& gate, const std::vector<ConnectionSnapshot>& snapshots,
                       DriftMode mode = DriftMode::mac) {
    std::vector<bool> out;
    for (const auto& s : snapshots) out.push_back(gate.observe(s, mode));
    return out;
}

TEST(ConnectionRepairGate, FiresOnTheSecondConsecutiveLossOnly) {
    using L = LinkState;
    const auto down = snap(L::disconnected), good = snap(L::connected), unknown = snap(L::unknown);
    struct Case {
        std::vector<ConnectionSnapshot> snapshots;
        std::vector<bool> results;
    };
    // A loss fires on the second in a row, and a good or unknown snapshot in between starts the
    // count again: in down, unknown, down the last one is loss number one. A missing virtual
    // display counts as a loss when spareRequired is true or not given. When it is false the
    // snapshot is good and resets the count.
    const std::vector<Case> cases{
        {{down, down, down}, {false, true, false}},  // reports once, then stays quiet
        {{down, good, down}, {false, false, false}},
        {{down, unknown, down}, {false, false, false}},
        {{good, down, down}, {false, false, true}},
        // Connected but incomplete counts as lost.
        {{snap(L::connected, true, false), snap(L::connected, false, true)}, {false, true}},
        {{down, snap(L::connected, false, true, true)}, {false, true}},
        // The spare display is not missing when it is not required.
        {{down, snap(L::connected, false, true, false), down}, {false, false, false}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // A new gate for each case, so that no loss is carried over from the one before.
        ConnectionRepairGate gate;
        gate.arm();
        EXPECT_EQ(feed(gate, cases[i].snapshots), cases[i].results) << i;
    }

    ConnectionRepairGate gate;
    gate.arm();
    // The second loss fires, which disarms the gate and clears the count. After arming again it
    // therefore takes two new losses, not one.
    feed(gate, {down, down});
    EXPECT_FALSE(gate.armed());
    EXPECT_EQ(gate.losses(), 0);
    gate.arm();
    EXPECT_EQ(feed(gate, {down, down}), (std::vector<bool>{false, true}));
}

TEST(ConnectionRepairGate, QuietWhenDisarmedOrNotInMacMode) {
    const auto down = snap(LinkState::disconnected);
    ConnectionRepairGate gate;
    EXPECT_FALSE(gate.armed());
    EXPECT_EQ(feed(gate, {down, down, down}), (std::vector<bool>{false, false, false}));

    gate.arm();
    EXPECT_FALSE(gate.observe(down, DriftMode::mac));
    EXPECT_EQ(gate.losses(), 1);
    // Snapshots seen in another mode neither add to the count nor clear it. The loss from before
    // is still there, so the next one in mac mode is the second and fires.
    EXPECT_EQ(feed(gate, {down, down}, DriftMode::ipad), (std::vector<bool>{false, false}));
    EXPECT_EQ(gate.losses(), 1);  // untouched
    EXPECT_TRUE(gate.observe(down, DriftMode::mac));

    // Needed because the gate disarmed itself when it fired just above.
    gate.arm();
    gate.observe(down, DriftMode::mac);
    // Suspending throws away the loss already counted as well as disarming, so the next loss stays
    // quiet.
    gate.suspend();
    EXPECT_FALSE(gate.armed());
    EXPECT_EQ(gate.losses(), 0);
    EXPECT_FALSE(gate.observe(down, DriftMode::mac));
}

}  // namespace
}  // namespace zd::core
