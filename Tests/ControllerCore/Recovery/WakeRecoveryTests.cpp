/*
 * Runs WakeRecovery against scripted backends on virtual time and checks exact moments, states and
 * event texts. While the session is locked, a run waits and steps the unlock display if it has
 * one. Once unlocked, it asks for readiness, reads the links, and either counts a verified sample
 * or restarts the transition through the engine. Enough samples over a long enough stretch end it
 * as stable, while a stop code, spent attempts or spent connection time end it as failed. Tests
 * steer this through the session, readiness and backend state, which the run consults again on
 * later passes.
 */
#include <gtest/gtest.h>

#include <deque>
#include <variant>

#include "ControllerCore/Engine/DemoBackend.hpp"
#include "ControllerCore/Recovery/WakeRecovery.hpp"
#include "Tests/ControllerCore/AsyncOutcome.hpp"
#include "Tests/Fixtures/FakeUnlockDisplayBackend.hpp"
#include "Tests/Fixtures/ScriptedBackend.hpp"
#include "Tests/Fixtures/Waits.hpp"

namespace zd::core {
namespace {

using namespace test::links;

using test::BackendCall;
using test::FakeUnlockDisplayBackend;
using test::Reply;
using test::ScriptedBackend;
using Log = std::vector<std::string>;


constexpr const char* firstMacEvent = "唤醒恢复：先准备解锁画面并等待 Mac 解锁；解锁后最多 90 秒、3 次重连。";
constexpr const char* lockedEvent = "等待 Mac 正常解锁；工作模式恢复计时暂停，解锁画面使用独立预算。";
constexpr const char* cancelledText = "自动恢复已停止，现有连接保持当前状态。";
constexpr const char* unreadable = "暂时无法读取连接，稍后在时间上限内复查。";

// Readiness answers in order (the last repeats), each an answer or a failure.
struct ReadinessScript {
    std::deque<std::variant<WakeReadiness, std::exception_ptr>> answers;
    int calls = 0;
};

// The script is taken by value so that the coroutine frame shares ownership of it while suspended.
// With answers A, B and C, successive calls give A, B, C, C, and an empty script means ready. The
// answer is copied before the pop, which would otherwise destroy it.
Awaitable<WakeReadiness> scriptedReadiness(Op, std::shared_ptr<ReadinessScript> script) {
    ++script->calls;
    if (script->answers.empty()) co_return WakeReadiness::ready();
    auto answer = script->answers.front();
    if (script->answers.size() > 1) script->answers.pop_front();
    if (auto* error = std::get_if<std::exception_ptr>(&answer)) std::rethrow_exception(*error);
    co_return std::get<WakeReadiness>(answer);
}

// Declaration order matters here: the runtime comes before the backend, engine and recovery built
// on it, and the two vectors come before the subscriptions that write into them, so they are
// destroyed after those. A test that runs a second recovery resets t0 first when elapsed() or its
// session answer must count from the new start.
struct Recovery : ::testing::Test {
    zd::test::VirtualRuntime rt;
    std::shared_ptr<ScriptedBackend> backend = std::make_shared<ScriptedBackend>(rt.clock());
    std::shared_ptr<TransitionEngine> engine =
        std::make_shared<TransitionEngine>(backend, 1.2, nullptr, std::nullopt, rt.clock());
    std::unique_ptr<WakeRecovery> recovery = std::make_unique<WakeRecovery>(rt.executor());
    std::shared_ptr<ReadinessScript> readiness = std::make_shared<ReadinessScript>();
    // The session's answer; a test may make it depend on the time.
    std::function<std::optional<bool>()> session = [] { return std::optional<bool>(true); };
    double t0 = rt.now();

    std::vector<WakeRecoveryStatus> published;
    std::vector<bool> activity;
    Subscription statusSubscription = recovery->observeStatus([this](const auto& s) { published.push_back(s); });
    Subscription activeSubscription = recovery->observeActive([this](const bool& a) { activity.push_back(a); });

    void start(DriftMode mode, std::shared_ptr<UnlockDisplayBackend> unlock = nullptr,
               WakeRecoveryPolicy policy = WakeRecoveryPolicy(), std::string trigger = "唤醒") {
        start(rt.op(), mode, std::move(unlock), policy, std::move(trigger));
    }
    void start(Op op, DriftMode mode, std::shared_ptr<UnlockDisplayBackend> unlock, WakeRecoveryPolicy policy,
               std::string trigger) {
        // The readiness lambda owns a share of the script, while the session lambda goes through
        // the fixture and reads the session member at each call. A test can therefore replace the
        // session answer after the start.
        auto script = readiness;
        recovery->start(
            std::move(op), mode, engine, policy, std::move(trigger), [this] { return session(); }, std::move(unlock),
            [script](Op op) { return scriptedReadiness(op, script); });
    }
    void finish() { rt.run(recovery->waitUntilFinished()); }
    const WakeRecoveryStatus& status() const { return recovery->status(); }
    double elapsed() const { return rt.now() - t0; }

    Log events() const {
        Log out;
        for (const auto& e : engine->events()) out.push_back(e.message);
        return out;
    }
    // The moments of the calls of one backend operation, relative to the start.
    std::shared_ptr<std::vector<double>> timesOf(BackendCall which) {
        auto times = std::make_shared<std::vector<double>>();
        // This occupies the backend's onCall hook, so a test cannot combine it with a hook of its
        // own. The returned vector is shared with the hook and fills while the run proceeds.
        backend->onCall = [this, which, times](const ScriptedBackend::Call& c) {
            if (c.which == which) times->push_back(rt.now() - t0);
        };
        return times;
    }
    Log statesPublished() const {
        Log out;
        for (const auto& s : published)
            if (out.empty() || out.back() != s.state) out.push_back(s.state);
        return out;
    }
};

TEST_F(Recovery, AVerifiedModeBecomesStableAfterTheStretchAndTheSamples) {
    backend->state = mac;
    auto samples = timesOf(BackendCall::inspect);
    start(DriftMode::mac);
    EXPECT_TRUE(recovery->isActive());
    EXPECT_EQ(status().state, "waiting");
    EXPECT_EQ(status().detail, "等待设备就绪，随后检查连接。");
    EXPECT_EQ(status().mode, DriftMode::mac);
    EXPECT_EQ(status().trigger, "唤醒");
    finish();

    // The 2 s initial delay, then a sample every 3 s until 15 s after the first.
    EXPECT_EQ(*samples, (std::vector<double>{2, 5, 8, 11, 14, 17}));
    // The fourth sample at 11 s already meets the minimum count but spans just 9 s. The sixth, at
    // 17 s, is the first to reach the required 15 s.
    EXPECT_EQ(elapsed(), 17);
    EXPECT_EQ(status().state, "stable");
    EXPECT_EQ(status().detail, "已连续复查至少 15 秒，Mac 模式恢复完成。");
    EXPECT_EQ(status().stableSeconds, 15);
    EXPECT_EQ(status().connectionElapsedSeconds, 17);
    EXPECT_EQ(status().connectionRemainingSeconds, 73);
    EXPECT_EQ(status().attempts, 0);
    EXPECT_FALSE(recovery->isActive());
    EXPECT_EQ(events(), (Log{firstMacEvent, "已连续复查至少 15 秒，Mac 模式恢复完成。"}));
    // No transition ran, yet the engine ends ready with Mac as its last success, so a stable end
    // also has to update the engine.
    EXPECT_EQ(engine->phase(), Phase::ready(DriftMode::mac));
    EXPECT_EQ(engine->lastSuccessful(), DriftMode::mac);
    EXPECT_EQ(backend->count(BackendCall::preflight), 0u);  // no transition
    EXPECT_EQ(statesPublished(), (Log{"waiting", "checking", "verifying", "checking", "verifying", "checking",
                                      "verifying", "checking", "verifying", "checking", "verifying", "checking",
                                      "verifying", "stable"}));
    EXPECT_EQ(activity, (std::vector<bool>{true, false}));
}

TEST_F(Recovery, SamplesCountAsWellAsTheStretchAndReadingsTakeTime) {
    // Four samples needed even when the stretch is long enough at once; each reading takes 1 s.
    backend->state = ipad;
    backend->script(BackendCall::inspect, Reply::ok().taking(1));
    backend->script(BackendCall::inspect, Reply::ok().taking(1));
    backend->script(BackendCall::inspect, Reply::ok().taking(1));
    backend->script(BackendCall::inspect, Reply::ok().taking(1));
    WakeRecoveryPolicy policy;
    policy.stableDuration = 0;
    start(DriftMode::ipad, nullptr, policy, "显示连接变化");
    finish();
    // The first delay is followed by four readings of 1 s with pauses of 3 s between them, 15 s in
    // all. Pauses count from the end of a reading; counted from its start, the total would be 12
    // s.
    EXPECT_EQ(elapsed(), 2 + 1 + 3 + 1 + 3 + 1 + 3 + 1);
    EXPECT_EQ(status().detail, "已连续复查至少 0 秒，iPad 模式恢复完成。");
    EXPECT_EQ(events().front(), "显示连接变化恢复：先准备解锁画面并等待 Mac 解锁；解锁后最多 90 秒、3 次重连。");
    EXPECT_EQ(backend->log(), (Log{"inspect(true)", "inspect(true)", "inspect(true)", "inspect(true)"}));
}

TEST_F(Recovery, LinksThatNeverVerifyAreRestartedThreeTimesWithGrowingPauses) {
    backend->state = sidecarDown;
    auto transitions = timesOf(BackendCall::preflight);
    start(DriftMode::mac);
    finish();
    // Samples at 2, 4, 8 and 16 s: each unverified one restarts the transition, which fails
    // without a stop code, and is followed by a pause of 2, 4 and 8 s.
    EXPECT_EQ(*transitions, (std::vector<double>{2, 4, 8}));
    // The pauses double from the 2 s retry delay. The fourth unverified sample, at 16 s, finds all
    // three attempts used and fails the run, although 74 s of the connection budget are left.
    EXPECT_EQ(elapsed(), 16);
    EXPECT_EQ(status().state, "failed");
    EXPECT_EQ(status().detail, "唤醒恢复多次尝试后仍不稳定");
    EXPECT_EQ(status().attempts, 3);
    EXPECT_EQ(engine->failure()->codeText(), "WAKE_RECOVERY_UNSTABLE");
    EXPECT_EQ(engine->phase(), Phase::failed());
    const auto texts = events();
    // This local list hides the fixture's recovery member for the rest of the test. The engine's
    // event log is filtered by prefix so that the check covers the recovery's own lines and does
    // not depend on what the transitions write.
    std::vector<std::string> recovery;
    for (const auto& t : texts)
        if (t.starts_with("正在恢复") || t.starts_with("唤醒恢复")) recovery.push_back(t);
    EXPECT_EQ(recovery, (Log{firstMacEvent, "正在恢复Mac 模式（1/3）。", "正在恢复Mac 模式（2/3）。",
                             "正在恢复Mac 模式（3/3）。", "唤醒恢复停止 [WAKE_RECOVERY_UNSTABLE]：唤醒恢复多次尝试后仍不稳定"}));
    // Every restarted transition ran under the step's deadline: one Sidecar attempt, no live reading.
    for (const auto& call : backend->calls()) {
        EXPECT_TRUE(call.deadline) << call.text;
        EXPECT_NE(call.text, "inspect(true)");
    }
}

TEST_F(Recovery, ASuccessfulRestartStartsTheStretch) {
    backend->state = sidecarDown;
    // The hook makes the links come up as the transition works on them: Sidecar when it is
    // switched on, the complete Mac state when the layout is configured. Without it the restart
    // would fail as in the test above.
    backend->onCall = [this](const ScriptedBackend::Call& c) {
        if (c.text == "setSidecar(true)") backend->state = sidecarUp;
        if (c.which == BackendCall::configureLayout) backend->state = mac;
    };
    start(DriftMode::mac);
    finish();
    // Unverified at 2 s, restarted and verified at once, then samples from 5 s to 17 s.
    EXPECT_EQ(elapsed(), 17);
    // An end at 17 s shows that the stretch began with the restart verified at 2 s. Counted from
    // the sample at 5 s, it would have ended at 20 s.
    EXPECT_EQ(status().state, "stable");
    EXPECT_EQ(status().attempts, 1);
    EXPECT_EQ(backend->count(BackendCall::preflight), 1u);
}

// Three runs use one engine, so each start must also work with the failure the previous run left
// there. Where the time is checked it is 2 s, the first pass: a stop code ends the run without the
// retry pause.
TEST_F(Recovery, StopCodesEndTheRunOtherFailuresAreReadAgain) {
    // From the readiness check.
    readiness->answers = {std::make_exception_ptr(ControllerFailure::reported("UC_DISABLED", "通用控制未启用", "r"))};
    start(DriftMode::ipad);
    finish();
    EXPECT_EQ(status().state, "failed");
    EXPECT_EQ(status().detail, "通用控制未启用");
    EXPECT_EQ(engine->failure()->codeText(), "UC_DISABLED");
    EXPECT_EQ(elapsed(), 2);

    // From the observation.
    readiness->answers.clear();
    t0 = rt.now();
    backend->script(BackendCall::inspect,
                    Reply::fail(ControllerFailure::reported("VIRTUAL_SIZE_MISMATCH", "尺寸不符", "r")));
    start(DriftMode::mac);
    finish();
    EXPECT_EQ(engine->failure()->codeText(), "VIRTUAL_SIZE_MISMATCH");

    // Left in the engine by a restarted transition that did not succeed.
    t0 = rt.now();
    backend->state = sidecarDown;
    backend->script(BackendCall::preflight,
                    Reply::fail(ControllerFailure::reported("UC_DISABLED", "通用控制未启用", "r")));
    start(DriftMode::mac);
    finish();
    EXPECT_EQ(status().state, "failed");
    EXPECT_EQ(status().attempts, 1);
    EXPECT_EQ(engine->failure()->codeText(), "UC_DISABLED");
    EXPECT_EQ(elapsed(), 2);
}

// The two scripts must stay in step. Readiness is asked on each pass, but the links are read just
// when the answer is ready, so the wait at 8 s consumes no inspect reply. Both interruptions reset
// the stretch, which is why the end is at 11 + 15 = 26 s and not at 17 s.
TEST_F(Recovery, PassingFailuresAndReadinessWaitsRestartTheStretch) {
    backend->state = mac;
    // Sample at 2 s verified, 5 s fails, 8 s waits, then verified from 11 s on.
    backend->script(BackendCall::inspect, Reply::ok());
    backend->script(BackendCall::inspect, Reply::fail(nativeFailed));
    readiness->answers = {WakeReadiness::ready(), WakeReadiness::ready(), WakeReadiness::waiting("等待 iPad 出现"),
                          WakeReadiness::ready()};
    start(DriftMode::mac);
    ASSERT_TRUE(zd::testing::advanceUntil(rt, [&] { return status().detail == unreadable; }));
    EXPECT_EQ(status().state, "waiting");
    EXPECT_EQ(status().stableSeconds, 0);
    ASSERT_TRUE(zd::testing::advanceUntil(rt, [&] { return status().detail == "等待 iPad 出现"; }));
    EXPECT_EQ(status().state, "waiting");
    EXPECT_EQ(elapsed(), 8);
    finish();
    EXPECT_EQ(status().state, "stable");
    EXPECT_EQ(elapsed(), 11 + 15);
    EXPECT_FALSE(engine->failure());

    // The engine busy at a step: the step waits and looks again.
    t0 = rt.now();
    auto hold = backend->hold(BackendCall::preflight);
    // The transition is spawned before the start and held in preflight, so the engine is already
    // busy when the run makes its first pass at 2 s.
    auto transition = spawn(rt.executor(), rt.op(), [this](Op op) { return engine->transition(op, DriftMode::mac, false); });
    start(DriftMode::mac);
    ASSERT_TRUE(zd::testing::advanceUntil(rt, [&] { return status().detail == "等待当前操作结束。"; }));
    EXPECT_EQ(elapsed(), 2);
    hold->release();
    rt.run(transition.join());
    finish();
    EXPECT_EQ(status().state, "stable");
}

// Readiness never arrives, so this run can end by its time limit alone. Locked passes come every 3
// s from 0, which is why the status at 20 s still shows the 18 s of the last pass. The unlock at
// 30 s starts the 90 s budget, giving an end at 120 s.
TEST_F(Recovery, TheConnectionBudgetCountsOnlyUnlockedTime) {
    readiness->answers = {WakeReadiness::waiting("等待 iPad 出现")};
    session = [this] { return std::optional<bool>(elapsed() >= 30); };
    start(DriftMode::mac);
    ASSERT_TRUE(zd::testing::advanceUntil(rt, [&] { return status().state == WakeRecoveryStatus::waitingForUnlock; }));
    EXPECT_EQ(status().detail, "等待 Mac 正常解锁。 解锁后自动恢复Mac 模式；可停止自动恢复。");
    rt.advance(20);
    EXPECT_EQ(status().connectionRemainingSeconds, 90);
    EXPECT_EQ(status().connectionElapsedSeconds, 0);
    EXPECT_EQ(status().unlockWaitSeconds, 18);  // refreshed at the last locked pass
    finish();
    EXPECT_EQ(elapsed(), 30 + 90);
    EXPECT_EQ(status().state, "failed");
    EXPECT_EQ(status().detail, "唤醒恢复已达到时间上限");
    EXPECT_EQ(status().connectionElapsedSeconds, 90);
    EXPECT_EQ(status().connectionRemainingSeconds, 0);
    EXPECT_EQ(status().unlockWaitSeconds, 30);
    EXPECT_EQ(engine->failure()->codeText(), "WAKE_RECOVERY_TIMEOUT");
    const auto texts = events();
    EXPECT_EQ(texts[0], firstMacEvent);
    EXPECT_EQ(texts[1], lockedEvent);  // once, however long the lock
    EXPECT_EQ(texts[2], "Mac 会话已解锁，继续恢复Mac 模式；保留本轮已用时间和重连次数。");
    EXPECT_EQ(texts.size(), 4u);
}

// Passes run at 2, 5 and 8 s, so the lock at 6.5 s is noticed at 8 s and the time up to then
// counts as connection time. The unlock is seen at 20 s, which makes 12 s of waiting. The samples
// taken before the lock are void, so a full 15 s follows, and connection time ends at 8 + 15 = 23
// s.
TEST_F(Recovery, ALockDuringVerificationRestartsTheStretchAndKeepsTheBudgetUsed) {
    backend->state = mac;
    session = [this] { return std::optional<bool>(elapsed() < 6.5 || elapsed() >= 20); };
    start(DriftMode::mac);
    ASSERT_TRUE(zd::testing::advanceUntil(rt, [&] { return status().state == WakeRecoveryStatus::waitingForUnlock; }));
    EXPECT_EQ(elapsed(), 8);
    EXPECT_EQ(status().stableSeconds, 0);
    // The history is searched instead of the current status because this text may be replaced
    // within the same virtual moment.
    const auto unlockedShown = [&] {
        return std::find_if(published.begin(), published.end(), [](const WakeRecoveryStatus& s) {
            return s.detail == "Mac 已解锁，正在开始连接检查。";
        });
    };
    ASSERT_TRUE(zd::testing::advanceUntil(rt, [&] { return unlockedShown() != published.end(); }));
    EXPECT_EQ(unlockedShown()->state, "checking");
    EXPECT_EQ(unlockedShown()->connectionElapsedSeconds, 8);
    EXPECT_EQ(elapsed(), 20);
    finish();
    // No second initial delay: samples from 20 s, stable 15 s later.
    EXPECT_EQ(elapsed(), 35);
    EXPECT_EQ(status().state, "stable");
    EXPECT_EQ(status().connectionElapsedSeconds, 8 + 15);
    EXPECT_EQ(status().unlockWaitSeconds, 12);
}

// The second start shows its mode, trigger and state at once, before the executor runs again. The
// old run still has to unwind, and its cancelled status must not be the last word, so the new run
// publishes its start again. Nor may the old run's end clear the active flag, which now belongs to
// the new run.
TEST_F(Recovery, ANewStartSupersedesTheRunningOne) {
    backend->state = mac;
    start(DriftMode::mac);
    ASSERT_TRUE(zd::testing::advanceUntil(rt, [&] { return status().state == WakeRecoveryStatus::verifying; }));
    published.clear();
    backend->state = ipad;
    start(DriftMode::ipad, nullptr, WakeRecoveryPolicy(), "应用重开");
    EXPECT_EQ(status().mode, DriftMode::ipad);
    EXPECT_EQ(status().trigger, "应用重开");
    EXPECT_EQ(status().state, "waiting");
    finish();
    // The old run wrote its own end, which the new one then replaced by its start.
    ASSERT_GE(published.size(), 3u);
    EXPECT_EQ(published[0].mode, DriftMode::ipad);
    EXPECT_EQ(published[1].state, "cancelled");
    EXPECT_EQ(published[2].state, "waiting");
    EXPECT_EQ(published[2].mode, DriftMode::ipad);
    EXPECT_EQ(status().state, "stable");
    EXPECT_EQ(status().mode, DriftMode::ipad);
    // Active throughout: only the new run's end cleared it.
    EXPECT_EQ(activity, (std::vector<bool>{true, true, false}));
    const auto texts = events();
    EXPECT_NE(std::find(texts.begin(), texts.end(), cancelledText), texts.end());
    EXPECT_EQ(texts.back(), "已连续复查至少 15 秒，iPad 模式恢复完成。");
}

TEST_F(Recovery, CancelStopAndWaitUntilFinished) {
    // Idle: nothing happens, and there is nothing to wait for.
    recovery->cancel();
    EXPECT_EQ(status(), WakeRecoveryStatus());
    rt.run(recovery->waitUntilFinished());
    // Sleep is not a mode this recovers: the start returns without becoming active or publishing a
    // status.
    start(DriftMode::sleep);
    EXPECT_FALSE(recovery->isActive());
    EXPECT_TRUE(published.empty());

    backend->state = mac;
    start(DriftMode::mac);
    ASSERT_TRUE(zd::testing::advanceUntil(rt, [&] { return status().state == WakeRecoveryStatus::verifying; }));
    recovery->cancel();
    // cancel() is just a request: the state changes at once, but the run stays active until it has
    // unwound. Code that needs the run to be over must await stop() or waitUntilFinished().
    EXPECT_EQ(status().state, "cancelling");
    EXPECT_EQ(status().detail, "正在停止自动恢复。");
    EXPECT_TRUE(recovery->isActive());
    rt.run(recovery->stop());
    EXPECT_EQ(status().state, "cancelled");
    EXPECT_EQ(status().detail, cancelledText);
    EXPECT_FALSE(recovery->isActive());
    EXPECT_EQ(events().back(), cancelledText);
    // A cancelled run leaves the engine as it was.
    EXPECT_EQ(engine->phase(), Phase::idle());
    EXPECT_FALSE(engine->failure());

    // stop() returns only after the run has ended.
    start(DriftMode::mac);
    ASSERT_TRUE(zd::testing::advanceUntil(rt, [&] { return status().state == WakeRecoveryStatus::verifying; }));
    rt.run(recovery->stop());
    EXPECT_EQ(status().state, "cancelled");
    EXPECT_FALSE(recovery->isActive());
}

TEST_F(Recovery, DestroyingTheRecoveryCancelsItsRun) {
    backend->state = mac;
    start(DriftMode::mac);
    ASSERT_TRUE(zd::testing::advanceUntil(rt, [&] { return status().state == WakeRecoveryStatus::verifying; }));
    // The subscriptions came from the recovery, so they are released before it. From here on the
    // fixture's status() and finish() would use a null pointer, so the end of the run is read from
    // the engine's events. The run has to write its cancelled line after its owner is gone, and it
    // must leave no timer pending.
    statusSubscription.reset();
    activeSubscription.reset();
    recovery.reset();
    ASSERT_TRUE(zd::testing::advanceUntil(rt, [&] { return !engine->events().empty() && engine->events().back().message == cancelledText; }));
    EXPECT_EQ(rt.clock()->pendingTimers(), 0u);
}

TEST_F(Recovery, TheConnectionPermissionBoundAtStartReachesTheTransitions) {
    backend->state = sidecarDown;
    int asked = 0;
    // The validator refuses each time it is asked. It travels with the operation into the
    // restarted transitions, which then never switch Sidecar on. The refusal is no stop code, so
    // all three attempts are spent. The counter is captured by reference, so the run must finish
    // before the test returns.
    auto guarded = rt.op().withValidator([&] {
        ++asked;
        return false;
    });
    start(guarded, DriftMode::mac, nullptr, WakeRecoveryPolicy(), "唤醒");
    // The caller's own cancellation does not reach the run.
    guarded.cancel();
    finish();
    EXPECT_GT(asked, 0);
    EXPECT_EQ(backend->count(BackendCall::setSidecar), 0u);
    EXPECT_EQ(status().state, "failed");
    EXPECT_EQ(status().attempts, 3);
}

// The suspicion needs a verified sample followed by a loss, so the hook drops the link at the
// second reading and not the first. The restarts that follow keep failing, yet the warning may be
// logged just once.
TEST_F(Recovery, ContentionIsSuspectedOnceInIPadModeOnly) {
    backend->state = ipad;
    backend->onCall = [this](const ScriptedBackend::Call& c) {
        // The link drops after the first verified sample and never comes back.
        if (c.which == BackendCall::inspect && backend->count(BackendCall::inspect) == 2) backend->state = sidecarDown;
    };
    start(DriftMode::ipad);
    finish();
    const std::string warning =
        "键鼠恢复后再次中断，可能有其他 Mac 连接同一 iPad，也可能是锁屏或无线连接变化。请检查其他 Mac "
        "的通用控制；当前无法直接确认争用来源。";
    EXPECT_EQ(status().contentionWarning, warning);
    const auto texts = events();
    EXPECT_EQ(std::count(texts.begin(), texts.end(), warning), 1);
    EXPECT_EQ(status().state, "failed");

    // In Mac mode no warning is set.
    backend->state = mac;
    backend->onCall = [this](const ScriptedBackend::Call& c) {
        if (c.which == BackendCall::inspect && c.text == "inspect(false)") backend->state = sidecarDown;
    };
    start(DriftMode::mac);
    finish();
    EXPECT_FALSE(status().contentionWarning);
}

// The fake takes part just when a test passes it to start or enableUnlockDisplay. The inherited
// session answer is unlocked, so each test here replaces it to get a locked phase.
struct UnlockDisplayDuringRecovery : Recovery {
    std::shared_ptr<FakeUnlockDisplayBackend> unlock = std::make_shared<FakeUnlockDisplayBackend>();
};

TEST_F(UnlockDisplayDuringRecovery, IsSteppedWhileLockedAndClosedOnUnlock) {
    backend->state = mac;
    session = [this] { return std::optional<bool>(elapsed() >= 9); };
    unlock->observation = {.connected = false, .available = false};
    start(DriftMode::mac, unlock);
    ASSERT_TRUE(zd::testing::advanceUntil(rt, [&] { return status().state == WakeRecoveryStatus::waitingForUnlock; }));
    ASSERT_TRUE(status().unlockDisplay);
    EXPECT_EQ(status().unlockDisplay->state, "waitingForIPad");
    EXPECT_EQ(status().detail, "等待 iPad 亮屏解锁，以显示 Mac 解锁界面。 解锁后自动恢复Mac 模式；可停止自动恢复。");
    finish();
    EXPECT_EQ(status().state, "stable");
    EXPECT_EQ(unlock->count("observe"), 3u);  // at 0, 3 and 6 s
    const auto texts = events();
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "等待 iPad 亮屏解锁，以显示 Mac 解锁界面。"), 1);
    // Once the session was seen unlocked the recovery is only closed, on every pass and at the end.
    auto lastObserve = std::find(unlock->calls.rbegin(), unlock->calls.rend(), "observe").base();
    // base() of a reverse iterator points one past the element found, so lastObserve is really the
    // call after the last observe: the session check that closes that step. The bound ensures that
    // at least one more call follows, since all_of would also accept an empty range.
    ASSERT_LT(lastObserve + 1, unlock->calls.end());
    EXPECT_EQ(*lastObserve, "isOwnLockedSession");
    EXPECT_TRUE(std::all_of(lastObserve + 1, unlock->calls.end(), [](const std::string& c) { return c == "end"; }));
    EXPECT_GE(unlock->count("end"), 2u);
}

// The first look finds the session unlocked, which closes the unlock display for the whole run.
// The lock from 4 to 10 s is noticed at the 5 s pass, but a closed recovery must not ask about the
// session or observe again.
TEST_F(UnlockDisplayDuringRecovery, GivenAtStartButUnlockedAtOnceItIsNeverStepped) {
    backend->state = mac;
    // Unlocked at first, locked for a while later.
    session = [this] { return std::optional<bool>(elapsed() < 4 || elapsed() >= 10); };
    start(DriftMode::mac, unlock);
    finish();
    EXPECT_EQ(unlock->count("observe"), 0u);
    EXPECT_EQ(unlock->count("isOwnLockedSession"), 0u);
    EXPECT_GE(unlock->count("end"), 2u);
    // A closed recovery still publishes its idle status, and its empty detail leads the text.
    EXPECT_EQ(status().state, "stable");
}

// The call counts in one window: the run is active, waiting for unlock, and has used no connection
// time. The first two calls fall outside it, and the missing unlockDisplay below shows they left
// no trace. The accepted call takes effect at the next pass, at 3 s, and the unlock at 7 s is
// noticed at 9 s, so two observations remain.
TEST_F(UnlockDisplayDuringRecovery, CanBeEnabledOnlyWhileWaitingForTheFirstUnlock) {
    backend->state = mac;
    // Not active: ignored.
    recovery->enableUnlockDisplay(unlock);
    session = [this] { return std::optional<bool>(elapsed() >= 7); };
    start(DriftMode::mac);
    EXPECT_EQ(status().state, "waiting");
    recovery->enableUnlockDisplay(unlock);  // not yet waiting for unlock: ignored
    ASSERT_TRUE(zd::testing::advanceUntil(rt, [&] { return status().state == WakeRecoveryStatus::waitingForUnlock; }));
    EXPECT_FALSE(status().unlockDisplay);
    recovery->enableUnlockDisplay(unlock);
    ASSERT_TRUE(zd::testing::advanceUntil(rt, [&] { return status().unlockDisplay.has_value(); }));
    EXPECT_EQ(elapsed(), 3);
    EXPECT_EQ(status().unlockDisplay->state, "waitingForIPad");
    finish();
    EXPECT_EQ(unlock->count("observe"), 2u);  // at 3 and 6 s

    // Once connection time has been counted, the call is ignored.
    auto later = std::make_shared<FakeUnlockDisplayBackend>();
    t0 = rt.now();
    // Now the session is unlocked at 0 and locked from 1 s. The lock is noticed after the 2 s
    // initial delay, which has already been charged as connection time, so this is no longer the
    // first unlock. The late backend must not receive even an end.
    session = [this] { return std::optional<bool>(elapsed() < 1 || elapsed() >= 9); };
    start(DriftMode::mac);
    ASSERT_TRUE(zd::testing::advanceUntil(rt, [&] { return status().state == WakeRecoveryStatus::waitingForUnlock; }));
    EXPECT_GT(status().connectionElapsedSeconds, 0);
    recovery->enableUnlockDisplay(later);
    finish();
    EXPECT_TRUE(later->calls.empty());
}

// The session never unlocks here, so the run cannot finish by itself and has to be stopped. The
// passes at 0, 3 and 6 s find the engine held in preflight and leave the display alone. After the
// release, one pass falls into the next 3 s and makes the single observation. Stopping must still
// end the display.
TEST_F(UnlockDisplayDuringRecovery, WaitsWhileTheEngineIsBusy) {
    session = [] { return std::optional<bool>(false); };
    auto hold = backend->hold(BackendCall::preflight);
    auto transition = spawn(rt.executor(), rt.op(), [this](Op op) { return engine->transition(op, DriftMode::mac, false); });
    ASSERT_TRUE(zd::testing::advanceUntil(rt, [&] { return hold->reached(); }));
    start(DriftMode::mac, unlock);
    rt.advance(7);
    EXPECT_EQ(unlock->count("observe"), 0u);
    EXPECT_EQ(status().detail, "等待 Mac 正常解锁。 解锁后自动恢复Mac 模式；可停止自动恢复。");
    hold->release();
    rt.run(transition.join());
    rt.advance(3);
    EXPECT_EQ(unlock->count("observe"), 1u);
    rt.run(recovery->stop());
    EXPECT_EQ(unlock->calls.back(), "end");
}

// After a wake, the demo's links have dropped; the recovery restores Mac mode.
TEST(DemoWakeRecovery, RestoresMacModeAfterTheLinksDropped) {
    zd::test::VirtualRuntime rt;
    auto demo = std::make_shared<DemoBackend>(rt.clock());
    auto engine = std::make_shared<TransitionEngine>(demo, 1.2, nullptr, std::nullopt, rt.clock());
    ASSERT_TRUE(rt.run(engine->transition(rt.op(), DriftMode::mac, false)));
    // Mac mode is established first so that there is a connection to lose. The link is then cut
    // between the sleep and wake calls, as it would be during a real sleep.
    engine->systemWillSleep();
    demo->state.sidecar = LinkState::disconnected;
    engine->systemDidWake();

    WakeRecovery recovery(rt.executor());
    const double t0 = rt.now();
    recovery.start(
        rt.op(), DriftMode::mac, engine, WakeRecoveryPolicy(), "唤醒", [] { return std::optional<bool>(true); },
        nullptr, [](Op) -> Awaitable<WakeReadiness> { co_return WakeReadiness::ready(); });
    rt.run(recovery.waitUntilFinished());
    EXPECT_EQ(recovery.status().state, "stable");
    EXPECT_EQ(recovery.status().attempts, 1);
    EXPECT_EQ(engine->phase(), Phase::ready(DriftMode::mac));
    // The check at 2 s finds the link down, and one restart repairs it without using virtual time.
    // Five more samples 3 s apart then complete the 15 s stretch, which counts from the restart.
    EXPECT_EQ(rt.now() - t0, 2 + 3 * 5);
    EXPECT_TRUE(demo->state.verifies(DriftMode::mac, rt.wallNow()));
}

}  // namespace
}  // namespace zd::core
