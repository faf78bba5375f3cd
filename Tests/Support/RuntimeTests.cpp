/*
 * Covers the asynchronous core: cancellable operations, tasks, queues, timers and notifications.
 * The first group runs on VirtualRuntime, where time moves only when the test drives it, so order
 * and clock values can be compared exactly. The later RealTimeRuntime tests use real threads and
 * short timers, and keep to order, thread identity and generous time bounds. In both, a spawned
 * coroutine makes progress only while its context is run, and an Op handed down the calls carries
 * the cancellation.
 */
#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Support/Async.hpp"
#include "Support/Published.hpp"
#include "Support/Queue.hpp"
#include "Support/Runtime.hpp"
#include "Support/VirtualRuntime.hpp"

namespace zd {
namespace {

using test::VirtualRuntime;

// Takes its arguments by value, as the coroutine's frame has to own them across the pause. The
// other coroutines here do the same.
Awaitable<int> sleepThenReturn(Op op, double seconds, int value) {
    co_await sleep(op, seconds);
    co_return value;
}

Awaitable<void> sleepAndLog(Op op, double seconds, std::shared_ptr<std::vector<std::string>> log, std::string name) {
    co_await sleep(op, seconds);
    // The virtual clock starts at 1000, so the log shows seconds since the start of the test.
    log->push_back(name + "@" + std::to_string(static_cast<int>(std::lround(op.uptime() - 1000))));
}

Awaitable<void> failAfter(Op op, double seconds) {
    co_await sleep(op, seconds);
    throw std::runtime_error("boom");
}

TEST(VirtualRuntime, SleepsJumpTheClockExactlyAndInTimeOrder) {
    VirtualRuntime rt;
    const double start = rt.now();
    const Date wallStart = rt.wallNow();
    EXPECT_EQ(rt.run(sleepThenReturn(rt.op(), 90, 7)), 7);
    EXPECT_EQ(rt.now(), start + 90);
    EXPECT_EQ(rt.wallNow(), wallStart.adding(90));

    auto log = std::make_shared<std::vector<std::string>>();
    // Spawned after the clock has moved 90 seconds, so they end at 90 + 25 and 90 + 15. The slower
    // one comes first to show that order follows the due time.
    auto slow = spawn(rt.executor(), rt.op(), [log](Op op) { return sleepAndLog(op, 25, log, "slow"); });
    auto fast = spawn(rt.executor(), rt.op(), [log](Op op) { return sleepAndLog(op, 15, log, "fast"); });
    rt.run(slow.join());
    EXPECT_EQ(*log, (std::vector<std::string>{"fast@105", "slow@115"}));
    // Joining only the slow task is enough, since the clock had to pass the fast one's due time on
    // the way.
    EXPECT_TRUE(fast.isDone());
}

TEST(VirtualRuntime, NegativeAndZeroSleepsDoNotMoveTheClock) {
    VirtualRuntime rt;
    const double start = rt.now();
    EXPECT_EQ(rt.run(sleepThenReturn(rt.op(), -1, 1)), 1);
    EXPECT_EQ(rt.run(sleepThenReturn(rt.op(), 0, 2)), 2);
    EXPECT_EQ(rt.now(), start);
}

TEST(VirtualRuntime, CancellingASleepEndsItAtOnceAndReleasesItsTimer) {
    VirtualRuntime rt;
    const double start = rt.now();
    auto task = spawn(rt.executor(), rt.op(), [](Op op) { return sleepThenReturn(op, 60, 1); });
    // Starts the task and leaves it 57 seconds short of waking.
    rt.advance(3);
    EXPECT_FALSE(task.isDone());
    task.cancel();
    EXPECT_THROW(rt.run(task.join()), Cancelled);
    // The cancelled 60 s timer does not pull the clock forward.
    EXPECT_EQ(rt.now(), start + 3);
    // A timer left behind would keep the clock busy with work that nobody waits for.
    EXPECT_EQ(rt.clock()->pendingTimers(), 0u);
}

TEST(VirtualRuntime, ParentCancellationReachesChildrenButNotDetachedWork) {
    VirtualRuntime rt;
    Op parent = rt.op();
    auto child = spawn(rt.executor(), parent, [](Op op) { return sleepThenReturn(op, 10, 1); });
    auto detached = spawn(rt.executor(), parent.detached(), [](Op op) { return sleepThenReturn(op, 10, 2); });
    // Lets both tasks reach their sleep first, so the cancellation meets running work and not
    // tasks that never started.
    rt.runReady();
    parent.cancel();
    EXPECT_THROW(rt.run(child.join()), Cancelled);
    EXPECT_EQ(rt.run(detached.join()), 2);
    // An already cancelled operation does not even start its pause.
    EXPECT_THROW(rt.run(sleepThenReturn(parent, 5, 3)), Cancelled);
}

TEST(VirtualRuntime, TaskErrorsReachEveryJoiner) {
    VirtualRuntime rt;
    auto task = spawn(rt.executor(), rt.op(), [](Op op) { return failAfter(op, 1); });
    // The captured copy refers to the same task, so this joiner and the direct join below wait for
    // one result. The error stays stored after the first rethrow, and get() can deliver it again.
    auto first = spawn(rt.executor(), rt.op(), [task](Op) { return task.join(); });
    EXPECT_THROW(rt.run(task.join()), std::runtime_error);
    EXPECT_THROW(rt.run(first.join()), std::runtime_error);
    EXPECT_THROW(task.get(), std::runtime_error);
}

Awaitable<void> waitForever(std::shared_ptr<Wakeup> w) { co_await waitFor(w); }

TEST(VirtualRuntime, AStalledCoroutineIsReportedNotHung) {
    VirtualRuntime rt;
    // Nobody signals the wakeup and no timer is pending, so run() can tell that nothing will ever
    // complete it and throws.
    EXPECT_THROW(rt.run(waitForever(Wakeup::make())), std::logic_error);
}

TEST(VirtualRuntime, ManualQueueRunsInOrderAndItsTimersInVirtualTime) {
    VirtualRuntime rt;
    auto queue = rt.makeQueue("studio.halvek.zendrift.test");
    std::vector<std::string> log;
    queue->async([&] { log.push_back("a"); });
    queue->after(2, [&] { log.push_back("later@" + std::to_string(std::lround(rt.now() - 1000))); });
    // A negative delay means due now, yet the work still goes behind what was queued directly:
    // "now" comes after "b on queue", although it was submitted earlier.
    queue->after(-5, [&] { log.push_back("now"); });
    queue->async([&] { log.push_back(queue->isCurrent() ? "b on queue" : "b off queue"); });
    EXPECT_FALSE(queue->isCurrent());
    rt.runReady();
    EXPECT_EQ(log, (std::vector<std::string>{"a", "b on queue", "now"}));
    // Work due within the step sees the clock at its own due time, 2, and only afterwards does the
    // clock stand at 5.
    rt.advance(5);
    EXPECT_EQ(log.back(), "later@2");
    EXPECT_EQ(rt.now(), 1005);
}

TEST(VirtualRuntime, CancelledQueueWorkNeverRunsEvenWhenAlreadyQueued) {
    VirtualRuntime rt;
    auto queue = rt.makeQueue("q");
    bool ranEarly = false, ranQueued = false;
    auto early = queue->after(10, [&] { ranEarly = true; });
    early.cancel();
    // Due and handed to the queue, but not yet run when it is cancelled.
    auto queued = queue->after(1, [&] { ranQueued = true; });
    // Fires one timer without running the queue. The ten-second one is already cancelled, so this
    // is the one-second timer, whose work now waits in the queue when cancel() arrives.
    rt.clock()->fireNext(std::chrono::nanoseconds::max());
    queued.cancel();
    rt.advance(20);
    EXPECT_FALSE(ranEarly);
    EXPECT_FALSE(ranQueued);
}

TEST(VirtualRuntime, ManualQueueSyncRunsEarlierWorkFirstAndInlineFromTheQueue) {
    VirtualRuntime rt;
    auto queue = rt.makeQueue("q");
    std::vector<int> order;
    queue->async([&] { order.push_back(1); });
    // sync() first runs the 1 queued before it, then this block. The inner call must run in place,
    // because waiting for the queue from within the queue would never end: 40 + 2 = 42.
    const int result = queue->sync([&] {
        order.push_back(2);
        EXPECT_TRUE(queue->isCurrent());
        // From the queue itself: inline.
        return queue->sync([&] { return 40; }) + 2;
    });
    EXPECT_EQ(result, 42);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    // An exception thrown on the queue comes out at the caller of sync().
    EXPECT_THROW(queue->sync([]() -> int { throw std::runtime_error("inside"); }), std::runtime_error);
}

TEST(Runtime, NonFiniteDurationsAreProgrammingErrors) {
    // The statement runs in a child process, which must die with a message matching the pattern.
    // 1e12 seconds are 1e21 nanoseconds, more than 64 bits hold.
    EXPECT_DEATH(durationFromSeconds(std::nan("")), "finite");
    EXPECT_DEATH(durationFromSeconds(INFINITY), "finite");
    EXPECT_DEATH(durationFromSeconds(1e12), "64-bit");
    EXPECT_EQ(durationFromSeconds(-3), std::chrono::nanoseconds(0));
    EXPECT_EQ(durationFromSeconds(0.8), std::chrono::nanoseconds(800'000'000));
    // Rounds away representation noise rather than losing a nanosecond.
    EXPECT_EQ(durationFromSeconds(3.0 - 2.4), std::chrono::nanoseconds(600'000'000));
}

TEST(OpCancellation, ReachesChildrenOnlyDownwardsAndReactsOnceOrAtOnce) {
    Op parent;
    const Op child = parent.child();
    const Op grandchild = child.child();
    const Op apart = parent.detached();
    const Op sibling = parent.child();
    int reactions = 0, dropped = 0;
    std::stop_callback keep(grandchild.stopToken(), [&] { ++reactions; });
    {
        // Removed at the end of this block, before anything is cancelled, so dropped must stay 0.
        std::stop_callback gone(grandchild.stopToken(), [&] { ++dropped; });
    }
    sibling.cancel();
    // Cancelling one child must affect neither its parent nor, through the parent, its siblings.
    EXPECT_FALSE(parent.isCancelled());
    parent.cancel();
    // Repeated on purpose: the reaction registered above may run only once.
    parent.cancel();
    EXPECT_TRUE(child.isCancelled());
    EXPECT_TRUE(grandchild.isCancelled());
    EXPECT_FALSE(apart.isCancelled());
    EXPECT_EQ(reactions, 1);
    EXPECT_EQ(dropped, 0);
    // A reaction registered once cancelled runs at once.
    std::stop_callback late(child.stopToken(), [&] { ++reactions; });
    // One reaction from the cancellation and one from the late registration.
    EXPECT_EQ(reactions, 2);
    EXPECT_THROW(child.throwIfCancelled(), Cancelled);
    EXPECT_TRUE(isCancellation(std::make_exception_ptr(Cancelled())));
    EXPECT_FALSE(isCancellation(std::make_exception_ptr(std::runtime_error("x"))));
}

Awaitable<int> awaitAnswer(Op op, std::shared_ptr<std::function<void(int)>> answer) {
    // Hands the completion callback out through the shared pointer, so that the test decides when
    // the answer comes.
    auto waiting = awaitCallback<int>(op, [answer](auto done) { *answer = done; });
    const int value = co_await std::move(waiting);
    co_return value;
}

TEST(VirtualRuntime, ACallbackAwaitEndsWithItsAnswerOrItsCancellation) {
    VirtualRuntime rt;
    auto answer = std::make_shared<std::function<void(int)>>();
    auto answered = spawn(rt.executor(), rt.op(), [answer](Op op) { return awaitAnswer(op, answer); });
    // Runs the task up to its wait; until then the answer function is empty and cannot be called.
    rt.runReady();
    (*answer)(7);
    // Never inside the answering call.
    EXPECT_FALSE(answered.isDone());
    EXPECT_EQ(rt.run(answered.join()), 7);

    auto abandoned = spawn(rt.executor(), rt.op(), [answer](Op op) { return awaitAnswer(op, answer); });
    rt.runReady();
    abandoned.cancel();
    EXPECT_THROW(rt.run(abandoned.join()), Cancelled);
    // The late answer finds nobody waiting and is dropped.
    (*answer)(8);
    // Gives the late answer its chance to do harm: it must neither resume the cancelled task nor
    // throw.
    rt.runReady();
}

TEST(Published, EveryAssignmentNotifiesAndDroppedSubscriptionsStop) {
    Published<int> value(1);
    std::vector<int> seen;
    // The current value 1 is not delivered on subscribing, so the record starts with the first
    // assignment.
    auto sub = value.observe([&](const int& v) { seen.push_back(v); });
    value = 2;
    value = 2;
    {
        // Lives only for this block, so it sees 3 but not 4. The older observer is called first,
        // which gives 3 before 300.
        auto second = value.observe([&](const int& v) { seen.push_back(v * 100); });
        value = 3;
    }
    value = 4;
    sub.reset();
    value = 5;
    EXPECT_EQ(seen, (std::vector<int>{2, 2, 3, 300, 4}));
    // Without observers the assignment still takes effect.
    EXPECT_EQ(*value, 5);
}

TEST(Signal, ASlotDisconnectedDuringEmitIsNotCalledLater) {
    Signal<std::string> signal;
    std::vector<std::string> seen;
    // Declared before the first slot, which captures it and disconnects it in the middle of the
    // first emit. The second slot must then be skipped in that same round, not only from the next
    // one on.
    Subscription second;
    auto first = signal.connect([&](const std::string& s) {
        seen.push_back("first " + s);
        second.reset();
    });
    second = signal.connect([&](const std::string& s) { seen.push_back("second " + s); });
    signal.emit("x");
    signal.emit("y");
    EXPECT_EQ(seen, (std::vector<std::string>{"first x", "first y"}));
    EXPECT_EQ(signal.slotCount(), 1u);
}

// Real time, with short timers: coroutines on the runtime's main context and a queue of its network
// context.
Awaitable<int> workOnQueue(Op op, std::shared_ptr<Queue> queue, std::shared_ptr<std::atomic<int>> onQueue) {
    co_await sleep(op, 0.01);
    // Checked after the sleep, so it shows that the coroutine resumes on the queue. The counter is
    // atomic because another thread reads it.
    if (queue->isCurrent()) ++*onQueue;
    co_return 5;
}

Awaitable<int> hopToQueueAndBack(Op op, std::shared_ptr<Queue> queue, std::shared_ptr<std::atomic<int>> onQueue) {
    // The child runs on the queue's executor while this coroutine waits on its own, and the result
    // crosses back through join(). Passing op on lets a cancellation reach the child.
    auto work = spawn(queue->executor(), op, [queue, onQueue](Op inner) { return workOnQueue(inner, queue, onQueue); });
    const int fromQueue = co_await work.join();
    co_await sleep(op, 0.005);
    co_return fromQueue + 1;
}

TEST(RealTimeRuntime, CoroutinesTimersAndQueuesOnTheSharedNetworkThread) {
    Runtime runtime;
    auto& io = runtime.mainContext();
    auto queue = runtime.makeQueue("studio.halvek.zendrift.test.real");
    auto other = runtime.makeQueue("studio.halvek.zendrift.test.other");
    auto onQueue = std::make_shared<std::atomic<int>>(0);
    Op op = runtime.op();
    const double start = op.uptime();
    // Runs on the main context, so it advances only while one of the runUntilComplete() calls
    // below drives that context.
    auto second = spawn(io.get_executor(), op, [](Op o) { return sleepThenReturn(o, 0.02, 3); });
    EXPECT_EQ(runUntilComplete(io, hopToQueueAndBack(op, queue, onQueue)), 6);
    EXPECT_EQ(runUntilComplete(io, second.join()), 3);
    EXPECT_EQ(onQueue->load(), 1);
    EXPECT_GE(op.uptime() - start, 0.02);

    // Two queues share one thread, each only current in its own work.
    std::thread::id first, then;
    // Starts as true so that a block that never ran would fail the check.
    bool crossed = true;
    queue->sync([&] {
        first = std::this_thread::get_id();
        crossed = other->isCurrent();
    });
    other->sync([&] { then = std::this_thread::get_id(); });
    EXPECT_EQ(first, then);
    EXPECT_NE(first, std::this_thread::get_id());
    EXPECT_FALSE(crossed);

    // A cancelled after() never runs; a live one does.
    std::atomic<int> ran{0};
    // Adds 100 where the live timer adds 1, so the final number tells which of them ran.
    auto cancelled = queue->after(0.01, [&] { ran += 100; });
    cancelled.cancel();
    queue->after(0.005, [&] { ran += 1; });
    auto cancelledSleep = spawn(io.get_executor(), op, [](Op o) { return sleepThenReturn(o, 30, 0); });
    cancelledSleep.cancel();
    EXPECT_THROW(runUntilComplete(io, cancelledSleep.join()), Cancelled);
    runUntilComplete(io, sleepThenReturn(op, 0.03, 0));
    // Reads the counter on the queue, behind any timer work already waiting there.
    EXPECT_EQ(queue->sync([&] { return ran.load(); }), 1);
    runtime.shutdown();
}

TEST(RealTimeRuntime, AQueuesTimersRunInDueOrderAndHoldNoWorkOnceNoneIsLeft) {
    // One thread, which also runs the context: the queue's timers share one timer of it.
    asio::io_context io;
    Queue queue("studio.halvek.zendrift.test.timers", io.get_executor());
    std::vector<std::string> ran;
    // An hour away, then cancelled: were the shared timer still set for it, the context would not
    // run out of work for an hour.
    queue.after(3600, [&] { ran.push_back("hour"); }).cancel();
    queue.after(0.3, [&] { ran.push_back("third"); });
    // Earlier than what the timer waits for: it is set again.
    queue.after(0.01, [&] {
        ran.push_back("first");
        // From the queue itself, between the two, and one cancelled there.
        queue.after(0.002, [&] { ran.push_back("second"); });
        queue.after(0.001, [&] { ran.push_back("cancelled"); }).cancel();
    });
    queue.after(0.02, [&] { ran.push_back("cancelled"); }).cancel();
    // Returns as soon as the context has no work, well before the 20 seconds. Had the shared timer
    // stayed set for the cancelled hour, the time would run out and stopped() would be false.
    io.run_for(std::chrono::seconds(20));
    EXPECT_TRUE(io.stopped());
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "second", "third"}));
}

TEST(RealTimeRuntime, TimersOfQueuesOfEitherKindCancelledWithinOrWithoutLeaveNoWork) {
    asio::io_context io;
    // A strand over the context itself, and one over a type-erased executor (another queue's).
    Queue outer("studio.halvek.zendrift.test.outer", io.get_executor());
    Queue nested("studio.halvek.zendrift.test.nested", outer.executor());
    int ran = 0;
    for (Queue* queue : {&outer, &nested}) {
        // Takes the queue pointer by value, since the loop variable is gone by the time the job
        // runs.
        queue->async([&ran, queue] {
            auto hour = systemClock()->schedule(queue->executor(), std::chrono::hours(1), [&ran] { ++ran; });
            hour.cancel();
            // The returned handle is dropped at once and the work still has to run: only cancel()
            // stops a timer.
            systemClock()->schedule(queue->executor(), std::chrono::milliseconds(1), [&ran] { ran += 10; });
        });
    }
    // Kept running until the test thread has waited on the queues and cancelled a timer of each
    // from outside.
    auto running = asio::make_work_guard(io);
    std::thread runner([&] { io.run_for(std::chrono::seconds(20)); });
    EXPECT_TRUE(nested.sync([&] { return nested.isCurrent(); }));
    for (Queue* queue : {&outer, &nested}) {
        // Created on the queue but cancelled on the test thread, to cover cancellation from
        // outside.
        auto hour = queue->sync([&ran, queue] {
            return systemClock()->schedule(queue->executor(), std::chrono::hours(1), [&ran] { ++ran; });
        });
        hour.cancel();
    }
    // Without the guard the context can run out of work, so the runner returns and the join ends
    // soon.
    running.reset();
    runner.join();
    EXPECT_TRUE(io.stopped());
    // Two timers of 10 each. A cancelled hour that ran would add 1.
    EXPECT_EQ(ran, 20);
}

Awaitable<std::thread::id> blockingCallFrom(Op op, std::shared_ptr<Queue> queue, asio::any_io_executor pool,
                                            std::shared_ptr<std::thread::id> poolThread) {
    // The callable runs on the pool and records its thread there, while the coroutine itself must
    // continue on its caller's queue, as the check after the wait confirms.
    auto call = runBlocking(op, pool, [poolThread] {
        *poolThread = std::this_thread::get_id();
        return 0;
    });
    (void)co_await std::move(call);
    EXPECT_TRUE(queue->isCurrent());
    auto failing = runBlocking(op, pool, []() -> int { throw std::runtime_error("blocked"); });
    // An exception from the pool thread is rethrown at the await and leaves the coroutine able to
    // go on.
    EXPECT_THROW((void)co_await std::move(failing), std::runtime_error);
    co_return std::this_thread::get_id();
}

TEST(RealTimeRuntime, BlockingCallsRunOnThePoolAndResumeOnTheirCallersQueue) {
    Runtime runtime;
    auto queue = runtime.makeQueue("studio.halvek.zendrift.test.caller");
    auto poolThread = std::make_shared<std::thread::id>();
    auto task = spawn(queue->executor(), runtime.op(),
                      [&](Op op) { return blockingCallFrom(op, queue, runtime.blocking(), poolThread); });
    const auto resumedOn = runUntilComplete(runtime.mainContext(), task.join());
    // Asks the queue itself for its thread, to compare with where the coroutine resumed. The pool
    // must be neither that thread nor the test's.
    const auto networkThread = queue->sync([] { return std::this_thread::get_id(); });
    EXPECT_EQ(resumedOn, networkThread);
    EXPECT_NE(*poolThread, networkThread);
    EXPECT_NE(*poolThread, std::this_thread::get_id());
    runtime.shutdown();
}

Awaitable<void> sleepThenNote(Op op, std::shared_ptr<std::vector<std::string>> log) {
    try {
        co_await sleep(op, 3600);
        log->push_back("woke");
    } catch (const Cancelled&) {
        log->push_back("cancelled");
        // Rethrown so that the task itself ends as cancelled, which the test reads from it after
        // the shutdown.
        throw;
    }
}

TEST(RealTimeRuntime, ShutdownCancelsDrainsAndDropsWhatWaitsForATimer) {
    auto log = std::make_shared<std::vector<std::string>>();
    const auto start = systemClock()->uptime();
    // Outlives the runtime, as its outcome is checked after the runtime is gone.
    Task<void> sleeper;
    {
        Runtime runtime;
        auto queue = runtime.makeQueue("studio.halvek.zendrift.test.ending");
        auto blocking = runtime.makeBlockingQueue("studio.halvek.zendrift.test.files");
        sleeper = spawn(queue->executor(), runtime.op(), [log](Op op) { return sleepThenNote(op, log); });
        // Waits for a timer an hour away: dropped, and its handle may outlive the runtime.
        TimerHandle outliving = queue->after(3600, [log] { log->push_back("late timer"); });
        // Ready at the end: drained, with what it queues on the other contexts in turn.
        auto main = runtime.main();
        // The jobs run during shutdown() and hop from the queue to the blocking queue to the main
        // context, so each copies what it uses. Draining one context once would lose the last hop.
        queue->async([=] { blocking->async([=] { asio::post(main, [log] { log->push_back("chain"); }); }); });
        asio::post(main, [log] { log->push_back("main"); });
        runtime.shutdown();
        EXPECT_TRUE(runtime.isShutDown());
        outliving.cancel();
        // Queued after the end: never runs.
        queue->async([log] { log->push_back("after shutdown"); });
    }
    EXPECT_TRUE(sleeper.isDone());
    EXPECT_THROW(sleeper.get(), Cancelled);
    // The contexts finish in no fixed order, so only the set of entries is compared. Neither
    // "woke", "late timer" nor "after shutdown" may be among them.
    std::sort(log->begin(), log->end());
    EXPECT_EQ(*log, (std::vector<std::string>{"cancelled", "chain", "main"}));
    // Shows that shutdown did not wait for either of the hour-long timers.
    EXPECT_LT(systemClock()->uptime() - start, 10.0);
}

}  // namespace
}  // namespace zd
