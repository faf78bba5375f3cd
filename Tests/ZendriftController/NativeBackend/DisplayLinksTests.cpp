// The backend's display and link steps in virtual time, over a scripted agent.
#include <signal.h>

#include <gtest/gtest.h>

#include "ControllerCore/Model/Failure.hpp"
#include "SimWorld/Accessibility.hpp"
#include "SimWorld/Settings.hpp"
#include "Support/Cancellation.hpp"
#include "Support/Text.hpp"
#include "Tests/ControllerCore/AsyncOutcome.hpp"
#include "Tests/Fixtures/Configurations.hpp"
#include "Tests/ZendriftController/Harness.hpp"
#include "Tests/Fixtures/Waits.hpp"

namespace zd::controller {
namespace {

using core::LinkState;
using core::test::failureOf;
using core::test::outcome;

// Shared by all tests here and const, so a test that needs another setting changes its own copy.
const auto linksConfiguration = zd::testing::realConfiguration();
const std::string linksTarget = linksConfiguration.deviceID;
// These two ids differ from the target, which makes them the devices that connecting has to
// disconnect.
const std::string other1 = "11111111-2222-4333-8444-555555555555";
const std::string other2 = "66666666-7777-4888-9999-AAAAAAAAAAAA";

// Runs a backend over scripted replies, with a launch hook that starts a harmless real child in
// place of the agent. Time is virtual, but the children are real processes, so isRunning gives a
// true answer about them.
class DisplayLinksTest : public testing::ScriptedBackendTest {
protected:
    DisplayLinksTest() {
        store.put(sim::AccessibilityState{true, 0});
        auto system = scriptedSystem();
        // The requested arguments are recorded before they are replaced. The other options are
        // copied unchanged, so what the backend asked for beyond the command, such as the log file
        // checked below, still takes effect.
        system.launch = [this](const SpawnOptions& options) {
            launched.push_back(options.arguments);
            SpawnOptions stand = options;
            stand.executable = "/bin/sleep";
            stand.arguments = {"60"};
            auto handle = platform::ProcessHandle::launch(stand);
            handles.push_back(handle);
            return handle;
        };
        backend = std::make_unique<NativeBackend>(linksConfiguration, system);
    }
    // The backend leaves running what it started, so without this each sleep would outlive its
    // test by up to a minute.
    ~DisplayLinksTest() override {
        for (const auto& h : handles) h->signal(SIGKILL);
    }
    // Acts on the existing backend through setConfig, so commands sent before the call still
    // follow the old setting.
    void withoutSpare() {
        auto c = linksConfiguration;
        c.spareDisplayEnabled = false;
        backend->setConfig(c);
    }

    std::unique_ptr<NativeBackend> backend;
    std::vector<std::vector<std::string>> launched;
    std::vector<std::shared_ptr<platform::ProcessHandle>> handles;
};

// In these replies a non-zero first value means that the display is ready and zero that it is not.
// With a ready display, only the recorded size decides between keeping and refusing.
TEST_F(DisplayLinksTest, ARunningSpareDisplayIsKeptOrRefusedButNeverRebuilt) {
    // 4:3 asks for 2048 × 1536.
    runner.reply("virtual-status", statusReply(3, std::make_pair(2048, 1536)));
    EXPECT_EQ(outcome(rt, backend->prepareDisplay(rt.op())), "ok");

    testing::ScriptedRunner other;
    // A 16:9 record: 2048 × 9 / 16 = 1152, against the configured 2048 × 3 / 4 = 1536. The width
    // agrees, so the height alone has to cause the refusal.
    other.reply("virtual-status", statusReply(3, std::make_pair(2048, 1152)));
    auto system = scriptedSystem();
    system.runner = other.function();
    // The hook still records but starts nothing; any launch by the backends that share this system
    // would show up in the check on launched.
    system.launch = [this](const SpawnOptions& o) {
        launched.push_back(o.arguments);
        return std::shared_ptr<platform::ProcessHandle>();
    };
    NativeBackend mismatched(linksConfiguration, system);
    const auto mismatch = failureOf(rt, mismatched.prepareDisplay(rt.op()));
    ASSERT_TRUE(mismatch);
    EXPECT_EQ(mismatch->codeText(), "VIRTUAL_SIZE_MISMATCH");
    EXPECT_EQ(mismatch->remedy(),
              "当前 2048×1152，配置 2048×1536。请先确认可用本机屏幕或独立远程控制，再调整备用屏幕；现有画面会保留。");

    // No record and a record with zero width are the same failure: a size of 0 × 1536 is not
    // compared with the configuration.
    for (const auto& record : {std::optional<std::pair<int, int>>(), std::optional(std::make_pair(0, 1536))}) {
        testing::ScriptedRunner missing;
        missing.reply("virtual-status", statusReply(3, record));
        system.runner = missing.function();
        NativeBackend b(linksConfiguration, system);
        EXPECT_EQ(outcome(rt, b.prepareDisplay(rt.op())), "VIRTUAL_RECORD_MISSING");
    }
    // Covers the fixture's backend, the mismatched one and both from the loop, since they all
    // record into the same vector.
    EXPECT_TRUE(launched.empty());

    // The spare display switched off: nothing runs at all.
    withoutSpare();
    // The log already holds the first call's status command, so only its growth can show that
    // nothing ran.
    const auto before = runner.log().size();
    EXPECT_EQ(outcome(rt, backend->prepareDisplay(rt.op())), "ok");
    EXPECT_EQ(runner.log().size(), before);
}

TEST_F(DisplayLinksTest, TheStartedAgentIsConfirmedAtTheConfiguredSize) {
    // Not ready although an old record is still there: a new agent is started.
    runner.reply("virtual-status", statusReply(0, std::make_pair(2048, 1152)));
    // Replies are used in order: the first one decides to launch, this one answers the first
    // check, and the next one confirms the display.
    runner.reply("virtual-status", statusReply(0, std::nullopt));
    runner.reply("virtual-status", statusReply(4, std::make_pair(2048, 1536)));
    const double start = rt.now();
    EXPECT_EQ(outcome(rt, backend->prepareDisplay(rt.op())), "ok");
    EXPECT_EQ(launched, (std::vector<std::vector<std::string>>{{"virtual-serve", "2048", "1536"}}));
    EXPECT_EQ(runner.count("virtual-status"), 3u);
    // A wait of 0.25 s comes before each check, and the second check succeeds: 2 × 0.25 = 0.5 s.
    EXPECT_NEAR(rt.now() - start, 0.5, 1e-6);
    // Compares the pointers themselves: the backend must hold on to the very process that it
    // launched.
    EXPECT_EQ(backend->displayProcess(), handles.back());
    EXPECT_TRUE(std::filesystem::exists(dataHome / "Zendrift Controller" / "native-display" / "agent.log"));
}

TEST_F(DisplayLinksTest, ThePollGivesUpAfterTwentyChecksOrWhenTheAgentEnds) {
    // One reply is enough for the whole poll, because the runner repeats its last reply once the
    // script is used up.
    runner.reply("virtual-status", statusReply(0, std::nullopt));
    const double start = rt.now();
    EXPECT_EQ(outcome(rt, backend->prepareDisplay(rt.op())), "VIRTUAL_NOT_READY");
    EXPECT_EQ(runner.count("virtual-status"), 21u);  // the decision, then twenty checks
    // Five seconds of virtual time; a poll that gave up early or waited once too often would miss
    // this by at least 0.25 s.
    EXPECT_NEAR(rt.now() - start, 20 * 0.25, 1e-6);
    ASSERT_EQ(handles.size(), 1u);
    EXPECT_TRUE(handles[0]->isRunning());  // the backend never stops what it started

    testing::ScriptedRunner fresh;
    fresh.reply("virtual-status", statusReply(0, std::nullopt));
    auto system = scriptedSystem();
    system.runner = fresh.function();
    // This agent has already ended when launch returns, which lets the poll stop for that reason
    // long before its twentieth check.
    system.launch = [this](const SpawnOptions&) {
        auto h = platform::ProcessHandle::launch(SpawnOptions{"/bin/true"});
        // Its end is known before the first check.
        zd::testing::waitUntil([&] { return !h->isRunning(); });
        handles.push_back(h);
        return h;
    };
    NativeBackend b(linksConfiguration, system);
    EXPECT_EQ(outcome(rt, b.prepareDisplay(rt.op())), "VIRTUAL_NOT_READY");
    // The deciding call and a single check: the ended process cuts the poll short, with the same
    // failure code as a full one.
    EXPECT_EQ(fresh.count("virtual-status"), 2u);
}

TEST_F(DisplayLinksTest, AStatusCheckThatTimesOutEndsTheStartButNotTheAgent) {
    runner.reply("virtual-status", statusReply(0, std::nullopt));
    // The content is the same as in the first reply, so only its delay of 5 can turn the result
    // into TIMEOUT instead of VIRTUAL_NOT_READY. The call takes raw process output, hence
    // replyLine.
    runner.answer("virtual-status", {{testing::replyLine(statusReply(0, std::nullopt)), 0}, 5});
    EXPECT_EQ(outcome(rt, backend->prepareDisplay(rt.op())), "TIMEOUT");
    ASSERT_EQ(handles.size(), 1u);
    EXPECT_TRUE(handles[0]->isRunning());
}

TEST_F(DisplayLinksTest, ConnectingDisconnectsEveryOtherIPadEachAfterAPermissionCheck) {
    runner.reply("devices", devicesReply({{linksTarget, "书房的 iPad"}, {other1, "客厅"}, {other2, "卧室"}}));
    // The target is listed here in lower case. Comparing ids by exact case would take it for
    // another iPad and disconnect it.
    runner.reply("connected-devices", devicesReply({{other1, "客厅"}, {text::asciiLowercase(linksTarget), "书房的 iPad"}, {other2, "卧室"}}));
    runner.reply("disconnect", {{"version", 1}, {"success", true}});
    runner.reply("connect", {{"version", 1}, {"success", true}});
    // The validator and the runner write to one log, which is what makes the order of checks and
    // commands visible.
    auto log = runner.sharedLog();
    bool allow = true;
    // The validator captures allow by reference, so the same operation can be turned from
    // permitted to refused later in the test.
    auto op = rt.op().withValidator([&] {
        log->push_back("check");
        return allow;
    });
    // Recorded in advance so that the empty observation after the call proves that connecting
    // Sidecar discards it.
    backend->universal.observation.record(LinkState::connected, rt.wallNow());
    EXPECT_EQ(outcome(rt, backend->setSidecar(op, true)), "ok");
    // The two listings change nothing and need no check. After them each of the three changing
    // commands has its own, so permission withdrawn halfway stops the next change.
    EXPECT_EQ(*log, (std::vector<std::string>{"devices", "connected-devices", "check", "disconnect " + other1, "check",
                                             "disconnect " + other2, "check", "connect " + linksTarget}));
    EXPECT_FALSE(backend->universal.observation.last());

    // A veto before the first disconnection changes nothing.
    log->clear();
    allow = false;
    EXPECT_EQ(outcome(rt, backend->setSidecar(op, true)), "CANCELLED");
    EXPECT_EQ(*log, (std::vector<std::string>{"devices", "connected-devices", "check"}));

    // Disconnecting is one command for the target.
    log->clear();
    // This operation has no validator, so the log holds the command alone; there is no listing
    // beforehand either.
    EXPECT_EQ(outcome(rt, backend->setSidecar(rt.op(), false)), "ok");
    EXPECT_EQ(*log, std::vector<std::string>{"disconnect " + linksTarget});
}

TEST_F(DisplayLinksTest, TheTargetAloneIsConnectedAgainAndAnUnknownTargetIsRefused) {
    runner.reply("devices", devicesReply({{linksTarget, "书房的 iPad"}}));
    runner.reply("connected-devices", devicesReply({{linksTarget, "书房的 iPad"}}));
    runner.reply("connect", {{"version", 1}, {"success", true}});
    EXPECT_EQ(outcome(rt, backend->setSidecar(rt.op(), true)), "ok");
    // The target already counts as connected, yet connect is sent again, and with no other iPad
    // listed there is no disconnect.
    EXPECT_EQ(runner.log(), (std::vector<std::string>{"devices", "connected-devices", "connect " + linksTarget}));

    testing::ScriptedRunner missing;
    // The target is missing from the devices, so the call must fail before it asks for the
    // connected ones or disconnects anything.
    missing.reply("devices", devicesReply({{other1, "客厅"}}));
    auto system = scriptedSystem();
    system.runner = missing.function();
    NativeBackend b(linksConfiguration, system);
    EXPECT_EQ(outcome(rt, b.setSidecar(rt.op(), true)), "TARGET_UNAVAILABLE");
    EXPECT_EQ(missing.log(), std::vector<std::string>{"devices"});
}

TEST_F(DisplayLinksTest, TheLayoutIsRetriedWhileTheDisplayIsNotReady) {
    // The code stays the same for the whole test, so only the retry limit of about five seconds
    // ends the loop.
    runner.reply("layout", failureReply("DISPLAY_NOT_READY"));
    const double start = rt.now();
    EXPECT_EQ(outcome(rt, backend->configureLayout(rt.op())), "DISPLAY_NOT_READY");
    EXPECT_NEAR(rt.now() - start, 5, 0.25);
    // Twenty calls in five seconds mean one at least every 0.25 s; the lower bound leaves room for
    // a shorter interval.
    EXPECT_GE(runner.count("layout " + linksTarget), 20u);

    testing::ScriptedRunner r;
    r.reply("layout", failureReply("DISPLAY_NOT_READY"));
    // A different code ends the retries at once and is passed on, so the log shows exactly two
    // attempts.
    r.reply("layout", failureReply("SIDECAR_NOT_CONNECTED"));
    auto system = scriptedSystem();
    system.runner = r.function();
    auto c = linksConfiguration;
    c.spareDisplayEnabled = false;
    NativeBackend b(c, system);
    EXPECT_EQ(outcome(rt, b.configureLayout(rt.op())), "SIDECAR_NOT_CONNECTED");
    EXPECT_EQ(r.log(), (std::vector<std::string>{"layout " + linksTarget + " without-spare", "layout " + linksTarget + " without-spare"}));
}

TEST_F(DisplayLinksTest, TheArmedRollbackTestFailsOnlyTheNextEnabling) {
    auto s = sim::UniversalControlState::initial();
    s.running = true;
    // The menu row names the configured device and has no check mark, so enabling finds an entry
    // to choose and has something to change.
    s.windows = {sim::displaysWindow({}, {sim::menuRow(linksConfiguration.deviceName)})};
    store.put(s);
    backend->failNextUniversalConnectionForRecoveryTest = true;
    // Switching off must not use up the armed failure; it is meant for the next enabling, and the
    // flag is read back to prove it.
    EXPECT_EQ(outcome(rt, backend->setUniversal(rt.op(), false)), "ok");
    EXPECT_TRUE(backend->failNextUniversalConnectionForRecoveryTest);
    EXPECT_EQ(outcome(rt, backend->setUniversal(rt.op(), true)), "RECOVERY_TEST_INJECTED");
    EXPECT_FALSE(backend->failNextUniversalConnectionForRecoveryTest);
    // The flag cleared itself with the injected failure, so the same call now goes through and
    // leaves a connected reading.
    EXPECT_EQ(outcome(rt, backend->setUniversal(rt.op(), true)), "ok");
    EXPECT_EQ(backend->universal.passiveState(), LinkState::connected);
}

TEST_F(DisplayLinksTest, InspectionReadsUniversalControlOnlyWhereItMay) {
    auto s = sim::UniversalControlState::initial();
    s.running = true;
    // The check mark makes the menu say connected. Where a snapshot below says otherwise, the menu
    // was not what decided it.
    s.windows = {sim::displaysWindow({}, {sim::menuRow(linksConfiguration.deviceName, "✓")})};
    store.put(s);

    // Sidecar connected: no scripting, and the reading is forgotten.
    runner.reply("inspect", inspectReply(LinkState::connected, 3, true, 5));
    // Without this earlier reading, the nullopt below could not show that the inspection cleared
    // anything.
    backend->universal.observation.record(LinkState::connected, rt.wallNow());
    auto snapshot = rt.run(backend->inspect(rt.op(), true));
    EXPECT_EQ(snapshot.sidecar, LinkState::connected);
    EXPECT_EQ(snapshot.universal, LinkState::unknown);
    EXPECT_EQ(snapshot.lastObservedUniversal, std::nullopt);
    EXPECT_EQ(snapshot.spareDisplayRequired, true);
    // The journal gets a lookup entry when the menu is scripted, so an empty list proves that the
    // probe was skipped although it was asked for.
    EXPECT_TRUE(journal.named("uc.lookup").empty());

    // Sidecar off and a probe asked for: the menu is read.
    testing::ScriptedRunner off;
    off.reply("inspect", inspectReply(LinkState::disconnected, 3, false));
    auto system = scriptedSystem();
    system.runner = off.function();
    NativeBackend b(linksConfiguration, system);
    snapshot = rt.run(b.inspect(rt.op(), true));
    EXPECT_EQ(snapshot.universal, LinkState::connected);
    EXPECT_EQ(snapshot.lastObservedUniversal, LinkState::connected);
    EXPECT_EQ(snapshot.universalBasics->enabled, true);
    // Without a probe the passive reading stands.
    EXPECT_EQ(rt.run(b.inspect(rt.op(), false)).universal, LinkState::connected);

    // Switched off in the preferences: disconnected without scripting.
    journal.clear();
    *preferences = {{"supported", true}, {"enabled", false}};
    // The menu still shows the check mark and this backend holds a connected reading; the
    // preference overrides the one and clears the other. The journal was emptied first, so it
    // covers this call alone.
    snapshot = rt.run(b.inspect(rt.op(), true));
    EXPECT_EQ(snapshot.universal, LinkState::disconnected);
    EXPECT_TRUE(journal.named("uc.lookup").empty());
    EXPECT_FALSE(b.universal.observation.last());
}

TEST_F(DisplayLinksTest, WithoutTheSpareDisplayTheInspectionSaysSo) {
    withoutSpare();
    // A ready layout without a spare display is consistent here.
    runner.reply("inspect", inspectReply(LinkState::connected, 0, true, 5));
    // The ready flag is accepted with a display value of 0 only because the spare display is off,
    // which the command also tells the agent.
    const auto snapshot = rt.run(backend->inspect(rt.op(), false));
    EXPECT_TRUE(snapshot.layoutReady);
    EXPECT_EQ(snapshot.spareDisplayRequired, false);
    EXPECT_EQ(runner.log(), std::vector<std::string>{"inspect " + linksTarget + " without-spare"});

    testing::ScriptedRunner broken;
    // A layout reported as ready while Sidecar is disconnected contradicts itself, and the
    // inspection fails instead of returning a doubtful snapshot.
    broken.reply("inspect", inspectReply(LinkState::disconnected, 0, true, 5));
    auto system = scriptedSystem();
    system.runner = broken.function();
    auto c = linksConfiguration;
    c.spareDisplayEnabled = false;
    NativeBackend b(c, system);
    EXPECT_EQ(outcome(rt, b.inspect(rt.op(), false)), "NATIVE_INCOMPLETE_STATE");

    // No target at all: everything unknown, no agent.
    auto none = linksConfiguration;
    none.deviceID.clear();
    NativeBackend empty(none, system);
    // The deadline has already passed, yet the call succeeds: without a target it returns before
    // anything could use up time.
    const auto unknown = rt.run(empty.inspect(rt.op().withDeadline(rt.now() - 1), true));
    EXPECT_EQ(unknown.sidecar, LinkState::unknown);
    EXPECT_EQ(unknown.universal, LinkState::unknown);
    EXPECT_FALSE(unknown.virtualReady);
    // Both backends share this runner, so the single entry is the earlier inspection and the one
    // without a target sent nothing.
    EXPECT_EQ(broken.log().size(), 1u);
}

}  // namespace
}  // namespace zd::controller
