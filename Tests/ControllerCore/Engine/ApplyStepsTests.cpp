/*
 * Runs the engine's private apply step for each drift mode against a scripted backend in virtual
 * time, and checks the order of backend calls, the recorded events and the way the run ends. A
 * test queues snapshots and replies, calls apply, then compares the backend's log and the engine's
 * events with exact lists. The log belongs to the backend and is cleared by hand, while the events
 * belong to the engine. A test with several runs therefore clears the first and rebuilds the
 * second whenever it needs a fresh history.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "EngineHarness.hpp"

namespace zd::core {
namespace {

using namespace test::links;

using test::BackendCall;
using test::EngineHarness;
using test::Log;
using test::Reply;
using test::ScriptedBackend;

// These texts are compared character by character with the engine's events, so a change of wording
// there has to be repeated here.
constexpr const char* displayReady = "备用虚拟屏幕已就绪。";
constexpr const char* layoutApplied = "已应用 iPad 主屏与虚拟屏幕镜像。";
constexpr const char* universalUnconfirmed = "键鼠断开状态暂时无法确认，继续直接恢复随航；不重复点击键鼠菜单。";

// n counts from 1, so attemptEvent(2) gives "随航第 2 次尝试未通过状态检查。".
std::string attemptEvent(int n) { return "随航第 " + std::to_string(n) + " 次尝试未通过状态检查。"; }



using ApplySteps = EngineHarness;

TEST_F(ApplySteps, StowOnlyPreparesTheDisplay) {
    EXPECT_EQ(apply(DriftMode::sleep), "ok");
    EXPECT_EQ(backend->log(), (Log{"prepareDisplay"}));
    EXPECT_EQ(eventTexts(), (Log{displayReady}));
    // apply never publishes: the transition does.
    EXPECT_EQ(engine->phase(), Phase::idle());
    // The link still reads unknown because the run inspected nothing and apply left the engine's
    // snapshot as it was built.
    EXPECT_EQ(engine->snapshot().sidecar, LinkState::unknown);
}

TEST_F(ApplySteps, MacModeReusesTheStartingSnapshotUnlessUniversalControlGoesFirst) {
    // Universal Control unknown at the start: no switch, and the first attempt inspects no more.
    backend->scriptSnapshots({universalUnknown, sidecarUp});
    // Two snapshots meet two inspections: universalUnknown is the starting one, which attempt 1
    // reuses, and sidecarUp is the check after setSidecar(true). An inspection too many would show
    // up in the log below.
    EXPECT_EQ(apply(DriftMode::mac), "ok");
    EXPECT_EQ(backend->log(), (Log{"prepareDisplay", "inspect(false)", "setSidecar(true)", "inspect(false)",
                                   "configureLayout"}));
    EXPECT_EQ(eventTexts(), (Log{displayReady, layoutApplied}));

    // Sidecar already up: no connection request.
    backend->clearLog();
    // A link that is up at the start is still read a second time before the layout is touched,
    // hence two snapshots.
    backend->scriptSnapshots({sidecarUp, sidecarUp});
    EXPECT_EQ(apply(DriftMode::mac), "ok");
    EXPECT_EQ(backend->log(), (Log{"prepareDisplay", "inspect(false)", "inspect(false)", "configureLayout"}));

    // Universal Control connected: switched off once, checked with a live reading, then the first
    // attempt inspects afresh.
    backend->clearLog();
    // In order these answer the starting inspection, the live reading after the switch, the
    // attempt's own look and the check after connecting. The attempt cannot reuse the starting
    // snapshot here, because that one was taken before the switch.
    backend->scriptSnapshots({universalUp, sidecarDown, sidecarDown, sidecarUp});
    EXPECT_EQ(apply(DriftMode::mac), "ok");
    EXPECT_EQ(backend->log(), (Log{"prepareDisplay", "inspect(false)", "setUniversal(false)", "inspect(true)",
                                   "inspect(false)", "setSidecar(true)", "inspect(false)", "configureLayout"}));
}

TEST_F(ApplySteps, SwitchingUniversalControlOffToleratesExactlySixCodes) {
    for (const char* code : {"UC_TARGET_NOT_FOUND", "UC_NOT_VERIFIED", "UC_UNREADABLE", "UC_CLICK_FAILED",
                             "ACCESSIBILITY_REQUIRED", "ACCESSIBILITY_UNAVAILABLE"}) {
        // A new engine per code starts with an empty event list. The backend is shared by the
        // passes, so its log has to be cleared separately.
        engine = makeEngine();
        backend->clearLog();
        backend->state = sidecarUp;
        // One snapshot is queued for the starting inspection; the later ones are answered from
        // backend->state, which has Sidecar up.
        backend->scriptSnapshots({universalUp});
        backend->script(BackendCall::setUniversal, Reply::fail(ControllerFailure::reported(code, "m", "r")));
        EXPECT_EQ(apply(DriftMode::mac), "ok") << code;
        EXPECT_EQ(eventTexts(),
                  (Log{displayReady,
                       std::string("键鼠菜单无法核验 [") + code + "]，继续直接恢复随航；不重复点击键鼠菜单。",
                       layoutApplied}));
        // Sidecar is already up, so the attempt only inspects.
        EXPECT_EQ(backend->log(), (Log{"prepareDisplay", "inspect(false)", "setUniversal(false)", "inspect(false)",
                                       "inspect(false)", "configureLayout"}));
    }

    // Any other failure of the switch, or of the reading after it, ends the run before Sidecar.
    for (const char* code : {"UC_DISABLED", "UC_STILL_ACTIVE", "NATIVE_FAILED"}) {
        engine = makeEngine();
        backend->clearLog();
        backend->scriptSnapshots({universalUp});
        backend->script(BackendCall::setUniversal, Reply::fail(ControllerFailure::reported(code, "m", "r")));
        // The failure comes out with its own code, and the single event shows that no attempt was
        // counted.
        EXPECT_EQ(apply(DriftMode::mac), code);
        EXPECT_EQ(backend->count(BackendCall::setSidecar), 0u);
        EXPECT_EQ(eventTexts(), (Log{displayReady}));
    }
    engine = makeEngine();
    backend->clearLog();
    backend->scriptSnapshots({universalUp});
    // The starting inspection takes the queued universalUp, so this failure lands on the second
    // one, the live reading after the switch.
    backend->script(BackendCall::inspect, Reply::fail(std::runtime_error("reading failed")));
    // A plain std::runtime_error carries no code and outcome does not catch it, so the throw
    // itself is checked here.
    EXPECT_THROW(rt.run(TransitionEngineTestAccess::apply(*engine, rt.op(), DriftMode::mac)), std::runtime_error);
    EXPECT_EQ(backend->count(BackendCall::setSidecar), 0u);
}

TEST_F(ApplySteps, TheLiveReadingAfterSwitchingOffDecides) {
    // Still connected: "UC_STILL_ACTIVE", nothing more.
    backend->scriptSnapshots({universalUp, universalUp});
    // failureOf keeps the whole failure, so the message can be checked too; the apply helper would
    // give the code alone.
    const auto still = test::failureOf(rt, TransitionEngineTestAccess::apply(*engine, rt.op(), DriftMode::mac));
    ASSERT_TRUE(still);
    EXPECT_EQ(still->codeText(), "UC_STILL_ACTIVE");
    EXPECT_EQ(still->message(), "通用控制仍显示已连接");
    EXPECT_EQ(backend->count(BackendCall::setSidecar), 0u);

    // Unknown: an event, then Sidecar as usual.
    engine = makeEngine();
    backend->clearLog();
    // The second snapshot is the live reading that leaves Universal Control unknown; the last two
    // serve the attempt, which goes from down to up.
    backend->scriptSnapshots({universalUp, universalUnknown, sidecarDown, sidecarUp});
    EXPECT_EQ(apply(DriftMode::mac), "ok");
    EXPECT_EQ(eventTexts(), (Log{displayReady, universalUnconfirmed, layoutApplied}));
    // An unconfirmed result is no reason to click again: the switch is requested once and the run
    // moves on.
    EXPECT_EQ(backend->count(BackendCall::setUniversal), 1u);
}

TEST_F(ApplySteps, TwoSidecarAttemptsWithoutADeadlineOneWithAny) {
    backend->state = sidecarDown;
    const auto failure = test::failureOf(rt, TransitionEngineTestAccess::apply(*engine, rt.op(), DriftMode::mac));
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->codeText(), "NOT_VERIFIED");
    EXPECT_EQ(failure->message(), "Mac 模式尚未通过连接检查");
    // Sidecar reads down in every inspection, so each attempt runs its full course: request,
    // check, settle, second check. Only after the second check fails does the attempt count as
    // unsuccessful.
    EXPECT_EQ(backend->log(), (Log{"prepareDisplay", "inspect(false)",
                                   // attempt 1 uses the starting snapshot
                                   "setSidecar(true)", "inspect(false)", "settle", "inspect(false)",
                                   // attempt 2 inspects first, without a pause between
                                   "inspect(false)", "setSidecar(true)", "inspect(false)", "settle", "inspect(false)"}));
    EXPECT_EQ(eventTexts(), (Log{displayReady, attemptEvent(1), attemptEvent(2)}));
    EXPECT_EQ(rt.now(), 1000);

    engine = makeEngine();
    backend->clearLog();
    // An hour is far more than the run uses, so it is the mere presence of a deadline, not its
    // passing, that cuts the attempts from two to one.
    const auto far = rt.op().withDeadline(rt.now() + 3600);
    EXPECT_EQ(apply(far, DriftMode::mac), "NOT_VERIFIED");
    EXPECT_EQ(backend->count(BackendCall::setSidecar), 1u);
    EXPECT_EQ(backend->count(BackendCall::settle), 1u);
    EXPECT_EQ(eventTexts(), (Log{displayReady, attemptEvent(1)}));
    // The caller's deadline has to reach each backend call unchanged. The comparison uses the
    // clock after the run, so it holds only if the run took no virtual time.
    for (const auto& call : backend->calls()) EXPECT_EQ(call.deadline, rt.now() + 3600) << call.text;
}

TEST_F(ApplySteps, TheLastAttemptsOutcomeEndsTheRun) {
    // A backend error, then not connected: "NOT_VERIFIED".
    backend->state = sidecarDown;
    // Only the first request fails. Attempt 2 gets through its request but still reads the link as
    // down, and that later result is the one reported.
    backend->script(BackendCall::setSidecar, Reply::fail(nativeFailed));
    EXPECT_EQ(apply(DriftMode::mac), "NOT_VERIFIED");
    EXPECT_EQ(eventTexts(), (Log{displayReady, attemptEvent(1), attemptEvent(2)}));

    // Not connected, then a backend error: that error.
    engine = makeEngine();
    // The successful reply goes first in the queue so that the failure falls on attempt 2.
    backend->script(BackendCall::setSidecar, Reply::ok());
    backend->script(BackendCall::setSidecar, Reply::fail(nativeFailed));
    EXPECT_EQ(apply(DriftMode::mac), "NATIVE_FAILED");
    EXPECT_EQ(eventTexts(), (Log{displayReady, attemptEvent(1), attemptEvent(2)}));
}

TEST_F(ApplySteps, AVetoCountsAsAnUnsuccessfulAttemptAndEndsAsACancellation) {
    backend->state = sidecarDown;
    int asked = 0;
    // The validator counts its calls, which shows where it is consulted: two calls for two
    // attempts, and none of them for preparing the display or inspecting.
    const auto vetoed = rt.op().withValidator([&] {
        ++asked;
        return false;
    });
    EXPECT_EQ(apply(vetoed, DriftMode::mac), "CANCELLED");
    EXPECT_EQ(asked, 2);
    // The veto comes before the request is sent. It is held back as an attempt's result and
    // surfaces as a cancellation only once the second attempt is vetoed as well.
    EXPECT_EQ(backend->count(BackendCall::setSidecar), 0u);
    EXPECT_EQ(eventTexts(), (Log{displayReady, attemptEvent(1), attemptEvent(2)}));
}

TEST_F(ApplySteps, ADeadlinePassingInsideAStepEndsTheRunWithoutAnAttemptEvent) {
    backend->state = sidecarDown;
    // The reply takes 10 seconds and the deadline is 5 away, so the backend's error arrives too
    // late. The timeout wins over NATIVE_FAILED, and no attempt event is written.
    backend->script(BackendCall::setSidecar, Reply::fail(nativeFailed).taking(10));
    EXPECT_EQ(apply(rt.op().withDeadline(rt.now() + 5), DriftMode::mac), "WAKE_RECOVERY_TIMEOUT");
    EXPECT_EQ(eventTexts(), (Log{displayReady}));

    // The same when switching Universal Control off fails with a tolerated code too late.
    engine = makeEngine();
    backend->clearLog();
    backend->scriptSnapshots({universalUp});
    backend->script(BackendCall::setUniversal,
                    Reply::fail(ControllerFailure::reported("UC_CLICK_FAILED", "m", "r")).taking(10));
    // In time, this code would be tolerated and recorded as an event. Past the deadline neither
    // happens, and Sidecar is not requested.
    EXPECT_EQ(apply(rt.op().withDeadline(rt.now() + 5), DriftMode::mac), "WAKE_RECOVERY_TIMEOUT");
    EXPECT_EQ(eventTexts(), (Log{displayReady}));
    EXPECT_EQ(backend->count(BackendCall::setSidecar), 0u);
}

TEST_F(ApplySteps, ALayoutFailureEndsTheRunWithSidecarLeftUp) {
    backend->scriptSnapshots({sidecarDown, sidecarUp});
    backend->script(BackendCall::configureLayout, Reply::fail(nativeFailed));
    EXPECT_EQ(apply(DriftMode::mac), "NATIVE_FAILED");
    // The count covers both directions of setSidecar, so 1 means that the layout failure led
    // neither to a second attempt nor to a setSidecar(false) that would undo the link.
    EXPECT_EQ(backend->count(BackendCall::setSidecar), 1u);
    EXPECT_EQ(backend->log().back(), "configureLayout");
    EXPECT_EQ(eventTexts(), (Log{displayReady}));
}

TEST_F(ApplySteps, IPadModeReleasesSidecarSettlesChecksThenSwitchesUniversalControlOn) {
    backend->scriptSnapshots({sidecarDown, sidecarDown});
    EXPECT_EQ(apply(DriftMode::ipad), "ok");
    // With Sidecar already down the release request is skipped, but settling and the second
    // inspection still happen before Universal Control is switched on.
    EXPECT_EQ(backend->log(),
              (Log{"prepareDisplay", "inspect(false)", "settle", "inspect(false)", "setUniversal(true)"}));
    // The event announces a verification, yet apply stops at the request: no inspection follows
    // setUniversal(true) in the log.
    EXPECT_EQ(eventTexts(), (Log{displayReady, "已执行通用控制连接，正在核验。"}));

    // An unknown link is treated like a connected one: it may be up, so the release is requested
    // in both cases.
    for (auto start : {LinkState::connected, LinkState::unknown}) {
        backend->clearLog();
        backend->scriptSnapshots({ScriptedBackend::snapshot(start, LinkState::disconnected, true, true), sidecarDown});
        EXPECT_EQ(apply(DriftMode::ipad), "ok");
        EXPECT_EQ(backend->log(), (Log{"prepareDisplay", "inspect(false)", "setSidecar(false)", "settle",
                                       "inspect(false)", "setUniversal(true)"}));
    }
}

TEST_F(ApplySteps, IPadModeStopsWhileSidecarIsNotConfirmedDown) {
    // The reading after the release is unknown rather than connected. That is enough to stop,
    // because only a confirmed disconnection lets Universal Control go on.
    backend->scriptSnapshots({sidecarUp, ScriptedBackend::snapshot(LinkState::unknown, LinkState::unknown, true, false)});
    const auto failure = test::failureOf(rt, TransitionEngineTestAccess::apply(*engine, rt.op(), DriftMode::ipad));
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->codeText(), "SIDECAR_STILL_ACTIVE");
    EXPECT_EQ(failure->message(), "随航尚未确认断开");
    EXPECT_EQ(backend->count(BackendCall::setUniversal), 0u);

    // iPad mode catches nothing: a backend failure passes through unchanged.
    engine = makeEngine();
    backend->clearLog();
    backend->script(BackendCall::settle, Reply::fail(nativeFailed));
    EXPECT_EQ(apply(DriftMode::ipad), "NATIVE_FAILED");
}

TEST_F(ApplySteps, ACancelledOperationCallsNothing) {
    auto op = rt.op();
    // The cancellation comes before apply starts, so it must be noticed ahead of the first step;
    // even prepareDisplay is not called.
    op.cancel();
    EXPECT_EQ(apply(op, DriftMode::mac), "CANCELLED");
    EXPECT_TRUE(backend->calls().empty());
    EXPECT_TRUE(engine->events().empty());
}

}  // namespace
}  // namespace zd::core
