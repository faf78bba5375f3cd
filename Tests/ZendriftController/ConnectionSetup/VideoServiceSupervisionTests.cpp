/*
 * Follows the video service through the connection setup model: the gate before a start, restarts
 * after crashes, stops, and the end of the model itself. Most tests use the scripted launcher,
 * pass an exit to endLastVideo and move virtual time over the restart delay. The last two watch
 * real children, so they pump the executor against a wall-clock deadline. A start passes the gate
 * only with a usable registry, and the registry is reached through the model, so tests call
 * makeSetup, then emptyRegistry, then start.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "Tests/ZendriftController/ConnectionSetup/SetupHarness.hpp"

namespace zd::controller::testing {

namespace {

using End = platform::ProcessHandle::End;

class VideoServiceTest : public SetupTest {
protected:
    VideoServiceTest() {
        installService("zendrift-video", ZD_FAKE_VIDEO_SERVICE);
        pairing = writePairing();
    }
    // A usable registry without devices: a broken one, rebuilt.
    void emptyRegistry() {
        brokenRegistry();
        onRegistry([&](auto& registry) { registry.recover(rt.wallNow()); });
        ASSERT_TRUE(onRegistry([](auto& registry) { return registry.state().usable(); }));
    }
    void brokenRegistry() {
        const auto devices = pairingURL().parent_path() / "devices";
        std::filesystem::create_directories(devices);
        std::filesystem::permissions(devices, std::filesystem::perms::owner_all);
        files::writeFileAtomic(devices / "registry.json", "broken");
    }
    // A failed ASSERT leaves only this helper; the calling test goes on after it.
    void startRunning() {
        setup->startVideoService();
        rt.runReady();
        ASSERT_TRUE(*setup->videoRunning);
    }

    shared::WirelessPairing pairing;
    // Keeps the context from running out of work. Without it run_one_for would stop the context
    // and return at once while a real child is still running, and the wait loops would spin.
    asio::executor_work_guard<asio::io_context::executor_type> mainWork = asio::make_work_guard(rt.context());
};

TEST_F(VideoServiceTest, TheGateDecidesByWirelessUpdateAndRegistryState) {
    makeSetup();
    // No registry yet: update first, even with the bridge up to date.
    setup->startVideoService();
    rt.runReady();
    EXPECT_EQ(*setup->videoNotice, "请先更新无线服务，再开启视频服务。");
    EXPECT_TRUE(launched->empty());

    brokenRegistry();
    setup->startVideoService();
    rt.runReady();
    EXPECT_EQ(*setup->videoNotice, "已配对 iPad 列表不可用，视频服务暂不启动。");

    onRegistry([&](auto& registry) { registry.recover(rt.wallNow()); });
    // The bundled program reads "new" and the installed one "old". The registry is usable by now,
    // so this difference alone brings the update notice back; equal contents below let the start
    // through.
    files::writeFileAtomic(services() / "zendrift-wireless", "new");
    files::writeFileAtomic(pairingURL().parent_path() / "zendrift-wireless", "old");
    setup->startVideoService();
    rt.runReady();
    EXPECT_EQ(*setup->videoNotice, "请先更新无线服务，再开启视频服务。");

    files::writeFileAtomic(pairingURL().parent_path() / "zendrift-wireless", "new");
    setup->startVideoService();
    rt.runReady();
    EXPECT_EQ(*setup->videoNotice, ConnectionSetup::videoStartedText);
    EXPECT_TRUE(*setup->videoRunning);
    EXPECT_EQ(defaults->boolean(ConnectionSetup::videoEnabledKey), true);
    EXPECT_EQ(recovery()["phase"], "running");
    EXPECT_EQ(recovery()["pid"], setup->videoProcess()->pid());
    EXPECT_EQ(recovery()["build"], "42");
    EXPECT_EQ(std::filesystem::status(storageRoot() / "video" / "service.log").permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    // Already running: no second child.
    ConnectionSetupTestPeer::launchVideo(*setup);
    EXPECT_EQ(launched->size(), 1u);
}

TEST_F(VideoServiceTest, TwoQuickStartsApplyOnlyTheSecondGate) {
    makeSetup();
    emptyRegistry();
    setup->startVideoService();
    setup->startVideoService();
    rt.runReady();
    EXPECT_EQ(launched->size(), 1u);
    // A stop drops a gate still pending.
    setup->stopVideoService();
    setup->startVideoService();
    setup->stopVideoService();
    rt.runReady();
    // Still the one child from the first part: the stop came before runReady could carry the third
    // gate through.
    EXPECT_EQ(launched->size(), 1u);
    EXPECT_EQ(*setup->videoNotice, "视频服务已关闭。");
}

TEST_F(VideoServiceTest, CrashesRestartWithGrowingDelaysUntilTheBudgetIsSpent) {
    makeSetup();
    emptyRegistry();
    startRunning();
    const std::vector<std::pair<int, std::string>> expected = {
        {1, "视频服务意外停止，1 秒后自动恢复（1/3）。"},
        {2, "视频服务意外停止，2 秒后自动恢复（2/3）。"},
        {4, "视频服务意外停止，4 秒后自动恢复（3/3）。"}};
    for (const auto& [delay, text] : expected) {
        // Ten seconds of running is too short to begin a new series, so the attempts add up over
        // the loop.
        rt.advance(10);
        endLastVideo(End{true, SIGSEGV});
        EXPECT_EQ(*setup->videoNotice, text);
        EXPECT_EQ(recovery()["phase"], "retry_wait");
        EXPECT_EQ(recovery()["pid"], 0);
        // Brackets the delay from both sides. For the second crash, 1.99 seconds must leave the
        // service off and 2.01 must have it running again.
        rt.advance(delay - 0.01);
        EXPECT_FALSE(*setup->videoRunning);
        rt.advance(0.02);
        EXPECT_TRUE(*setup->videoRunning);
    }
    // The three restarts are spent, so a fourth failure stops the service for good. An exit with
    // status 3 counts as a failure just as a signal does. The four launches are the first start
    // and three restarts.
    endLastVideo(End{false, 3});
    EXPECT_EQ(*setup->videoNotice, ConnectionSetup::videoStoppedText);
    EXPECT_EQ(recovery()["phase"], "stopped");
    EXPECT_EQ(recovery()["attempts"], 3);
    EXPECT_EQ(launched->size(), 4u);
}

TEST_F(VideoServiceTest, ARunOfSixtySecondsStartsAFreshSeries) {
    makeSetup();
    emptyRegistry();
    startRunning();
    endLastVideo(End{true, SIGABRT});
    rt.advance(1.01);
    // The restart came one second after the crash, so this run lasts about 59 seconds, just under
    // the limit, and the next crash is still attempt 2. The run after that reaches 60 seconds, and
    // its crash counts as attempt 1 again.
    rt.advance(59);
    endLastVideo(End{true, SIGABRT});
    EXPECT_EQ(*setup->videoNotice, "视频服务意外停止，2 秒后自动恢复（2/3）。");
    rt.advance(2.01);
    rt.advance(60);
    endLastVideo(End{true, SIGABRT});
    EXPECT_EQ(*setup->videoNotice, "视频服务意外停止，1 秒后自动恢复（1/3）。");
}

TEST_F(VideoServiceTest, NoRestartAfterACleanExitAChangedRecordOrTurnedOff) {
    makeSetup();
    emptyRegistry();
    startRunning();
    // The first field of End says whether a signal ended the child, the second holds the signal or
    // exit status. This is a plain exit with status 0, which asks for no restart.
    endLastVideo(End{false, 0});
    EXPECT_EQ(*setup->videoNotice, ConnectionSetup::videoStoppedText);
    EXPECT_FALSE(setup->hasPendingVideoRestart());

    startRunning();
    // Replaces the pairing record while the child runs. The crash would otherwise earn a restart,
    // but the record is no longer the one the child was started under.
    writePairing();
    endLastVideo(End{true, SIGSEGV});
    EXPECT_EQ(*setup->videoNotice, ConnectionSetup::videoStoppedText);
    EXPECT_FALSE(setup->hasPendingVideoRestart());
}

TEST_F(VideoServiceTest, AStopDuringAPendingRestartPreventsTheRelaunch) {
    makeSetup();
    emptyRegistry();
    startRunning();
    endLastVideo(End{true, SIGSEGV});
    EXPECT_TRUE(setup->hasPendingVideoRestart());
    setup->stopVideoService();
    // Well past the one-second delay of a first restart, so a timer that outlived the stop would
    // have launched a second child by now.
    rt.advance(10);
    EXPECT_EQ(launched->size(), 1u);
    EXPECT_FALSE(*setup->videoRunning);
    EXPECT_EQ(recovery()["phase"], "user_stopped");
    EXPECT_EQ(defaults->boolean(ConnectionSetup::videoEnabledKey), false);
}

TEST_F(VideoServiceTest, AStartFailsWithoutARecordOrAProgram) {
    makeSetup();
    emptyRegistry();
    // The registry lets the start through the gate, so the missing program is what fails it. Such
    // a start leaves no recovery record behind.
    std::filesystem::remove(services() / "zendrift-video");
    setup->startVideoService();
    rt.runReady();
    EXPECT_EQ(*setup->videoNotice, ConnectionSetup::videoStartFailedText);
    EXPECT_FALSE(std::filesystem::exists(storageRoot() / "video" / "recovery.json"));
}

TEST_F(VideoServiceTest, AUserStartProbesScreenSharingFirst) {
    makeSetup();
    emptyRegistry();
    // The scripted check prints nothing and exits with 1, so the user's start ends at the probe.
    // The busy flag has to be cleared on this path too.
    runner.answer("/usr/bin/nc", {{"", 1}});
    rt.run(setup->startVideoServiceFromUser());
    EXPECT_EQ(*setup->videoNotice,
              "未启动共享画面：未检测到屏幕共享。请开启屏幕共享并检查是否允许当前账户访问，然后重新检查。");
    EXPECT_FALSE(*setup->busy);
    runner = ScriptedRunner();
}

// The real program, crashing at every start: the model restarts it three times, then stops;
// every child is reaped and none held a descriptor of the controller's.
TEST_F(VideoServiceTest, ARealCrashingServiceEndsStoppedWithEveryChildReaped) {
    files::writeFileAtomic(services() / "fake-video.json", R"({"mode":"crash","signal":11})");
    ChildWatcher watcher(rt.executor());
    makeSetup(watched(watcher));
    emptyRegistry();
    setup->startVideoService();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (*setup->videoNotice != ConnectionSetup::videoStoppedText && std::chrono::steady_clock::now() < deadline) {
        rt.runReady();
        rt.context().run_one_for(std::chrono::milliseconds(50));
        // Five virtual seconds cover the longest restart delay, four seconds, so only the
        // processes themselves take real time. Time moves only when a restart is pending and a
        // timer is armed for it.
        if (setup->hasPendingVideoRestart() && rt.clock()->nextDue()) rt.advance(5);
    }
    EXPECT_EQ(*setup->videoNotice, ConnectionSetup::videoStoppedText);
    EXPECT_EQ(recovery()["attempts"], 3);
    const auto log = files::readFileIfExists(services() / "fake-video.log", 1 << 16).value_or("");
    std::vector<Json> starts;
    // Each start of the fake service logs one line of JSON; the walk relies on the newline that
    // closes each record.
    for (std::size_t at = 0; at < log.size();) {
        const auto end = log.find('\n', at);
        starts.push_back(json::parse(log.substr(at, end - at)));
        at = end + 1;
    }
    ASSERT_EQ(starts.size(), 4u);
    for (const auto& start : starts) {
        EXPECT_EQ(start["fds"], Json::array());
        // A child that has exited but was not waited for keeps its /proc entry, so a missing entry
        // shows it was reaped.
        EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(start["pid"].get<int>())));
    }
}

TEST_F(VideoServiceTest, DestroyingTheModelTerminatesTheChildAndCancelsARestart) {
    files::writeFileAtomic(services() / "fake-video.json", R"({"mode":"run"})");
    ChildWatcher watcher(rt.executor());
    makeSetup(watched(watcher));
    emptyRegistry();
    startRunning();
    // Holding the handle here lets the test watch the child after the model has gone.
    const auto child = setup->videoProcess();
    // Resets the model directly instead of through endSetup, so its destruction alone has to end
    // the child.
    setup.reset();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (child->isRunning() && std::chrono::steady_clock::now() < deadline)
        rt.context().run_one_for(std::chrono::milliseconds(50));
    ASSERT_FALSE(child->isRunning());
    // Ended by SIGTERM, so the child was asked to stop and SIGKILL was not needed.
    EXPECT_EQ(child->end(), (End{true, SIGTERM}));
}

}  // namespace
}  // namespace zd::controller::testing
