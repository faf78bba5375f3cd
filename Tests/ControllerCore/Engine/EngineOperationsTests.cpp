/*
 * Exercises the engine's public operations other than the steps of a switch: refreshing, releasing
 * the device, disconnecting input, recovery samples and the sleep, wake and repair hooks. A test
 * shapes what the scripted backend reports, runs an operation in virtual time, and checks the
 * phase, failure, snapshot and events that the engine publishes. For overlapping work it holds a
 * backend call open, acts meanwhile, then lets the call go or cancels the task. A recurring theme
 * is who owns a failure: one found by a look may be cleared by a later look, one left by an
 * operation may not.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "EngineHarness.hpp"
#include "Tests/Fixtures/Waits.hpp"

namespace zd::core {
namespace {

using namespace test::links;

using test::BackendCall;
using test::EngineHarness;
using test::Log;
using test::Reply;
using test::ScriptedBackend;
using Access = TransitionEngineTestAccess;

const auto sidecarUnknown = ScriptedBackend::snapshot(LinkState::unknown, LinkState::disconnected, true, false);


struct EngineOperations : EngineHarness {
    // Empty when the engine shows no failure, so one comparison covers both the code and its
    // absence.
    std::optional<std::string> failureCode() const {
        return engine->failure() ? std::optional(engine->failure()->codeText()) : std::nullopt;
    }
    void refresh(bool probe = false) { rt.run(engine->refresh(rt.op(), probe)); }
    // allow permits ending a connected Sidecar. refuseUnknown makes an unreadable link a reason to
    // stop instead of something to release.
    bool release(bool allow, bool refuseUnknown) {
        return rt.run(engine->releaseDevice(rt.op(), allow, refuseUnknown));
    }
    // Engine state as a verified Mac mode leaves it.
    void inMacMode() {
        backend->state = mac;
        // ASSERT_TRUE in a helper returns from the helper alone; the calling test would go on
        // after a failed setup.
        ASSERT_TRUE(rt.run(engine->transition(rt.op(), DriftMode::mac, false)));
        // Drops the calls of the setup, so that later log checks see the test's own calls.
        backend->clearLog();
    }
};

using Refresh = EngineOperations;

TEST_F(Refresh, ALostLayoutInMacModeIsAnObservationFailureUntilMacModeVerifiesAgain) {
    inMacMode();
    const auto before = engine->events().size();
    backend->state = sidecarUp;
    refresh();
    EXPECT_EQ(engine->phase(), Phase::failed());
    EXPECT_EQ(failureCode(), "CONNECTION_LOST");
    EXPECT_EQ(engine->failure()->message(), "Mac 显示连接或布局已变化");
    // This flag is what allows a later good look to clear the failure; without it the recovery
    // below would leave CONNECTION_LOST in place.
    EXPECT_TRUE(Access::failureFromObservation(*engine));
    EXPECT_EQ(eventTexts().back(), "检测到 Mac 显示连接或布局变化。");
    EXPECT_EQ(engine->events().size(), before + 1);

    // Still lost: only the snapshot changes.
    rt.advance(5);
    refresh();
    EXPECT_EQ(engine->snapshot().checkedAt, rt.wallNow());
    EXPECT_EQ(engine->phase(), Phase::failed());
    EXPECT_EQ(failureCode(), "CONNECTION_LOST");
    EXPECT_EQ(engine->events().size(), before + 1);

    backend->state = mac;
    refresh();
    EXPECT_FALSE(engine->failure());
    EXPECT_EQ(eventTexts().back(), "连接检查已恢复。");
    // Mac mode is ready again purely by observation. The log below holds three inspections and no
    // request, so a refresh reports a change without repairing it.
    EXPECT_EQ(engine->phase(), Phase::ready(DriftMode::mac));
    EXPECT_EQ(backend->log(), (Log{"inspect(false)", "inspect(false)", "inspect(false)"}));
}

TEST_F(Refresh, AFailingLookNeverReplacesAnOperationsFailure) {
    backend->state = sidecarUp;  // Sidecar up, and not ours to end
    EXPECT_FALSE(release(false, false));
    // This failure comes from an operation, which is why the looks below may neither replace nor
    // clear it.
    ASSERT_EQ(failureCode(), "SIDECAR_NOT_RELEASABLE");
    const auto before = engine->events().size();

    backend->script(BackendCall::inspect, Reply::fail(nativeFailed));
    refresh();
    EXPECT_EQ(failureCode(), "SIDECAR_NOT_RELEASABLE");
    EXPECT_FALSE(Access::failureFromObservation(*engine));
    EXPECT_EQ(engine->phase(), Phase::failed());
    // The failed look still has an effect: the old readings are no longer vouched for, so the
    // snapshot goes back to unknown while the failure stays.
    EXPECT_EQ(engine->snapshot(), ConnectionSnapshot::unknownAt(rt.wallNow()));
    EXPECT_EQ(engine->events().size(), before);

    // A successful look does not clear it either.
    backend->state = sidecarDown;
    refresh();
    EXPECT_EQ(failureCode(), "SIDECAR_NOT_RELEASABLE");
}

TEST_F(Refresh, AFailingLookWithNothingShownIsClearedByTheNextGoodOne) {
    // The two replies are used in order: the plain exception meets the first refresh, the
    // controller failure the second.
    backend->script(BackendCall::inspect, Reply::fail(std::runtime_error("agent vanished")));
    backend->script(BackendCall::inspect, Reply::fail(nativeFailed));
    refresh();
    // An exception without a code of its own is shown as OPERATION_FAILED with its text as the
    // message; a ControllerFailure, as in the next look, keeps its code.
    EXPECT_EQ(failureCode(), "OPERATION_FAILED");
    EXPECT_EQ(engine->failure()->message(), "agent vanished");
    EXPECT_EQ(engine->phase(), Phase::failed());
    // A second failing look replaces the observation failure and records nothing.
    refresh();
    EXPECT_EQ(failureCode(), "NATIVE_FAILED");
    EXPECT_TRUE(engine->events().empty());

    backend->state = ipad;
    refresh(true);
    EXPECT_FALSE(engine->failure());
    EXPECT_EQ(eventTexts(), (Log{"连接检查已恢复。"}));
    // No switch to iPad mode was requested in this test; the phase is derived from the reading
    // alone.
    EXPECT_EQ(engine->phase(), Phase::ready(DriftMode::ipad));
    EXPECT_EQ(backend->log().back(), "inspect(true)");
}

TEST_F(Refresh, PhaseFollowsTheObservationExceptWhileAsleep) {
    engine->systemWillSleep();
    backend->state = mac;
    refresh();
    // The snapshot matches Mac mode, but sleeping takes precedence over what a look finds.
    EXPECT_EQ(engine->phase(), Phase::sleeping());

    // iPad mode lost: no failure, no event; the phase follows what is observed.
    engine = makeEngine();
    backend->state = ipad;
    refresh(true);
    ASSERT_EQ(engine->phase(), Phase::ready(DriftMode::ipad));
    backend->state = sidecarDown;
    refresh();
    // Unlike a lost Mac mode, which raises CONNECTION_LOST, a lost iPad mode simply falls back to
    // idle.
    EXPECT_EQ(engine->phase(), Phase::idle());
    EXPECT_FALSE(engine->failure());
    EXPECT_TRUE(engine->events().empty());
}

TEST_F(Refresh, RunsInTheBackgroundAndAnOperationAskedMeanwhileStartsAfterIt) {
    backend->state = mac;
    // Parks the next inspection until release, which leaves the refresh running while the test
    // acts beside it.
    auto hold = backend->hold(BackendCall::inspect);
    auto task = spawn(rt.executor(), rt.op(), [this](Op op) { return engine->refresh(op, false); });
    ASSERT_TRUE(zd::testing::advanceUntil(rt, [&] { return hold->reached(); }));
    // Nothing the user can do is refused or shown as working while it looks.
    EXPECT_TRUE(engine->isRefreshing());
    EXPECT_FALSE(engine->isBusy());
    EXPECT_FALSE(engine->showsOperationProgress());
    // A second look is not started beside it.
    rt.run(engine->refresh(rt.op(), false));
    EXPECT_EQ(backend->calls().size(), 1u);
    // The display record repair may run during a refresh.
    Access::setFailure(*engine, ControllerFailure::reported("VIRTUAL_RECORD_MISSING", "m", "r"), false);
    engine->displayRecordRecovered(std::nullopt);
    EXPECT_FALSE(engine->failure());

    // A switch asked for now waits for the look, then runs.
    auto switched = spawn(rt.executor(), rt.op(), [this](Op op) { return engine->transition(op, DriftMode::mac, false); });
    // Gives the switch time to run if it were going to. The count of 1 and the idle phase show
    // that it is waiting.
    rt.advance(1);
    EXPECT_EQ(backend->calls().size(), 1u);
    EXPECT_EQ(engine->phase(), Phase::idle());
    // Only now can the refresh finish, and the switch begins after it, which accounts for the
    // calls beyond the first.
    hold->release();
    rt.run(task.join());
    EXPECT_TRUE(rt.run(switched.join()));
    EXPECT_GT(backend->calls().size(), 1u);
    EXPECT_EQ(engine->phase(), Phase::ready(DriftMode::mac));
    EXPECT_FALSE(engine->isBusy());
    EXPECT_FALSE(engine->isRefreshing());

    // One that is cancelled while it waits does nothing.
    auto again = backend->hold(BackendCall::inspect);
    task = spawn(rt.executor(), rt.op(), [this](Op op) { return engine->refresh(op, false); });
    ASSERT_TRUE(zd::testing::advanceUntil(rt, [&] { return again->reached(); }));
    // Cleared after the held inspection was logged, so any entry found later would come from the
    // cancelled operation.
    backend->clearLog();
    // A separate child operation, so that cancelling it leaves the refresh running.
    const Op asked = rt.op().child();
    auto cancelled = spawn(rt.executor(), asked, [this](Op op) { return engine->disconnectInput(op); });
    rt.advance(1);
    asked.cancel();
    // A cancellation during the wait comes back as false, not as an exception, and publishes no
    // failure.
    EXPECT_FALSE(rt.run(cancelled.join()));
    again->release();
    rt.run(task.join());
    EXPECT_TRUE(backend->calls().empty()) << "the cancelled operation called nothing";
    EXPECT_FALSE(engine->failure());
}

using Release = EngineOperations;

TEST_F(Release, EndsWhatItMayAndVerifiesIt) {
    // In each row the snapshots answer the inspections in order, so there must be as many as there
    // are inspect entries in calls. A surplus one would stay queued and be taken by the next row's
    // setup.
    const struct Case {
        const char* name;
        bool allow;
        bool refuseUnknown;
        std::vector<ConnectionSnapshot> snapshots;
        // The expected failure code; when empty, the release is expected to succeed and message is
        // not used.
        std::optional<std::string> failure;
        std::string message;
        Log calls;
    } cases[] = {
        {"Sidecar of another iPad", false, false, {sidecarUp}, "SIDECAR_NOT_RELEASABLE", "当前随航不属于这台 iPad，已保留。",
         {"inspect(false)"}},
        {"unknown refused", true, true, {sidecarUnknown}, "SIDECAR_STATE_UNKNOWN",
         "无法确认当前随航状态，已保留随航；请在 Orvo 助手主界面点“释放 iPad”。", {"inspect(false)"}},
        {"unknown released", true, false, {sidecarUnknown, sidecarDown}, std::nullopt, "",
         {"inspect(false)", "prepareDisplay", "setSidecar(false)", "settle", "inspect(false)"}},
        {"connected released", true, true, {mac, sidecarDown}, std::nullopt, "",
         {"inspect(false)", "prepareDisplay", "setSidecar(false)", "settle", "inspect(false)"}},
        {"already free", false, true, {sidecarDown, universalUnknown}, std::nullopt, "",
         {"inspect(false)", "inspect(false)"}},
        {"Sidecar stays", true, false, {mac, mac}, "RELEASE_UNVERIFIED", "旧 Mac 尚未确认断开随航",
         {"inspect(false)", "prepareDisplay", "setSidecar(false)", "settle", "inspect(false)"}},
        {"Universal Control released", false, false, {sidecarDown, universalUp, sidecarDown}, std::nullopt, "",
         {"inspect(false)", "inspect(false)", "setUniversal(false)", "inspect(true)"}},
        {"Universal Control stays unknown", false, false, {sidecarDown, universalUp, universalUnknown},
         "RELEASE_UNVERIFIED", "旧 Mac 键鼠连接尚未确认断开",
         {"inspect(false)", "inspect(false)", "setUniversal(false)", "inspect(true)"}},
    };
    for (const auto& c : cases) {
        // Restores a verified Mac mode for each row, so that there are modes to forget. It must
        // run before the row's replies are queued, because its own inspections would use them up.
        inMacMode();
        for (const auto& s : c.snapshots) backend->script(BackendCall::inspect, Reply::with(s));
        EXPECT_EQ(release(c.allow, c.refuseUnknown), !c.failure) << c.name;
        // For "Universal Control released", Sidecar reads down, so it is left alone; the second
        // look finds Universal Control up, it is switched off, and a live reading confirms it.
        // When Sidecar had to be released, the look after settling serves both links.
        EXPECT_EQ(backend->log(), c.calls) << c.name;
        EXPECT_EQ(failureCode(), c.failure) << c.name;
        EXPECT_EQ(engine->phase(), c.failure ? Phase::failed() : Phase::idle()) << c.name;
        // The row's message sits between a fixed beginning and end: the event names the reason and
        // says that automatic recovery stays paused.
        EXPECT_EQ(eventTexts().back(), c.failure ? "释放未完成：" + c.message + "。自动恢复保持暂停。"
                                                 : "已释放随航；自动恢复暂停，等待再次选择此 Mac。")
            << c.name;
        // The verified and requested modes are forgotten whatever the outcome.
        EXPECT_FALSE(engine->lastSuccessful()) << c.name;
        EXPECT_FALSE(engine->lastRequested()) << c.name;
        EXPECT_FALSE(engine->desired()) << c.name;
        EXPECT_FALSE(engine->isBusy());
        EXPECT_EQ(engine->snapshot().checkedAt, rt.wallNow());
    }
}

TEST_F(Release, ACancellationIsPublishedAsAnOperationFailure) {
    backend->state = mac;
    auto hold = backend->hold(BackendCall::setSidecar);
    auto task = spawn(rt.executor(), rt.op(), [this](Op op) { return engine->releaseDevice(op, true, false); });
    ASSERT_TRUE(zd::testing::advanceUntil(rt, [&] { return hold->reached(); }));
    // The release is stopped in the middle of setSidecar, after it has begun to change something.
    task.cancel();
    // The operation turns the cancellation into false and a published failure, where the private
    // apply step lets it out as CANCELLED.
    EXPECT_FALSE(rt.run(task.join()));
    EXPECT_EQ(failureCode(), "OPERATION_FAILED");
    EXPECT_EQ(engine->failure()->message(), "操作已取消");
    EXPECT_EQ(engine->failure()->remedy(), "检查诊断记录，然后重试。");
    EXPECT_EQ(engine->phase(), Phase::failed());
    EXPECT_FALSE(engine->isBusy());
}

using DisconnectInput = EngineOperations;

TEST_F(DisconnectInput, EndsUniversalControlAndVerifiesIt) {
    // Already off: no switch, still two live readings; Mac mode then counts as verified.
    backend->state = mac;
    EXPECT_TRUE(rt.run(engine->disconnectInput(rt.op())));
    // The first reading decides whether a switch is needed, the second is the proof; both are
    // live, even when there is nothing to do.
    EXPECT_EQ(backend->log(), (Log{"inspect(true)", "inspect(true)"}));
    EXPECT_EQ(eventTexts(), (Log{"开始断开 iPad 键鼠连接。", "iPad 键鼠连接已断开并核验。"}));
    EXPECT_EQ(engine->phase(), Phase::ready(DriftMode::mac));
    EXPECT_EQ(engine->lastSuccessful(), DriftMode::mac);
    EXPECT_EQ(engine->desired(), DriftMode::mac);

    // From iPad mode: switched off, nothing verified afterwards; the request stays as it was.
    engine = makeEngine();
    backend->clearLog();
    backend->state = ipad;
    // A real switch rather than a planted state, so that lastRequested holds iPad mode for the
    // last check.
    ASSERT_TRUE(rt.run(engine->transition(rt.op(), DriftMode::ipad, false)));
    backend->clearLog();
    backend->scriptSnapshots({ipad, sidecarDown});
    EXPECT_TRUE(rt.run(engine->disconnectInput(rt.op())));
    EXPECT_EQ(backend->log(), (Log{"inspect(true)", "setUniversal(false)", "inspect(true)"}));
    EXPECT_EQ(engine->phase(), Phase::idle());
    // The final reading matches neither mode, so the verified and desired modes are emptied;
    // lastRequested still tells what was asked for.
    EXPECT_FALSE(engine->lastSuccessful());
    EXPECT_FALSE(engine->desired());
    EXPECT_EQ(engine->lastRequested(), DriftMode::ipad);
}

TEST_F(DisconnectInput, AnUnconfirmedOrFailedDisconnectionIsPublished) {
    backend->scriptSnapshots({ipad, universalUnknown});
    EXPECT_FALSE(rt.run(engine->disconnectInput(rt.op())));
    // The last entry is an extra look taken after the failure. It does not use live probing, and
    // it leaves the failure in place.
    EXPECT_EQ(backend->log(), (Log{"inspect(true)", "setUniversal(false)", "inspect(true)", "inspect(false)"}));
    EXPECT_EQ(failureCode(), "UC_DISCONNECT_UNVERIFIED");
    EXPECT_EQ(eventTexts().back(), "断开失败：未能确认键鼠连接已断开");
    EXPECT_EQ(engine->phase(), Phase::failed());

    // A cancelled disconnection shows "OPERATION_FAILED"; the look afterwards fails quietly.
    backend->clearLog();
    auto hold = backend->hold(BackendCall::setUniversal);
    // Set after the hold, but still before the task starts, so the operation reads Universal
    // Control as up and goes on to the held switch.
    backend->state = ipad;
    auto task = spawn(rt.executor(), rt.op(), [this](Op op) { return engine->disconnectInput(op); });
    ASSERT_TRUE(zd::testing::advanceUntil(rt, [&] { return hold->reached(); }));
    task.cancel();
    EXPECT_FALSE(rt.run(task.join()));
    EXPECT_EQ(failureCode(), "OPERATION_FAILED");
    EXPECT_EQ(eventTexts().back(), "断开失败：操作已取消");
    EXPECT_FALSE(engine->isBusy());
}

using Observation = EngineOperations;

TEST_F(Observation, QuietLooksAndRecoverySamples) {
    // inspectSidecarState drops its failures.
    engine->systemWillSleep();
    // Kept to prove that a failed look changes nothing, in contrast to refresh, which resets the
    // snapshot to unknown.
    const auto shown = engine->snapshot();
    backend->script(BackendCall::inspect, Reply::fail(nativeFailed));
    EXPECT_EQ(rt.run(engine->inspectSidecarState(rt.op())), std::nullopt);
    EXPECT_EQ(engine->snapshot(), shown);
    EXPECT_FALSE(engine->failure());
    backend->state = mac;
    EXPECT_EQ(rt.run(engine->inspectSidecarState(rt.op())), LinkState::connected);
    EXPECT_EQ(engine->snapshot().sidecar, LinkState::connected);
    // The reading is published although the phase remains sleeping.
    EXPECT_EQ(engine->phase(), Phase::sleeping());

    // observeForRecovery: probes for iPad mode only, never touches phase, failure or events.
    backend->clearLog();
    const auto events = engine->events().size();
    for (auto mode : {DriftMode::mac, DriftMode::ipad, DriftMode::sleep}) rt.run(engine->observeForRecovery(rt.op(), mode));
    EXPECT_EQ(backend->log(), (Log{"inspect(false)", "inspect(true)", "inspect(false)"}));
    EXPECT_EQ(engine->events().size(), events);
    EXPECT_EQ(engine->phase(), Phase::sleeping());

    // Past the deadline: "WAKE_RECOVERY_TIMEOUT" at once, not busy afterwards.
    backend->clearLog();
    // A deadline equal to the present already counts as passed, so the backend is not called.
    EXPECT_EQ(test::outcome(rt, engine->observeForRecovery(rt.op().withDeadline(rt.now()), DriftMode::sleep)),
              "WAKE_RECOVERY_TIMEOUT");
    EXPECT_TRUE(backend->calls().empty());
    EXPECT_FALSE(engine->isBusy());
    // A deadline passing during the reading keeps the sample unpublished.
    backend->state = sidecarDown;
    backend->script(BackendCall::inspect, Reply::ok().taking(10));
    // The reading takes 10 seconds against a deadline 5 away, so its result arrives too late and
    // is dropped.
    EXPECT_EQ(test::outcome(rt, engine->observeForRecovery(rt.op().withDeadline(rt.now() + 5), DriftMode::mac)),
              "WAKE_RECOVERY_TIMEOUT");
    EXPECT_EQ(engine->snapshot().sidecar, LinkState::connected);
    // Backend failures pass through unchanged.
    backend->script(BackendCall::inspect, Reply::fail(nativeFailed));
    EXPECT_EQ(test::outcome(rt, engine->observeForRecovery(rt.op(), DriftMode::mac)), "NATIVE_FAILED");
    EXPECT_FALSE(engine->isBusy());
}

TEST_F(Observation, ASampleWhileBusyIsRefused) {
    // Stops the switch at its preflight, which keeps the engine busy for the checks below.
    auto hold = backend->hold(BackendCall::preflight);
    auto task = spawn(rt.executor(), rt.op(), [this](Op op) { return engine->transition(op, DriftMode::mac, false); });
    ASSERT_TRUE(zd::testing::advanceUntil(rt, [&] { return hold->reached(); }));
    const auto busy = test::failureOf(rt, engine->observeForRecovery(rt.op(), DriftMode::mac));
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->codeText(), "BUSY");
    EXPECT_EQ(busy->message(), "等待当前操作");
    EXPECT_EQ(busy->remedy(), "稍后检查。");
    EXPECT_TRUE(engine->isBusy());
    // These two refuse by returning false, while the recovery sample throws BUSY.
    EXPECT_FALSE(rt.run(engine->releaseDevice(rt.op(), true, false)));
    EXPECT_FALSE(rt.run(engine->disconnectInput(rt.op())));
    // A refused release must not forget the modes the way a real one does; the running switch
    // still depends on them.
    EXPECT_EQ(engine->lastRequested(), DriftMode::mac);
    hold->release();
    rt.run(task.join());
}

using Hooks = EngineOperations;

TEST_F(Hooks, SleepAndWakeKeepTheirCounters) {
    inMacMode();
    engine->systemWillSleep();
    EXPECT_EQ(engine->phase(), Phase::sleeping());
    EXPECT_EQ(engine->desired(), DriftMode::sleep);
    EXPECT_EQ(engine->snapshot(), ConnectionSnapshot::unknownAt(rt.wallNow()));
    engine->systemWillSleep();
    engine->systemDidWake();
    // The revision moves on sleep and on wake, the notification count on sleep alone: two sleeps
    // and one wake give 3 and 2.
    EXPECT_EQ(Access::sleepRevision(*engine), 3);
    EXPECT_EQ(Access::sleepNotifications(*engine), 2);
    EXPECT_EQ(engine->phase(), Phase::idle());
    // Waking does not choose a mode: sleep remains desired, and the last verified mode is still
    // known.
    EXPECT_EQ(engine->desired(), DriftMode::sleep);
    EXPECT_EQ(engine->lastSuccessful(), DriftMode::mac);
    const auto texts = eventTexts();
    // Compares the last three events, since the setup's switch may have recorded its own before
    // them.
    EXPECT_EQ((Log(texts.end() - 3, texts.end())),
              (Log{"收到 macOS 即将睡眠通知。", "收到 macOS 即将睡眠通知。", "Mac 已唤醒，连接状态需要重新检查。"}));
}

TEST_F(Hooks, WakeRecoveryEndsAreWrittenIntoTheEngine) {
    engine->failWakeRecovery(ControllerFailure::reported("WAKE_RECOVERY_UNSTABLE", "唤醒恢复多次尝试后仍不稳定", "r"));
    EXPECT_EQ(engine->phase(), Phase::failed());
    EXPECT_EQ(failureCode(), "WAKE_RECOVERY_UNSTABLE");
    EXPECT_EQ(eventTexts(), (Log{"唤醒恢复停止 [WAKE_RECOVERY_UNSTABLE]：唤醒恢复多次尝试后仍不稳定"}));
    EXPECT_FALSE(engine->desired());

    // Confirming clears the failure left by the failed recovery and sets the modes. It writes no
    // event, so the count stays at 1.
    engine->confirmWakeRecovery(DriftMode::ipad);
    EXPECT_EQ(engine->phase(), Phase::ready(DriftMode::ipad));
    EXPECT_FALSE(engine->failure());
    EXPECT_EQ(engine->lastSuccessful(), DriftMode::ipad);
    EXPECT_EQ(engine->desired(), DriftMode::ipad);
    EXPECT_EQ(engine->events().size(), 1u);
}

TEST_F(Hooks, ARepairedDisplayRecordClearsOnlyItsOwnFailure) {
    const auto missing = ControllerFailure::reported("VIRTUAL_RECORD_MISSING", "m", "r");
    const auto mismatch = ControllerFailure::reported("VIRTUAL_SIZE_MISMATCH", "尺寸不符", "r");
    constexpr const char* repaired = "备用屏幕记录已修复；等待用户再次选择模式，未自动切换连接。";

    Access::setFailure(*engine, missing, false);
    // An empty argument means that the check after the repair found nothing wrong, so the failure
    // goes away altogether.
    engine->displayRecordRecovered(std::nullopt);
    EXPECT_FALSE(engine->failure());
    EXPECT_EQ(engine->phase(), Phase::idle());
    EXPECT_EQ(eventTexts(), (Log{repaired}));

    Access::setFailure(*engine, missing, false);
    // The record is back but the size is wrong, so the new failure takes the place of the old one
    // and the phase stays failed.
    engine->displayRecordRecovered(mismatch);
    EXPECT_EQ(failureCode(), "VIRTUAL_SIZE_MISMATCH");
    EXPECT_EQ(engine->phase(), Phase::failed());

    // Another failure shown, another mismatch code, or real work running: nothing happens.
    engine->displayRecordRecovered(std::nullopt);
    EXPECT_EQ(failureCode(), "VIRTUAL_SIZE_MISMATCH");
    Access::setFailure(*engine, missing, false);
    // NATIVE_FAILED is not a result that may replace the missing record, so the shown failure is
    // kept.
    engine->displayRecordRecovered(nativeFailed);
    EXPECT_EQ(failureCode(), "VIRTUAL_RECORD_MISSING");
    // Busy without refreshing stands for a real operation. During a mere refresh the repair is
    // accepted, as the refresh test shows.
    Access::setBusy(*engine, true, false);
    engine->displayRecordRecovered(std::nullopt);
    EXPECT_EQ(failureCode(), "VIRTUAL_RECORD_MISSING");
    // One event for the plain repair and one for the size mismatch; the three ignored calls added
    // none.
    EXPECT_EQ(engine->events().size(), 2u);
}

}  // namespace
}  // namespace zd::core
