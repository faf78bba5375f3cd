/*
 * Covers getting the Mac picture back and the actions around it: hot keys, restore, nested stops,
 * sleep and wake, the rollback test, display record repair and routing to another iPad. These
 * actions overlap, so many tests start one in the background, let a stop, a sleep or a replaced
 * engine arrive during its wait, and then check that the late finisher changes nothing it no
 * longer owns. The command gate links them: a stop in progress refuses new restores and
 * invalidates routing already under way. Outcomes are read from the user notice, the recovery
 * status and the files on disk.
 */
#include <gtest/gtest.h>

#include "ControllerCore/Model/NativeReply.hpp"
#include "ControllerCore/Storage/ConfigurationStore.hpp"
#include "SimWorld/Accessibility.hpp"
#include "Support/Text.hpp"
#include "Tests/ZendriftController/AppModel/AppModelHarness.hpp"

namespace zd::controller::testing {
namespace {

using core::ControllerShortcut;
using core::DriftMode;

// The iPad that routing tests switch to; it has to differ from testDeviceID, which the applied
// configuration starts with.
constexpr const char* otherDeviceID = "0B5C2A8E-1C7D-4B9A-8E2F-3D4C5B6A7980";

// Takes its arguments by value so that the model and the result slot outlive the caller while the
// restore is suspended.
Awaitable<void> restoreInto(std::shared_ptr<AppModel> model, std::shared_ptr<std::optional<bool>> result) {
    *result = co_await model->recoveryActions().restoreMacDisplay(std::string(Heartbeat::restoreTrigger));
}
Awaitable<void> stopOf(std::shared_ptr<AppModel> model) { co_await model->recoveryActions().stopRecovery(); }

class AppModelRecovery : public AppModelTest {
protected:
    // A held, unreleased record is written before the start, so recovery is not refused for want
    // of ownership. Tests about a missing record delete the file afterwards.
    void startWith(bool demo) {
        auto c = realConfiguration();
        c.demo = demo;
        writeConfiguration(c);
        writeOwnership(false);
        start();
    }
    // A restore started; it waits for the running recovery to end.
    std::shared_ptr<std::optional<bool>> restoreInBackground() {
        // The slot has three states: empty while the restore still runs, then true or false. A
        // loop can thus wait for the end without mistaking "not finished" for a refusal.
        auto result = std::make_shared<std::optional<bool>>();
        spawn(rt.executor(), rt.op(), [m = model, result](Op) { return restoreInto(m, result); });
        return result;
    }
    // Gives the failure's code, or nothing on success. Exceptions of other types pass through and
    // fail the test.
    std::optional<std::string> failureCode(Awaitable<void> work) {
        try {
            rt.run(std::move(work));
            return std::nullopt;
        } catch (const core::ControllerFailure& f) {
            return f.codeText();
        }
    }
};

TEST_F(AppModelRecovery, TheHotKeyStatusFollowsWhatTheShellRegistered) {
    using S = ControllerShortcut;
    // The release shortcut is deliberately left out of this table: a key the shell reports no
    // status for is shown as failed with -1, while 0 means registered.
    shell->hotKeyStatuses = {{S::restore, 0}, {S::stop, -9878}, {S::ipadMode, 0}};
    startWith(false);
    EXPECT_EQ(shell->registrations, 1);
    EXPECT_EQ(model->shell().displayHotKeyStatus(),
              "⌃⌥⌘R 恢复 Mac 画面：已注册\n"
              "⌃⌥⌘S 停止恢复：注册失败（-9878），请使用按钮\n"
              "⌃⌥⌘I 释放 iPad：注册失败（-1），请使用按钮\n"
              "⌃⌥⌘P 进入 iPad 模式：已注册");
    EXPECT_EQ(model->engine()->events().back().message, model->shell().displayHotKeyStatus());

    // The handler could not be installed: every key carries its status.
    shell->hotKeyStatuses = {{S::restore, -50}, {S::stop, -50}, {S::release, -50}, {S::ipadMode, -50}};
    // Configuring again registers anew and replaces the status text, so the count goes from 1 to 2
    // and the earlier -1 for the release key becomes -50.
    model->recoveryActions().configureDisplayHotKey();
    EXPECT_EQ(shell->registrations, 2);
    EXPECT_NE(model->shell().displayHotKeyStatus().find("⌃⌥⌘I 释放 iPad：注册失败（-50），请使用按钮"), std::string::npos);

    // A press runs its shortcut as a hot key.
    ASSERT_TRUE(shell->handler);
    shell->handler(S::restore);
    rt.runReady();
    bool pressed = false;
    // Searches all events and not just the last, since the restore that the press started may have
    // logged more after it.
    for (const auto& e : model->engine()->events()) pressed |= e.message == "全局快捷键：恢复 Mac 画面";
    EXPECT_TRUE(pressed);
    EXPECT_EQ(model->recovery().status().trigger, Heartbeat::hotKeyTrigger);

    // A read issue unregisters and registers nothing.
    model->setup().markConfigurationUnavailable(std::nullopt);
    model->recoveryActions().configureDisplayHotKey();
    EXPECT_FALSE(shell->handler);
    // The count stays at 2: the read issue took the handler away without another registration.
    EXPECT_EQ(shell->registrations, 2);
    EXPECT_EQ(model->shell().displayHotKeyStatus(), "配置暂不可读取，快捷键未注册");
}

TEST_F(AppModelRecovery, ADemoRegistersNoHotKeys) {
    startWith(true);
    EXPECT_EQ(shell->registrations, 0);
    EXPECT_EQ(model->shell().displayHotKeyStatus(), "演示模式不注册全局快捷键");
}

TEST_F(AppModelRecovery, ARestoreJoinsAMacRecoveryAndReplacesAnIPadOne) {
    startWith(true);
    model->heartbeat().startRecovery(DriftMode::mac, std::string(Heartbeat::restoreTrigger));
    ASSERT_TRUE(model->recovery().isActive());
    // Joining must not start a second recovery, so the attempt count is taken before the restore
    // and has to be the same afterwards.
    const auto attempts = model->recovery().status().attempts;
    EXPECT_TRUE(rt.run(model->recoveryActions().restoreMacDisplay(std::string(Heartbeat::restoreTrigger))));
    EXPECT_EQ(model->userNoticeState().text, RecoveryActions::restoreRunningText);
    EXPECT_EQ(model->recovery().status().attempts, attempts);
    // The Mac recovery has to end first so that the next start really runs one for the iPad.
    rt.run(model->recovery().stop());

    model->heartbeat().startRecovery(DriftMode::ipad, std::string(Heartbeat::restoreTrigger));
    ASSERT_TRUE(model->recovery().isActive());
    EXPECT_TRUE(rt.run(model->recoveryActions().restoreMacDisplay(std::string(Heartbeat::restoreTrigger))));
    EXPECT_EQ(model->recovery().status().mode, DriftMode::mac);
    EXPECT_EQ(model->userNoticeState().text, RecoveryActions::restoreStartedText);
    EXPECT_FALSE(model->automatic().automaticSuspended());
}

TEST_F(AppModelRecovery, AStopASleepOrAWakeDuringTheRestoresWaitEndItQuietly) {
    // Each round starts a fresh model and sends one interruption: 0 a stop, 1 a sleep, 2 a wake.
    for (int variant = 0; variant < 3; ++variant) {
        SCOPED_TRACE(variant);
        startWith(true);
        model->heartbeat().startRecovery(DriftMode::ipad, std::string(Heartbeat::restoreTrigger));
        ASSERT_TRUE(model->recovery().isActive());
        auto result = restoreInBackground();
        // Arrives while the restore waits for the recovery to end.
        if (variant == 0) spawn(rt.executor(), rt.op(), [m = model](Op) { return stopOf(m); });
        // Posted to the executor after the restore was spawned, so that it runs between the
        // restore's steps and not ahead of them.
        if (variant == 1) asio::post(rt.executor(), [m = model] { m->recoveryActions().systemWillSleep(); });
        if (variant == 2) asio::post(rt.executor(), [m = model] { m->recoveryActions().systemDidWake(); });
        // At most 100 steps of 0.1, that is 10 simulated seconds, and the loop ends early once the
        // slot is filled.
        for (int i = 0; i < 100 && !*result; ++i) rt.advance(0.1);
        // An empty optional does not equal false, so this also fails if the restore never
        // finished.
        EXPECT_EQ(*result, false);
        EXPECT_NE(model->recovery().status().mode, DriftMode::mac) << "no Mac-mode recovery started";
        EXPECT_NE(model->userNoticeState().text, RecoveryActions::restoreStartedText);
        // Opening a new restore succeeds only if the interrupted one gave its ticket back on the
        // early exit.
        EXPECT_TRUE(model->commandGate().beginRestore()) << "the restore closed its ticket";
    }
}

TEST_F(AppModelRecovery, NestedStopsKeepStoppingUntilTheLastEnds) {
    startWith(true);
    model->heartbeat().startRecovery(DriftMode::mac, std::string(Heartbeat::restoreTrigger));
    // Another stop is still running when this one ends.
    model->commandGate().beginStop();
    // Stops are counted. One was begun by hand above, and this call begins and ends its own, so
    // one remains and the model still reports that it is stopping although the recovery itself has
    // ended.
    rt.run(model->recoveryActions().stopRecovery());
    EXPECT_FALSE(model->recovery().isActive());
    EXPECT_TRUE(model->recoveryActions().stoppingRecovery());
    EXPECT_EQ(model->userNoticeState().text, RecoveryActions::stoppedRecoveryText);
    EXPECT_FALSE(rt.run(model->recoveryActions().restoreMacDisplay(std::string(Heartbeat::restoreTrigger))));
    EXPECT_EQ(model->userNoticeState().text, RecoveryActions::restoreWaitText);
    // Ends the stop begun by hand; a complete stop afterwards shows that the count returns to none
    // and connections are permitted again.
    model->commandGate().endStop();
    rt.run(model->recoveryActions().stopRecovery());
    EXPECT_FALSE(model->recoveryActions().stoppingRecovery());
    EXPECT_TRUE(model->commandGate().permitsConnection());
}

TEST_F(AppModelRecovery, ASleepingMacIsNotRestoredAndRecoverNeedsAChosenMode) {
    startWith(true);
    // Only the engine is told to sleep, which tests the restore's own check apart from the model's
    // sleep handling.
    model->engine()->systemWillSleep();
    EXPECT_FALSE(rt.run(model->recoveryActions().restoreMacDisplay(std::string(Heartbeat::restoreTrigger))));
    EXPECT_EQ(model->userNoticeState(),
              (UserNoticeState{std::string(RecoveryActions::restoreAsleepText), UserNoticeSeverity::attention}));
    model->engine()->systemDidWake();

    // startWith() left a held record. It is removed so that the file's absence below proves that
    // the refused recovery did not claim the device.
    std::filesystem::remove(file("mac-control-ownership.json"));
    model->recoveryActions().recoverConnection();
    EXPECT_EQ(model->userNoticeState(),
              (UserNoticeState{std::string(RecoveryActions::noModeChosenText), UserNoticeSeverity::attention}));
    EXPECT_FALSE(readRaw("mac-control-ownership.json")) << "nothing claimed";

    // After a sleep request with no intent: the last verified mode.
    EXPECT_TRUE(rt.run(model->performTransition(rt.op(), DriftMode::mac, false, std::nullopt)));
    // The transition above left both a verified Mac mode and an intent. Stopping drops the intent
    // alone, which leaves the verified mode as the one source for the recovery below.
    rt.run(model->recoveryActions().stopRecovery());
    ASSERT_FALSE(model->automatic().resumeIntent());
    // Sleep is now the last request, yet it is no mode to recover to; the recovery has to look
    // past it to the Mac mode verified before.
    rt.run(model->performTransition(rt.op(), DriftMode::sleep, false, std::nullopt));
    model->recoveryActions().recoverConnection();
    ASSERT_TRUE(model->recovery().isActive());
    EXPECT_EQ(model->recovery().status().mode, DriftMode::mac);
    EXPECT_EQ(model->recovery().status().trigger, Heartbeat::manualTrigger);
}

TEST_F(AppModelRecovery, TheRollbackTestNeedsARealVerifiedMacAndClearsItsFlag) {
    startWith(true);
    // The lambda captures nothing and takes the model as a parameter, because a coroutine copies
    // its parameters into its frame but reaches captures through the lambda object, which is a
    // temporary here.
    EXPECT_EQ(failureCode([](std::shared_ptr<AppModel> m, Op op) -> Awaitable<void> {
                  co_await m->recoveryActions().runRecoveryTest(op);
              }(model, rt.op())),
              "REAL_MODE_REQUIRED");

    startWith(false);
    // Past the demo check, the test still needs a verified Mac connection to return to; a
    // disconnected Sidecar gives it no such baseline.
    runner.reply("inspect", inspectReply(core::LinkState::disconnected, 0, false));
    EXPECT_EQ(failureCode([](std::shared_ptr<AppModel> m, Op op) -> Awaitable<void> {
                  co_await m->recoveryActions().runRecoveryTest(op);
              }(model, rt.op())),
              "RECOVERY_BASELINE_REQUIRED");
    // A refused test must not leave the forced failure set, or the next genuine connection would
    // be made to fail.
    EXPECT_FALSE(model->native().failNextUniversalConnectionForRecoveryTest);
    EXPECT_FALSE(model->automatic().repairGate().armed());
}

TEST_F(AppModelRecovery, TheRecordRepairTellsTheEngineItStartedWith) {
    startWith(false);
    // The expected pixel size is computed with the product's own sizing for 16 by 10, so the first
    // reply agrees with the configuration whatever the exact numbers are.
    const auto [width, height] = core::VirtualSizing::pixels(16, 10);
    runner.reply("virtual-recover", statusReply(5, std::pair{width, height}));
    runner.reply("inspect", inspectReply(core::LinkState::connected, 5, true, 3));
    rt.run(model->recoveryActions().recoverDisplayRecord(rt.op()));
    EXPECT_EQ(model->userNoticeState().text, RecoveryActions::recordRepairedText);
    EXPECT_FALSE(model->diagnosis().busy());

    // A width two pixels off is enough for a mismatch. The record still counts as repaired, but
    // the notice asks for attention and the event carries the size code.
    runner.reply("virtual-recover", statusReply(5, std::pair{width + 2, height}));
    rt.run(model->recoveryActions().recoverDisplayRecord(rt.op()));
    EXPECT_EQ(model->userNoticeState().severity, UserNoticeSeverity::attention);
    // rfind with position 0 can match only at the start, so a result of 0 means that the text
    // begins with this prefix; the sizes that follow are not compared.
    EXPECT_EQ(model->userNoticeState().text.rfind("记录已恢复，但备用屏幕尺寸与配置不同。运行尺寸为 ", 0), 0u);
    EXPECT_EQ(model->engine()->events().back().message.rfind("备用屏幕记录修复停止 [VIRTUAL_SIZE_MISMATCH]：", 0), 0u);

    runner.reply("virtual-recover", failureReply("VIRTUAL_RECOVERY_UNTRUSTED", "无法确认显示服务"));
    rt.run(model->recoveryActions().recoverDisplayRecord(rt.op()));
    EXPECT_EQ(model->userNoticeState().text.rfind("无法确认显示服务。", 0), 0u);

    // The engine replaced meanwhile: only the busy flag is cleared.
    runner.answer("virtual-recover", {{replyLine(statusReply(5, std::pair{width, height})), 0}, 2});
    // The scripted reply takes two seconds, so after the ready work has run the repair is busy and
    // waiting for the agent.
    spawn(rt.executor(), rt.op(), [m = model](Op op) { return m->recoveryActions().recoverDisplayRecord(op); });
    rt.runReady();
    ASSERT_TRUE(model->diagnosis().busy());
    EXPECT_EQ(model->userNoticeState().text, RecoveryActions::recordRepairingText);
    writeConfiguration(realConfiguration());
    // Reading the configuration again replaces the engine while the repair still holds the one it
    // started with.
    model->setup().retryConfigurationRead();
    const auto notice = model->userNoticeState();
    // Three seconds take the clock past the two second reply, so the repair finishes against an
    // engine that is no longer the model's.
    rt.advance(3);
    EXPECT_FALSE(model->diagnosis().busy());
    EXPECT_EQ(model->userNoticeState(), notice);
}

// Adds routing to another iPad on top of the recovery fixture. The intent written at the start is
// a marker: it survives a refused routing and disappears when the target really changes.
class AppModelRouting : public AppModelRecovery {
protected:
    void SetUp() override {
        // The accessibility state and the agent's reply are put in place before the start, so the
        // model meets them from its first inspection on.
        store.put(sim::AccessibilityState{true, 0});
        runner.reply("inspect", inspectReply(core::LinkState::disconnected, 0, false));
        startWith(false);
        writeIntent(DriftMode::mac, model->setup().appliedConfiguration());
    }
    void listed(std::vector<std::pair<std::string, std::string>> devices) { runner.reply("devices", devicesReply(devices)); }
    std::optional<std::string> route(std::string target) {
        // Reads the gate's revision at the moment of the call, so a failure returned here is about
        // the target and not about an outdated command.
        return failureCode(model->recoveryActions().applyRemoteSidecarTarget(rt.op(), std::move(target), model->commandGate().revision()));
    }
    core::Configuration saved() const { return *core::ConfigurationStore{file("configuration.json")}.load(); }
};

TEST_F(AppModelRouting, TargetsThatCannotBeResolvedChangeNothing) {
    listed({{otherDeviceID, "书房 iPad"}});
    const auto before = readRaw("configuration.json");
    // Dropping the first character leaves 35 of the 36 a UUID has, so the target is refused as
    // malformed before the list matters; the next one is well formed but not listed.
    EXPECT_EQ(route(std::string(otherDeviceID).substr(1)), "INVALID_TARGET");
    EXPECT_EQ(route("6F1C0D2E-8A3B-4C5D-9E6F-7A8B9C0D1E2F"), "TARGET_UNAVAILABLE") << "not listed";
    // A list naming one iPad twice, or one without a name, is refused as a whole.
    listed({{otherDeviceID, "书房 iPad"}, {text::asciiLowercase(otherDeviceID), "另一台"}});
    // The second entry repeats the same id in lower case, so duplicates are found regardless of
    // case even though the two names differ.
    EXPECT_EQ(route(otherDeviceID), "NATIVE_BAD_DEVICES");
    listed({{otherDeviceID, ""}});
    EXPECT_EQ(route(otherDeviceID), "NATIVE_BAD_DEVICES");
    EXPECT_EQ(readRaw("configuration.json"), before);
    // No backup either: it belongs to a change that is really going to be saved.
    EXPECT_FALSE(std::filesystem::exists(file("routing/configuration-before-routing-v1.json")));
    EXPECT_TRUE(readRaw("resume-intent.json"));
}

TEST_F(AppModelRouting, TheSameIPadChangesNothingAndAnotherIsSavedWithOneBackup) {
    // The current iPad is listed in lower case, so recognising it as the same target cannot depend
    // on the spelling.
    listed({{text::asciiLowercase(testDeviceID), "客厅 iPad"}, {otherDeviceID, "书房 iPad"}});
    EXPECT_EQ(route(testDeviceID), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(file("routing/configuration-before-routing-v1.json")));

    // Kept from before the first change, as the backup has to hold this whole configuration and
    // not only the old device id.
    const auto first = model->setup().appliedConfiguration();
    EXPECT_EQ(route(otherDeviceID), std::nullopt);
    EXPECT_EQ(saved().deviceID, otherDeviceID);
    EXPECT_EQ(saved().deviceName, "书房 iPad");
    EXPECT_EQ(model->setup().appliedConfiguration().deviceID, otherDeviceID);
    // The new target has to arrive in three places: the file, the applied configuration and the
    // native side that does the connecting.
    EXPECT_EQ(model->native().config().deviceID, otherDeviceID);
    EXPECT_FALSE(readRaw("resume-intent.json"));
    EXPECT_EQ(model->engine()->events().back().message, RecoveryActions::routedText);
    const auto backup = core::ConfigurationStore{file("routing/configuration-before-routing-v1.json")}.load();
    ASSERT_TRUE(backup);
    EXPECT_EQ(*backup, first);

    // A second routing keeps the first backup.
    listed({{testDeviceID, "客厅 iPad"}});
    // Routes back to the first iPad. The configuration being replaced now names the other one, so
    // a backup written again would differ from the first.
    EXPECT_EQ(route(testDeviceID), std::nullopt);
    EXPECT_EQ(*core::ConfigurationStore{file("routing/configuration-before-routing-v1.json")}.load(), first);
}

TEST_F(AppModelRouting, AStopDuringThePreflightOrAFailedSaveKeepTheConfiguration) {
    // The preflight's agent call takes a second; a stop begins meanwhile.
    runner.answer("inspect", {{replyLine(inspectReply(core::LinkState::disconnected, 0, false)), 0}, 1});
    listed({{otherDeviceID, "书房 iPad"}});
    const auto before = readRaw("configuration.json");
    auto routing = std::make_shared<std::optional<std::string>>();
    try {
        // Written out without route() because the operation needs its own validator and the
        // message, not the code, is compared. The revision is taken before the stop begins, which
        // is what makes it outdated later.
        rt.run([](std::shared_ptr<AppModel> m, Op op, std::uint64_t revision) -> Awaitable<void> {
            co_await m->recoveryActions().applyRemoteSidecarTarget(op, otherDeviceID, revision);
        }(model, rt.op().withValidator([this] {
            // Called by the permission checks: the second one sees the stop.
            if (runner.count("inspect") > 0 && !model->commandGate().isStopping()) model->commandGate().beginStop();
            // The validator itself keeps approving, so the refusal has to come from the command
            // gate.
            return true;
        }), model->commandGate().revision()));
    } catch (const core::ControllerFailure& f) {
        *routing = f.message();
    }
    EXPECT_EQ(*routing, "Mac 状态已变化");
    EXPECT_EQ(readRaw("configuration.json"), before);
    model->commandGate().endStop();

    // The save fails: the read issue is set and the error passes on.
    std::filesystem::remove(file("configuration.json"));
    // A directory under the file's name cannot be replaced by a regular file, which makes the save
    // fail after the target has already been accepted.
    std::filesystem::create_directories(file("configuration.json"));
    EXPECT_THROW(rt.run(model->recoveryActions().applyRemoteSidecarTarget(rt.op(), otherDeviceID, model->commandGate().revision())),
                 std::exception);
    EXPECT_EQ(model->setup().configurationReadIssue(), Setup::unconfirmedSaveText);
    // The applied configuration must not run ahead of the disk: with the save unconfirmed, the new
    // iPad is not taken over in memory.
    EXPECT_NE(model->setup().appliedConfiguration().deviceID, otherDeviceID);
}

}  // namespace
}  // namespace zd::controller::testing
