/*
 * Exercises switching between drift modes through AppModel: the dialogs asked first, the ownership
 * claim written to disk, the request handed to the engine and the resume intent kept afterwards.
 * Tests script the presenter's answers and the agent's replies before the action, run it on the
 * simulated runtime, then compare three traces: shown alerts, files under the storage root and the
 * engine's last requested or successful mode. A refusal is recognised by those traces staying
 * absent, so a test that reuses one model has to clear or re-seed what an earlier step left
 * behind.
 */
#include <gtest/gtest.h>

#include "ControllerCore/Model/IPadModeGuidance.hpp"
#include "Tests/ZendriftController/AppModel/AppModelHarness.hpp"

namespace zd::controller::testing {
namespace {

using core::DriftMode;
using core::IPadModeGuidance;

// The notice expected when a transition names a generation other than the record's; the wording is
// compared in full, so a change to the product text has to be made here too.
constexpr const char* modeStaleText = "这次连接早于最近一次设备切换，请重新连接后再操作。";

// A free coroutine with by-value parameters: the model and the flag live in its frame while it is
// suspended, whatever happens to the lambda that started it.
Awaitable<void> transitionInto(std::shared_ptr<AppModel> model, Op op, std::shared_ptr<bool> done) {
    *done = co_await model->performTransition(op, DriftMode::ipad, false, std::nullopt);
}

class AppModelModes : public AppModelTest {
protected:
    // The configuration is written before start(), so the demo flag is already on disk when the
    // model comes up. Calling this again within a test starts over with a new configuration file.
    void startWith(bool demo) {
        auto c = realConfiguration();
        c.demo = demo;
        writeConfiguration(c);
        start();
    }
    // The real engine's snapshot with Sidecar connected, as an inspection reports it.
    void seeSidecarConnected() {
        // The reply has to be scripted before the refresh that consumes it; the engine's snapshot
        // is then filled by the ordinary inspection path and not set by hand.
        runner.reply("inspect", inspectReply(core::LinkState::connected, 5, true, 3));
        rt.run(refreshHolding(model->engine(), rt.op()));
        ASSERT_EQ(model->engine()->snapshot().sidecar, core::LinkState::connected);
    }
    // Only the presence of the file counts, not its content. A record left by an earlier switch
    // therefore still reads as claimed until the test removes it.
    bool claimed() const { return readRaw("mac-control-ownership.json").has_value(); }
    void runMode(DriftMode mode) { rt.run(model->run(rt.op(), mode)); }
};

TEST_F(AppModelModes, LeavingSidecarForIPadModeAsksFirstUnlessThePersonTurnedItOff) {
    startWith(false);
    seeSidecarConnected();

    // Cancelled: nothing claimed, the engine untouched, the notice cleared.
    presenter->answerAlert({1, true});
    // The answer {1, true} is button index 1, "取消", with the box ticked; index 0 is "继续切换". The
    // tick is there to show that cancelling discards it.
    runMode(DriftMode::ipad);
    ASSERT_EQ(presenter->shownAlerts().size(), 1u);
    const auto& shown = presenter->shownAlerts()[0];
    EXPECT_EQ(shown.message, IPadModeGuidance::confirmTitle);
    EXPECT_EQ(shown.informative, IPadModeGuidance::confirmBody);
    EXPECT_EQ(shown.buttons, (std::vector<std::string>{"继续切换", "取消"}));
    EXPECT_EQ(shown.checkBox, "不再提示");
    EXPECT_FALSE(claimed());
    EXPECT_FALSE(model->engine()->lastRequested());
    EXPECT_EQ(model->userNoticeState(), UserNoticeState{});
    EXPECT_FALSE(IPadModeGuidance::isSuppressed(defaults)) << "a cancelled box is not kept";

    // Confirmed: the switch is claimed and asked of the engine.
    presenter->answerAlert({0, false});
    // The answer {0, false} continues without ticking, so this switch goes ahead while the
    // question stays enabled for the next one.
    runMode(DriftMode::ipad);
    EXPECT_EQ(presenter->shownAlerts().size(), 2u);
    EXPECT_TRUE(claimed());
    EXPECT_EQ(model->engine()->lastRequested(), DriftMode::ipad);
    EXPECT_FALSE(IPadModeGuidance::isSuppressed(defaults));

    // Confirmed with the box ticked: kept, and the next switch asks nothing.
    seeSidecarConnected();
    presenter->answerAlert({0, true});
    runMode(DriftMode::ipad);
    EXPECT_EQ(presenter->shownAlerts().size(), 3u);
    EXPECT_TRUE(IPadModeGuidance::isSuppressed(defaults));
    // Sidecar is seeded as connected again so that the missing dialog can only come from the kept
    // suppression and not from a snapshot with nothing to leave.
    seeSidecarConnected();
    // The confirmed switches above already left a record. Without removing it, claimed() below
    // would hold even if this last switch had done nothing.
    std::filesystem::remove(file("mac-control-ownership.json"));
    runMode(DriftMode::ipad);
    EXPECT_EQ(presenter->shownAlerts().size(), 3u);
    EXPECT_TRUE(claimed()) << "the switch ran without a dialog";
    // The switch failed (nothing is scripted for the settings): no guidance.
    EXPECT_FALSE(model->ipadGuidanceNotice());
}

TEST_F(AppModelModes, SleepIsConfirmedAndClaimsNothing) {
    startWith(false);
    presenter->answerAlert({-1, false});
    // The answer -1 matches neither button, 0 "睡眠" nor 1 "取消", and has to count as a refusal: the
    // engine is asked for nothing.
    runMode(DriftMode::sleep);
    ASSERT_EQ(presenter->shownAlerts().size(), 1u);
    EXPECT_EQ(presenter->shownAlerts()[0].message, "让这台 Mac 进入睡眠？");
    EXPECT_EQ(presenter->shownAlerts()[0].informative, "先结束随航，再让 Mac 睡眠。iPad 请单独锁屏；恢复时先唤醒并解锁设备。");
    EXPECT_EQ(presenter->shownAlerts()[0].buttons, (std::vector<std::string>{"睡眠", "取消"}));
    EXPECT_FALSE(presenter->shownAlerts()[0].checkBox);
    EXPECT_FALSE(model->engine()->lastRequested());

    presenter->answerAlert({0, false});
    runMode(DriftMode::sleep);
    EXPECT_EQ(model->engine()->lastRequested(), DriftMode::sleep);
    EXPECT_FALSE(claimed());
    EXPECT_FALSE(readRaw("resume-intent.json"));
}

TEST_F(AppModelModes, ADemoAsksNothingAndRemembersTheVerifiedMode) {
    startWith(true);
    // A connected Sidecar is the state in which a real switch to iPad mode asks first, so the
    // empty alert list below is due to the demo.
    model->demo()->state.sidecar = core::LinkState::connected;
    rt.run(refreshHolding(model->engine(), rt.op()));
    runMode(DriftMode::ipad);
    EXPECT_TRUE(presenter->shownAlerts().empty());
    EXPECT_EQ(model->engine()->lastSuccessful(), DriftMode::ipad);
    EXPECT_FALSE(model->ipadGuidanceNotice()) << "a demo gives no guidance";
    ASSERT_TRUE(model->automatic().resumeIntent());
    EXPECT_EQ(model->automatic().resumeIntent()->mode, DriftMode::ipad);
    // The raw text is kept for two comparisons: decoded against the intent in memory here, and
    // byte for byte after the sleep request below.
    const auto written = readRaw("resume-intent.json");
    ASSERT_TRUE(written);
    EXPECT_EQ(json::decodeText<core::ResumeIntent>(*written), *model->automatic().resumeIntent());
    EXPECT_FALSE(model->automatic().automaticSuspended());

    runMode(DriftMode::sleep);
    EXPECT_TRUE(presenter->shownAlerts().empty());
    EXPECT_EQ(model->engine()->lastRequested(), DriftMode::sleep);
    EXPECT_EQ(readRaw("resume-intent.json"), written) << "sleep is never remembered";
}

TEST_F(AppModelModes, AnAnswerGivenAfterAnotherOperationBeganStartsNothing) {
    startWith(false);
    seeSidecarConnected();
    // The settings open while the dialog is up; the confirmation then claims and keeps nothing.
    presenter->whileShown = [this] { model->setup().setShowSetup(true); };
    // The answer is a confirmation with the box ticked, which would normally both claim the device
    // and keep the suppression. Opening the settings during the dialog has to cancel both effects.
    presenter->answerAlert({0, true});
    runMode(DriftMode::ipad);
    EXPECT_EQ(presenter->shownAlerts().size(), 1u);
    EXPECT_FALSE(claimed());
    EXPECT_FALSE(model->engine()->lastRequested());
    EXPECT_FALSE(IPadModeGuidance::isSuppressed(defaults));
}

TEST_F(AppModelModes, EveryActionRefusesWhileUnavailable) {
    startWith(true);
    model->setup().markConfigurationUnavailable(std::nullopt);
    runMode(DriftMode::mac);
    EXPECT_EQ(model->userNoticeState(), UserNoticeState::fromMessage(std::string(Setup::readIssueText)));
    EXPECT_FALSE(model->engine()->lastRequested());
    // Calls the transition directly, without run() in front of it, to show that the lower path
    // refuses by itself as well.
    EXPECT_FALSE(rt.run(model->performTransition(rt.op(), DriftMode::mac, false, std::nullopt)));
    EXPECT_FALSE(claimed());

    // Setup incomplete or the setup shown: nothing at all, not even a notice.
    startWith(true);
    model->setup().setShowSetup(true);
    // The notice is captured after the setup is shown, so the comparison covers run() alone.
    const auto notice = model->userNoticeState();
    runMode(DriftMode::mac);
    EXPECT_EQ(model->userNoticeState(), notice);
    EXPECT_FALSE(model->engine()->lastRequested());
}

TEST_F(AppModelModes, TheTransitionPathsGatesAndClaim) {
    startWith(true);
    // A stop is running: refused before any claim.
    model->commandGate().beginStop();
    EXPECT_FALSE(rt.run(model->performTransition(rt.op(), DriftMode::mac, false, std::nullopt)));
    EXPECT_EQ(model->userNoticeState().text, AppModel::waitForStopText);
    EXPECT_FALSE(claimed());
    // Ends the stop begun above; otherwise the next transition would be refused for the stop and
    // never reach the generation check.
    model->commandGate().endStop();

    // A generation other than the record's: the claim fails and the engine shows why.
    EXPECT_FALSE(rt.run(model->performTransition(rt.op(), DriftMode::ipad, false, Uuid::random().string())));
    EXPECT_EQ(model->userNoticeState(), UserNoticeState::fromMessage(modeStaleText));
    ASSERT_TRUE(model->engine()->failure());
    EXPECT_EQ(model->engine()->failure()->codeText(), "OWNERSHIP_NOT_READY");
    EXPECT_FALSE(model->engine()->lastRequested());

    // The generation it names: claimed, switched, remembered; the repair gate is armed only
    // while the iPad of this generation is connected.
    writeLease();
    // "initial" is the generation a first claim gives the record, so this request matches where
    // the random one above did not.
    EXPECT_TRUE(rt.run(model->performTransition(rt.op(), DriftMode::mac, false, std::string("initial"))));
    EXPECT_TRUE(claimed());
    EXPECT_EQ(model->automatic().resumeIntent()->mode, DriftMode::mac);
    EXPECT_FALSE(model->automatic().startupPending());
    EXPECT_TRUE(model->automatic().repairGate().armed());
}

TEST_F(AppModelModes, ATransitionThatEndsAfterAStopBeganKeepsTheIntentAsTheStopLeftIt) {
    startWith(true);
    writeIntent(DriftMode::mac, model->setup().appliedConfiguration());
    // The switch to iPad mode waits for the links to settle.
    auto done = std::make_shared<bool>(false);
    spawn(rt.executor(), rt.op(), [m = model, done](Op op) { return transitionInto(m, op, done); });
    // Runs the spawned transition up to its first wait without moving the clock, which leaves the
    // engine busy when the stop arrives.
    rt.runReady();
    ASSERT_TRUE(model->engine()->isBusy());
    rt.run(model->recoveryActions().stopRecovery());
    // Moves simulated time by at most 200 steps of 0.1, that is 20 seconds, so an engine that
    // never settles fails the checks below and does not hang the test.
    for (int i = 0; i < 200 && model->engine()->isBusy(); ++i) rt.advance(0.1);
    EXPECT_TRUE(*done) << "the engine's own result";
    // The engine's success alone must not write an intent: the stop removed the Mac one, and the
    // late iPad result may not put another in its place.
    EXPECT_FALSE(model->automatic().resumeIntent());
    EXPECT_FALSE(readRaw("resume-intent.json"));
    EXPECT_FALSE(model->automatic().repairGate().armed());
}

TEST_F(AppModelModes, TheIPadHotKeySoundsItsOutcome) {
    startWith(true);
    rt.run(model->enterIPadModeWithoutScreen(rt.op()));
    EXPECT_EQ(presenter->sounds(), (std::vector<std::string>{"Glass"}));
    EXPECT_EQ(model->engine()->lastSuccessful(), DriftMode::ipad);
    EXPECT_TRUE(presenter->shownAlerts().empty());
    EXPECT_FALSE(model->ipadGuidanceNotice()) << "a demo gives no guidance";

    // The claim fails on an unreadable record.
    writeRaw("mac-control-ownership.json", std::string(9000, ' '));
    // The 9000 spaces just written are no readable record, so the claim fails and this second
    // press adds "Basso" after the "Glass" of the first.
    rt.run(model->enterIPadModeWithoutScreen(rt.op()));
    EXPECT_EQ(presenter->sounds(), (std::vector<std::string>{"Glass", "Basso"}));

    model->setup().setShowSetup(true);
    // With the setup shown the press is refused, yet it still sounds and leaves a notice, unlike
    // run(), which stays silent in the same state.
    rt.run(model->enterIPadModeWithoutScreen(rt.op()));
    EXPECT_EQ(presenter->sounds().back(), "Basso");
    EXPECT_EQ(model->userNoticeState(),
              (UserNoticeState{std::string(AppModel::ipadModeUnavailableText), UserNoticeSeverity::attention}));
}

TEST_F(AppModelModes, TheReleaseShortcutSaysHowItWent) {
    startWith(true);
    rt.run(model->ownership().releaseForSwitching(rt.op()));
    EXPECT_EQ(model->userNoticeState(), (UserNoticeState{std::string(Ownership::releasedText), UserNoticeSeverity::normal}));
    EXPECT_TRUE(presenter->sounds().empty());

    // The same release is refused while the setup is open. The reason goes to both the user notice
    // and the setup message, and a beep replaces the silence of the successful release.
    model->setup().setShowSetup(true);
    rt.run(model->ownership().releaseForSwitching(rt.op()));
    EXPECT_EQ(model->userNoticeState(), UserNoticeState::fromMessage("请先关闭旧 Mac 的配置窗口"));
    EXPECT_EQ(model->setup().setupMessage(), "请先关闭旧 Mac 的配置窗口");
    EXPECT_EQ(presenter->sounds(), (std::vector<std::string>{"beep"}));
}

}  // namespace
}  // namespace zd::controller::testing
