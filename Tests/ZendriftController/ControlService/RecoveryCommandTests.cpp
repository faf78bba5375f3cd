// "recover", "cancel-recovery", "restore-display" and "test-ipad-recovery" over the demo backend,
// from every state they meet: nothing chosen yet, a verified mode, a recovery running, the Mac
// going to sleep and the engine busy.
#include <gtest/gtest.h>

#include "Tests/ZendriftController/ControlService/ControlServiceHarness.hpp"

namespace zd::controller::testing {
namespace {

// Drives four commands of the control service from five starting states and checks the reply, the
// model and the notice shown to the user. Each demo test loops over the states: fresh() sets up a
// new model, arrange() brings it to the state, and the command goes out through serve() or
// serveNow(). arrange() uses the service's own commands for the Mac and sleep states, and reaches
// into the model for the running recovery and the held engine. The last fixture runs in real mode,
// where the rollback test gets past the demo refusal and meets the check for a verified Mac mode.
enum class Before { noMode, verifiedMac, recoveryRunning, sleeping, engineBusy };

// Gives the text for SCOPED_TRACE, so a failed check names the state it ran in. The switch has no
// default, which lets a compiler warn when a new state is left out.
const char* describe(Before b) {
    switch (b) {
        case Before::noMode: return "no mode chosen";
        case Before::verifiedMac: return "Mac mode verified";
        case Before::recoveryRunning: return "recovery running";
        case Before::sleeping: return "going to sleep";
        case Before::engineBusy: return "engine busy";
    }
    return "";
}

// Expected twice in one reply: as the message and as the newest event's text.
constexpr const char* recoveryStoppedNotice = "已停止本轮自动恢复，保留当前连接；需要时可再次恢复画面。";

class RecoveryCommands : public ControlServiceTest {
protected:
    void SetUp() override { fresh(); }

    // Called by SetUp and again in each round of the loops, so nothing chosen, suspended or
    // journaled in one state carries over to the next.
    void fresh() {
        model.reset();
        journal.clear();
        startDemo();
        writeOwnership(false);
    }
    // Expects the model fresh() has just made. A failed ASSERT returns only from this helper: the
    // failure is recorded, but the calling test goes on with a half-built state.
    void arrange(Before b) {
        switch (b) {
            case Before::noMode: break;
            case Before::verifiedMac:
                ASSERT_EQ(serve("mac")["success"], true);
                break;
            case Before::recoveryRunning:
                ASSERT_EQ(serve("mac")["success"], true);
                // Started with the manual trigger, which the status shows as "手动等待". The
                // restore-display test relies on it to tell this recovery from one of its own,
                // shown as "恢复画面命令".
                model->heartbeat().startRecovery(core::DriftMode::mac, std::string(Heartbeat::manualTrigger));
                ASSERT_TRUE(model->recovery().isActive());
                break;
            case Before::sleeping:
                ASSERT_EQ(serve("mac")["success"], true);
                // Mac mode is verified before the sleep, so a last chosen mode exists and
                // "recover" has something to recover in this state.
                ASSERT_EQ(serve("sleep")["success"], true);
                break;
            case Before::engineBusy:
                // A switch of the windows' own, held in its settle step.
                spawn(rt.executor(), rt.op(), [e = model->engine()](Op op) {
                    return transitionHolding(e, op, core::DriftMode::ipad);
                });
                // Spawning alone need not have started the switch, so the ready work is run before
                // the engine is asserted busy.
                rt.runReady();
                ASSERT_TRUE(model->engine()->isBusy());
                break;
        }
    }
    // Both the code and the text must match; a BUSY failure with another message does not count as
    // the gate.
    static bool gated(const Json& reply) {
        return failureCode(reply) == "BUSY" && reply["message"] == "控制器正在操作或配置中";
    }
    static void expectNoCommandFields(const Json& reply) {
        for (const auto* key : {"connectionReport", "deviceReleased", "releasedCurrentSidecar", "sidecarTargets"})
            EXPECT_FALSE(reply.contains(key)) << key;
    }
};

TEST_F(RecoveryCommands, RecoverStartsARecoveryOfTheLastChosenMode) {
    for (const auto b : {Before::noMode, Before::verifiedMac, Before::recoveryRunning, Before::sleeping,
                         Before::engineBusy}) {
        SCOPED_TRACE(describe(b));
        fresh();
        arrange(b);
        // Read before the command, because the refused reply has to report this same value. While
        // a recovery runs it is read rather than assumed.
        const bool engineBusy = model->engine()->isBusy();
        const auto reply = b == Before::engineBusy ? serveNow("recover") : serve("recover");
        expectNoCommandFields(reply);
        // A running recovery is gated just like a busy engine, so a second "recover" never
        // restarts the first.
        if (b == Before::recoveryRunning || b == Before::engineBusy) {
            EXPECT_TRUE(gated(reply));
            EXPECT_EQ(reply["busy"], engineBusy);
            continue;
        }
        // Having no mode to recover is told by success=false and a message, without a failure
        // object.
        EXPECT_FALSE(reply.contains("failure"));
        if (b == Before::noMode) {
            EXPECT_EQ(reply["success"], false);
            EXPECT_EQ(reply["busy"], false);
            EXPECT_EQ(reply["message"], "请先选择一次目标工作模式");
            EXPECT_EQ(model->userNoticeState().text, RecoveryActions::noModeChosenText);
            continue;
        }
        // Mac mode was verified (before the sleep too): it is the mode recovered.
        EXPECT_EQ(reply["success"], true);
        // The reply comes once the recovery is scheduled, not when it ends: it is already busy
        // while the recovery still waits for the devices.
        EXPECT_EQ(reply["busy"], true);
        EXPECT_EQ(reply["message"], "限时恢复已开始；使用 status 查看结果");
        EXPECT_EQ(reply["wakeRecovery"]["state"], "waiting");
        EXPECT_EQ(reply["wakeRecovery"]["mode"], "mac");
        EXPECT_EQ(reply["wakeRecovery"]["trigger"], "手动等待");
        EXPECT_EQ(reply["wakeRecovery"]["detail"], "等待设备就绪，随后检查连接。");
    }
}

TEST_F(RecoveryCommands, CancelRecoveryAlwaysStopsAndAnswersTheNotice) {
    for (const auto b : {Before::noMode, Before::verifiedMac, Before::recoveryRunning, Before::sleeping,
                         Before::engineBusy}) {
        SCOPED_TRACE(describe(b));
        fresh();
        // Written in each round, so the file's absence at the end shows that the cancel removed
        // it, not that it was never made.
        writeIntent(core::DriftMode::mac, model->setup().appliedConfiguration());
        arrange(b);
        const bool running = model->recovery().isActive();
        const auto reply = serveNow("cancel-recovery");
        EXPECT_EQ(reply["success"], true);
        EXPECT_EQ(reply["message"], recoveryStoppedNotice);
        EXPECT_EQ(reply["busy"], b == Before::engineBusy) << "a switch that is not the recovery's own goes on";
        // Cancelling adds no failure of its own; the field is there exactly when the engine
        // already holds one.
        EXPECT_EQ(reply.contains("failure"), model->engine()->failure().has_value());
        EXPECT_EQ(reply["events"].back()["message"], recoveryStoppedNotice);
        expectNoCommandFields(reply);
        if (running) {
            EXPECT_EQ(reply["wakeRecovery"]["state"], "cancelled");
            EXPECT_EQ(reply["wakeRecovery"]["detail"], "自动恢复已停止，现有连接保持当前状态。");
        }
        EXPECT_FALSE(model->recovery().isActive());
        // Automatic work ends up suspended even from the states in which no recovery was running.
        EXPECT_TRUE(model->automatic().automaticSuspended());
        EXPECT_FALSE(readRaw("resume-intent.json")) << "the intent goes whether or not a recovery ran";
        // Moves the test clock on so that work this round left waiting can run before fresh()
        // replaces the model.
        rt.advance(2);
    }
}

TEST_F(RecoveryCommands, RestoreDisplayRecoversTheMacScreenUnlessTheMacCannotTakeIt) {
    for (const auto b : {Before::noMode, Before::verifiedMac, Before::recoveryRunning, Before::sleeping,
                         Before::engineBusy}) {
        SCOPED_TRACE(describe(b));
        fresh();
        arrange(b);
        const auto attempts = model->recovery().status().attempts;
        const auto reply = serveNow("restore-display");
        expectNoCommandFields(reply);
        EXPECT_FALSE(reply.contains("failure"));
        // No chosen mode is needed here, unlike for "recover". A recovery already running also
        // counts as scheduled, though nothing new is started.
        const bool scheduled = b != Before::sleeping && b != Before::engineBusy;
        EXPECT_EQ(reply["success"], scheduled);
        EXPECT_EQ(reply["message"], scheduled ? "Mac 画面恢复已安排；先准备解锁界面，解锁后恢复桌面，使用 status 查看结果"
                                              : "暂未开始恢复画面：请检查配置、当前操作或睡眠状态");
        // Sleeping gives false. The busy engine gives true although the command was refused,
        // because the held switch itself goes on.
        EXPECT_EQ(reply["busy"], scheduled || b == Before::engineBusy);
        switch (b) {
            case Before::recoveryRunning:
                EXPECT_EQ(model->userNoticeState().text, RecoveryActions::restoreRunningText);
                EXPECT_EQ(reply["wakeRecovery"]["trigger"], "手动等待") << "the running recovery goes on";
                EXPECT_EQ(model->recovery().status().attempts, attempts) << "no attempt added";
                break;
            case Before::sleeping: EXPECT_EQ(model->userNoticeState().text, RecoveryActions::restoreAsleepText); break;
            case Before::engineBusy: EXPECT_EQ(model->userNoticeState().text, RecoveryActions::restoreBusyText); break;
            // With no mode chosen and with Mac verified alike, a new recovery starts, aimed at the
            // Mac and carrying this command's own trigger.
            default:
                EXPECT_EQ(reply["wakeRecovery"]["trigger"], "恢复画面命令");
                EXPECT_EQ(reply["wakeRecovery"]["mode"], "mac");
                break;
        }
        rt.advance(2);
    }
}

TEST_F(RecoveryCommands, TheRollbackTestNeedsRealDevices) {
    for (const auto b : {Before::noMode, Before::verifiedMac, Before::recoveryRunning, Before::sleeping,
                         Before::engineBusy}) {
        SCOPED_TRACE(describe(b));
        fresh();
        arrange(b);
        const auto reply = b == Before::engineBusy ? serveNow("test-ipad-recovery") : serve("test-ipad-recovery");
        // The busy gate comes before the look at the configuration, so these two states answer
        // BUSY and not REAL_MODE_REQUIRED.
        if (b == Before::recoveryRunning || b == Before::engineBusy) {
            EXPECT_TRUE(gated(reply));
            continue;
        }
        EXPECT_EQ(failureCode(reply), "REAL_MODE_REQUIRED");
        EXPECT_EQ(reply["message"], "实机回滚测试需要真实设备配置");
        EXPECT_EQ(reply["demo"], true) << "the failure reply reads the configuration";
    }

    // Without the confirmation the test never starts.
    auto unconfirmed = request("test-ipad-recovery");
    // The last round's demo model is still in place, yet the answer is not REAL_MODE_REQUIRED: the
    // confirmation is judged first.
    unconfirmed.confirmRecoveryTest = false;
    EXPECT_EQ(failureCode(serve(unconfirmed)), "RECOVERY_CONFIRMATION_REQUIRED");
}

class RealRecoveryCommands : public ControlServiceTest {
protected:
    void SetUp() override {
        startReal();
        writeOwnership(false);
        // The scripted inspection reports a disconnected link, so no Mac mode can count as
        // verified.
        runner.reply("inspect", inspectReply(core::LinkState::disconnected, 0, false));
    }
};

TEST_F(RealRecoveryCommands, TheRollbackTestNeedsAVerifiedMacModeFirst) {
    const auto reply = serve("test-ipad-recovery");
    EXPECT_EQ(reply.at("failure"),
              (Json{{"code", "RECOVERY_BASELINE_REQUIRED"}, {"message", "请先连接并核验 Mac 模式"},
                    {"remedy", "只有真实随航及布局均正常时，才可验证断开后的恢复。"}}));
    EXPECT_EQ(reply["demo"], false);
    // A refused test must leave this flag down, or a later connection would be made to fail.
    EXPECT_FALSE(model->native().failNextUniversalConnectionForRecoveryTest);
}

}  // namespace
}  // namespace zd::controller::testing
