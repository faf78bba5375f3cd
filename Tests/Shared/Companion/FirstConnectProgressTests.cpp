/*
 * Checks the first-connection flow through pairing, account, frame and sidecar, and the stage
 * rules that derive texts, haptics, track and ring from it. Progress moves in a fixed sequence,
 * and an event that comes out of turn leaves it equal to what it was. through replays the events
 * up to a given step, and states lists the state of each node for comparison. The rules take
 * progress values as input; update compares a previous one with a current one and describes what
 * to announce.
 */
#include <gtest/gtest.h>

#include "Shared/Companion/FirstConnectProgress.hpp"

namespace zd::shared {
namespace {

using N = FirstConnectNode;
using S = FirstConnectNodeState;
using H = FirstConnectStageHaptic;
namespace Rules = FirstConnectStageRules;

// The result follows the order of allFirstConnectNodes, which the raw value test pins. The
// expected lists below depend on that order.
std::vector<S> states(const FirstConnectProgress& p) {
    std::vector<S> out;
    for (N n : allFirstConnectNodes) out.push_back(p.state(n));
    return out;
}

// steps is the number of completed nodes: through(0) has only begun, with pairing active,
// through(2) has pairing and account done and frame active, and through(4) has finished. The calls
// must stay in this order, because an event that arrives too early is ignored.
FirstConnectProgress through(int steps) {
    FirstConnectProgress p;
    p.begin();
    if (steps > 0) p.pairingSucceeded();
    if (steps > 1) p.accountAuthenticated();
    if (steps > 2) p.firstFrameReceived();
    if (steps > 3) p.sidecarConfirmed();
    return p;
}

TEST(FirstConnectNode, RawValuesAndTitles) {
    const std::vector<std::tuple<N, const char*, const char*>> nodes{
        {N::pairing, "pairing", "配对"}, {N::account, "account", "账户"}, {N::frame, "frame", "画面"},
        {N::sidecar, "sidecar", "随航"}};
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const auto& [node, raw, text] = nodes[i];
        // Comparing by index also fixes the order of the nodes, not just their names.
        EXPECT_EQ(allFirstConnectNodes[i], node);
        EXPECT_EQ(rawValue(node), raw);
        EXPECT_EQ(firstConnectNodeFromRaw(raw), node);
        EXPECT_EQ(title(node), text);
    }
    for (auto [s, raw] : std::vector<std::pair<S, const char*>>{
             {S::idle, "idle"}, {S::active, "active"}, {S::completed, "completed"}, {S::failed, "failed"}}) {
        EXPECT_EQ(rawValue(s), raw);
        EXPECT_EQ(firstConnectNodeStateFromRaw(raw), s);
    }
    EXPECT_FALSE(firstConnectNodeFromRaw("Pairing"));
    EXPECT_FALSE(firstConnectNodeStateFromRaw("done"));
}

TEST(FirstConnectProgress, FreshProgress) {
    const FirstConnectProgress p;
    EXPECT_EQ(states(p), std::vector<S>(4, S::idle));
    EXPECT_FALSE(p.hasBegun() || p.allCompleted() || p.sidecarCompleted());
    EXPECT_FALSE(p.activeNode() || p.failedNode() || p.failureReason() || p.currentStatusNode());
    // -1 stands for no node reached, but the number of lit connectors stops at 0.
    EXPECT_EQ(p.furthestReachedNodeIndex(), -1);
    EXPECT_EQ(p.litConnectorCount(), 0);
    EXPECT_FALSE(Rules::trackVisible(p, false) || Rules::trackVisible(p, true));
    EXPECT_EQ(Rules::ringProgressOverride(p, false), std::nullopt);
}

TEST(FirstConnectProgress, WholeFlow) {
    // Columns: completed steps, node states, active node, furthest index. The index counts the
    // active node as reached, so after two steps it is 2, the frame. It stays at 3 after the
    // fourth step because sidecar is the last node, and the lit connectors match it, with three of
    // them between four nodes.
    const std::vector<std::tuple<int, std::vector<S>, std::optional<N>, int>> steps{
        {0, {S::active, S::idle, S::idle, S::idle}, N::pairing, 0},
        {1, {S::completed, S::active, S::idle, S::idle}, N::account, 1},
        {2, {S::completed, S::completed, S::active, S::idle}, N::frame, 2},
        {3, {S::completed, S::completed, S::completed, S::active}, N::sidecar, 3},
        {4, {S::completed, S::completed, S::completed, S::completed}, std::nullopt, 3},
    };
    for (const auto& [n, expected, active, furthest] : steps) {
        const auto p = through(n);
        EXPECT_EQ(states(p), expected) << n;
        EXPECT_EQ(p.activeNode(), active) << n;
        EXPECT_EQ(p.furthestReachedNodeIndex(), furthest) << n;
        EXPECT_EQ(p.litConnectorCount(), furthest) << n;
    }
    EXPECT_EQ(through(1).currentStatusNode(), N::account);
    const auto done = through(4);
    EXPECT_TRUE(done.allCompleted() && done.sidecarCompleted());
    // With no active node left, the status stays on sidecar rather than becoming empty.
    EXPECT_EQ(done.currentStatusNode(), N::sidecar);

    // begin() starts over from anywhere.
    auto again = done;
    again.begin();
    EXPECT_EQ(again, through(0));
    // reset returns to a flow that has not begun, while begin leaves pairing active.
    again.reset();
    EXPECT_EQ(again, FirstConnectProgress());
}

TEST(FirstConnectProgress, OutOfOrderEventsChangeNothing) {
    // All of these start from through(1), where account is the active node: pairing is already
    // done, frame and sidecar have not had their turn, and there is no failure to retry.
    const std::vector<std::pair<const char*, std::function<void(FirstConnectProgress&)>>> events{
        {"second pairing", [](auto& p) { p.pairingSucceeded(); }},
        {"frame early", [](auto& p) { p.firstFrameReceived(); }},
        {"sidecar early", [](auto& p) { p.sidecarConfirmed(); }},
        {"retry without failure", [](auto& p) { p.retryAccount(); }},
    };
    for (const auto& [what, event] : events) {
        auto p = through(1);
        const auto before = p;
        event(p);
        EXPECT_EQ(p, before) << what;
    }
    // Before begin no node is active, so there is nothing to complete or to fail, and the reason
    // is not kept either.
    FirstConnectProgress fresh;
    fresh.accountAuthenticated();
    fresh.fail("x");
    EXPECT_EQ(fresh, FirstConnectProgress());
}

TEST(FirstConnectProgress, FailuresAndRecovery) {
    auto p = through(1);
    p.fail("密码错误");
    EXPECT_EQ(states(p), (std::vector{S::completed, S::failed, S::idle, S::idle}));
    EXPECT_EQ(p.failedNode(), N::account);
    EXPECT_EQ(p.failureReason(), "密码错误");
    EXPECT_FALSE(p.activeNode());
    EXPECT_EQ(p.currentStatusNode(), N::account);
    // A failed node no longer counts as reached. Account has index 1, so the furthest index falls
    // back to 0 and its connector goes dark.
    EXPECT_EQ(p.furthestReachedNodeIndex(), 0);
    EXPECT_EQ(p.litConnectorCount(), 0);
    p.fail("second");  // the first failure stays
    EXPECT_EQ(p.failureReason(), "密码错误");
    // Retrying makes account active again and clears the reason, while the completed pairing is
    // kept.
    p.retryAccount();
    EXPECT_EQ(states(p), (std::vector{S::completed, S::active, S::idle, S::idle}));
    EXPECT_FALSE(p.failedNode() || p.failureReason());
    EXPECT_EQ(p.activeNode(), N::account);

    // retryAccount applies to a failed account only, and a Sidecar confirmation cannot skip a
    // frame that has not arrived. The failed frame therefore stays exactly as it was.
    auto frame = through(2);
    frame.fail("timeout");
    const auto failedFrame = frame;
    frame.retryAccount();
    frame.sidecarConfirmed();
    EXPECT_EQ(frame, failedFrame);

    // A late Sidecar confirmation still completes the flow.
    auto sidecar = through(3);
    sidecar.fail("timeout");
    sidecar.sidecarConfirmed();
    EXPECT_TRUE(sidecar.allCompleted());
    EXPECT_FALSE(sidecar.failedNode() || sidecar.failureReason() || sidecar.activeNode());

    // When pairing, index 0, is the node that fails, nothing has been reached and the index is -1
    // again, yet the status still points at pairing.
    auto pairing = through(0);
    pairing.fail("bad code");
    EXPECT_EQ(pairing.furthestReachedNodeIndex(), -1);
    EXPECT_EQ(pairing.currentStatusNode(), N::pairing);
}

TEST(FirstConnectStageRules, Updates) {
    // Both are silent updates and differ only in the last field, which is true once the flow has
    // begun and false for a fresh or reset one.
    const FirstConnectStageUpdate quietShown{std::nullopt, H::none, false, true};
    const FirstConnectStageUpdate hidden{std::nullopt, H::none, false, false};
    // Built from through(1), so compared with through(0) it contains a completed pairing as well
    // as a failed account. The failure wins: the row expects the account text and a warning, not
    // the pairing completion. The reason "x" does not appear in the announcement.
    auto failedAccount = through(1);
    failedAccount.fail("x");
    auto failedSidecar = through(3);
    failedSidecar.fail("x");
    // Several steps completed at once: only the earliest is announced.
    const std::vector<std::tuple<const char*, FirstConnectProgress, FirstConnectProgress, FirstConnectStageUpdate>> cases{
        {"begun", FirstConnectProgress(), through(0), quietShown},
        {"pairing", through(0), through(1), {"配对完成", H::light, false, true}},
        {"account", through(1), through(2), {"账户验证完成", H::light, false, true}},
        {"frame", through(2), through(3), {"画面连接完成", H::light, false, true}},
        {"sidecar", through(3), through(4), {"随航连接完成", H::success, true, true}},
        {"jump", through(0), through(3), {"配对完成", H::light, false, true}},
        {"failed", through(1), failedAccount, {"账户验证失败", H::warning, false, true}},
        {"failed with a completion", through(0), failedAccount, {"账户验证失败", H::warning, false, true}},
        {"sidecar failed", through(3), failedSidecar, {"随航连接失败", H::warning, false, true}},
        {"unchanged", through(2), through(2), quietShown},
        {"reset", through(2), FirstConnectProgress(), hidden},
        {"fresh", FirstConnectProgress(), FirstConnectProgress(), hidden},
    };
    for (const auto& [what, previous, current, expected] : cases)
        EXPECT_EQ(Rules::update(previous, current), expected) << what;
}

TEST(FirstConnectStageRules, Texts) {
    const std::vector<std::tuple<N, const char*, const char*, const char*>> texts{
        {N::pairing, "配对完成", "配对失败", "正在向 Mac 验证配对码\u2026"},
        {N::account, "账户验证完成", "账户验证失败", "正在验证 Mac 账户\u2026"},
        {N::frame, "画面连接完成", "画面连接失败", "等待第一帧画面\u2026"},
        {N::sidecar, "随航连接完成", "随航连接失败", "正在进入随航\u2026"},
    };
    for (const auto& [node, done, failed, progress] : texts) {
        EXPECT_EQ(Rules::completionText(node), done);
        EXPECT_EQ(Rules::failureText(node), failed);
        EXPECT_EQ(Rules::progressText(node, false), progress);
        // An idle node has no status text, so only nodes that have had their turn say something.
        EXPECT_EQ(Rules::statusText(node, S::idle, true), "");
        EXPECT_EQ(Rules::statusText(node, S::completed, true), done);
        EXPECT_EQ(Rules::statusText(node, S::failed, true), failed);
        // The flag is true throughout this loop and leaves the progress text of the first three
        // nodes alone. For an active sidecar it switches to the message about the Mac's login
        // screen, so that case is checked after the loop.
        if (node != N::sidecar) {
            EXPECT_EQ(Rules::statusText(node, S::active, true), progress);
        }
    }
    EXPECT_EQ(Rules::statusText(N::sidecar, S::active, true), "Mac 还在登录界面。解锁后才能选 iPad、进入随航。");
    EXPECT_EQ(Rules::progressText(N::sidecar, true), "Mac 还在登录界面。解锁后才能选 iPad、进入随航。");
}

TEST(FirstConnectStageRules, TrackAndRings) {
    auto failed = through(2);
    failed.fail("x");
    // While the flow is running or has failed, the ring holds the connecting value whatever the
    // flag says, and the track stays visible. A failure must not make the track disappear.
    for (const auto& p : {through(0), through(3), failed}) {
        EXPECT_EQ(Rules::ringProgressOverride(p, false), 0.25);
        EXPECT_EQ(Rules::ringProgressOverride(p, true), 0.25);
        EXPECT_TRUE(Rules::trackVisible(p, true));
    }
    // Once all nodes are complete the flag decides: with false the ring is full and the track is
    // shown, with true the override is dropped and the track hidden.
    EXPECT_EQ(Rules::ringProgressOverride(through(4), false), 1.0);
    EXPECT_EQ(Rules::ringProgressOverride(through(4), true), std::nullopt);
    EXPECT_TRUE(Rules::trackVisible(through(4), false));
    EXPECT_FALSE(Rules::trackVisible(through(4), true));
    EXPECT_EQ(Rules::trackFadeDelay, 2.0);
    EXPECT_EQ(Rules::connectingRingProgress, 0.25);
}

}  // namespace
}  // namespace zd::shared
