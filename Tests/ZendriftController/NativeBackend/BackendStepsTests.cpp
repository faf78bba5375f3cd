// The two steps that need no agent: the sleep request through the power manager, and the settle
// pause (in virtual time).
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <filesystem>

#include "ControllerCore/Model/Failure.hpp"
#include "Platform/ChildProcess.hpp"
#include "SimWorld/Power.hpp"
#include "Support/Cancellation.hpp"
#include "Support/VirtualRuntime.hpp"
#include "Tests/Fixtures/Configurations.hpp"
#include "Tests/ZendriftController/Harness.hpp"
#include "ZendriftController/Model/NativeBackend/NativeBackend.hpp"

namespace zd::controller {
namespace {

using core::ControllerFailure;
using testing::BundleTest;
using testing::Lines;

class BackendStepsTest : public BundleTest {
protected:
    // Runs the step to its end on a fresh loop and lets its exception reach the test.
    void requestSleep() {
        asio::io_context io;
        runUntilComplete(io, backend.requestSleep(Op()));
    }
    NativeBackend backend{zd::testing::realConfiguration(), system()};
};

TEST_F(BackendStepsTest, SleepIsRequestedThroughThePowerManager) {
    requestSleep();
    EXPECT_EQ(store.get<sim::PowerState>().sleepRequests, 1u);

    // From here the simulated power manager exits with 1, which the backend must report as a
    // refusal.
    store.modify<sim::PowerState>([](sim::PowerState& s) { s.sleepExitStatus = 1; });
    try {
        requestSleep();
        FAIL() << "a refused request passed";
    } catch (const ControllerFailure& f) {
        EXPECT_EQ(f.codeText(), "SLEEP_REJECTED");
        EXPECT_EQ(f.message(), "macOS 未接受睡眠请求");
    }
    // The refused request is counted too, which shows that it reached the power manager and was
    // not stopped earlier.
    EXPECT_EQ(store.get<sim::PowerState>().sleepRequests, 2u);
}

TEST_F(BackendStepsTest, AMissingPowerManagerIsALaunchErrorNotARefusal) {
    // Only the link to the tools goes, so the program cannot be started at all. That must surface
    // as LaunchError, not as SLEEP_REJECTED.
    std::filesystem::remove(bundle / "Contents" / "Resources" / "Tools");
    EXPECT_THROW(requestSleep(), LaunchError);
}

TEST(BackendSettle, PausesOneSecondBetweenItsJournalLines) {
    zd::test::VirtualRuntime rt;
    testing::JournalLines journal;
    NativeSystem system;
    system.journal = journal.sink();
    NativeBackend backend(zd::testing::realConfiguration(), system);

    const double start = rt.now();
    rt.run(backend.settle(rt.op()));
    // Virtual time moves only by what is slept, so the pause can be compared exactly, without a
    // tolerance.
    EXPECT_DOUBLE_EQ(rt.now() - start, 1.0);
    EXPECT_EQ(journal.all(), (Lines{{"settle.begin", ""}, {"settle.end", ""}}));

    // Cancelled half-way: still both lines, and the cancellation goes on.
    journal.clear();
    auto task = spawn(rt.executor(), rt.op(), [&](Op op) { return backend.settle(op); });
    // Stops the clock in the middle of the one-second pause, when only the first line is written.
    rt.advance(0.5);
    EXPECT_EQ(journal.all(), (Lines{{"settle.begin", ""}}));
    task.cancel();
    // Runs what the cancellation woke without moving the clock, so the task has to finish at 0.5
    // seconds.
    rt.runReady();
    ASSERT_TRUE(task.isDone());
    EXPECT_THROW(task.get(), Cancelled);
    EXPECT_EQ(journal.all(), (Lines{{"settle.begin", ""}, {"settle.end", ""}}));

    // The budget is not its business: a spent one still pauses.
    journal.clear();
    // The deadline lies one second in the past, and still no failure is thrown and both lines
    // appear.
    rt.run(backend.settle(rt.op().withDeadline(rt.now() - 1)));
    EXPECT_EQ(journal.all().size(), 2u);
}

}  // namespace
}  // namespace zd::controller
