/*
 * Runs whole transitions of TransitionEngine against a scripted backend and compares the order of
 * backend calls, the events and the published state. A switch goes from preflight and a first
 * inspection through the changes to a verifying inspection; a mode already verified ends after the
 * first. A failure after a change can lead to a rollback to the mode the first inspection
 * verified, and then to one final inspection. A stow ends Sidecar if it is up, asks for sleep and
 * gives way to sleep and wake notifications. Scripted snapshots are used up in order, one per
 * inspection, after which backend->state answers.
 */
#include <gtest/gtest.h>

#include <iostream>
#include <stdexcept>

#include "ControllerCore/Engine/DemoBackend.hpp"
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

// Sidecar cannot be read here, so a stow cannot tell whether there is a link to end.
const auto transitionSidecarUnknown = ScriptedBackend::snapshot(LinkState::unknown, LinkState::unknown, true, false);


// Compared word for word with the engine's events, so a change of wording there must be repeated
// here.
constexpr const char* transitionDisplayReady = "备用虚拟屏幕已就绪。";
constexpr const char* transitionLayoutApplied = "已应用 iPad 主屏与虚拟屏幕镜像。";
constexpr const char* alreadyThere = "当前状态已符合目标，无需重复连接。";
constexpr const char* stopped = "操作已停止；不继续执行切换或回滚。";
constexpr const char* stowNotice = "正在收起：先结束随航，再让 Mac 睡眠。";
constexpr const char* sidecarEnded = "已确认随航结束，正在请求 Mac 睡眠。";
constexpr const char* sleepSent = "睡眠请求已发送；等待系统通知，iPad 请单独锁屏。";
constexpr const char* sleepConfirmed = "收起请求已由系统睡眠通知确认。";

// Fixture shared by the suites below. sunk and firstEvent describe the same starting point, so
// they have to be reset together, or the last comparison in expectOutcome fails.
struct Transition : EngineHarness {
    bool transition(DriftMode mode, bool reconnect = false) { return transition(rt.op(), mode, reconnect); }
    bool transition(Op op, DriftMode mode, bool reconnect = false) {
        return rt.run(engine->transition(std::move(op), mode, reconnect));
    }
    // Hands back a running task, so a test can act on the engine while a held backend call keeps
    // it suspended.
    Task<bool> start(DriftMode mode, bool reconnect = false) {
        return spawn(rt.executor(), rt.op(),
                     [this, mode, reconnect](Op op) { return engine->transition(op, mode, reconnect); });
    }

    // Runs a transition, cancels it while the next call of `call` waits, and returns its result.
    bool cancelledDuring(BackendCall call, DriftMode mode) {
        // The hold must be in place before the run starts. It is not released here, so the run has
        // to end through the cancellation.
        auto hold = backend->hold(call);
        auto task = start(mode);
        // EXPECT, because ASSERT needs a function that returns void.
        EXPECT_TRUE(zd::testing::advanceUntil(rt, [&] { return hold->reached(); }));
        task.cancel();
        return rt.run(task.join());
    }

    // The events since the arrangement of the test.
    std::vector<std::string> runEvents() const {
        auto all = eventTexts();
        // firstEvent is an index into the whole log, valid only while the engine has trimmed
        // nothing; it keeps 200 events.
        return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(firstEvent), all.end());
    }
    std::size_t firstEvent = 0;

    void freshEngine() {
        // The new engine has no verified mode and an empty log. Of the backend, only the log is
        // cleared here, so a test that needs certain links sets them afterwards.
        engine = makeEngine();
        firstEvent = 0;
        sunk.clear();
        backend->clearLog();
    }

    // What a run leaves published.
    void expectOutcome(const Phase& phase, std::optional<std::string> failureCode, std::optional<DriftMode> desired,
                       std::optional<DriftMode> lastSuccessful) {
        EXPECT_EQ(engine->phase(), phase) << engine->phase().title();
        EXPECT_EQ(engine->failure() ? std::optional(engine->failure()->codeText()) : std::nullopt, failureCode);
        EXPECT_EQ(engine->desired(), desired);
        EXPECT_EQ(engine->lastSuccessful(), lastSuccessful);
        EXPECT_FALSE(engine->isBusy());
        EXPECT_EQ(sunk, runEvents());
    }

    // Verifies Mac mode first, so that a later run has a rollback target and a verified mode to keep.
    void startInMacMode() {
        backend->state = mac;
        // A failed ASSERT leaves only this helper, not the test that called it.
        ASSERT_TRUE(transition(DriftMode::mac));
        // Drops the events and calls of the preparation, so later comparisons start with the run
        // under test. backend->state stays at Mac mode.
        firstEvent = engine->events().size();
        sunk.clear();
        backend->clearLog();
    }
};

std::string failed(const ControllerFailure& f) {
    return "失败 [" + f.codeText() + "]：" + f.message();
}
std::string failed(const std::string& code, const std::string& message) { return "失败 [" + code + "]：" + message; }

TEST_F(Transition, AnAlreadyVerifiedModeChangesNothing) {
    // The carried snapshot is 30 seconds old. The run takes its own reading and replaces it, which
    // the last two checks show.
    engine = makeEngine(aged(mac, 30));
    backend->state = mac;
    EXPECT_TRUE(transition(DriftMode::mac));
    EXPECT_EQ(backend->log(), (Log{"preflight(mac)", "inspect(true)"}));
    EXPECT_EQ(runEvents(), (Log{"开始：Mac 模式", alreadyThere}));
    expectOutcome(Phase::ready(DriftMode::mac), std::nullopt, DriftMode::mac, DriftMode::mac);
    EXPECT_EQ(engine->lastRequested(), DriftMode::mac);
    EXPECT_FALSE(engine->snapshotCarried());
    EXPECT_EQ(engine->snapshot().checkedAt, rt.wallNow());
}

TEST_F(Transition, LiveUniversalReadingsOnlyWhereTheModeNeedsThem) {
    // Mac mode under a deadline skips the live reading; iPad mode always takes it.
    const auto bounded = rt.op().withDeadline(rt.now() + 90);
    backend->state = sidecarDown;
    // One per inspection: the link is down at first and after the display is prepared, up after
    // setSidecar(true), and Mac mode is verified after the layout.
    backend->scriptSnapshots({sidecarDown, sidecarDown, sidecarUp, mac});
    EXPECT_TRUE(transition(bounded, DriftMode::mac));
    // The argument of inspect is the live reading flag. It is false throughout this bounded run,
    // while Mac mode without a deadline begins with inspect(true).
    EXPECT_EQ(backend->log(), (Log{"preflight(mac)", "inspect(false)", "prepareDisplay", "inspect(false)",
                                   "setSidecar(true)", "inspect(false)", "configureLayout", "inspect(false)"}));
    EXPECT_EQ(runEvents(), (Log{"开始：Mac 模式", transitionDisplayReady, transitionLayoutApplied, "完成：Mac 模式，连接状态已核验。"}));
    expectOutcome(Phase::ready(DriftMode::mac), std::nullopt, DriftMode::mac, DriftMode::mac);

    backend->clearLog();
    backend->scriptSnapshots({mac, mac, sidecarDown, ipad});
    EXPECT_TRUE(transition(bounded, DriftMode::ipad));
    // The live readings are the first and the last, the two that judge iPad mode; the middle ones
    // only follow the Sidecar link.
    EXPECT_EQ(backend->log(), (Log{"preflight(ipad)", "inspect(true)", "prepareDisplay", "inspect(false)",
                                   "setSidecar(false)", "settle", "inspect(false)", "setUniversal(true)",
                                   "inspect(true)"}));
    expectOutcome(Phase::ready(DriftMode::ipad), std::nullopt, DriftMode::ipad, DriftMode::ipad);
    // The log was cleared between the runs, so these are the calls of the iPad run. The comparison
    // relies on the virtual clock standing still in both runs.
    for (const auto& call : backend->calls()) EXPECT_EQ(call.deadline, rt.now() + 90) << call.text;
}

TEST_F(Transition, ABusyEngineRefusesWithoutSideEffects) {
    auto hold = backend->hold(BackendCall::preflight);
    auto first = start(DriftMode::mac);
    ASSERT_TRUE(zd::testing::advanceUntil(rt, [&] { return hold->reached(); }));
    EXPECT_TRUE(engine->isBusy());
    EXPECT_EQ(engine->phase(), Phase::switching(DriftMode::mac));

    const auto events = runEvents();
    EXPECT_FALSE(transition(DriftMode::ipad));
    EXPECT_EQ(runEvents(), events);
    EXPECT_EQ(engine->phase(), Phase::switching(DriftMode::mac));
    EXPECT_EQ(engine->lastRequested(), DriftMode::mac);
    EXPECT_EQ(engine->desired(), DriftMode::mac);
    // Still the one held preflight: the refused request did not get as far as the backend.
    EXPECT_EQ(backend->calls().size(), 1u);

    // Without the release the first run would stay suspended and the join would not complete.
    hold->release();
    EXPECT_FALSE(rt.run(first.join()));  // the scripted links never verify
    EXPECT_FALSE(engine->isBusy());
}

TEST_F(Transition, FailuresBeforeAnyChangeNeverRollBack) {
    struct Case {
        const char* name;
        BackendCall failing;
    };
    for (const Case c : {Case{"preflight", BackendCall::preflight}, Case{"first inspection", BackendCall::inspect}}) {
        startInMacMode();
        // Fails one call only. In the second case that is the first inspection, so the final one
        // succeeds again from backend->state.
        backend->script(c.failing, Reply::fail(nativeFailed));
        EXPECT_FALSE(transition(DriftMode::ipad)) << c.name;
        EXPECT_EQ(runEvents(), (Log{"开始：iPad 模式", failed(nativeFailed)})) << c.name;
        EXPECT_EQ(backend->log().back(), "inspect(false)") << c.name;  // the final inspection
        // The verified mode stands: nothing was changed.
        expectOutcome(Phase::failed(), "NATIVE_FAILED", DriftMode::ipad, DriftMode::mac);
        EXPECT_EQ(engine->failure()->message(), "原生助手失败");
        EXPECT_EQ(engine->snapshot(), aged(mac, 0));
    }

    // Any other error is normalised; the final inspection's own failure is ignored.
    freshEngine();
    backend->script(BackendCall::preflight, Reply::fail(std::runtime_error("disk gone")));
    // Preflight has already failed by then, so this reply goes to the final inspection.
    backend->script(BackendCall::inspect, Reply::fail(nativeFailed));
    EXPECT_FALSE(transition(DriftMode::mac));
    EXPECT_EQ(engine->failure()->codeText(), "OPERATION_FAILED");
    EXPECT_EQ(engine->failure()->message(), "disk gone");
    // No reading succeeded, so the snapshot is still the unknown one the engine began with.
    EXPECT_EQ(engine->snapshot().sidecar, LinkState::unknown);
}

TEST_F(Transition, AVetoOrACancellationStopsWithoutAFailure) {
    startInMacMode();
    const auto vetoed = rt.op().withValidator([] { return false; });
    backend->state = sidecarDown;
    EXPECT_FALSE(transition(vetoed, DriftMode::mac));
    // The veto takes hold after preflight. Unlike a failure, a stop is followed by no final
    // inspection.
    EXPECT_EQ(backend->log(), (Log{"preflight(mac)"}));
    EXPECT_EQ(runEvents(), (Log{"开始：Mac 模式", stopped}));
    expectOutcome(Phase::idle(), std::nullopt, DriftMode::mac, DriftMode::mac);
    sunk.clear();
    firstEvent = engine->events().size();

    // Cancelled while the backend works: the same stop, and the snapshot stays as published.
    backend->clearLog();
    // Enough for the first inspection and the one after the display is prepared; the run then
    // waits in setSidecar(true).
    backend->scriptSnapshots({sidecarDown, sidecarDown});
    EXPECT_FALSE(cancelledDuring(BackendCall::setSidecar, DriftMode::mac));
    EXPECT_EQ(runEvents().back(), stopped);
    EXPECT_EQ(backend->log().back(), "setSidecar(true)");
    EXPECT_EQ(engine->snapshot().sidecar, LinkState::disconnected);
    expectOutcome(Phase::idle(), std::nullopt, DriftMode::mac, DriftMode::mac);
}

TEST_F(Transition, ReconnectingTheDisplayTakesSidecarDownFirst) {
    // In order: Sidecar up, down after the release, still down after the display is prepared
    // again, up after reconnecting, and verified after the layout.
    backend->scriptSnapshots({mac, sidecarDown, sidecarDown, sidecarUp, mac});
    // The flag bypasses the early exit for a mode that is already verified; without it the run
    // would end after the first inspection.
    EXPECT_TRUE(transition(DriftMode::mac, true));
    EXPECT_EQ(backend->log(),
              (Log{"preflight(mac)", "inspect(true)", "prepareDisplay", "setSidecar(false)", "settle", "inspect(false)",
                   "prepareDisplay", "inspect(false)", "setSidecar(true)", "inspect(false)", "configureLayout",
                   "inspect(true)"}));
    EXPECT_EQ(runEvents(), (Log{"开始：Mac 模式", "已释放后台随航连接，准备重新打开 iPad 随航画面。", transitionDisplayReady,
                                 transitionLayoutApplied, "完成：Mac 模式，连接状态已核验。"}));
    expectOutcome(Phase::ready(DriftMode::mac), std::nullopt, DriftMode::mac, DriftMode::mac);

    // Without Sidecar up, and for the other modes, the flag changes nothing.
    backend->clearLog();
    backend->state = ipad;
    EXPECT_TRUE(transition(DriftMode::ipad, true));
    EXPECT_EQ(backend->log(), (Log{"preflight(ipad)", "inspect(true)"}));
    backend->clearLog();
    backend->state = sidecarDown;
    backend->scriptSnapshots({sidecarDown, sidecarDown, sidecarUp, mac});
    EXPECT_TRUE(transition(DriftMode::mac, true));
    // One call, the connection itself; a release beforehand would have made it two.
    EXPECT_EQ(backend->count(BackendCall::setSidecar), 1u);
}

TEST_F(Transition, ASidecarThatDoesNotGoDownFailsTheReconnection) {
    // No snapshots are scripted, so each inspection shows Mac mode and the link still looks up
    // after setSidecar(false).
    backend->state = mac;
    EXPECT_FALSE(transition(DriftMode::mac, true));
    EXPECT_EQ(runEvents(), (Log{"开始：Mac 模式", failed("SIDECAR_STILL_ACTIVE", "随航未能重新打开")}));
    // The inspection after settle detects the link, and the last one is the final inspection. No
    // rollback comes between them.
    EXPECT_EQ(backend->log(), (Log{"preflight(mac)", "inspect(true)", "prepareDisplay", "setSidecar(false)", "settle",
                                   "inspect(false)", "inspect(false)"}));
    expectOutcome(Phase::failed(), "SIDECAR_STILL_ACTIVE", DriftMode::mac, std::nullopt);
    EXPECT_EQ(engine->failure()->remedy(), "共享画面仍可使用；请稍后重试进入随航。");
}

struct Rollback : Transition {
    // iPad mode from verified Mac mode, where Sidecar does not go down.
    void scriptFailedSwitchToIPad() {
        // The first reading makes Mac mode the rollback target, the second follows the display
        // step, and the third comes after settle, where Sidecar is still up and the switch fails.
        backend->scriptSnapshots({mac, mac, sidecarUp});
    }
    // Ends with the rollback's own display step, so a test appends only what differs after it.
    const std::vector<std::string> failedSwitch{"开始：iPad 模式", transitionDisplayReady,
                                                failed("SIDECAR_STILL_ACTIVE", "随航尚未确认断开"),
                                                "尝试恢复切换前已核验的Mac 模式。", transitionDisplayReady};
};

TEST_F(Rollback, RestoresTheModeVerifiedBeforeTheSwitch) {
    scriptFailedSwitchToIPad();
    // Queued behind the three above for the rollback: two readings with the link up, so no
    // setSidecar(true) is needed, then the one that verifies Mac mode.
    backend->scriptSnapshots({sidecarUp, sidecarUp, mac});
    // The queue is empty by the final inspection, which then reads this.
    backend->state = mac;
    EXPECT_FALSE(transition(DriftMode::ipad));
    auto expected = failedSwitch;
    expected.insert(expected.end(), {transitionLayoutApplied, "已恢复Mac 模式。原切换未完成。"});
    EXPECT_EQ(runEvents(), expected);
    EXPECT_EQ(backend->log(),
              (Log{"preflight(ipad)", "inspect(true)", "prepareDisplay", "inspect(false)", "setSidecar(false)", "settle",
                   "inspect(false)",
                   // the rollback, verified with a live reading, then the final inspection
                   "prepareDisplay", "inspect(false)", "inspect(false)", "configureLayout", "inspect(true)",
                   "inspect(false)"}));
    // desired goes back to the restored mode, while the phase and the failure still report the
    // switch that was asked for.
    expectOutcome(Phase::failed(), "SIDECAR_STILL_ACTIVE", DriftMode::mac, DriftMode::mac);
    EXPECT_EQ(engine->lastRequested(), DriftMode::ipad);
}

TEST_F(Rollback, AFailedRollbackForgetsTheVerifiedMode) {
    startInMacMode();
    scriptFailedSwitchToIPad();
    backend->scriptSnapshots({sidecarUp, sidecarUp, sidecarUp});  // the layout never shows
    EXPECT_FALSE(transition(DriftMode::ipad));
    auto expected = failedSwitch;
    expected.insert(expected.end(), {transitionLayoutApplied, "自动恢复未完成：Mac 模式尚未通过连接检查。请使用“恢复 Mac 模式”或外接显示器。"});
    EXPECT_EQ(runEvents(), expected);
    // The failure shown is the switch's own; the rollback's appears only in the events.
    expectOutcome(Phase::failed(), "SIDECAR_STILL_ACTIVE", std::nullopt, std::nullopt);
}

TEST_F(Rollback, ACancelledRollbackStopsQuietly) {
    scriptFailedSwitchToIPad();
    backend->scriptSnapshots({sidecarUp, sidecarUp});
    // The switch to iPad mode makes no configureLayout call, so this hold catches the rollback's.
    EXPECT_FALSE(cancelledDuring(BackendCall::configureLayout, DriftMode::ipad));
    EXPECT_EQ(runEvents(), failedSwitch);
    expectOutcome(Phase::idle(), std::nullopt, DriftMode::ipad, std::nullopt);
}

TEST_F(Rollback, ASpentDeadlineNeitherRollsBackNorRefreshes) {
    backend->scriptSnapshots({mac, mac});
    // Settling takes 10 seconds against a deadline of 5, so the time runs out after Sidecar has
    // already been told to go down.
    backend->script(BackendCall::settle, Reply::ok().taking(10));
    EXPECT_FALSE(transition(rt.op().withDeadline(rt.now() + 5), DriftMode::ipad));
    EXPECT_EQ(runEvents(), (Log{"开始：iPad 模式", transitionDisplayReady, failed("WAKE_RECOVERY_TIMEOUT", "唤醒恢复已达到时间上限")}));
    EXPECT_EQ(backend->log().back(), "settle");
    EXPECT_TRUE(engine->snapshot().verifies(DriftMode::mac, rt.wallNow()));  // the first inspection's
    expectOutcome(Phase::failed(), "WAKE_RECOVERY_TIMEOUT", DriftMode::ipad, std::nullopt);
}

using Stow = Transition;

TEST_F(Stow, AnUnknownSidecarRefusesToStow) {
    backend->state = transitionSidecarUnknown;
    EXPECT_FALSE(transition(DriftMode::sleep));
    EXPECT_EQ(runEvents(), (Log{"开始：收起设备", failed("STOW_STATE_UNKNOWN", "暂时无法确认随航状态，尚未睡眠")}));
    // The first reading decides the refusal, and the second is the final inspection after the
    // failure.
    EXPECT_EQ(backend->log(), (Log{"preflight(sleep)", "inspect(false)", "inspect(false)"}));
    expectOutcome(Phase::failed(), "STOW_STATE_UNKNOWN", DriftMode::sleep, std::nullopt);
}

TEST_F(Stow, WithSidecarDownItOnlyAsksForSleepAfterTheNotice) {
    const double start = rt.now();
    EXPECT_TRUE(transition(DriftMode::sleep));
    // The pause after the notice is the only virtual time spent; the tolerance absorbs
    // floating-point rounding.
    EXPECT_NEAR(rt.now() - start, 1.2, 1e-9);
    EXPECT_EQ(backend->log(), (Log{"preflight(sleep)", "inspect(false)", "requestSleep"}));
    EXPECT_EQ(runEvents(), (Log{"开始：收起设备", stowNotice, sleepSent}));
    expectOutcome(Phase::sleepRequested(), std::nullopt, DriftMode::sleep, std::nullopt);

    // A failed sleep request: the failure, no rollback (nothing was changed).
    backend->clearLog();
    backend->script(BackendCall::requestSleep, Reply::fail(nativeFailed));
    EXPECT_FALSE(transition(DriftMode::sleep));
    EXPECT_EQ(runEvents().back(), failed(nativeFailed));
    EXPECT_EQ(backend->log(), (Log{"preflight(sleep)", "inspect(false)", "requestSleep", "inspect(false)"}));
    expectOutcome(Phase::failed(), "NATIVE_FAILED", DriftMode::sleep, std::nullopt);
}

TEST_F(Stow, FromMacModeItEndsSidecarFirst) {
    startInMacMode();
    // Sidecar is up at first and down after settle; sleep is requested only after that second
    // reading.
    backend->scriptSnapshots({mac, sidecarDown});
    EXPECT_TRUE(transition(DriftMode::sleep));
    EXPECT_EQ(backend->log(), (Log{"preflight(sleep)", "inspect(false)", "prepareDisplay", "setSidecar(false)", "settle",
                                   "inspect(false)", "requestSleep"}));
    EXPECT_EQ(runEvents(), (Log{"开始：收起设备", stowNotice, sidecarEnded, sleepSent}));
    // A stow verifies nothing, and leaves the verified mode as it was.
    expectOutcome(Phase::sleepRequested(), std::nullopt, DriftMode::sleep, DriftMode::mac);

    // Sidecar stays up: the failure, then a rollback to Mac mode.
    freshEngine();
    // The second reading still shows Sidecar up, so the stow fails. The other three serve the
    // rollback, two before the layout and one to verify.
    backend->scriptSnapshots({mac, sidecarUp, sidecarUp, sidecarUp, mac});
    EXPECT_FALSE(transition(DriftMode::sleep));
    EXPECT_EQ(runEvents(), (Log{"开始：收起设备", stowNotice,
                                 failed("STOW_DISCONNECT_UNVERIFIED", "随航尚未结束，Mac 未进入睡眠"),
                                 "尝试恢复切换前已核验的Mac 模式。", transitionDisplayReady, transitionLayoutApplied,
                                 "已恢复Mac 模式。原切换未完成。"}));
    // The fresh engine had no verified mode, so Mac mode as the last successful one comes from the
    // rollback.
    expectOutcome(Phase::failed(), "STOW_DISCONNECT_UNVERIFIED", DriftMode::mac, DriftMode::mac);
    EXPECT_EQ(backend->count(BackendCall::requestSleep), 0u);

    // A failed sleep request after Sidecar went down rolls back too.
    freshEngine();
    // Here the second reading confirms the end and the sleep request fails. The rollback finds
    // Sidecar down at the third, connects, sees it up at the fourth and verifies at the fifth.
    backend->scriptSnapshots({mac, sidecarDown, sidecarDown, sidecarUp, mac});
    backend->script(BackendCall::requestSleep, Reply::fail(nativeFailed));
    EXPECT_FALSE(transition(DriftMode::sleep));
    EXPECT_EQ(runEvents().back(), "已恢复Mac 模式。原切换未完成。");
    expectOutcome(Phase::failed(), "NATIVE_FAILED", DriftMode::mac, DriftMode::mac);
}

TEST_F(Stow, ASleepOrWakeAnnouncedMeanwhileStopsIt) {
    // During the notice pause.
    {
        auto task = start(DriftMode::sleep);
        // Two events mean that the start and the notice are recorded and the run is in its pause.
        ASSERT_TRUE(zd::testing::advanceUntil(rt, [&] { return engine->events().size() == 2; }));
        EXPECT_EQ(runEvents().back(), stowNotice);
        engine->systemWillSleep();
        EXPECT_FALSE(rt.run(task.join()));
        EXPECT_EQ(runEvents(), (Log{"开始：收起设备", stowNotice, "收到 macOS 即将睡眠通知。", stopped}));
        EXPECT_EQ(backend->count(BackendCall::requestSleep), 0u);
        expectOutcome(Phase::sleeping(), std::nullopt, DriftMode::sleep, std::nullopt);
    }
    // While a backend call waits: the first inspection, then taking Sidecar down.
    for (auto call : {BackendCall::inspect, BackendCall::setSidecar}) {
        for (bool wake : {false, true}) {
            freshEngine();
            // Sidecar must be up, or the stow would skip setSidecar and that hold would not be
            // reached.
            backend->state = mac;
            auto hold = backend->hold(call);
            auto task = start(DriftMode::sleep);
            ASSERT_TRUE(zd::testing::advanceUntil(rt, [&] { return hold->reached(); }));
            if (wake) {
                engine->systemDidWake();
            } else {
                engine->systemWillSleep();
            }
            hold->release();
            EXPECT_FALSE(rt.run(task.join()));
            EXPECT_EQ(runEvents().back(), stopped);
            EXPECT_EQ(backend->count(BackendCall::requestSleep), 0u);
            // The stop does not overwrite the sleeping phase set by the notification; after a wake
            // the phase is idle.
            EXPECT_EQ(engine->phase(), wake ? Phase::idle() : Phase::sleeping());
            EXPECT_FALSE(engine->failure());
            EXPECT_EQ(engine->desired(), DriftMode::sleep);
        }
    }
}

TEST_F(Stow, ASleepNotificationDuringTheRequestConfirmsIt) {
    for (bool requestFails : {false, true}) {
        freshEngine();
        auto hold = std::make_shared<test::Hold>();
        // The reply is held back until the release, so the notification arrives while the request
        // is still open.
        backend->script(BackendCall::requestSleep, (requestFails ? Reply::fail(nativeFailed) : Reply::ok()).holding(hold));
        auto task = start(DriftMode::sleep);
        ASSERT_TRUE(zd::testing::advanceUntil(rt, [&] { return hold->reached(); }));
        engine->systemWillSleep();
        hold->release();
        // The notification counts as proof of sleep, so even a failed request ends in success with
        // no failure shown.
        EXPECT_TRUE(rt.run(task.join()));
        EXPECT_EQ(runEvents().back(), sleepConfirmed);
        expectOutcome(Phase::sleeping(), std::nullopt, DriftMode::sleep, std::nullopt);
    }
}

// A whole day of switching against the demo backend, with its account printed.
TEST(DemoTransitions, MacThenIPadThenStowThenBackAfterWake) {
    zd::test::VirtualRuntime rt;
    auto demo = std::make_shared<DemoBackend>(rt.clock());
    std::vector<std::string> journal;
    TransitionEngine engine(demo, 1.2, [&](const std::string& t) { journal.push_back(t); }, std::nullopt, rt.clock());
    const double start = rt.now();

    EXPECT_TRUE(rt.run(engine.transition(rt.op(), DriftMode::mac, false)));
    EXPECT_EQ(engine.phase(), Phase::ready(DriftMode::mac));

    EXPECT_TRUE(rt.run(engine.transition(rt.op(), DriftMode::ipad, false)));
    EXPECT_EQ(engine.phase(), Phase::ready(DriftMode::ipad));
    EXPECT_EQ(demo->state.universal, LinkState::connected);

    EXPECT_TRUE(rt.run(engine.transition(rt.op(), DriftMode::sleep, false)));
    EXPECT_EQ(engine.phase(), Phase::sleepRequested());
    engine.systemWillSleep();
    engine.systemDidWake();
    // Sleep and wake leave the stow as the desired mode and iPad mode as the last verified one.
    EXPECT_EQ(engine.desired(), DriftMode::sleep);
    EXPECT_EQ(engine.lastSuccessful(), DriftMode::ipad);

    EXPECT_TRUE(rt.run(engine.transition(rt.op(), DriftMode::mac, false)));
    EXPECT_EQ(engine.phase(), Phase::ready(DriftMode::mac));
    // One settle of iPad mode and the stow notice; Mac mode connects at the first attempt.
    EXPECT_NEAR(rt.now() - start, 0.3 + 1.2, 1e-9);

    // A Sidecar that will not connect: iPad mode is restored and the failure shown.
    EXPECT_TRUE(rt.run(engine.transition(rt.op(), DriftMode::ipad, false)));
    // Set only after iPad mode is verified, so the fault hits the switch back to Mac mode and the
    // rollback has a mode to return to.
    demo->fault = DemoBackend::Fault::connect;
    EXPECT_FALSE(rt.run(engine.transition(rt.op(), DriftMode::mac, false)));
    EXPECT_EQ(engine.failure()->codeText(), "DEMO_TIMEOUT");
    EXPECT_EQ(engine.lastSuccessful(), DriftMode::ipad);
    EXPECT_EQ(engine.events().back().message, "已恢复iPad 模式。原切换未完成。");

    std::cout << "demo event account:\n";
    for (const auto& e : engine.events()) std::cout << "  " << e.message << "\n";
    // Equal only while the run stays within the 200 events the engine keeps, since the journal is
    // not trimmed.
    EXPECT_EQ(journal.size(), engine.events().size());
}

}  // namespace
}  // namespace zd::core
