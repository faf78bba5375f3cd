/*
 * Covers the raw names of the modes, the inbox that holds one pending mode command, and the policy
 * that turns a situation into an outcome. The inbox tests pin its time limit and its behaviour
 * under concurrent posts and takes. The policy tests begin with the baseline from situation, let a
 * Case change some fields, and compare what resolve returns in check. Many rows set several
 * conditions at once, so the expected outcome also fixes which condition wins.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>

#include "Shared/Companion/ControlCenterPolicy.hpp"

namespace zd::shared {
namespace {

using M = ControlCenterMode;
using Outcome = ControlCenterModeOutcome;
using K = Outcome::Kind;
using O = ObservedConnection;
using A = HomeConnectionAction;

TEST(ControlCenterMode, RawValues) {
    EXPECT_EQ(rawValue(M::mac), "mac");
    EXPECT_EQ(rawValue(M::ipad), "ipad");
    EXPECT_EQ(controlCenterModeFromRaw("mac"), M::mac);
    EXPECT_EQ(controlCenterModeFromRaw("ipad"), M::ipad);
    // Matching is exact and case-sensitive: "Mac" and "IPAD" give no mode rather than the nearest
    // one.
    for (const char* bad : {"Mac", "iPad", "IPAD", "", "sleep"}) EXPECT_FALSE(controlCenterModeFromRaw(bad)) << bad;
}

// Dates are passed in, so no test step has to wait. The limit includes its end: a command 30 s old
// is still handed out, one 30.001 s old is not.
TEST(ControlCenterCommandInbox, KeepsTheLastCommandForThirtySeconds) {
    const Date posted{1000};
    ControlCenterCommandInbox inbox;
    EXPECT_EQ(inbox.take(posted), std::nullopt);

    inbox.post(M::mac, posted);
    EXPECT_EQ(inbox.take(posted.adding(30)), M::mac);
    EXPECT_EQ(inbox.take(posted.adding(30)), std::nullopt);  // taken once

    inbox.post(M::mac, posted);
    EXPECT_EQ(inbox.take(posted.adding(30.001)), std::nullopt);
    inbox.post(M::ipad, posted);  // a stale take emptied the inbox, so only this post counts
    EXPECT_EQ(inbox.take(posted), M::ipad);

    // A second post replaces the first instead of queueing behind it: mac comes out, and the next
    // take finds nothing of the earlier ipad.
    inbox.post(M::ipad, posted);
    inbox.post(M::mac, posted.adding(1));
    EXPECT_EQ(inbox.take(posted.adding(2)), M::mac);
    EXPECT_EQ(inbox.take(posted.adding(2)), std::nullopt);

    inbox.post(M::ipad, posted.adding(600));  // dated ahead of now: fresh
    EXPECT_EQ(inbox.take(posted), M::ipad);

    // A date that is not a number on either side means the command is not handed out. The take
    // with such a date still empties the inbox: the last take, at the very moment of posting,
    // would otherwise return mac.
    inbox.post(M::mac, Date{std::numeric_limits<double>::quiet_NaN()});
    EXPECT_EQ(inbox.take(posted), std::nullopt);
    inbox.post(M::mac, posted);
    EXPECT_EQ(inbox.take(Date{std::numeric_limits<double>::quiet_NaN()}), std::nullopt);
    EXPECT_EQ(inbox.take(posted), std::nullopt);
}

// The number taken depends on scheduling, because a new post overwrites one that nobody has
// fetched yet, so only bounds can be checked. It is at most 2000, since a post can be taken once,
// and at least 1, since the final post is fetched either by a taker or by the take after the
// joins. Posts dated 0 and takes dated 1 keep every command fresh.
TEST(ControlCenterCommandInbox, EveryPostIsTakenAtMostOnceAcrossThreads) {
    ControlCenterCommandInbox inbox;
    std::atomic<int> taken{0};
    std::atomic<bool> done{false};
    constexpr int posts = 2000;
    std::thread poster([&] {
        for (int i = 0; i < posts; ++i) inbox.post(i % 2 ? M::mac : M::ipad, Date{0});
        // Set only after the last post. Takers may therefore leave their loop while that command
        // is still waiting, which is why one more take follows the joins.
        done = true;
    });
    std::vector<std::thread> takers;
    for (int t = 0; t < 3; ++t)
        takers.emplace_back([&] {
            while (!done)
                if (inbox.take(Date{1})) ++taken;
        });
    // The poster is joined first because the takers spin until it has set done.
    poster.join();
    for (auto& t : takers) t.join();
    if (inbox.take(Date{1})) ++taken;
    EXPECT_GE(taken.load(), 1);
    EXPECT_LE(taken.load(), posts);
}

// The baseline has a named target and nothing in the way: it resolves to enterIPadMode for ipad
// and to connectMac for mac. Rows rely on this, so a field added here that blocks either mode
// would change the meaning of the whole table.
ControlCenterSituation situation(M mode) {
    ControlCenterSituation s;
    s.mode = mode;
    s.targetID = "mac-a";
    s.macName = "工作室";
    s.action = A::connect;
    return s;
}

struct Case {
    const char* what;
    std::function<void(ControlCenterSituation&)> change;
    Outcome expected;
};

void check(M mode, const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        // Built afresh for each row, so that the changes of one row cannot leak into the next.
        auto s = situation(mode);
        c.change(s);
        EXPECT_EQ(ControlCenterModePolicy::resolve(s), c.expected) << c.what;
    }
}

// The rows with two conditions fix the order of the checks. Being in iPad mode already beats a
// failed catalogue, which beats a missing target, which beats busy. Preparation beats a local
// session, a local session beats busy, manual LAN beats another owner, another owner beats busy,
// and busy beats an unconfirmed connection. Swapping two of these checks in the policy changes the
// message the user sees.
TEST(ControlCenterModePolicy, IPadMode) {
    const auto blocked = Outcome::blocked;
    const std::vector<Case> cases{
        {"plain", [](auto&) {}, Outcome::of(K::enterIPadMode)},
        {"owner is the target", [](auto& s) { s.ownerID = "mac-a"; }, Outcome::of(K::enterIPadMode)},
        {"already",
         [](auto& s) {
             s.observation = O::iPadControl;
             s.catalogFailed = true;
         },
         Outcome::alreadyInMode("已在 iPad 模式")},
        {"catalogue",
         [](auto& s) {
             s.catalogFailed = true;
             s.targetID.reset();
         },
         blocked("设备记录暂不可用，请先在 Orvo 中重新读取已添加的 Mac。")},
        {"empty target while busy",
         [](auto& s) {
             // An empty target is treated as no target and leads to pairing, even though busy
             // alone would give a message to wait.
             s.targetID = "";
             s.busy = true;
         },
         Outcome::of(K::needsPairing)},
        {"no name", [](auto& s) { s.macName.reset(); }, Outcome::of(K::needsPairing)},
        {"empty name", [](auto& s) { s.macName = ""; }, Outcome::of(K::needsPairing)},
        {"preparing",
         [](auto& s) {
             s.macPreparationBlocksStart = true;
             s.localSession = true;
         },
         blocked("“工作室”正在完成设置或切换连接，请稍后再试。")},
        {"local session first",
         [](auto& s) {
             s.localSession = true;
             s.busy = true;
             s.observation = O::macWorking;
         },
         blocked("请先断开 Orvo 中的共享画面，再切到 iPad 模式。")},
        {"manual LAN",
         [](auto& s) {
             s.manualLAN = true;
             s.ownerID = "mac-b";
         },
         blocked("手动局域网连接不提供 iPad 模式。请先添加并选择一台已配对的 Mac。")},
        {"another owner",
         [](auto& s) {
             // Only a foreign owner blocks. The earlier row with ownerID "mac-a", the same as
             // targetID, still enters iPad mode.
             s.ownerID = "mac-b";
             s.busy = true;
         },
         blocked("另一台 Mac 正在使用这台 iPad，请先在 Mac 上释放后再试。")},
        {"busy",
         [](auto& s) {
             s.busy = true;
             s.observation = O::iPadControlUnconfirmed;
         },
         blocked("正在完成其他操作，请稍后再试进入 iPad 模式。")},
        {"unconfirmed", [](auto& s) { s.observation = O::iPadControlUnconfirmed; },
         blocked("上次的键鼠连接尚未确认，请稍后再试。")},
        {"working", [](auto& s) { s.observation = O::macWorking; },
         blocked("“工作室”正在切换或恢复连接，请稍后再试。")},
        {"needs setup", [](auto& s) { s.observation = O::needsMacSetup; },
         blocked("“工作室”尚未完成设置，暂时不能进入 iPad 模式。")},
        {"ignores the home action",
         [](auto& s) {
             // These three fields matter to Mac mode, where connecting alone would block. Here
             // they must have no effect.
             s.action = A::connecting;
             s.hasFrame = true;
             s.enteringSidecar = true;
         },
         Outcome::of(K::enterIPadMode)},
    };
    check(M::ipad, cases);
    // None of these observations stands in the way of iPad mode, not even a running Sidecar
    // session.
    for (auto observation : {O::disconnected, O::unknown, O::checking, O::incomplete, O::sidecar}) {
        auto s = situation(M::ipad);
        s.observation = observation;
        EXPECT_EQ(ControlCenterModePolicy::resolve(s), Outcome::of(K::enterIPadMode)) << title(observation);
    }
}

// Again the paired conditions fix the order: failed catalogue, missing target, busy, preparation,
// then the observed Sidecar session, and only after that the home action. Preparation,
// needsMacSetup and macWorking share one message here, whereas iPad mode has a separate text for
// each.
TEST(ControlCenterModePolicy, MacMode) {
    const auto blocked = Outcome::blocked;
    const auto already = Outcome::alreadyInMode("已在 Mac 模式");
    const std::vector<Case> cases{
        {"catalogue over observation",
         [](auto& s) {
             s.catalogFailed = true;
             s.observation = O::sidecar;
         },
         blocked("设备记录暂不可用，请先在 Orvo 中重新读取已添加的 Mac。")},
        {"no target",
         [](auto& s) {
             s.targetID.reset();
             s.busy = true;
         },
         Outcome::of(K::needsPairing)},
        {"busy",
         [](auto& s) {
             s.busy = true;
             s.macPreparationBlocksStart = true;
         },
         blocked("正在完成其他操作，请稍后再试进入 Mac 模式。")},
        {"preparing",
         [](auto& s) {
             s.macPreparationBlocksStart = true;
             s.observation = O::sidecar;
         },
         blocked("“工作室”正在完成设置或切换连接，请稍后再试。")},
        {"needs setup", [](auto& s) { s.observation = O::needsMacSetup; },
         blocked("“工作室”正在完成设置或切换连接，请稍后再试。")},
        {"working", [](auto& s) { s.observation = O::macWorking; },
         blocked("“工作室”正在完成设置或切换连接，请稍后再试。")},
        {"sidecar with choose",
         [](auto& s) {
             // The action choose would block with a request to pick a Mac, but a session already
             // observed as sidecar wins.
             s.observation = O::sidecar;
             s.action = A::choose;
         },
         already},
        {"frame to Sidecar",
         [](auto& s) {
             // A frame by itself counts as being in Mac mode. The step on to Sidecar is taken only
             // if canEnterSidecar is set and enteringSidecar is not, so asking again during the
             // switch does not start a second one. The two rows below change one of these
             // conditions each.
             s.hasFrame = true;
             s.canEnterSidecar = true;
             s.action = A::connected;
         },
         Outcome::of(K::enterSidecarFromFrame)},
        {"already entering",
         [](auto& s) {
             s.hasFrame = true;
             s.canEnterSidecar = true;
             s.enteringSidecar = true;
             s.action = A::connected;
         },
         already},
        {"frame without Sidecar",
         [](auto& s) {
             s.hasFrame = true;
             s.action = A::connected;
         },
         already},
        {"choose", [](auto& s) { s.action = A::choose; }, blocked("请先选择一台 Mac，再试一次。")},
        {"connecting", [](auto& s) { s.action = A::connecting; }, blocked("正在连接“工作室”，请稍后再试。")},
        {"iPad control does not stop it", [](auto& s) { s.observation = O::iPadControl; }, Outcome::of(K::connectMac)},
        {"unconfirmed does not stop it",
         [](auto& s) {
             // All four of these conditions block iPad mode, each with its own message, yet
             // together they do not keep Mac mode from connecting.
             s.observation = O::iPadControlUnconfirmed;
             s.localSession = true;
             s.manualLAN = true;
             s.ownerID = "mac-b";
         },
         Outcome::of(K::connectMac)},
    };
    check(M::mac, cases);
    // These actions all end in connectMac, unlike choose and connecting, which block with a
    // message in the table above.
    for (auto action : {A::connect, A::retry, A::switchMac, A::returnToMac}) {
        auto s = situation(M::mac);
        s.action = action;
        EXPECT_EQ(ControlCenterModePolicy::resolve(s), Outcome::of(K::connectMac));
    }
    // The name is inserted as given, even when blank inside.
    auto s = situation(M::mac);
    s.macName = " ";
    s.action = A::connecting;
    EXPECT_EQ(ControlCenterModePolicy::resolve(s).text(), "正在连接“ ”，请稍后再试。");
}

}  // namespace
}  // namespace zd::shared
