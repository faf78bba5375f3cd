/*
 * Pins the default policy numbers, the JSON form of the recovery and unlock display statuses, and
 * the arithmetic that splits a run into locked time and connection time. RecoveryTiming collects
 * the locked stretches, and refreshClocks combines them with the current uptime to fill the clock
 * fields of a status.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ControllerCore/Recovery/WakeRecoveryStatus.hpp"
#include "Support/VirtualRuntime.hpp"

namespace zd::core {
namespace {

TEST(WakeRecoveryPolicy, Defaults) {
    const WakeRecoveryPolicy p;
    // The counts are cast to double so that one comparison covers all ten values in order. The
    // exact moments in the recovery tests build on these defaults, for example 2 + 15 = 17 s until
    // stable, so changing one moves those too.
    const std::vector<double> values{p.timeout,
                                     p.initialDelay,
                                     p.observationInterval,
                                     p.stableDuration,
                                     static_cast<double>(p.minimumSamples),
                                     static_cast<double>(p.maximumAttempts),
                                     p.retryDelay,
                                     p.unlockDisplayTimeout,
                                     static_cast<double>(p.unlockDisplayMaximumAttempts),
                                     p.unlockDisplayRetryDelay};
    EXPECT_EQ(values, (std::vector<double>{90, 2, 3, 15, 4, 3, 2, 60, 3, 5}));
}

TEST(WakeRecoveryStatus, IdleValueWritesExactlyTheEightKeys) {
    const auto j = WakeRecoveryStatus().toJson();
    EXPECT_EQ(j, json::parse(R"({"attempts":0,"connectionElapsedSeconds":0,"connectionRemainingSeconds":90,
        "detail":"","elapsedSeconds":0,"stableSeconds":0,"state":"idle","unlockWaitSeconds":0})"));
    // The comparison above accepts 0 for 0.0, so the number types need checks of their own.
    EXPECT_TRUE(j["attempts"].is_number_integer());
    EXPECT_TRUE(j["elapsedSeconds"].is_number_float());
    EXPECT_EQ(WakeRecoveryStatus::fromJson(j), WakeRecoveryStatus());
}

TEST(WakeRecoveryStatus, OptionalFieldsRoundTrip) {
    WakeRecoveryStatus s;
    s.state = WakeRecoveryStatus::verifying;
    s.mode = DriftMode::ipad;
    s.attempts = 2;
    s.elapsedSeconds = 12.5;
    s.trigger = "唤醒";
    s.contentionWarning = "另一台 Mac 可能占用了 iPad";
    s.unlockDisplay = UnlockDisplayStatus{"connecting", 1, 3.5, "正在连接", "DISPLAY_NOT_READY"};
    const auto j = s.toJson();
    EXPECT_EQ(j["mode"], "ipad");
    EXPECT_EQ(j["trigger"], "唤醒");
    EXPECT_EQ(j["unlockDisplay"]["lastError"], "DISPLAY_NOT_READY");
    // The trip goes through printed text, so the non-ASCII strings and fractions such as 12.5 must
    // survive both writing and parsing.
    EXPECT_EQ(WakeRecoveryStatus::fromJson(json::parse(json::dumpPretty(j))), s);
}

TEST(WakeRecoveryStatus, ReadingIsStrictAboutRequiredKeysAndTheMode) {
    auto base = WakeRecoveryStatus().toJson();
    for (const char* key : {"state", "attempts", "elapsedSeconds", "unlockWaitSeconds", "connectionElapsedSeconds",
                            "connectionRemainingSeconds", "stableSeconds", "detail"}) {
        auto j = base;
        j.erase(key);
        EXPECT_THROW(WakeRecoveryStatus::fromJson(j), DecodeError) << key;
        // The key is put back with the opposite type, a number for the two text fields and a
        // quoted digit for the others. The type is then the one thing wrong, and no conversion
        // between them is accepted.
        j[key] = key == std::string("state") || key == std::string("detail") ? Json(1) : Json("1");
        EXPECT_THROW(WakeRecoveryStatus::fromJson(j), DecodeError) << key << " of the wrong type";
    }
    auto j = base;
    j["trigger"] = nullptr;
    j["mode"] = nullptr;
    j["unlockDisplay"] = nullptr;
    j["contentionWarning"] = nullptr;
    EXPECT_EQ(WakeRecoveryStatus::fromJson(j), WakeRecoveryStatus());
    // Mode names must match exactly: wrong case, an unknown word and an empty string are errors,
    // whereas the null above reads as no mode.
    for (const char* mode : {"Mac", "stowed", ""}) {
        j["mode"] = mode;
        EXPECT_THROW(WakeRecoveryStatus::fromJson(j), DecodeError) << mode;
    }
    j["mode"] = "sleep";
    EXPECT_EQ(WakeRecoveryStatus::fromJson(j).mode, DriftMode::sleep);
}

TEST(UnlockDisplayStatus, OmitsAnAbsentErrorAndNeedsItsFourKeys) {
    const UnlockDisplayStatus initial;
    EXPECT_EQ(initial.toJson(), json::parse(R"({"state":"idle","attempts":0,"elapsedSeconds":0,"detail":""})"));
    EXPECT_EQ(UnlockDisplayStatus::fromJson(
                  json::parse(R"({"state":"idle","attempts":0,"elapsedSeconds":0,"detail":"","lastError":null})")),
              initial);
    // The first four inputs each lack one required key, the fifth has a fractional count, and the
    // last has an error that is not text.
    for (const char* bad :
         {R"({"attempts":0,"elapsedSeconds":0,"detail":""})", R"({"state":"idle","elapsedSeconds":0,"detail":""})",
          R"({"state":"idle","attempts":0,"detail":""})", R"({"state":"idle","attempts":0,"elapsedSeconds":0})",
          R"({"state":"idle","attempts":0.5,"elapsedSeconds":0,"detail":""})",
          R"({"state":"idle","attempts":0,"elapsedSeconds":0,"detail":"","lastError":3})"})
        EXPECT_THROW(UnlockDisplayStatus::fromJson(json::parse(bad)), DecodeError) << bad;
}

TEST(RecoveryTiming, SplitsLockedFromConnectionTime) {
    // A timing starts out locked, and the first argument of observe is true for unlocked. Locked
    // time is 100 to 130 plus 150 to 160, which gives 40 s, and connection time is 130 to 150,
    // which gives 20 s.
    auto t = RecoveryTiming::startingAt(100);
    t.observe(false, 110);  // agrees: nothing changes
    EXPECT_EQ(t, RecoveryTiming::startingAt(100));
    t.observe(true, 130);
    t.observe(true, 140);
    t.observe(false, 150);
    EXPECT_DOUBLE_EQ(t.unlockWait(160), 40);
    EXPECT_DOUBLE_EQ(t.connectionTime(160), 20);

    // A finding stamped before changedAt adds nothing but still moves changedAt.
    auto early = RecoveryTiming::startingAt(100);
    early.observe(true, 90);
    EXPECT_DOUBLE_EQ(early.waiting, 0);
    EXPECT_DOUBLE_EQ(early.changedAt, 90);
    EXPECT_DOUBLE_EQ(early.connectionTime(80), 0);
    EXPECT_DOUBLE_EQ(early.unlockWait(80), 0);
}

TEST(WakeRecoveryStatus, RefreshClocksFromTheUptimeClock) {
    zd::test::VirtualClock clock;
    const double start = clock.uptime();
    auto timing = RecoveryTiming::startingAt(start);
    timing.observe(true, start + 5);
    clock.moveTo(clock.uptimeNanoseconds() + std::chrono::seconds(100));

    WakeRecoveryStatus s;
    s.detail = "保持不变";
    // The session is unlocked 5 s into 100 s, so connection time is 95 s, past the 90 s timeout.
    // The last argument is when the stable stretch began: 100 - 90 = 10.
    s.refreshClocks(clock, start, timing, WakeRecoveryPolicy(), start + 90);
    EXPECT_DOUBLE_EQ(s.elapsedSeconds, 100);
    EXPECT_DOUBLE_EQ(s.unlockWaitSeconds, 5);
    EXPECT_DOUBLE_EQ(s.connectionElapsedSeconds, 95);
    EXPECT_DOUBLE_EQ(s.connectionRemainingSeconds, 0);  // never below zero
    EXPECT_DOUBLE_EQ(s.stableSeconds, 10);
    EXPECT_EQ(s.detail, "保持不变");

    s.refreshClocks(clock, start, timing, WakeRecoveryPolicy(), std::nullopt);
    EXPECT_DOUBLE_EQ(s.stableSeconds, 0);
    WakeRecoveryPolicy longer;
    longer.timeout = 120;
    // Remaining time follows the policy passed in, here 120 - 95 = 25.
    s.refreshClocks(clock, start, timing, longer, std::nullopt);
    EXPECT_DOUBLE_EQ(s.connectionRemainingSeconds, 25);
}

}  // namespace
}  // namespace zd::core
