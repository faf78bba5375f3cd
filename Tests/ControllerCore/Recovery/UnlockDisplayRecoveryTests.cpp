/*
 * Drives UnlockDisplayRecovery one step at a time on virtual time and checks its status together
 * with the order of the calls it makes on a fake backend. A step asks whether the user's own
 * session is locked, begins the display with the seconds left, observes the iPad and, where
 * possible, connects. Budget, attempts and last error live in the recovery and carry over between
 * steps, so the order of steps and clock advances inside a test matters. Once finished or closed,
 * a further step returns without touching the backend.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "Tests/ControllerCore/AsyncOutcome.hpp"
#include "Tests/Fixtures/FakeUnlockDisplayBackend.hpp"
#include "Tests/Fixtures/Waits.hpp"

namespace zd::core {
namespace {

using test::FakeUnlockDisplayBackend;
using test::outcome;
using Calls = std::vector<std::string>;

constexpr const char* connectingText = "正在连接 iPad，准备 Mac 解锁界面。";
constexpr const char* attemptsSpent = "解锁画面多次连接未完成；正常解锁后仍会恢复睡前模式。";
constexpr const char* budgetSpent = "解锁画面的准备时间已结束；正常解锁后仍会恢复睡前模式。";
constexpr const char* cannotPrepare = "无法准备解锁画面；正常解锁后继续模式恢复。";
constexpr const char* retryingText = "解锁画面暂未连接，正在有限时间内重试；正常解锁不受影响。";

// The default policy gives a budget of 60 s, 3 attempts and 5 s between them, and the numbers in
// these tests rest on that. The backend must stay declared before the recovery, whose initializer
// passes it on.
struct UnlockDisplay : ::testing::Test {
    zd::test::VirtualRuntime rt;
    std::shared_ptr<FakeUnlockDisplayBackend> backend = std::make_shared<FakeUnlockDisplayBackend>();
    UnlockDisplayRecovery recovery{backend, WakeRecoveryPolicy()};

    std::string step() { return step(rt.op()); }
    std::string step(Op op) { return outcome(rt, recovery.step(std::move(op))); }
    const UnlockDisplayStatus& status() const { return recovery.status(); }
};

TEST_F(UnlockDisplay, WaitsForTheUsersOwnLockedSessionBeforeTheBudgetStarts) {
    EXPECT_EQ(status(), UnlockDisplayStatus());
    backend->ownLockedSession = false;
    EXPECT_EQ(step(), "ok");
    EXPECT_EQ(backend->calls, (Calls{"isOwnLockedSession", "end"}));
    EXPECT_EQ(status().state, "waitingForSession");
    EXPECT_EQ(status().detail, "等待本用户锁定会话；不会在首次登录前或其他用户会话连接。");
    EXPECT_EQ(status().elapsedSeconds, 0);

    // The budget runs from the first step in the own locked session.
    rt.advance(100);
    backend->ownLockedSession = true;
    EXPECT_EQ(step(), "ok");
    EXPECT_EQ(status().state, "waitingForIPad");
    EXPECT_EQ(status().detail, "等待 iPad 亮屏解锁，以显示 Mac 解锁界面。");
    // begin receives the seconds left, not the full allowance: 60 in the first locked step, then
    // 60 - 20 = 40. The 100 s spent waiting for the session are not charged.
    EXPECT_EQ(backend->beginSeconds, (std::vector<double>{60}));
    rt.advance(20);
    EXPECT_EQ(step(), "ok");
    EXPECT_EQ(status().elapsedSeconds, 20);
    EXPECT_EQ(backend->beginSeconds.back(), 40);
}

TEST_F(UnlockDisplay, RunsOnItsOwnBudgetWhateverTheCallerBound) {
    // A caller's deadline that has already passed does not stop the step.
    const auto bounded = rt.op().withDeadline(rt.now() - 1);
    EXPECT_EQ(step(bounded), "ok");
    // The backend sees a deadline of the recovery's own, 60 s from this first step, although the
    // caller's lay one second in the past.
    EXPECT_EQ(backend->deadlines, (std::vector<std::optional<double>>{rt.now() + 60}));

    // The own deadline passing inside the step is a retry, not a stop.
    backend->observeSeconds = 70;
    EXPECT_EQ(step(), "ok");
    EXPECT_EQ(status().state, "retrying");
    EXPECT_EQ(status().detail, retryingText);
    EXPECT_EQ(status().lastError, "WAKE_RECOVERY_TIMEOUT");
    EXPECT_EQ(status().elapsedSeconds, 70);

    // Spent: the next step finishes, ends the display once, and nothing runs afterwards.
    backend->calls.clear();
    EXPECT_EQ(step(), "ok");
    EXPECT_EQ(status().state, "finished");
    EXPECT_EQ(status().detail, budgetSpent);
    EXPECT_EQ(backend->calls, (Calls{"isOwnLockedSession", "end"}));
    backend->calls.clear();
    EXPECT_EQ(step(), "ok");
    EXPECT_TRUE(backend->calls.empty());
}

TEST_F(UnlockDisplay, AttemptsAreSpacedAndLimited) {
    backend->observation = {.connected = false, .available = true};
    backend->connectSeconds = 2;
    EXPECT_EQ(step(), "ok");
    EXPECT_EQ(status().attempts, 1);
    EXPECT_EQ(status().state, "connecting");
    EXPECT_EQ(status().detail, connectingText);
    // The first connect takes 2 s, and the spacing counts from its return, not from its start. The
    // second attempt therefore begins at 7 s and the third at 14 s, returning at 16 s. The closing
    // step at 21 s is well inside the 60 s budget, so the attempt limit is what finishes it.
    const double firstReturned = rt.now();

    // Within 5 s of the connect returning: no new attempt, the state stays.
    rt.advance(4.9);
    EXPECT_EQ(step(), "ok");
    EXPECT_EQ(backend->count("connect"), 1u);
    EXPECT_EQ(status().state, "connecting");

    rt.advance(0.1);
    EXPECT_EQ(rt.now(), firstReturned + 5);
    EXPECT_EQ(step(), "ok");
    EXPECT_EQ(backend->count("connect"), 2u);
    rt.advance(5);
    EXPECT_EQ(step(), "ok");
    EXPECT_EQ(status().attempts, 3);

    // Attempts spent: the next step without a connection finishes, even with the iPad away.
    rt.advance(5);
    backend->observation.available = false;
    backend->calls.clear();
    EXPECT_EQ(step(), "ok");
    EXPECT_EQ(status().state, "finished");
    EXPECT_EQ(status().detail, attemptsSpent);
    EXPECT_EQ(backend->count("end"), 1u);
    EXPECT_EQ(backend->count("connect"), 0u);
}

TEST_F(UnlockDisplay, AConnectionFoundWinsOverTheAttemptLimit) {
    backend->observation = {.connected = false, .available = true};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(step(), "ok");
        rt.advance(5);
    }
    ASSERT_EQ(status().attempts, 3);
    // All three attempts are used, yet a step that observes a live connection must report it, so
    // the connection check has to come before the limit.
    backend->observation = {.connected = true, .available = true, .layoutReady = false};
    EXPECT_EQ(step(), "ok");
    EXPECT_EQ(status().state, "connected");
    EXPECT_EQ(status().detail, "随航已连接，布局待解锁后修复；若看不到密码框，请使用备用登录方式。");
    backend->observation.layoutReady = true;
    EXPECT_EQ(step(), "ok");
    EXPECT_EQ(status().detail, "解锁画面的随航连接已建立，请在 iPad 上正常解锁 Mac。");

    // Closed from outside: the state stays, and later steps call nothing.
    recovery.close();
    EXPECT_EQ(backend->calls.back(), "end");
    EXPECT_EQ(status().state, "connected");
    backend->calls.clear();
    EXPECT_EQ(step(), "ok");
    EXPECT_TRUE(backend->calls.empty());
    recovery.close();
    EXPECT_EQ(backend->calls, (Calls{"end"}));
}

TEST_F(UnlockDisplay, FailuresRetryUnlessTheyCannotImprove) {
    // These codes finish the recovery in its first step, with end as the last call. Each code gets
    // a new recovery because a finished one ignores later steps.
    for (const char* code : {"NATIVE_HELPER_MISSING", "SETUP_REQUIRED", "DISPLAY_WAKE_FAILED"}) {
        auto fresh = std::make_shared<FakeUnlockDisplayBackend>();
        fresh->beginFailure = std::make_exception_ptr(ControllerFailure::reported(code, "m", "r"));
        UnlockDisplayRecovery r(fresh, WakeRecoveryPolicy());
        EXPECT_EQ(outcome(rt, r.step(rt.op())), "ok");
        EXPECT_EQ(r.status().state, "finished") << code;
        EXPECT_EQ(r.status().detail, cannotPrepare);
        EXPECT_EQ(r.status().lastError, code);
        EXPECT_EQ(fresh->calls.back(), "end");
        fresh->calls.clear();
        EXPECT_EQ(outcome(rt, r.step(rt.op())), "ok");
        EXPECT_TRUE(fresh->calls.empty());
    }

    backend->observation = {.connected = false, .available = true};
    backend->observeFailures.push_back(std::make_exception_ptr(ControllerFailure::reported("NATIVE_FAILED", "m", "r")));
    EXPECT_EQ(step(), "ok");
    EXPECT_EQ(status().state, "retrying");
    EXPECT_EQ(status().lastError, "NATIVE_FAILED");
    // The retry waits its 5 s even with the iPad available.
    EXPECT_EQ(step(), "ok");
    EXPECT_EQ(backend->count("connect"), 0u);
    EXPECT_EQ(status().state, "retrying");
    rt.advance(5);
    backend->connectFailure = std::make_exception_ptr(std::runtime_error("socket closed"));
    EXPECT_EQ(step(), "ok");
    // The failed observe used no attempt but the failed connect did, so the count is 1. An
    // exception that is not a ControllerFailure is recorded under a general code instead of its
    // own text.
    EXPECT_EQ(status().attempts, 1);
    EXPECT_EQ(status().lastError, "UNLOCK_DISPLAY_FAILED");
    // A later success does not clear the last error.
    backend->connectFailure = nullptr;
    // No time has passed since the failed connect: the retry delay holds back new attempts, not
    // the discovery of an existing connection.
    backend->observation.connected = true;
    EXPECT_EQ(step(), "ok");
    EXPECT_EQ(status().state, "connected");
    EXPECT_EQ(status().lastError, "UNLOCK_DISPLAY_FAILED");
}

TEST_F(UnlockDisplay, TheSessionEndingDuringAStepEndsTheDisplayQuietly) {
    backend->observation = {.connected = true, .available = true};
    backend->observeSeconds = 1;
    auto task = spawn(rt.executor(), rt.op(), [this](Op op) { return recovery.step(op); });
    // observe takes 1 s, so at 0.5 s the step is suspended inside it. The session answer flips
    // there, and the second session check after observe must catch it, or the step would report
    // the connection it has just observed.
    rt.advance(0.5);
    backend->ownLockedSession = false;
    EXPECT_EQ(outcome(rt, task.join()), "ok");
    EXPECT_EQ(backend->calls, (Calls{"isOwnLockedSession", "begin", "observe", "isOwnLockedSession", "end"}));
    EXPECT_EQ(status().state, "idle");
    EXPECT_EQ(status().elapsedSeconds, 1);
}

TEST_F(UnlockDisplay, CancellationIsNeverRecorded) {
    backend->observation = {.connected = false, .available = true};
    backend->connectHold = std::make_shared<test::Hold>();
    auto task = spawn(rt.executor(), rt.op(), [this](Op op) { return recovery.step(op); });
    // The hold pointer going null is taken as the sign that the step has entered connect, so the
    // cancel lands after the state became connecting. The state then stays as it was.
    ASSERT_TRUE(zd::testing::advanceUntil(rt, [&] { return backend->connectHold == nullptr; }));
    task.cancel();
    EXPECT_EQ(outcome(rt, task.join()), "CANCELLED");
    EXPECT_EQ(status().state, "connecting");
    EXPECT_FALSE(status().lastError);

    auto cancelled = rt.op();
    cancelled.cancel();
    backend->calls.clear();
    // Unlike a passed deadline, a caller's cancellation is honoured, and before even the session
    // check.
    EXPECT_EQ(step(cancelled), "CANCELLED");
    EXPECT_TRUE(backend->calls.empty());
}

}  // namespace
}  // namespace zd::core
