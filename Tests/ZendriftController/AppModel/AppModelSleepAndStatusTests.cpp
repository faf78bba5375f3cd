/*
 * Drives the app model through sleeps, wakes and status requests on a simulated clock. The sleep
 * tests run a demo configuration and read the outcome from the journal, the sleep/wake serial and
 * the engine's phase. The status tests run a real configuration with scripted agent replies and
 * check the observation handed to a callback. Both fixtures write their storage files before
 * start(), because the model takes its state from them as it starts.
 */
#include <gtest/gtest.h>

#include "Tests/ZendriftController/AppModel/AppModelHarness.hpp"

namespace zd::controller::testing {
namespace {

using Link = shared::ConnectionObservation::Link;
using Preparation = shared::ConnectionObservation::MacPreparation;
constexpr const char* wokeEvent = "Mac 已唤醒，连接状态需要重新检查。";

class AppModelSleep : public AppModelTest {
protected:
    void SetUp() override {
        auto c = realConfiguration();
        c.demo = true;
        writeConfiguration(c);
        // The iPad holds this Mac: automatic action is permitted.
        writeOwnership(false);
        writeLease();
        start();
    }
    // A recovery that keeps running until it is stopped.
    void startLongRecovery() {
        core::WakeRecoveryPolicy policy;
        // The sleep tests advance the clock by two seconds in total, so a 30 s delay keeps the
        // recovery waiting, and therefore active, until a sleep or wake stops it.
        policy.initialDelay = 30;
        model->recovery().start(rt.op(), core::DriftMode::mac, model->engine(), policy, "测试", [] { return true; },
                                nullptr, [](Op) -> Awaitable<core::WakeReadiness> { co_return core::WakeReadiness::ready(); });
        rt.runReady();
        ASSERT_TRUE(model->recovery().isActive());
    }
    std::size_t wakes() const {
        std::size_t n = 0;
        for (const auto& l : journal.named("event")) n += l.second == wokeEvent;
        return n;
    }
};

TEST_F(AppModelSleep, TheWakeUsesTheContinuationOfTheLastSleep) {
    startLongRecovery();
    model->recoveryActions().systemWillSleep();
    ASSERT_TRUE(model->recoveryActions().sleepContinuation());
    EXPECT_TRUE(model->recoveryActions().sleepContinuation()->interrupted);
    EXPECT_EQ(model->recoveryActions().modeBeforeSleep(), core::DriftMode::mac);
    // Gives the stop asked for by the first sleep time to finish; otherwise the second sleep could
    // still find the recovery and count as an interruption.
    rt.advance(1);
    model->recoveryActions().systemWillSleep();
    EXPECT_FALSE(model->recoveryActions().sleepContinuation()->interrupted) << "the second sleep found no recovery running";
    EXPECT_EQ(model->recoveryActions().sleepWakeSerial(), 2);

    model->recoveryActions().systemDidWake();
    EXPECT_FALSE(model->recoveryActions().sleepContinuation());
    rt.advance(1);
    EXPECT_EQ(wakes(), 1u);
    EXPECT_EQ(model->engine()->phase(), core::Phase::idle());
}

TEST_F(AppModelSleep, OfOverlappingWakesOnlyTheLaterOneActs) {
    startLongRecovery();
    model->recoveryActions().systemWillSleep();
    // Both wakes await the stop of the recovery; the first finds a newer serial.
    model->recoveryActions().systemDidWake();
    model->recoveryActions().systemDidWake();
    rt.advance(2);
    EXPECT_EQ(wakes(), 1u);
    // Sleeps and wakes share one serial: the sleep makes it 1, the first wake 2, the second 3. The
    // first wake resumes after its wait, sees 3 instead of 2 and gives up.
    EXPECT_EQ(model->recoveryActions().sleepWakeSerial(), 3);
}

TEST_F(AppModelSleep, ASleepDuringTheWakesStopWaitLeavesTheMacAsleep) {
    startLongRecovery();
    model->recoveryActions().systemDidWake();
    // Comes before the clock runs, while the wake still awaits the recovery's stop. It moves the
    // serial on, so the wake writes no event and the engine stays in the sleeping phase.
    model->recoveryActions().systemWillSleep();
    rt.advance(2);
    EXPECT_EQ(wakes(), 0u);
    EXPECT_EQ(model->engine()->phase(), core::Phase::sleeping());
}

// Without logind to watch (no system bus), the start says so once, in the journal.
TEST_F(AppModelTest, AStartWithoutASleepWatchSaysSoOnceInTheJournal) {
    writeConfiguration(realConfiguration());
    auto e = environment();
    int asked = 0;
    e.watchSleep = [&asked](platform::SleepWatcher::Handler, platform::SleepWatcher::Handler) {
        ++asked;
        return std::unique_ptr<platform::SleepWatcher>();
    };
    model = AppModel::make(std::move(e));
    // The factory above yields no watcher; a minute without a second request shows that the model
    // does not keep asking.
    rt.advance(60);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(journal.named("sleep.watch"), (Lines{{"sleep.watch", "available=false"}}));
}

class AppModelStatus : public AppModelTest {
protected:
    void SetUp() override {
        writeConfiguration(realConfiguration());
        start();
    }
    void inspected(double delay = 0) {
        runner.answer("inspect", {{replyLine(inspectReply(core::LinkState::connected, 5, true, 3)), 0}, delay});
    }
    // Lets the request get under way before the hook runs, then steps the clock up to 400 times
    // 0.1 s, 40 s in all, until an answer arrives. The extra second at the end would catch a
    // second callback, which is why callers assert a size of exactly one.
    std::vector<shared::ConnectionObservation> ask(std::function<void()> meanwhile = {}) {
        std::vector<shared::ConnectionObservation> answers;
        model->publication().observeConnection([&answers](shared::ConnectionObservation o) { answers.push_back(std::move(o)); });
        rt.runReady();
        if (meanwhile) meanwhile();
        for (int i = 0; i < 400 && answers.empty(); ++i) rt.advance(0.1);
        rt.advance(1);
        return answers;
    }
};

TEST_F(AppModelStatus, AFreshSnapshotIsAnsweredWithoutARefreshAndAStaleOneRefreshesFirst) {
    inspected();
    runner.reply("connected-devices", devicesReply({{testDeviceID, "客厅 iPad"}}));
    auto first = ask();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(runner.count("inspect"), 1u) << "the start-up snapshot knows nothing";
    const auto& o = first[0];
    EXPECT_EQ(o.sidecar, Link::connected);
    EXPECT_TRUE(o.layoutReady);
    EXPECT_EQ(o.macPreparation, Preparation::configured);
    EXPECT_EQ(o.sidecarTargetID, testDeviceID);
    EXPECT_EQ(o.universalTargetID, testDeviceID);
    EXPECT_EQ(o.connectedTargetIDs, (std::vector<std::string>{testDeviceID}));

    // The answer took a second and a bit; 2 s after the check the snapshot still serves.
    const auto checked = model->engine()->snapshot().checkedAt;
    // If the check is 1.1 s old, this adds 0.9 s and makes its age 2 s. The ask that follows
    // spends at least one more second, so the 4 s after it make the snapshot at least 7 s old,
    // enough to need a new inspect.
    rt.advance(2 - rt.wallNow().since(checked));
    ASSERT_EQ(ask().size(), 1u);
    EXPECT_EQ(runner.count("inspect"), 1u);
    rt.advance(4);
    ASSERT_EQ(ask().size(), 1u);
    EXPECT_EQ(runner.count("inspect"), 2u);
}

TEST_F(AppModelStatus, AnAgentFailureGivesTheReducedObservation) {
    inspected();
    runner.reply("connected-devices", failureReply("SIDECAR_UNAVAILABLE"));
    auto answers = ask();
    ASSERT_EQ(answers.size(), 1u);
    const auto& o = answers[0];
    // The inspect reply said connected, but without the device listing the link falls back to
    // unknown. The preparation state and the universal target survive the failure.
    EXPECT_EQ(o.sidecar, Link::unknown);
    EXPECT_FALSE(o.layoutReady);
    EXPECT_EQ(o.macPreparation, Preparation::configured);
    EXPECT_EQ(o.universalTargetID, testDeviceID);
    EXPECT_FALSE(o.sidecarTargetID);
    EXPECT_FALSE(o.connectedTargetIDs);
}

TEST_F(AppModelStatus, ADeviceChangeDuringTheListingGivesTheEmptyObservation) {
    inspected();
    runner.answer("connected-devices",
                  {{replyLine(devicesReply({{testDeviceID, "客厅 iPad"}})), 0}, /*delay*/ 1});
    auto answers = ask([this] {
        // The listing takes one second, so at 0.5 s it is still out when the applied device
        // changes. Its reply was asked for under the old device and must not be reported for the
        // new one.
        rt.advance(0.5);
        auto other = model->setup().appliedConfiguration();
        other.deviceID = "0B5C2A8E-1C7D-4B9A-8E2F-3D4C5B6A7980";
        model->setup().setAppliedConfiguration(other);
    });
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0], shared::ConnectionObservation::make(Link::unknown, false, 0));
}

TEST_F(AppModelStatus, ABusyEngineOrAReadIssueAnswersAtOnce) {
    // An engine that is inspecting counts as busy.
    inspected(3);
    auto engine = model->engine();
    spawn(rt.executor(), rt.op(), [engine](Op op) { return inspectHolding(engine, op); });
    rt.runReady();
    ASSERT_TRUE(engine->isBusy());
    auto answers = ask();
    ASSERT_EQ(answers.size(), 1u);
    auto busy = shared::ConnectionObservation::make(Link::unknown, false, 0);
    busy.macPreparation = Preparation::working;
    EXPECT_EQ(answers[0], busy);

    // With a read issue the answer is the plain empty observation, without the working state that
    // the busy engine gave just before.
    model->setup().markConfigurationUnavailable(std::nullopt);
    answers = ask();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0], shared::ConnectionObservation::make(Link::unknown, false, 0));
}

}  // namespace
}  // namespace zd::controller::testing
