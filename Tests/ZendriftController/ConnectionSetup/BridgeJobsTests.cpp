/*
 * Runs the connection setup model's service jobs: finding an iPad over USB, installing the USB and
 * wireless services, updating and revoking them. Some tests script the process runner and look at
 * the command and the reading of its result. Others let real scripts run against a temporary
 * system root and check the files and job state left behind. Answers are put in place before each
 * call, then the coroutine is run to its end in virtual time, and the notice, the error and the
 * flags of the model are read. Revocation has its own fixture, because it also depends on an
 * alert, a lease and hooks.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/SystemJobs.hpp"
#include "Support/PropertyList.hpp"
#include "Tests/ZendriftController/ConnectionSetup/SetupHarness.hpp"

namespace zd::controller::testing {

namespace {

using Peer = ConnectionSetupTestPeer;
// The tool path under which the scripted runner looks up its answers and counts the calls.
const std::string osascript = "/usr/bin/osascript";
// Two well-formed device IDs. The hyphen matters: a later test takes it out of the first one and
// expects the selection to be rejected.
const std::string deviceA = "00008103-000A1B2C3D4E5F60";
const std::string deviceB = "00008103-111111111111111F";

// Builds the relay's answer as a JSON array with deviceID counting from 1: for deviceA and deviceB
// the entries get 1 and 2. No IDs give an empty array.
std::string deviceList(const std::vector<std::string>& ids) {
    Json list = Json::array();
    std::int64_t n = 1;
    for (const auto& id : ids) list.push_back({{"id", id}, {"deviceID", n++}});
    return json::dumpCompact(list);
}

class BridgeJobsTest : public ServicesTest {
protected:
    // Leaves the answer in files beside the fake relay, so a test can change it between two calls
    // without building the setup again. A status other than 0 makes the call fail even when the
    // list is good.
    void relayAnswers(const std::string& list, int status = 0) {
        files::writeFileAtomic(services() / "fake-usb-list", list);
        files::writeFileAtomic(services() / "fake-usb-status", std::to_string(status));
    }
    // The pairing record's folder, which also holds the installed wireless bridge and the device
    // registry.
    std::filesystem::path support() const { return pairingURL().parent_path(); }
};

TEST_F(BridgeJobsTest, TheScriptGetsItsFourArgumentsAndItsOutcomeIsRead) {
    struct Case {
        core::ProcessResult result;
        std::optional<SetupError::Case> error;
    };
    // The status is judged before the text: "-128" in the output of a run that ended with 0 is
    // still a success. With status 1 the same number means the user cancelled, and a failure
    // without it is the service's.
    const std::vector<Case> cases = {{{"done -128", 0}, std::nullopt},
                                     {{"execution error: User canceled. (-128)", 1}, SetupError::Case::cancelled},
                                     {{"boom", 2}, SetupError::Case::service}};
    for (const auto& c : cases) {
        runner = ScriptedRunner();
        runner.answer(osascript, {c.result});
        auto s = scriptedSystem();
        std::vector<std::string> seen;
        // Notes the command and passes it on to the scripted runner. The tool goes in front of the
        // arguments, so the whole command line can be compared at once.
        s.runner = [&seen, scripted = runner.function()](Op op, std::string tool, std::vector<std::string> args, double t) {
            seen = args;
            seen.insert(seen.begin(), tool);
            return scripted(op, tool, args, t);
        };
        makeSetup(std::move(s));
        std::optional<SetupError::Case> error;
        try {
            rt.run(Peer::manage(*setup, "update-wireless", ""));
        } catch (const SetupError& e) {
            error = e.kind();
        }
        EXPECT_EQ(error, c.error);
        // After the AppleScript come its four arguments: the script's path, the action, the user
        // name and the extra value. The last one is empty here and must still be passed, or the
        // script would get three.
        EXPECT_EQ(seen, (std::vector<std::string>{osascript, "-e", std::string(platform::administratorScript),
                                                  (services() / "manage-services.sh").string(), "update-wireless",
                                                  "tester", ""}));
    }
    // Without the script the request has to fail before any authorisation is asked for, which the
    // empty log of the new runner shows.
    std::filesystem::remove(services() / "manage-services.sh");
    runner = ScriptedRunner();
    makeSetup();
    EXPECT_THROW(rt.run(Peer::manage(*setup, "revoke-wireless", "")), SetupError);
    EXPECT_TRUE(runner.log().empty());
}

// Outside a simulation the tool asks pkexec (under the system root) and says why no authorisation
// came; the script's own 126 and 127 stay the script's failure.
TEST_F(BridgeJobsTest, TheAdministratorToolTellsWhyNoAuthorisationCame) {
    const auto pkexec = systemRootPath() / "usr" / "bin" / "pkexec";
    std::filesystem::create_directories(pkexec.parent_path());
    // Stands in for pkexec. Dismissal ends with 126, and refusal, a missing agent and a missing
    // authority all end with 127, so the status alone cannot tell them apart and the message has
    // to be read. On approval, exec hands over to the command, whose own status then becomes the
    // result.
    files::writeFileAtomic(pkexec, R"sh(#!/bin/bash
# pkexec as the test scripts it: the answer in the file beside it.
[[ $1 == --disable-internal-agent ]] || { echo "pkexec: no --disable-internal-agent" >&2; exit 3; }
shift
case "$(cat "$0.answer")" in
  dismiss) echo "Error executing command as another user: Request dismissed" >&2; exit 126 ;;
  refuse) printf 'Error executing command as another user: Not authorized\n\nThis incident has been reported.\n' >&2; exit 127 ;;
  no-agent) echo "Error executing command as another user: No authentication agent found." >&2; exit 127 ;;
  no-authority) echo "Error getting authority: Error initializing authority: Could not connect: No such file or directory" >&2; exit 127 ;;
  approve) exec "$@" ;;
esac
)sh");
    std::filesystem::permissions(pkexec, std::filesystem::perms::owner_all);
    // The script says what it was given, then ends as the test asks, as a missing command would.
    files::writeFileAtomic(services() / "manage-services.sh", R"sh(echo "$*" >"$(dirname "$0")/ran"
status=$(cat "$(dirname "$0")/status")
[[ $status == 127 ]] && no-such-command
exit "$status"
)sh");
    // Ends the simulation before the setup is built, so that the tool takes the pkexec path
    // instead of osascript.
    simEnv.set(nullptr);
    makeSetup(realSystem());

    struct Case {
        std::string pkexec;  // "" when it is not installed
        int scriptStatus;
        std::optional<SetupError::Case> error;
    };
    // The same status has different meanings here. 127 is a refusal, an unavailable service or a
    // script failure, and 126 is a cancellation or a script failure. The last two rows make sure
    // that an approved script is not mistaken for a denied request.
    const std::vector<Case> cases = {{"", 0, SetupError::Case::missingTool},
                                     {"dismiss", 0, SetupError::Case::cancelled},
                                     {"refuse", 0, SetupError::Case::refused},
                                     {"no-agent", 0, SetupError::Case::unavailable},
                                     {"no-authority", 0, SetupError::Case::unavailable},
                                     {"approve", 0, std::nullopt},
                                     {"approve", 127, SetupError::Case::service},
                                     {"approve", 126, SetupError::Case::service}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pkexec + " " + std::to_string(c.scriptStatus));
        // Taking away the execute permission stands for a tool that is not installed. The file
        // stays, so the next row can simply restore it.
        std::filesystem::permissions(pkexec, c.pkexec.empty() ? std::filesystem::perms::owner_read
                                                              : std::filesystem::perms::owner_all);
        files::writeFileAtomic(systemRootPath() / "usr" / "bin" / "pkexec.answer", c.pkexec);
        files::writeFileAtomic(services() / "status", std::to_string(c.scriptStatus));
        std::optional<SetupError::Case> error;
        std::string text;
        try {
            rt.run(Peer::manage(*setup, "install-usb", deviceA));
        } catch (const SetupError& e) {
            error = e.kind();
            text = e.what();
        }
        EXPECT_EQ(error, c.error);
        if (error) {
            // The exception carries the fixed text of its kind, not the raw output of pkexec.
            EXPECT_EQ(text, SetupError::text(*error));
        }
        // The script writes this file as its first act, so its presence proves that the script
        // started and its content shows the arguments received.
        const auto ran = files::readFileIfExists(services() / "ran", 4096);
        if (c.pkexec == "approve") {
            // The setup uses the real system here, so the expected name is that of the user
            // running the test and not "tester".
            EXPECT_EQ(ran, "install-usb " + ConnectionSetupSystem::standard(rt.executors()).userName() + " " + deviceA + "\n");
        } else {
            EXPECT_FALSE(ran) << "the script ran without the rights";
        }
        // Removed after each row; otherwise the trace of an approved run could pass for one in a
        // later row.
        std::filesystem::remove(services() / "ran");
    }
    EXPECT_EQ(SetupError::text(SetupError::Case::missingTool),
              "缺少系统授权程序 pkexec，服务设置未完成。请安装 pkexec 软件包（sudo apt install pkexec）后重试。");
}

// Separates a failed search from one that found nothing. A failure keeps the devices already
// listed and only changes the notice, while a valid empty answer clears both the list and the
// selection.
TEST_F(BridgeJobsTest, DiscoveryAgainstTheFakeRelay) {
    makeSetup(realSystem());
    relayAnswers(deviceList({deviceA, deviceB}));
    rt.run(setup->discoverUSB());
    ASSERT_EQ(setup->usbDevices->size(), 2u);
    EXPECT_EQ((*setup->usbDevices)[0].id, deviceA);
    EXPECT_EQ(*setup->notice, "请选择要绑定的 iPad；不确定时只保留目标 iPad 的数据线。");
    // A new search keeps the selection as long as that device is still listed.
    setup->selectedUSB = deviceB;
    rt.run(setup->discoverUSB());
    EXPECT_EQ(*setup->selectedUSB, deviceB);

    relayAnswers("not a list");
    rt.run(setup->discoverUSB());
    EXPECT_EQ(setup->usbDevices->size(), 2u);
    EXPECT_FALSE(setup->notice->empty());

    // The list itself is good and names one device, but the status is 1. The two devices from
    // before must stay, so the output of a failed call is not used.
    relayAnswers(deviceList({deviceA}), 1);
    rt.run(setup->discoverUSB());
    EXPECT_EQ(*setup->notice, "未找到选中的 iPad，请检查数据线和信任后重新查找。");
    EXPECT_EQ(setup->usbDevices->size(), 2u);

    relayAnswers("[]");
    rt.run(setup->discoverUSB());
    EXPECT_TRUE(setup->usbDevices->empty());
    EXPECT_EQ(*setup->selectedUSB, "");
    EXPECT_EQ(*setup->notice, "未发现 USB 设备。请连接并解锁 iPad，在访达中完成信任，然后重新查找。");
    EXPECT_FALSE(*setup->busy);
}

// Goes through the refusals first and the successful installation last, with one setup throughout.
// Counting the authorisation requests shows that the user is not asked for rights when the
// selection cannot be installed.
TEST_F(BridgeJobsTest, InstallingTheUSBJobLeavesTheJobFileTheVideoServiceReads) {
    authorization("approve");
    makeSetup(realSystem());
    relayAnswers(deviceList({deviceA}));
    rt.run(setup->discoverUSB());

    // A selection that is not valid, or not the listed one exactly, runs nothing.
    for (const auto& selection : {std::string("1234"), std::string("00008103000A1B2C3D4E5F60")}) {
        setup->selectedUSB = selection;
        rt.run(setup->installUSB());
        EXPECT_EQ(*setup->notice, "请先查找并选择连接的 iPad。");
    }
    EXPECT_EQ(authorizationRequests(), 0);

    // Gone before installing: no authorisation asked.
    setup->selectedUSB = deviceA;
    // The device was listed earlier and is now gone. Installing has to look again and not trust
    // the list it already holds.
    relayAnswers(deviceList({deviceB}));
    rt.run(setup->installUSB());
    EXPECT_EQ(*setup->notice, "未找到选中的 iPad，请检查数据线和信任后重新查找。");
    EXPECT_EQ(authorizationRequests(), 0);

    authorization("cancel");
    relayAnswers(deviceList({deviceA}));
    rt.run(setup->installUSB());
    EXPECT_EQ(*setup->notice, "已取消系统授权，服务设置未完成。");
    // A cancelled authorisation must leave nothing behind, not even the folder for job files.
    EXPECT_FALSE(std::filesystem::exists(systemRootPath() / "Library" / "LaunchDaemons"));

    authorization("approve");
    rt.run(setup->installUSB());
    EXPECT_EQ(*setup->notice, "USB 服务已启动。请完成添加 Mac 并开启视频服务，然后在 iPad 选择“USB 连接”。");
    EXPECT_TRUE(*setup->usbRunning);
    // The job file is read back from the disk, because it is how the video service learns which
    // iPad is bound.
    const auto plist = files::readFileIfExists(
        systemRootPath() / "Library" / "LaunchDaemons" / "studio.halvek.zendrift.usb-bridge.plist", 1 << 16);
    ASSERT_TRUE(plist);
    const auto parsed = PropertyList::fromXml(*plist);
    auto* arguments = plist_read::member(parsed.get(), "ProgramArguments");
    ASSERT_TRUE(plist_read::isArray(arguments));
    std::optional<std::string> bound;
    // The bound is written as i + 1 < size, so the value after the flag exists and an empty array
    // does not wrap the unsigned arithmetic.
    for (std::uint32_t i = 0; i + 1 < plist_read::arraySize(arguments); ++i)
        if (plist_read::string(plist_read::arrayItem(arguments, i)) == "--udid")
            bound = plist_read::string(plist_read::arrayItem(arguments, i + 1));
    EXPECT_EQ(bound, deviceA);
    EXPECT_TRUE(shared::USBMux::validID(*bound));
}

// Follows one wireless installation from its first pairing through an update and a refused update
// to its removal, each stage building on the files left by the one before.
TEST_F(BridgeJobsTest, WirelessInstallUpdateAndRevokeThroughTheShim) {
    authorization("approve");
    makeSetup(realSystem());
    const auto pairing = shared::WirelessPairing::generate();
    const auto copy = folder.path() / "copy.json";
    files::writeFileAtomic(copy, pairing.encoded());
    // The extra argument is the path of a copy of the pairing. The script puts its content at
    // pairingURL, where it is expected byte for byte.
    rt.run(Peer::manage(*setup, "install-wireless", copy.string()));
    EXPECT_EQ(files::readFileIfExists(pairingURL(), 4096), pairing.encoded());
    struct stat st {};
    ASSERT_EQ(::stat(pairingURL().c_str(), &st), 0);
    // The mask keeps the permission and special bits and drops the file type. 0640 lets the group
    // read the record and shuts out other users.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_TRUE(rt.run(Peer::running(*setup, "wireless")));
    // The bridge is given the installed record, its one argument.
    const auto runsWith = [&] {
        return store.get<sim::SystemJobsState>().jobs.at("studio.halvek.zendrift.wireless-bridge").arguments;
    };
    EXPECT_EQ(runsWith(), (std::vector<std::string>{(support() / "zendrift-wireless").string(), pairingURL().string()}));
    // With the registry's folder, private, for the bridge's first import.
    ASSERT_EQ(::lstat((support() / "devices").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, ::getuid());

    // A newer bridge in the application: the update installs it and the job runs again.
    files::writeFileAtomic(services() / "zendrift-wireless", "#!/bin/sh\n# newer\nexec sleep 600\n");
    std::filesystem::permissions(services() / "zendrift-wireless", std::filesystem::perms::owner_all);
    setup->checkWirelessUpdate();
    EXPECT_TRUE(*setup->wirelessUpdateNeeded);
    rt.run(setup->updatePairedWirelessService());
    EXPECT_EQ(*setup->wirelessUpdateError, "");
    EXPECT_FALSE(*setup->wirelessUpdateNeeded);
    EXPECT_TRUE(*setup->wirelessRunning);
    // The restarted job must still get the pairing record along with its program path.
    EXPECT_EQ(runsWith().size(), 2u);
    EXPECT_EQ(files::readFileIfExists(support() / "zendrift-wireless", 1 << 16),
              files::readFileIfExists(services() / "zendrift-wireless", 1 << 16));

    // A refused update leaves the error and changes nothing.
    files::writeFileAtomic(services() / "zendrift-wireless", "#!/bin/sh\n# newest\nexec sleep 600\n");
    authorization("fail");
    rt.run(setup->updatePairedWirelessService());
    EXPECT_EQ(*setup->wirelessUpdateError, "服务未能安装或启动。请重新检查；修复已有服务失败时会尝试恢复原安装。");

    authorization("approve");
    // Button 0 confirms the removal; the cancelling tests answer with 1.
    presenter->answerAlert({0, false});
    rt.run(setup->revokeWireless());
    EXPECT_EQ(*setup->notice, "已移除所有 iPad 并停止无线服务。");
    EXPECT_FALSE(std::filesystem::exists(pairingURL()));
    EXPECT_FALSE(rt.run(Peer::running(*setup, "wireless")));
    EXPECT_FALSE(*setup->pairingExists);
    // Being the first alert recorded, it also shows that neither the installation nor the updates
    // above asked anything.
    EXPECT_EQ(presenter->shownAlerts().at(0).message, "移除所有 iPad 并停止无线服务？");
}

// Adds what a revocation looks at besides the script: a lease that says an iPad is connected, and
// the state of Sidecar.
class RevocationTest : public BridgeJobsTest {
protected:
    // An iPad holds this Mac: a fresh lease of the ownership's generation.
    void inUse() {
        shared::IPadConnectionLease lease;
        lease.id = Uuid::random();
        lease.generation = "initial";
        // Both times come from the test's virtual clock, so the lease is current at the moment of
        // the revocation.
        lease.updatedAt = rt.wallNow();
        lease.uptime = rt.now();
        lease.active = true;
        lease.deviceID = "DEVICE-1";
        lease.identity = shared::IPadConnectionLease::Identity::device;
        shared::HandoffStore(shared::HandoffStore::rootIn(dataHome)).write(lease);
    }
    // Sets the status the administrator script will end with, then builds the setup. The Sidecar
    // reader is a hook on the setup object, so it can only be replaced after makeSetup; a fixed
    // answer keeps the machine's real state out of the test.
    void scriptedRevocation(int status) {
        runner.answer(osascript, {{"", status}});
        auto s = scriptedSystem();
        s.presenter = presenter;
        makeSetup(std::move(s));
        setup->sidecarStateReader = [] { return shared::SidecarConnectionState::disconnected; };
    }
};

TEST_F(RevocationTest, CancellingTheAlertChangesNothing) {
    scriptedRevocation(0);
    presenter->answerAlert({1, false});
    bool sawBusy = false;
    // Watches for a busy state that comes and goes during the run, which a single look at the end
    // would miss.
    auto watch = setup->busy.observe([&](bool b) { sawBusy = sawBusy || b; });
    rt.run(setup->revokeWireless());
    EXPECT_FALSE(sawBusy);
    EXPECT_EQ(runner.count(osascript), 0u);
    EXPECT_EQ(*setup->notice, "");
}

TEST_F(RevocationTest, AnOperationStartedDuringTheAlertWins) {
    scriptedRevocation(0);
    presenter->answerAlert({0, false});
    // The alert is confirmed, but another operation begins while it is open. The busy flag
    // therefore has to be checked again after the answer, and the script must not run.
    presenter->whileShown = [this] { setup->busy = true; };
    rt.run(setup->revokeWireless());
    EXPECT_EQ(runner.count(osascript), 0u);
    // The flag belongs to the other operation, so the abandoned revocation must not clear it.
    EXPECT_TRUE(*setup->busy);
}

// Takes the three endings for an iPad in use: release blocked, release failed and release done.
// The pairing is removed in each of them; only the end of the notice differs.
TEST_F(RevocationTest, InUseNoticesFollowTheHooks) {
    inUse();
    scriptedRevocation(0);
    // The reason appears twice, in the alert before the user decides and at the end of the notice
    // afterwards.
    setup->ownershipReleaseBlockedReason = [] { return std::optional<std::string>("（设置向导中）"); };
    presenter->answerAlert({0, false});
    rt.run(setup->revokeWireless());
    EXPECT_EQ(*setup->notice, "已移除所有 iPad 并停止无线服务。（设置向导中）");
    EXPECT_NE(presenter->shownAlerts().at(0).informative.find("（设置向导中）"), std::string::npos);

    // With the blocking hook cleared, the revocation goes on to the release hook set below.
    setup->ownershipReleaseBlockedReason = nullptr;
    setup->releaseOwnership = [](shared::OwnershipReleaseExpectation) -> Awaitable<std::optional<std::string>> {
        // A returned text means failure. The blanks and the line break around it must be trimmed
        // before it joins the notice.
        co_return std::optional<std::string>(" 释放失败 \n");
    };
    // Writes a new lease before each further revocation, so that the iPad counts as in use again.
    inUse();
    presenter->answerAlert({0, false});
    rt.run(setup->revokeWireless());
    EXPECT_EQ(*setup->notice, "已移除所有 iPad 并停止无线服务。自动释放未完成：释放失败");

    setup->releaseOwnership = [](shared::OwnershipReleaseExpectation) -> Awaitable<std::optional<std::string>> {
        // No text means that the release succeeded, and the notice then says the iPad was
        // disconnected.
        co_return std::nullopt;
    };
    inUse();
    presenter->answerAlert({0, false});
    rt.run(setup->revokeWireless());
    EXPECT_EQ(*setup->notice, "已移除所有 iPad 并停止无线服务，正在使用的 iPad 已断开。");
}

TEST_F(RevocationTest, ARefusedRevocationKeepsThePairingState) {
    scriptedRevocation(1);
    writePairing();
    setup->pairingExists = true;
    presenter->answerAlert({0, false});
    rt.run(setup->revokeWireless());
    EXPECT_EQ(*setup->notice, "服务未能安装或启动。请重新检查；修复已有服务失败时会尝试恢复原安装。");
    EXPECT_EQ(*setup->wirelessRevocationError, *setup->notice) << "the failure is the removal's own";
    // The script failed, so the pairing still exists and the model must not claim otherwise.
    EXPECT_TRUE(*setup->pairingExists);
    EXPECT_FALSE(*setup->busy);

    // A cancelled question keeps it; the next attempt clears it as it starts.
    presenter->answerAlert({1, false});
    rt.run(setup->revokeWireless());
    EXPECT_NE(*setup->wirelessRevocationError, "");
    runner.answer(osascript, {{"", 0}});
    presenter->answerAlert({0, false});
    std::vector<std::string> seen;
    // Starts while the old error is still set. Exactly one change, to the empty text, shows that
    // the error is cleared when the attempt begins and is not set again.
    auto watch = setup->wirelessRevocationError.observe([&](const std::string& e) { seen.push_back(e); });
    rt.run(setup->revokeWireless());
    EXPECT_EQ(*setup->wirelessRevocationError, "");
    EXPECT_EQ(*setup->notice, "已移除所有 iPad 并停止无线服务。");
    EXPECT_EQ(seen, std::vector<std::string>{""});
}

}  // namespace
}  // namespace zd::controller::testing
