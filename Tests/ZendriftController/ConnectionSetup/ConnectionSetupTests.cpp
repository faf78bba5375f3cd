/*
 * Exercises the connection setup model and the status readers beneath it, mostly with scripted
 * tool answers in virtual time. A typical test queues answers, builds the model with makeSetup,
 * runs refresh or a probe to its end, then reads the model's observable fields. Later tests swap
 * the scripted runner for the real process runner, so that the answers come from a simulated job
 * or disk service or from a screen sharing server. The last test feeds text straight to the
 * parsers, without a model.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <thread>

#include "Platform/SystemJobs.hpp"
#include "SimWorld/SystemJobs.hpp"
#include "Tests/Fixtures/ScreenSharingServer.hpp"
#include "Tests/ZendriftController/ConnectionSetup/SetupHarness.hpp"
#include "ZendriftController/Model/ConnectionSetup/SetupStatus.hpp"

namespace zd::controller::testing {

namespace {

using core::ProcessResult;
using core::ScreenSharingReadiness;
using Peer = ConnectionSetupTestPeer;

const std::string launchctl = "/bin/launchctl";
const std::string fdesetup = "/usr/bin/fdesetup";
const std::string nc = "/usr/bin/nc";

// Builds the job tool's text with state and pid chosen separately, because a job counts as running
// only with both. listing(true, false) says "state = running" but has no pid line, and the refresh
// test expects that job to be reported as not running.
std::string listing(bool running, bool pid) {
    std::string out = "system/studio.halvek.zendrift.usb-bridge = {\n";
    out += running ? "\tstate = running\n" : "\tstate = not running\n";
    if (pid) out += "\tpid = 77\n";
    return out + "}";
}

// Adds nothing to SetupTest; it gives these tests a suite name of their own.
class ConnectionSetupTest : public SetupTest {};

// No refresh runs here, so these are the values the model shows before it has asked a tool
// anything. Readiness starts as unknown, which is distinct from unresponsive: no probe has
// answered yet.
TEST_F(ConnectionSetupTest, StartsWithTheTableValuesAndTheFullName) {
    makeSetup();
    EXPECT_FALSE(*setup->busy);
    EXPECT_EQ(*setup->videoNotice, "先完成配对。");
    EXPECT_EQ(*setup->fileVaultNote, "磁盘加密状态待检查");
    EXPECT_EQ(*setup->account, "Test User");
    EXPECT_EQ(*setup->sharingReadiness, ScreenSharingReadiness::unknown);
    EXPECT_EQ(setup->pairingURL(), pairingURL());
}

// Each row scripts one complete refresh. An exit status other than 0 outweighs the text: in the
// third row the wireless job prints a running listing but exits with 3, and is expected as not
// running. A record that cannot be decoded counts as no record, so pairingExists is false in the
// second row although the file is there.
TEST_F(ConnectionSetupTest, RefreshReflectsJobsPairingProbeAndDisk) {
    struct Case {
        std::string name;
        std::vector<ProcessResult> jobs;  // usb, then wireless
        std::optional<std::string> pairing;  // nullopt: no file; "valid": a record
        ProcessResult disk;
        bool diskRuns;
        std::int32_t probe;
        bool usb, wireless, exists;
        std::string note, notice;
    };
    const std::string on = "FileVault 已开启：新版 iPad 可通过同一路由器 Wi-Fi 解锁开机磁盘。需开启远程登录，并连接一次保存开机身份；离网启动仍待验证。";
    const std::string off = "FileVault 未开启。首次登录画面仍需屏幕共享及连接服务就绪。";
    const std::string unknownDisk = "无法确认 FileVault 状态；重启前请保留 Mac 的解锁方式。";
    const std::vector<Case> cases = {
        {"running and valid", {{listing(true, true), 0}, {listing(true, true), 0}}, "valid", {"FileVault is On.", 0}, true, 0,
         true, true, true, on, ""},
        {"running without pid, undecodable record", {{listing(true, false), 0}, {listing(false, false), 0}}, "{\"id\":1}",
         {"FileVault is Off.", 0}, true, 1, false, false, false, off,
         "未检测到屏幕共享。请开启屏幕共享并检查是否允许当前账户访问，然后重新检查。"},
        {"unknown job, no record", {{"Could not find service", 113}, {listing(true, true), 3}}, std::nullopt, {"", 0}, false, 1,
         false, false, false, unknownDisk, "未检测到屏幕共享。请开启屏幕共享并检查是否允许当前账户访问，然后重新检查。"},
        {"disk tool says something else", {{listing(true, true), 0}, {listing(true, true), 0}}, "valid", {"odd", 1}, true, 0,
         true, true, true, unknownDisk, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        runner = ScriptedRunner();
        // Answers for one tool are used in the order they were queued, so the first belongs to the
        // usb job and the second to the wireless one.
        for (const auto& j : c.jobs) runner.answer(launchctl, {j});
        // With diskRuns false the disk tool has no scripted answer. The refresh must still finish,
        // with the note for an unknown state, and the attempt still shows up in the log checked
        // below.
        if (c.diskRuns) runner.answer(fdesetup, {c.disk});
        runner.answer(nc, {{"", c.probe}});
        std::error_code ignored;
        // The file outlives a row, so it has to go before the row without a pairing, which would
        // otherwise start with the record text of the row before it.
        std::filesystem::remove(pairingURL(), ignored);
        // An empty optional compares unequal to "valid" and then fails the next condition too, so
        // nothing is written for it. Other text goes to the file as it stands.
        if (c.pairing == "valid") writePairing();
        else if (c.pairing) files::writeFileAtomic(pairingURL(), *c.pairing);
        // The model is built anew for each row, after the record is in place, so no field carries
        // over from the row before.
        makeSetup();
        rt.run(setup->refresh());
        EXPECT_EQ(*setup->usbRunning, c.usb);
        EXPECT_EQ(*setup->wirelessRunning, c.wireless);
        EXPECT_EQ(*setup->pairingExists, c.exists);
        EXPECT_EQ(*setup->fileVaultNote, c.note);
        EXPECT_EQ(*setup->notice, c.notice);
        EXPECT_EQ(*setup->sharingReady, c.probe == 0);
        EXPECT_FALSE(*setup->busy);
        // The order is part of the expectation: both job queries, then the probe, then the disk
        // tool, each run exactly once.
        EXPECT_EQ(runner.log(), (std::vector<std::string>{launchctl, launchctl, nc, fdesetup}));
    }
}

// A refresh that finds busy set returns before it runs a tool. It must also leave the flag set,
// since the flag belongs to whatever work set it.
TEST_F(ConnectionSetupTest, RefreshWhileBusyChangesNothing) {
    makeSetup();
    setup->busy = true;
    rt.run(setup->refresh());
    EXPECT_TRUE(*setup->busy);
    EXPECT_TRUE(runner.log().empty());
}

TEST_F(ConnectionSetupTest, ConfirmedFingerprintAndWirelessUpdateFollowTheRecord) {
    writePairing();
    makeSetup();
    const auto fingerprint = Peer::fingerprint(*setup);
    ASSERT_TRUE(fingerprint);
    EXPECT_EQ(fingerprint->size(), 64u);
    // Stands in for a receipt from an earlier session: confirmation rests on the stored
    // fingerprint matching that of the present record.
    defaults->set(ConnectionSetup::receiptFingerprintKey, *fingerprint);
    runner.answer(nc, {{"", 0}});
    rt.run(setup->refresh());
    // No registry yet: the fingerprint is kept and confirms the record.
    EXPECT_TRUE(*setup->pairingConfirmed);

    // The copy among the services and the one installed beside the record differ in content ("new"
    // against "old"), which is what calls for an update.
    files::writeFileAtomic(services() / "zendrift-wireless", "new");
    files::writeFileAtomic(pairingURL().parent_path() / "zendrift-wireless", "old");
    setup->checkWirelessUpdate();
    EXPECT_TRUE(*setup->wirelessUpdateNeeded);
    // The two copies still differ, but without a readable record no update is asked for. The
    // refresh that follows drops the confirmation as well.
    files::writeFileAtomic(pairingURL(), "not a record");
    setup->checkWirelessUpdate();
    EXPECT_FALSE(*setup->wirelessUpdateNeeded);
    rt.run(setup->refresh());
    EXPECT_FALSE(*setup->pairingConfirmed);
    EXPECT_FALSE(*setup->pairingExists);
}

TEST_F(ConnectionSetupTest, ASecondProbeWaitsForTheFirstUpToThreeSeconds) {
    makeSetup();
    // The third value is a delay of 1.5 virtual seconds. This single answer serves both probes, as
    // the count of 2 below shows.
    runner.answer(nc, {{"", 0}, 1.5});
    auto first = spawn(rt.executor(), rt.op(), [this](Op op) { return Peer::probe(*setup, op); });
    // Lets the first probe start and reach its delay without moving time, so that it is in flight
    // when the second one arrives.
    rt.runReady();
    EXPECT_TRUE(*setup->sharingProbeInFlight);
    EXPECT_EQ(*setup->sharingReadiness, ScreenSharingReadiness::checking);
    // The second waits until the first is done, then runs its own.
    const double start = rt.now();
    EXPECT_EQ(rt.run(Peer::probe(*setup, rt.op())), ScreenSharingReadiness::responsive);
    EXPECT_TRUE(first.isDone());
    EXPECT_GE(rt.now() - start, 1.5);
    EXPECT_EQ(runner.count(nc), 2u);

    // One that runs longer than 3 s: the waiter gives up with unknown and leaves the flag alone.
    auto s = scriptedSystem();
    // A probe that overruns its own time limit, as a stuck child can.
    s.runner = [](Op op, std::string, std::vector<std::string>, double) -> Awaitable<ProcessResult> {
        co_await zd::sleep(op, 5.0);
        co_return ProcessResult{"", 0};
    };
    makeSetup(std::move(s));
    auto slow = spawn(rt.executor(), rt.op(), [this](Op op) { return Peer::probe(*setup, op); });
    rt.runReady();
    EXPECT_EQ(rt.run(Peer::probe(*setup, rt.op())), ScreenSharingReadiness::unknown);
    // The flag still belongs to the slow probe. If the waiter cleared it on giving up, a third
    // probe could start beside the one still running.
    EXPECT_TRUE(*setup->sharingProbeInFlight);
    EXPECT_FALSE(slow.isDone());
    // The slow probe has to clear its own flag even when cancelled. Its runner would return status
    // 0, yet the readiness must end as unknown and not as responsive.
    slow.cancel();
    rt.advance(5);
    EXPECT_FALSE(*setup->sharingProbeInFlight);
    EXPECT_EQ(*setup->sharingReadiness, ScreenSharingReadiness::unknown);
}

TEST_F(ConnectionSetupTest, JobShimAnswersFromTheSimulatedJobService) {
    auto s = scriptedSystem();
    s.runner = core::ProcessRunner::function();
    makeSetup(std::move(s));
    const auto label = std::string("studio.halvek.zendrift.usb-bridge");
    // The usb job carries this test's own process id, which is certain to be alive. The stored
    // state alone is not enough for a job to count as running: its process must exist.
    store.put(sim::SystemJobsState{{{label, {static_cast<std::int64_t>(::getpid()), {"zendrift-usb"}}},
                                    {"studio.halvek.zendrift.wireless-bridge", {999999999, {"zendrift-wireless"}}}}});
    EXPECT_TRUE(rt.run(Peer::running(*setup, "usb")));
    EXPECT_FALSE(rt.run(Peer::running(*setup, "wireless")));  // its process is gone
    store.put(sim::SystemJobsState{});
    EXPECT_FALSE(rt.run(Peer::running(*setup, "usb")));  // unknown job
}

TEST_F(ConnectionSetupTest, DiskShimAnswersFromTheSimulatedDiskService) {
    auto s = scriptedSystem();
    auto real = core::ProcessRunner::function();
    // Sends only the disk tool to the real runner, so the simulated service answers it while the
    // jobs and the probe stay scripted.
    s.runner = [real, scripted = runner.function()](Op op, std::string tool, std::vector<std::string> args, double t) {
        return tool == fdesetup ? real(op, tool, args, t) : scripted(op, tool, args, t);
    };
    runner.answer(nc, {{"", 1}});
    runner.answer(launchctl, {{"", 113}});
    for (const auto& [state, note] : std::vector<std::pair<sim::DiskState, std::string>>{
             {{true, std::nullopt, 0}, "FileVault 已开启"},
             {{false, std::nullopt, 0}, "FileVault 未开启"},
             {{false, std::nullopt, 2}, "无法确认 FileVault 状态"}}) {
        store.put(state);
        // Passes a copy of the system, because the loop needs it again for the next state.
        makeSetup(s);
        rt.run(setup->refresh());
        // Compares only the beginning of the note: rfind with position 0 can match nowhere but at
        // the start.
        EXPECT_EQ(setup->fileVaultNote->rfind(note, 0), 0u) << *setup->fileVaultNote;
    }
}

TEST_F(ConnectionSetupTest, ProbeAgainstTheScreenSharingServerAndAClosedPort) {
    zd::testing::ScreenSharingServer server;
    if (server.unavailable()) GTEST_SKIP() << zd::testing::ScreenSharingServer::whyUnavailable;
    ASSERT_TRUE(server.running());
    auto s = scriptedSystem();
    s.runner = core::ProcessRunner::function();
    makeSetup(std::move(s));
    // Held to the end of the test, so that both probes run while it is in force.
    const auto inside = server.enter();
    EXPECT_EQ(rt.run(Peer::probe(*setup, rt.op())), ScreenSharingReadiness::responsive);
    EXPECT_TRUE(*setup->sharingReady);
    // The same model probes again once the server has stopped, which shows that sharingReady falls
    // back to false and does not stick at the earlier success.
    server.stopServer();
    EXPECT_EQ(rt.run(Peer::probe(*setup, rt.op())), ScreenSharingReadiness::unresponsive);
    EXPECT_FALSE(*setup->sharingReady);
}

TEST(SetupStatusReaders, UnitStateCryptRootAndListing) {
    EXPECT_EQ(platform::parseUnitState("ActiveState=active\nSubState=running\nMainPID=12\n"), (platform::UnitState{true, 12}));
    EXPECT_EQ(platform::parseUnitState("ActiveState=inactive\nSubState=dead\nMainPID=0"), (platform::UnitState{false, 0}));
    EXPECT_EQ(platform::parseUnitState("garbage"), std::nullopt);
    // The root file system sits on a logical volume inside the crypt device, two levels below the
    // partition, so the answer depends on an ancestor of the mount and not on the mounted device
    // itself. The plain /boot partition must not change the result.
    const std::string crypt =
        R"({"blockdevices":[{"name":"sda","type":"disk","mountpoint":null,"children":[{"name":"sda1","type":"part","mountpoint":"/boot"},)"
        R"({"name":"sda2","type":"part","children":[{"name":"root","type":"crypt","children":[{"name":"vg-root","type":"lvm","mountpoint":"/"}]}]}]}]})";
    EXPECT_EQ(platform::rootOnCryptDevice(crypt), true);
    EXPECT_EQ(platform::rootOnCryptDevice(R"({"blockdevices":[{"name":"vda","type":"disk","mountpoint":"/"}]})"), false);
    // With no root mount in the listing the answer is empty and not false, which keeps "cannot
    // tell" apart from "not encrypted".
    EXPECT_EQ(platform::rootOnCryptDevice(R"({"blockdevices":[]})"), std::nullopt);
    EXPECT_EQ(platform::rootOnCryptDevice("not json"), std::nullopt);
    EXPECT_TRUE(setupStatus::jobRunning(platform::jobListing("system/x", true, 5)));
    // A pid of 0 means there is no process, so the job does not count as running even when its
    // state says so.
    EXPECT_FALSE(setupStatus::jobRunning(platform::jobListing("system/x", true, 0)));
    EXPECT_FALSE(setupStatus::jobRunning(platform::jobListing("system/x", false, 5)));
}

}  // namespace
}  // namespace zd::controller::testing
