/*
 * Covers two cooperating pieces: the stored link reading, with its rules for how long it counts as
 * current, and the poll that repeats readings until the expected state appears or its window
 * closes. The poll tests share one fixture, in which a virtual runtime supplies the time and a
 * ReadingLog both scripts the readings and records when each began. A test fills log->steps before
 * it starts a poll, then checks the outcome together with the elapsed time and the number of
 * readings. That is how the order of pauses, readings and deadline checks is pinned down without
 * real waiting.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "ControllerCore/Model/Failure.hpp"
#include "ControllerCore/Readiness/UniversalControlObservation.hpp"
#include "Tests/ControllerCore/AsyncOutcome.hpp"

namespace zd::core {
namespace {

using test::outcome;
using zd::test::VirtualRuntime;

// The stored reading has two lives: current() trusts it only while it is fresh, whereas last()
// keeps it for display until clear(). The age limit excludes 15 s itself, and a time before the
// reading also gives unknown.
TEST(UniversalControlObservation, ADefiniteReadingIsCurrentForFifteenSeconds) {
    const Date t{5000};
    UniversalControlObservation o;
    EXPECT_EQ(o.current(t), LinkState::unknown);
    EXPECT_FALSE(o.last());

    o.record(LinkState::connected, t);
    EXPECT_EQ(o.current(t), LinkState::connected);
    EXPECT_EQ(o.current(t.adding(14.9)), LinkState::connected);
    EXPECT_EQ(o.current(t.adding(15)), LinkState::unknown);
    EXPECT_EQ(o.current(t.adding(-1)), LinkState::unknown);

    // An unknown reading or an invalidation makes it stale but keeps it on show.
    const UniversalControlObservation::Reading kept{LinkState::connected, t};
    o.record(LinkState::unknown, t.adding(1));
    EXPECT_EQ(o.current(t.adding(1)), LinkState::unknown);
    // The kept reading still has its original time t; the unknown one recorded a second later did
    // not replace it.
    EXPECT_EQ(o.last(), kept);
    o.record(LinkState::disconnected, t.adding(2));
    EXPECT_EQ(o.current(t.adding(3)), LinkState::disconnected);
    o.invalidateCurrent();
    EXPECT_EQ(o.current(t.adding(3)), LinkState::unknown);
    EXPECT_EQ(o.last()->state, LinkState::disconnected);
    // Invalidation is not lasting: the next definite reading is current again.
    o.record(LinkState::connected, t.adding(4));
    EXPECT_EQ(o.current(t.adding(4)), LinkState::connected);

    o.clear();
    EXPECT_FALSE(o.last());
    EXPECT_EQ(o.current(t.adding(4)), LinkState::unknown);
}

// Readings from a script: each entry is how long the reading takes and what it ends with.
struct Step {
    double takes = 0;
    std::optional<LinkState> state;            // the answer, or
    std::optional<ControllerFailure> failure;  // the failure it throws
};

// Held through a shared_ptr, so the test and the reading coroutines work on the same lists.
struct ReadingLog {
    std::vector<Step> steps;  // the last one repeats
    std::vector<double> at;   // uptime when each reading started
    std::vector<Date> windowEnds;
};

// The parameters are taken by value so that the coroutine frame owns them across the sleep.
Awaitable<LinkState> scriptedReading(Op op, std::shared_ptr<ReadingLog> log, Date windowEnd) {
    log->at.push_back(op.uptime());
    log->windowEnds.push_back(windowEnd);
    // The start was logged above, so size() - 1 is the index of this reading, capped at the last
    // step. steps must not be empty.
    const auto& step = log->steps[std::min(log->at.size() - 1, log->steps.size() - 1)];
    if (step.takes > 0) co_await zd::sleep(op, step.takes);
    // The failure comes after the sleep, so a step can also fail late. A step without a failure
    // must have a state, which is read unconditionally below.
    if (step.failure) throw *step.failure;
    co_return *step.state;
}

Step answer(LinkState s, double takes = 0) { return Step{takes, s, std::nullopt}; }
Step failing(const char* code) {
    return Step{0, std::nullopt, ControllerFailure::reported(code, "读数失败", "重试")};
}

struct Poll : ::testing::Test {
    VirtualRuntime rt;
    // Initialised from rt, so it has to stay declared after it.
    double start = rt.now();
    std::shared_ptr<ReadingLog> log = std::make_shared<ReadingLog>();

    // The interval is in nanoseconds, 0.8 s by default, and an empty clock leaves the choice to
    // the poll. The expected state is connected in every test.
    Awaitable<void> poll(Op op, std::uint64_t interval = 800'000'000, UniversalControlVerification::UptimeClock now = {}) {
        auto readings = log;
        return UniversalControlVerification::poll(
            op, LinkState::connected, interval, std::move(now),
            [op, readings](Date windowEnd) { return scriptedReading(op, readings, windowEnd); });
    }
    double elapsed() const { return rt.now() - start; }
};

TEST_F(Poll, AMatchAtTheSecondReadingReturnsAfterTwoIntervals) {
    log->steps = {answer(LinkState::disconnected, 0.1), answer(LinkState::connected, 0.1)};
    EXPECT_EQ(outcome(rt, poll(rt.op())), "ok");
    // The poll pauses before each reading: 0.8 + 0.1 + 0.8 + 0.1 = 1.8 s. The interval runs from
    // the end of a reading, so the second one starts at 1.7 s.
    EXPECT_NEAR(elapsed(), 1.6 + 0.2, 1e-9);
    ASSERT_EQ(log->at.size(), 2u);
    EXPECT_NEAR(log->at[0] - start, 0.8, 1e-9);
    // Each reading is told when the window closes on the wall clock: 12 s after the start.
    const Date wallStart = rt.wallNow().adding(-elapsed());
    for (const auto& end : log->windowEnds) EXPECT_NEAR(end.since(wallStart), 12, 1e-6);
}

TEST_F(Poll, TargetNotFoundIsToleratedUntilTheWindowCloses) {
    log->steps = {failing("UC_TARGET_NOT_FOUND")};
    const auto f = test::failureOf(rt, poll(rt.op()));
    ASSERT_TRUE(f);
    // The tolerated error does not surface at the end; the caller gets the general not-verified
    // failure with its own remedy.
    EXPECT_EQ(f->codeText(), "UC_NOT_VERIFIED");
    EXPECT_STREQ(f->what(), "通用控制未出现预期的连接标记");
    EXPECT_EQ(f->remedy(), "确认两台设备已解锁，同一 Apple 账户且已启用接力；重试或恢复 Mac 模式。");
    EXPECT_NEAR(elapsed(), 12, 1e-9);
    // Readings at 0.8 s, 1.6 s, ... 11.2 s; the pause after the last one uses up the window.
    EXPECT_EQ(log->at.size(), 14u);
}

TEST_F(Poll, OtherReadingErrorsEndThePollUnchanged) {
    log->steps = {failing("UC_SCRIPT_FAILED")};
    EXPECT_EQ(outcome(rt, poll(rt.op())), "UC_SCRIPT_FAILED");
    EXPECT_EQ(log->at.size(), 1u);
    EXPECT_NEAR(elapsed(), 0.8, 1e-9);
}

TEST_F(Poll, AnOperationDeadlineShrinksTheWindowAndEndsWithTimeout) {
    log->steps = {answer(LinkState::disconnected)};
    EXPECT_EQ(outcome(rt, poll(rt.op().withDeadline(start + 3))), "WAKE_RECOVERY_TIMEOUT");
    // Readings start at 0.8, 1.6 and 2.4 s, and the next pause is cut to 0.6 s so the poll stops
    // at the deadline, not after it.
    EXPECT_NEAR(elapsed(), 3, 1e-9);
    EXPECT_LE(rt.now(), start + 3);
    EXPECT_EQ(log->at.size(), 3u);
}

TEST_F(Poll, ADeadlinePassingDuringAReadingIsATimeout) {
    log->steps = {answer(LinkState::connected, 1)};
    EXPECT_EQ(outcome(rt, poll(rt.op().withDeadline(start + 1.5))), "WAKE_RECOVERY_TIMEOUT");
    // The reading starts at 0.8 s and runs its full second past the deadline at 1.5 s. Its answer
    // matches, but the deadline is checked afterwards and wins.
    EXPECT_NEAR(elapsed(), 1.8, 1e-9);
}

TEST_F(Poll, AnIntervalLongerThanTheWindowTakesNoReading) {
    log->steps = {answer(LinkState::connected)};
    // The 20 s pause is cut to the 12 s window, and once that is used up no reading is started.
    EXPECT_EQ(outcome(rt, poll(rt.op(), 20'000'000'000)), "UC_NOT_VERIFIED");
    EXPECT_TRUE(log->at.empty());
    EXPECT_NEAR(elapsed(), 12, 1e-9);
}

TEST_F(Poll, AMatchArrivingAfterTheWindowIsNotAccepted) {
    // The first reading ends at 3.8 s and the second starts at 4.6 s. It would answer at 24.6 s,
    // long after the window closed at 12 s, so its match does not count.
    log->steps = {answer(LinkState::disconnected, 3), answer(LinkState::connected, 20)};
    EXPECT_EQ(outcome(rt, poll(rt.op())), "UC_NOT_VERIFIED");
    EXPECT_EQ(log->at.size(), 2u);
}

TEST_F(Poll, CancellationDuringAPauseEndsThePoll) {
    log->steps = {answer(LinkState::disconnected)};
    auto task = spawn(rt.executor(), rt.op(), [this](Op op) { return poll(op); });
    // Two seconds in, the poll is between its reading at 1.6 s and the one due at 2.4 s.
    rt.advance(2);
    task.cancel();
    EXPECT_EQ(outcome(rt, task.join()), "CANCELLED");
    // Exact equality shows that the cancelled pause ended at once and moved no virtual time.
    EXPECT_EQ(rt.now(), start + 2);
    std::stop_source cancelled;
    cancelled.request_stop();
    EXPECT_EQ(outcome(rt, poll(rt.op().withStopSource(cancelled))), "CANCELLED");
}

TEST_F(Poll, TheWindowRunsOnTheGivenClock) {
    // On a window clock running twice as fast, the window closes once its own 12 s have passed:
    // at 6.4 s of uptime, as the pauses are measured on the window clock but slept on the uptime.
    log->steps = {answer(LinkState::disconnected)};
    auto clock = rt.clock();
    const double zero = rt.now();
    // Each 0.8 s pause takes 1.6 s off the window. After seven of them 11.2 s are gone and 0.8 s
    // remains, so one more full pause ends at 6.4 s of uptime.
    EXPECT_EQ(outcome(rt, poll(rt.op(), 800'000'000, [clock, zero] { return zero + 2 * (clock->uptime() - zero); })),
              "UC_NOT_VERIFIED");
    EXPECT_NEAR(elapsed(), 6.4, 1e-9);
}

}  // namespace
}  // namespace zd::core
