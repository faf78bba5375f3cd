/*
 * Covers the timing and identity rules of an offline switch: when an iPad's lease still counts,
 * when a startup handoff may begin or connect, and when a countdown lets the transfer go ahead.
 * The time is passed in as an argument throughout, so exact limits can be tested without waiting.
 * The tables start from a lease that passes and change one thing per row, which ties a refusal to
 * that change.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "Shared/Handoff/IPadConnectionLease.hpp"

namespace zd::shared {
namespace {

const Date written{800'000'000};
const Uuid offlineSession = *Uuid::parse("A0B1C2D3-E4F5-4607-8899-AABBCCDDEEFF");
const std::string offlineGeneration = "B0B1C2D3-E4F5-4607-8899-AABBCCDDEEFF";

// The baseline is active, names a device and carries both a wall-clock and an uptime stamp, since
// permits() checks its age on the two clocks separately.
IPadConnectionLease offlineLease() {
    IPadConnectionLease l;
    l.id = offlineSession;
    l.generation = offlineGeneration;
    l.updatedAt = written;
    l.uptime = 1000;
    l.active = true;
    l.deviceID = "0123456789abcdef";
    l.identity = IPadConnectionLease::Identity::device;
    return l;
}

TEST(IPadConnectionLease, PermitsTable) {
    struct Case {
        std::string what;
        std::function<void(IPadConnectionLease&)> change;
        std::optional<Uuid> id;
        std::string generation;
        // Seconds between writing and checking on the two clocks; a negative value means the lease
        // was written later than the time of the check.
        double wallAge, uptimeAge;
        bool permits;
    };
    const auto none = [](IPadConnectionLease&) {};
    // Both ages must lie from 0 to 5 with the ends included: 5.0 passes, 5.01 fails, and even 0.5
    // s ahead fails. No session id means any session will do, but the generation must match to the
    // letter case.
    const std::vector<Case> cases{
        {"fresh, any session", none, std::nullopt, offlineGeneration, 3, 3, true},
        {"own session", none, offlineSession, offlineGeneration, 3, 3, true},
        {"other session", none, Uuid::random(), offlineGeneration, 3, 3, false},
        {"inactive", [](auto& l) { l.active = false; }, offlineSession, offlineGeneration, 1, 1, false},
        {"generation case differs", none, std::nullopt, "b0b1c2d3-e4f5-4607-8899-aabbccddeeff", 1, 1, false},
        {"other generation", none, std::nullopt, "initial", 1, 1, false},
        {"wall 0", none, std::nullopt, offlineGeneration, 0, 3, true},
        {"wall 5.0", none, std::nullopt, offlineGeneration, 5, 3, true},
        {"wall 5.01", none, std::nullopt, offlineGeneration, 5.01, 3, false},
        {"wall 0.5 ahead", none, std::nullopt, offlineGeneration, -0.5, 3, false},
        {"uptime 0", none, std::nullopt, offlineGeneration, 3, 0, true},
        {"uptime 5.0", none, std::nullopt, offlineGeneration, 3, 5, true},
        {"uptime 5.01", none, std::nullopt, offlineGeneration, 3, 5.01, false},
        {"written before a restart", none, std::nullopt, offlineGeneration, 3, -1, false},
        {"wall NaN", none, std::nullopt, offlineGeneration, NAN, 3, false},
        {"uptime NaN", none, std::nullopt, offlineGeneration, 3, NAN, false},
    };
    for (const auto& c : cases) {
        auto l = offlineLease();
        c.change(l);
        // For the restart row the uptime passed is 1000 - 1 = 999, below the stored 1000, so the
        // lease is refused although its wall age of 3 s is fine.
        EXPECT_EQ(l.permits(c.id, c.generation, written.adding(c.wallAge), 1000 + c.uptimeAge), c.permits) << c.what;
    }
    auto stored = offlineLease();
    // Comparisons with NaN are false, so the check must ask whether the age is inside the range.
    // Asking whether it is outside would let NaN through.
    stored.uptime = NAN;
    EXPECT_FALSE(stored.permits(std::nullopt, offlineGeneration, written, 1000));
}

TEST(IPadConnectionLease, JsonIsStrictAboutIdentity) {
    auto l = offlineLease();
    EXPECT_EQ(l.toJson(), json::parse(R"({"id":"A0B1C2D3-E4F5-4607-8899-AABBCCDDEEFF",
        "generation":"B0B1C2D3-E4F5-4607-8899-AABBCCDDEEFF","updatedAt":800000000,"uptime":1000,"active":true,
        "deviceID":"0123456789abcdef","identity":"device"})"));
    EXPECT_EQ(IPadConnectionLease::fromJson(l.toJson()), l);
    // A lease without a device identifier must survive the round trip, as legacy leases have none.
    l.deviceID.reset();
    l.identity = IPadConnectionLease::Identity::legacy;
    EXPECT_EQ(IPadConnectionLease::fromJson(l.toJson()), l);
    Json j = l.toJson();
    // An unknown identity value, here just a different letter case, makes the whole lease
    // undecodable. A missing identity is accepted below and reads as nullopt.
    j["identity"] = "Legacy";
    EXPECT_EQ(HandoffStore::decode<IPadConnectionLease>(j.dump()), std::nullopt);
    j.erase("identity");
    EXPECT_EQ(HandoffStore::decode<IPadConnectionLease>(j.dump())->identity, std::nullopt);
    // These five keys are required one by one; deviceID and identity may be missing.
    for (const char* key : {"id", "generation", "updatedAt", "uptime", "active"}) {
        Json missing = offlineLease().toJson();
        missing.erase(key);
        EXPECT_EQ(HandoffStore::decode<IPadConnectionLease>(missing.dump()), std::nullopt) << key;
    }
    // JSON has no way to write infinity, so encoding has to fail rather than store something else.
    l.uptime = INFINITY;
    EXPECT_THROW(l.toJson(), EncodeError);
}

// Matches the session and generation that the test passes to startupMayConnect, so an unchanged
// lease in the waiting phase may both begin and connect.
HandoffLease startupLease(std::optional<HandoffPhase> phase) {
    HandoffLease l;
    l.id = offlineSession;
    l.updatedAt = written;
    l.startupGeneration = offlineGeneration;
    l.eligible = true;
    l.phase = phase;
    return l;
}

TEST(OfflineSwitchPolicy, StartupMayBeginAndConnect) {
    using P = HandoffPhase;
    struct Case {
        std::string what;
        std::function<void(HandoffLease&)> change;
        double age;
        bool begin, connect;
    };
    const auto none = [](HandoffLease&) {};
    // Beginning needs the phase waiting or preparing, and some startup generation. Connecting also
    // accepts the phase connecting or none, but insists on the given session and generation. Both
    // allow an age from -1 to 5 s, so unlike the iPad lease this one tolerates a clock slightly
    // ahead.
    const std::vector<Case> cases{
        {"waiting", none, 0, true, true},
        {"preparing", [](auto& l) { l.phase = P::preparing; }, 0, true, true},
        {"connecting", [](auto& l) { l.phase = P::connecting; }, 0, false, true},
        {"confirmed", [](auto& l) { l.phase = P::confirmed; }, 0, false, false},
        {"fallback", [](auto& l) { l.phase = P::fallback; }, 0, false, false},
        {"no phase", [](auto& l) { l.phase.reset(); }, 0, false, true},
        {"retaining", [](auto& l) { l.retaining = true; }, 0, false, false},
        {"retaining false", [](auto& l) { l.retaining = false; }, 0, true, true},
        {"not eligible", [](auto& l) { l.eligible = false; }, 0, false, false},
        {"no startup generation", [](auto& l) { l.startupGeneration.reset(); }, 0, false, false},
        {"other startup generation", [](auto& l) { l.startupGeneration = "initial"; }, 0, true, false},
        {"other handoff", [](auto& l) { l.id = Uuid::random(); }, 0, true, false},
        {"5 s old", none, 5, true, true},
        {"5.01 s old", none, 5.01, false, false},
        {"1 s ahead", none, -1, true, true},
        {"1.01 s ahead", none, -1.01, false, false},
        {"NaN", none, NAN, false, false},
    };
    for (const auto& c : cases) {
        auto l = startupLease(P::waiting);
        c.change(l);
        const Date now = written.adding(c.age);
        EXPECT_EQ(OfflineSwitchPolicy::startupMayBegin(l, now), c.begin) << c.what;
        EXPECT_EQ(OfflineSwitchPolicy::startupMayConnect(l, offlineSession, offlineGeneration, now), c.connect) << c.what;
    }
    // Without a lease neither step is allowed.
    EXPECT_FALSE(OfflineSwitchPolicy::startupMayBegin(std::nullopt, written));
    EXPECT_FALSE(OfflineSwitchPolicy::startupMayConnect(std::nullopt, offlineSession, offlineGeneration, written));
}

TEST(OfflineSwitchPolicy, VersionAndFailureCodes) {
    EXPECT_EQ(OfflineSwitchPolicy::version, 1);
    EXPECT_EQ(OfflineSwitchPolicy::drainSeconds, 50);
    // Codes are compared as exact text: upper case or a trailing blank makes a known code unknown.
    for (const char* code :
         {"connection_timeout", "connection_failed", "connection_closed", "discovery_failed", "usb_unavailable"})
        EXPECT_TRUE(OfflineSwitchPolicy::permitsFailure(code)) << code;
    for (const char* code : {"", "USB_UNAVAILABLE", "connection_refused", "usb_unavailable "})
        EXPECT_FALSE(OfflineSwitchPolicy::permitsFailure(code)) << code;
}

TEST(OfflineSwitchDrain, RemainingAndTransferInVirtualTime) {
    OfflineSwitchDrain drain(100);
    struct Case {
        double at;
        std::int64_t remaining;
    };
    // The drain runs 50 s from 100 and rounds up: at 120.2 there are 29.8 s left, shown as 30, and
    // at 149.9 still 1, so 0 appears only once the time is over. A time before the start or one
    // that is not finite gives the full 50.
    for (const auto& [at, remaining] : std::vector<Case>{
             {100, 50}, {120.2, 30}, {149.5, 1}, {149.9, 1}, {150, 0}, {1e12, 0}, {90, 50}, {NAN, 50}, {INFINITY, 50}})
        EXPECT_EQ(drain.remaining(at), remaining) << at;
    EXPECT_EQ(OfflineSwitchDrain(NAN).remaining(120), 50);

    // The elapsed time is not enough by itself; confirm() is needed too.
    EXPECT_FALSE(drain.permitsTransfer(150));  // not confirmed
    drain.confirm();
    EXPECT_FALSE(drain.permitsTransfer(149.9));
    EXPECT_TRUE(drain.permitsTransfer(150));
    EXPECT_TRUE(drain.permitsTransfer(500));
    EXPECT_FALSE(drain.permitsTransfer(NAN));
    // With an unknown start the drain can't be shown to have ended, so even a confirmed one
    // permits nothing.
    OfflineSwitchDrain unknownStart(NAN);
    unknownStart.confirm();
    EXPECT_FALSE(unknownStart.permitsTransfer(150));

    // Cancelling also withdraws the confirmation given earlier.
    drain.cancel();
    EXPECT_TRUE(drain.cancelled);
    EXPECT_FALSE(drain.confirmed);
    EXPECT_FALSE(drain.permitsTransfer(150));
    drain.confirm();  // cancelled is final
    EXPECT_FALSE(drain.confirmed);
    EXPECT_FALSE(drain.permitsTransfer(200));
    EXPECT_EQ(drain.remaining(120.2), 30);  // the arithmetic is unaffected
    OfflineSwitchDrain other(100);
    other.cancel();
    // This drain was confirmed before it was cancelled and the other was not, so equality shows
    // that no trace of the confirmation is left.
    EXPECT_EQ(drain, other);
}

}  // namespace
}  // namespace zd::shared
