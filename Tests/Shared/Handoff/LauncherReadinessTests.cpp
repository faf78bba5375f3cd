/*
 * Checks how four setup flags and an optional video-service state become a ready flag, one
 * guidance text and JSON, and how a policy object grants a single startup claim. The expected
 * texts are constants compared as whole strings, so a change of wording has to be made here as
 * well. The policy has its own texts for the video service and falls back on the record's guidance
 * when the service runs and the claim is unspent.
 */
#include <gtest/gtest.h>

#include "Shared/Handoff/LauncherReadiness.hpp"

namespace zd::shared {
namespace {

const std::string prepared = "自动接力已准备；登录 Mac 后会尝试连接随航。";
const std::string needsIntent = "请先在 Mac 成功连接一次“Mac 模式”，再使用自动接力。";
const std::string needsSetup = "请先在 Mac 完成 iPad 选择与配置。";
const std::string needsLogin = "请在 Mac 的“设备与连接”中启用登录后自动打开。";
const std::string needsRestore = "请在 Mac 开启“登录后恢复 Mac 画面”。";
const std::string stopped =
    "视频连接未完成，已停止自动切换。共享画面仍可使用；请检查 Mac 助手的视频服务，再点“进入随航”重试。";
const std::string unconfirmed =
    "尚未确认 Mac 视频服务状态。共享画面仍可使用；请确认 Mac "
    "助手已打开，在“设备与连接”检查“共享画面”，再点“进入随航”重试。";
const std::string serviceOff =
    "Mac 的视频服务未开启。共享画面仍可使用；请在 Mac 助手的“设备与连接”开启“共享画面”，再进入随航。";

// The video state stays apart from the four flags because absent (nullopt) and off (false) lead to
// different results in the policy.
LauncherReadiness all(bool value, std::optional<bool> video = std::nullopt) {
    return LauncherReadiness{value, value, value, value, video};
}

TEST(LauncherReadiness, ReadyAndGuidanceTable) {
    struct Case {
        bool setup, login, remembers, intent;
        bool ready;
        std::string text;
    };
    // The first missing step wins, in the order setup, login, remembers, intent. With setup done
    // and the other three missing, the text is needsLogin, not needsRestore or needsIntent.
    const std::vector<Case> cases{
        {true, true, true, true, true, prepared},        {true, true, true, false, false, needsIntent},
        {false, false, false, false, false, needsSetup}, {false, true, true, true, false, needsSetup},
        {true, false, false, false, false, needsLogin},  {true, false, true, true, false, needsLogin},
        {true, true, false, true, false, needsRestore},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        // The record ignores the video state: the row must give the same result with it absent, on
        // and off.
        for (std::optional<bool> video : {std::optional<bool>(), std::optional(true), std::optional(false)}) {
            const LauncherReadiness r{c.setup, c.login, c.remembers, c.intent, video};
            EXPECT_EQ(r.ready(), c.ready) << i;
            EXPECT_EQ(r.guidance(), c.text) << i;
        }
    }
}

TEST(LauncherReadiness, JsonAndEquality) {
    // An absent video state leaves its key out; a null written there would break this equality.
    EXPECT_EQ(all(true).toJson(), json::parse(R"({"setupComplete":true,"loginEnabled":true,"remembersMode":true,
        "hasMacIntent":true})"));
    EXPECT_EQ(all(false, false).toJson()["videoServiceRunning"], false);
    // Null reads as absent, and the unknown key "x" is ignored.
    const auto decoded = json::decodeText<LauncherReadiness>(
        R"({"setupComplete":true,"loginEnabled":false,"remembersMode":true,"hasMacIntent":false,"videoServiceRunning":null,"x":1})");
    EXPECT_EQ(decoded, (LauncherReadiness{true, false, true, false, std::nullopt}));
    EXPECT_THROW(
        json::decodeText<LauncherReadiness>(R"({"setupComplete":true,"loginEnabled":true,"remembersMode":true})"),
        DecodeError);
    // A number is not taken for a bool, so 1 fails instead of reading as true.
    EXPECT_THROW(json::decodeText<LauncherReadiness>(
                     R"({"setupComplete":1,"loginEnabled":true,"remembersMode":true,"hasMacIntent":true})"),
                 DecodeError);
    EXPECT_THROW(
        json::decodeText<LauncherReadiness>(
            R"({"setupComplete":true,"loginEnabled":true,"remembersMode":true,"hasMacIntent":true,"videoServiceRunning":"yes"})"),
        DecodeError);
    EXPECT_NE(all(true), all(true, false));
    EXPECT_EQ(all(true, false), all(true, false));
}

TEST(StartupVideoUpgradePolicy, ClaimGrantsAtMostOnce) {
    StartupVideoUpgradePolicy policy;
    // Refused claims must not use up the grant, so attempted() is still false after these four.
    EXPECT_FALSE(policy.claim(std::nullopt));
    EXPECT_FALSE(policy.claim(LauncherReadiness{false, true, true, true, true}));
    EXPECT_FALSE(policy.claim(all(true)));  // service state absent
    EXPECT_FALSE(policy.claim(all(true, false)));
    EXPECT_FALSE(policy.attempted());
    // Only setup and the running service count.
    EXPECT_TRUE(policy.claim(LauncherReadiness{true, false, false, false, true}));
    EXPECT_TRUE(policy.attempted());
    EXPECT_FALSE(policy.claim(all(true, true)));
    EXPECT_FALSE(policy.claim(all(true, true)));
}

TEST(StartupVideoUpgradePolicy, GuidanceTable) {
    StartupVideoUpgradePolicy fresh;
    StartupVideoUpgradePolicy used;
    ASSERT_TRUE(used.claim(all(true, true)));
    struct Case {
        const StartupVideoUpgradePolicy* policy;
        std::optional<LauncherReadiness> readiness;
        std::string text;
    };
    // Service off comes first, even for a spent claim. Then a spent claim gives stopped, an
    // unknown state gives unconfirmed, and what remains is the record's own text, as needsLogin in
    // the last row shows.
    const std::vector<Case> cases{
        {&used, std::nullopt, stopped},
        {&fresh, std::nullopt, unconfirmed},
        {&fresh, all(true, false), serviceOff},
        {&used, all(true, false), serviceOff},
        {&used, all(true, true), stopped},
        {&used, all(true), stopped},
        {&fresh, all(true), unconfirmed},
        {&fresh, all(true, true), prepared},
        {&fresh, LauncherReadiness{true, false, true, true, true}, needsLogin},
    };
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(cases[i].policy->guidance(cases[i].readiness), cases[i].text) << i;
    // Ready with the service off: the record says prepared, the policy says the service is off.
    EXPECT_EQ(all(true, false).guidance(), prepared);
}

}  // namespace
}  // namespace zd::shared
