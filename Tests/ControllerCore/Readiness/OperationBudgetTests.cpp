/*
 * Exercises a time budget that travels with an Op as an absolute deadline. Checks, clipped
 * timeouts and pauses are all measured against it: without a deadline nothing is limited, a
 * reached one fails with WAKE_RECOVERY_TIMEOUT, and cancellation is reported ahead of a timeout.
 * Time comes from a VirtualRuntime, whose clock advances by exact amounts, so many elapsed times
 * can be compared for equality.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "ControllerCore/Readiness/OperationBudget.hpp"
#include "Tests/ControllerCore/AsyncOutcome.hpp"

namespace zd::core {
namespace {

using test::outcome;
using zd::test::VirtualRuntime;

struct Budget : ::testing::Test {
    VirtualRuntime rt;
    // Must stay declared after rt, because members are initialised in declaration order and this
    // one reads the clock.
    double start = rt.now();
    Op within(double seconds) { return rt.op().withDeadline(rt.now() + seconds); }
    double elapsed() const { return rt.now() - start; }
};

TEST_F(Budget, WithoutADeadlineNothingIsClipped) {
    const Op op = rt.op();
    EXPECT_NO_THROW(OperationBudget::check(op));
    EXPECT_EQ(OperationBudget::timeout(op, 7), 7);
    EXPECT_FALSE(OperationBudget::deadline(op));
    EXPECT_EQ(outcome(rt, OperationBudget::sleep(op, 0.2)), "ok");
    EXPECT_NEAR(elapsed(), 0.2, 1e-9);
}

TEST_F(Budget, AReachedDeadlineFailsEverythingAtOnce) {
    const Op op = within(0);
    EXPECT_THROW(OperationBudget::check(op), ControllerFailure);
    EXPECT_THROW(OperationBudget::timeout(op, 5), ControllerFailure);
    EXPECT_EQ(outcome(rt, OperationBudget::sleep(op, 5)), "WAKE_RECOVERY_TIMEOUT");
    // The five-second pause failed without moving the clock at all.
    EXPECT_EQ(elapsed(), 0);
    try {
        OperationBudget::check(op);
    } catch (const ControllerFailure& f) {
        EXPECT_STREQ(f.what(), "唤醒恢复已达到时间上限");
        EXPECT_EQ(f.remedy(), "解锁两台设备后手动重试；检查是否有其他 Mac 连接同一 iPad。");
    }
}

TEST_F(Budget, APauseLongerThanTheBudgetEndsAtTheDeadlineWithTimeout) {
    const Op op = within(2);
    // The smaller of the request and the remaining budget wins, here 2 out of 5. The pause below
    // likewise stops after 2 seconds, but fails instead of returning early.
    EXPECT_EQ(OperationBudget::timeout(op, 5), 2);
    EXPECT_EQ(outcome(rt, OperationBudget::sleep(op, 5)), "WAKE_RECOVERY_TIMEOUT");
    EXPECT_EQ(elapsed(), 2);
}

TEST_F(Budget, APauseWithinTheBudgetReturns) {
    const Op op = within(10);
    EXPECT_EQ(outcome(rt, OperationBudget::sleep(op, 3)), "ok");
    EXPECT_EQ(elapsed(), 3);
    // A negative pause returns at once and leaves the clock at 3.
    EXPECT_EQ(outcome(rt, OperationBudget::sleep(op, -1)), "ok");
    EXPECT_EQ(elapsed(), 3);
}

TEST_F(Budget, APauseEndingOnAnAwkwardDeadlineStillTimesOut) {
    // Deadlines that are not whole nanoseconds away must not leave a sliver of budget behind.
    const Op op = rt.op().withDeadline(rt.now() + 0.1 + 0.2);
    EXPECT_EQ(outcome(rt, OperationBudget::sleep(op, 1)), "WAKE_RECOVERY_TIMEOUT");
    EXPECT_NEAR(elapsed(), 0.3, 1e-9);
}

TEST_F(Budget, CancellationBeatsTheDeadline) {
    const Op expired = within(0);
    // The deadline is already reached as well, so both reasons to stop hold and Cancelled has to
    // win.
    expired.cancel();
    EXPECT_THROW(OperationBudget::check(expired), Cancelled);
    EXPECT_EQ(outcome(rt, OperationBudget::sleep(expired, 1)), "CANCELLED");

    // Cancelled one second into a five-second pause with two seconds of budget.
    auto task = spawn(rt.executor(), within(2), [](Op op) { return OperationBudget::sleep(op, 5); });
    // One second of budget is still left at this point, so only the cancellation can end the
    // pause.
    rt.advance(1);
    task.cancel();
    EXPECT_EQ(outcome(rt, task.join()), "CANCELLED");
    EXPECT_EQ(elapsed(), 1);
}

// Takes the Op by value, so the coroutine keeps its own copy while suspended. A result of -1 means
// no deadline was set.
Awaitable<double> sleepAndReportDeadline(Op op, double seconds) {
    co_await OperationBudget::sleep(op, seconds);
    co_return OperationBudget::deadline(op).value_or(-1);
}

TEST_F(Budget, TheInnerBindingWinsAndChildrenInheritIt) {
    const Op outer = within(10);
    // A new deadline replaces the old one; the earlier of the two is not kept.
    const Op inner = outer.withDeadline(OperationBudget::now(outer) + 60);
    // The inner body gets its 60 s even though the outer one has only 10.
    EXPECT_EQ(rt.run(sleepAndReportDeadline(inner, 30)), start + 60);
    EXPECT_EQ(elapsed(), 30);
    // The outer binding is unchanged, and already spent.
    EXPECT_EQ(OperationBudget::deadline(outer), start + 10);
    // The clock stands at start + 30, which is 20 seconds past the outer deadline.
    EXPECT_EQ(outcome(rt, OperationBudget::sleep(outer, 1)), "WAKE_RECOVERY_TIMEOUT");

    // Work started inside a bound body sees the same deadline; unrelated work sees none.
    const Op bound = within(5);
    auto child = spawn(rt.executor(), bound, [](Op op) { return sleepAndReportDeadline(op, 1); });
    auto unrelated = spawn(rt.executor(), rt.op(), [](Op op) { return sleepAndReportDeadline(op, 1); });
    EXPECT_EQ(rt.run(child.join()), *bound.deadline());
    EXPECT_EQ(rt.run(unrelated.join()), -1);
}

TEST_F(Budget, NonFiniteDurationsAreProgrammingErrors) {
    const Op op = within(10);
    EXPECT_DEATH(OperationBudget::timeout(op, std::nan("")), "finite");
    EXPECT_DEATH(rt.run(OperationBudget::sleep(op, INFINITY)), "finite");
    // Even without a deadline an infinite pause must abort, so the check cannot depend on there
    // being a budget to compare with.
    EXPECT_DEATH(rt.run(OperationBudget::sleep(rt.op(), INFINITY)), "finite");
}

}  // namespace
}  // namespace zd::core
