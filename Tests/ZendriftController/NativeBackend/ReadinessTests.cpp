// The backend's readiness side in virtual time, over a scripted agent and system tools.
#include <gtest/gtest.h>

#include "ControllerCore/Model/Failure.hpp"
#include "SimWorld/Accessibility.hpp"
#include "Support/Text.hpp"
#include "Tests/ControllerCore/AsyncOutcome.hpp"
#include "Tests/Fixtures/Configurations.hpp"
#include "Tests/ZendriftController/Harness.hpp"

namespace zd::controller {
namespace {

using core::DriftMode;
using core::LinkState;
using core::test::failureOf;
using core::test::outcome;
using testing::Lines;

const auto readinessConfiguration = zd::testing::realConfiguration();
const std::string readinessTarget = readinessConfiguration.deviceID;
// The agent may spell the id in another letter case than the configuration; the tests use this
// form to check that both count as one device.
const std::string lowerTarget = text::asciiLowercase(readinessTarget);

// Starts from a state in which preflight passes for mac and iPad mode. Each test then spoils one
// condition through the fixture's switches, or builds its own backend over another runner.
class ReadinessTest : public testing::ScriptedBackendTest {
protected:
    ReadinessTest() {
        store.put(sim::AccessibilityState{true, 0});
        runner.reply("inspect", inspectReply(LinkState::disconnected, 0, false));
        runner.reply("devices", devicesReply({{lowerTarget, "书房的 iPad"}}));
        bluetooth(true);
    }
    // An empty mode asks for a diagnosis, which is journaled as "diagnose".
    core::ConnectionEnvironment environment(std::optional<DriftMode> mode) {
        return rt.run(backend.connectionEnvironment(rt.op(), mode));
    }
    // Member initialisers run before the constructor body, so the backend is built before the
    // replies are scripted; it still gets them because they are looked up when a command runs.
    NativeBackend backend{readinessConfiguration, scriptedSystem()};
};

TEST_F(ReadinessTest, EachModeGathersOnlyTheFactsItAllows) {
    const auto mac = environment(DriftMode::mac);
    EXPECT_EQ(mac.sessionReady, true);
    // Wi-Fi is on in the fixture, so nullopt means that it was not read for this mode, not that
    // reading it failed.
    EXPECT_EQ(mac.wifiOn, std::nullopt);
    EXPECT_EQ(mac.bluetoothOn, std::nullopt);
    EXPECT_EQ(mac.sidecarConnected, false);
    EXPECT_EQ(mac.sidecarDiscovered, true);  // listed in other letter case
    EXPECT_EQ(mac.accessibility, true);
    EXPECT_EQ(mac.basics.enabled, true);
    EXPECT_EQ(runner.log(), (std::vector<std::string>{"inspect " + readinessTarget, "devices"}));
    // One begin and one end for each gathering, both with the mode; the later tests rely on this
    // pair when a gathering is cut short.
    EXPECT_EQ(journal.named("readiness"), (Lines{{"readiness.begin", "mac"}, {"readiness.end", "mac"}}));

    journal.clear();
    const auto ipad = environment(DriftMode::ipad);
    EXPECT_EQ(ipad.wifiOn, true);
    EXPECT_EQ(ipad.bluetoothOn, true);
    EXPECT_EQ(ipad.sidecarConnected, std::nullopt);
    EXPECT_EQ(ipad.sidecarDiscovered, std::nullopt);
    // The one call dates from the mac reading above; clearing the journal does not clear the
    // runner's log.
    EXPECT_EQ(runner.count("inspect"), 1u);  // no agent for iPad mode
    EXPECT_EQ(journal.named("bluetooth"), (Lines{{"bluetooth.begin", ""}, {"bluetooth.end", "true"}}));

    // Sleep mode and a diagnosis gather both sets of facts, those of mac mode and those of iPad
    // mode.
    for (auto mode : {std::optional<DriftMode>(DriftMode::sleep), std::optional<DriftMode>()}) {
        journal.clear();
        const auto all = environment(mode);
        EXPECT_EQ(all.wifiOn, true);
        EXPECT_EQ(all.sidecarDiscovered, true);
        EXPECT_EQ(journal.all().front().second, mode ? "sleep" : "diagnose");
    }
}

TEST_F(ReadinessTest, NoSystemFactWhileTheSessionIsNotReady) {
    // A session that cannot be read is treated as strictly as one that is not ready, but the two
    // stay distinct in the result.
    for (auto state : {std::optional<bool>(false), std::optional<bool>()}) {
        session = state;
        journal.clear();
        const auto e = environment(std::nullopt);
        EXPECT_EQ(e.sessionReady, state);
        EXPECT_EQ(e.wifiOn, std::nullopt);
        EXPECT_EQ(e.bluetoothOn, std::nullopt);
        EXPECT_EQ(e.sidecarDiscovered, std::nullopt);
        EXPECT_EQ(journal.named("readiness"), (Lines{{"readiness.begin", "diagnose"}, {"readiness.end", "diagnose"}}));
    }
    // Checked once after the loop, so it covers both states: the agent is not started behind a
    // locked or unknown session.
    EXPECT_TRUE(runner.log().empty());
}

TEST_F(ReadinessTest, AgentFailuresBecomeTheDiscoveryError) {
    // A Sidecar state without its layout: the inspection is incomplete and "devices" never runs.
    Json partial = inspectReply(LinkState::connected, 0, false);
    // A connected Sidecar without this field is an incomplete answer, and none of it may be used.
    partial.erase("layoutReady");
    testing::ScriptedRunner r;
    r.reply("inspect", partial);
    auto system = scriptedSystem();
    system.runner = r.function();
    NativeBackend b(readinessConfiguration, system);
    // The call does not throw. The failure becomes text in the result, and both Sidecar facts stay
    // unknown.
    auto e = rt.run(b.connectionEnvironment(rt.op(), DriftMode::mac));
    EXPECT_EQ(e.discoveryError, "内置显示服务的状态不完整或不一致");
    EXPECT_EQ(e.sidecarConnected, std::nullopt);
    EXPECT_EQ(e.sidecarDiscovered, std::nullopt);
    EXPECT_EQ(r.log(), std::vector<std::string>{"inspect " + readinessTarget});

    // A failing device list after a good inspection keeps the Sidecar state.
    testing::ScriptedRunner listing;
    listing.reply("inspect", inspectReply(LinkState::connected, 3, true, 5));
    listing.reply("devices", failureReply("SIDECAR_UNAVAILABLE", "随航不可用"));
    // Only the runner is exchanged; the system keeps the fixture's session, Wi-Fi and journal for
    // the next backend.
    system.runner = listing.function();
    NativeBackend c(readinessConfiguration, system);
    e = rt.run(c.connectionEnvironment(rt.op(), DriftMode::mac));
    // Facts gathered before the failure stay valid, and the error text is the agent's own message.
    EXPECT_EQ(e.sidecarConnected, true);
    EXPECT_EQ(e.sidecarDiscovered, std::nullopt);
    EXPECT_EQ(e.discoveryError, "随航不可用");

    // A spent budget is not a fact; the end is still journaled.
    journal.clear();
    testing::ScriptedRunner slow;
    // The reply takes 10 s of virtual time while the operation has 1 s left. That has to surface
    // as a failure: stored as a discovery error it would look like a finding about the iPad.
    slow.answer("inspect", {{testing::replyLine(inspectReply(LinkState::disconnected, 0, false)), 0}, 10});
    system.runner = slow.function();
    NativeBackend d(readinessConfiguration, system);
    EXPECT_EQ(outcome(rt, d.connectionEnvironment(rt.op().withDeadline(rt.now() + 1), DriftMode::mac)),
              "WAKE_RECOVERY_TIMEOUT");
    EXPECT_EQ(journal.named("readiness").back(), (std::pair<std::string, std::string>{"readiness.end", "mac"}));
}

TEST_F(ReadinessTest, PreflightChecksTheModesConditions) {
    NativeBackend invalid(core::Configuration{}, scriptedSystem());
    auto invalidConfiguration = core::Configuration{};
    // With demo off, the empty configuration counts as incomplete. Sleep mode still passes because
    // it needs no iPad, while mac mode asks for the setup.
    invalidConfiguration.demo = false;
    invalid.setConfig(invalidConfiguration);
    EXPECT_EQ(outcome(rt, invalid.preflight(rt.op(), DriftMode::sleep)), "ok");
    const auto setup = failureOf(rt, invalid.preflight(rt.op(), DriftMode::mac));
    ASSERT_TRUE(setup);
    EXPECT_EQ(setup->codeText(), "SETUP_REQUIRED");
    EXPECT_EQ(setup->message(), "请先完成内置显示配置");
    // The same gap is worded differently here than in preflight, so the two texts are checked
    // separately.
    EXPECT_EQ(failureOf(rt, invalid.wakeReadiness(rt.op(), DriftMode::mac))->message(), "请先完成设备配置");

    EXPECT_EQ(outcome(rt, backend.preflight(rt.op(), DriftMode::mac)), "ok");
    EXPECT_EQ(outcome(rt, backend.preflight(rt.op(), DriftMode::ipad)), "ok");

    // Not ready: the waiting text becomes the remedy.
    wifi = false;
    // Asked for iPad mode because mac mode does not read Wi-Fi and would pass.
    const auto waiting = failureOf(rt, backend.preflight(rt.op(), DriftMode::ipad));
    ASSERT_TRUE(waiting);
    EXPECT_EQ(waiting->codeText(), "CONNECTION_NOT_READY");
    EXPECT_EQ(waiting->remedy(), "等待 Mac 的 Wi-Fi 开启；通用控制需要 Wi-Fi。 可选择“等待并恢复”进行限时等待。当前连接未改动。");

    // Accessibility first: its failure leaves the Universal Control reading stale.
    wifi = true;
    // A fresh connected reading is recorded first; the unknown state at the end then shows that
    // the failed preflight made it stale.
    backend.universal.observation.record(LinkState::connected, rt.wallNow());
    store.put(sim::AccessibilityState{false, -25211});
    EXPECT_EQ(outcome(rt, backend.preflight(rt.op(), DriftMode::ipad)), "ACCESSIBILITY_REQUIRED");
    EXPECT_EQ(backend.universal.passiveState(), LinkState::unknown);
}

// wakeReadiness remembers a ready result for its mode and target, and the next preflight may use
// it instead of gathering the facts again. The inspect count and the journal's reuse entry tell
// the two paths apart.
TEST_F(ReadinessTest, AReadyResultSparesExactlyOnePreflightWithinTwoSeconds) {
    auto upper = readinessConfiguration;
    upper.deviceID = text::asciiLowercase(readinessTarget);  // remembered in lower case, compared in either
    backend.setConfig(upper);
    EXPECT_TRUE(rt.run(backend.wakeReadiness(rt.op(), DriftMode::mac)).isReady());
    backend.setConfig(readinessConfiguration);
    // Taken after wakeReadiness, which has itself inspected, so any growth from here on comes from
    // a preflight.
    const auto gathered = runner.count("inspect");
    // Still inside the two seconds, with the margin kept in virtual time so that a slow machine
    // cannot spoil it.
    rt.advance(1.5);
    EXPECT_EQ(outcome(rt, backend.preflight(rt.op(), DriftMode::mac)), "ok");
    EXPECT_EQ(runner.count("inspect"), gathered);
    EXPECT_EQ(journal.named("readiness.reused"), (Lines{{"readiness.reused", "mac"}}));
    EXPECT_EQ(outcome(rt, backend.preflight(rt.op(), DriftMode::mac)), "ok");
    // The first preflight used the result up. No time has passed since, so the new inspection
    // cannot be due to age.
    EXPECT_EQ(runner.count("inspect"), gathered + 1);

    // Universal Control switched off in the system fails iPad mode even with a result remembered.
    EXPECT_TRUE(rt.run(backend.wakeReadiness(rt.op(), DriftMode::ipad)).isReady());
    *preferences = {{"supported", true}, {"enabled", false}};
    // One second on the remembered result is still young enough, so the failure that follows comes
    // from the preference alone.
    rt.advance(1);
    EXPECT_EQ(outcome(rt, backend.preflight(rt.op(), DriftMode::ipad)), "UC_DISABLED");
    *preferences = {{"supported", true}, {"enabled", true}};
    // The preference is checked before the result is taken, so the refused preflight did not use
    // it up and this one can.
    EXPECT_EQ(outcome(rt, backend.preflight(rt.op(), DriftMode::ipad)), "ok");
    EXPECT_EQ(journal.named("readiness.reused").back().second, "ipad");  // it stayed remembered
}

// The reading belongs to a device id. Changing the name or the letter case of the id keeps it, and
// only a different id clears it.
TEST_F(ReadinessTest, ANewTargetForgetsTheUniversalControlReading) {
    backend.universal.observation.record(LinkState::connected, rt.wallNow());
    auto renamed = readinessConfiguration;
    renamed.deviceName = "另一个名字";
    backend.setConfig(renamed);
    EXPECT_TRUE(backend.universal.observation.last());
    auto upper = renamed;
    upper.deviceID = lowerTarget;
    backend.setConfig(upper);
    EXPECT_TRUE(backend.universal.observation.last());
    auto other = renamed;
    other.deviceID = "B0B1C2D3-E4F5-4607-8899-AABBCCDDEEFF";
    backend.setConfig(other);
    EXPECT_FALSE(backend.universal.observation.last());
}

TEST_F(ReadinessTest, TheRecordRepairChecksWhatTheAgentRebuilt) {
    // A good status reply with the recovered flag added, so the rows can vary the size while the
    // agent keeps reporting success.
    auto recovered = [](int width, int height) {
        Json j = statusReply(3, std::make_pair(width, height));
        j["recovered"] = true;
        return j;
    };
    // The size is computed from the configured ratio, as in the backend, and comes to 2048 × 1536
    // for the texts expected below.
    const auto [w, h] = core::VirtualSizing::pixels(readinessConfiguration.aspectWidth, readinessConfiguration.aspectHeight);
    struct Case {
        std::function<void(testing::ScriptedRunner&)> script;
        // A code of "ok" means that nothing is thrown; the message and remedy are compared only
        // for failures.
        std::string code, message, remedy;
    };
    // The agent's word is not enough: with the flag set, a zero width still counts as a failed
    // recovery and 2048 × 1152 as a mismatch. A reply delayed by 5 becomes a recovery failure with
    // its own advice, not a bare TIMEOUT, while the agent's own error code is passed through.
    const Case cases[] = {
        {[&](auto& r) { r.reply("virtual-recover", recovered(w, h)); }, "ok", "", ""},
        {[&](auto& r) { r.reply("virtual-recover", recovered(0, h)); }, "VIRTUAL_RECOVERY_FAILED", "备用屏幕记录尚未恢复",
         "显示服务没有返回完整的恢复结果。现有画面保留，请导出诊断后检查。"},
        {[&](auto& r) { r.reply("virtual-recover", recovered(2048, 1152)); }, "VIRTUAL_SIZE_MISMATCH",
         "记录已恢复，但备用屏幕尺寸与配置不同",
         "运行尺寸为 2048×1152，配置为 2048×1536。请在设备与连接中核对比例；现有显示没有被重建。"},
        {[&](auto& r) { r.answer("virtual-recover", {{testing::replyLine(recovered(w, h)), 0}, 5}); },
         "VIRTUAL_RECOVERY_FAILED", "核对或修复备用屏幕记录超时",
         "本次检查已停止，现有画面保留；请导出诊断后检查，不要结束显示服务。"},
        {[&](auto& r) { r.reply("virtual-recover", failureReply("VIRTUAL_RECOVERY_UNTRUSTED")); },
         "VIRTUAL_RECOVERY_UNTRUSTED", "内置显示服务未完成操作", ""},
    };
    for (const auto& c : cases) {
        testing::ScriptedRunner r;
        c.script(r);
        auto system = scriptedSystem();
        system.runner = r.function();
        NativeBackend b(readinessConfiguration, system);
        // Both kinds of surprise are caught: a row that should fail but returns trips the check
        // for "ok", and a success row that throws trips the comparison of codes.
        try {
            rt.run(b.recoverDisplayRecord(rt.op()));
            EXPECT_EQ(c.code, "ok");
        } catch (const core::ControllerFailure& f) {
            EXPECT_EQ(f.codeText(), c.code);
            EXPECT_EQ(f.message(), c.message);
            // An empty remedy in the table means that it is not compared, not that the failure has
            // none.
            if (!c.remedy.empty()) {
                EXPECT_EQ(f.remedy(), c.remedy);
            }
        }
    }
}

}  // namespace
}  // namespace zd::controller
