// Finishing the wizard and the settings sheet over a real app model and connection setup model in
// virtual time: the order of probe, save and switch, the finish step's groups, the sheet's commit,
// cancel and restart, and the scroll to the display section; the probe also against a real
// screen-sharing server.
#include <gtest/gtest.h>

#include <filesystem>

#include "ControllerCore/Storage/ResumeIntent.hpp"
#include "ControllerCore/Storage/ControllerStorage.hpp"
#include "Support/Text.hpp"
#include "Tests/Fixtures/ScreenSharingServer.hpp"
#include "Tests/ZendriftController/Bridge/WizardHarness.hpp"
#include "ZendriftController/Views/DeviceSettingsView.hpp"

namespace zd::controller::testing {
namespace {

// Fixture for the wizard's last step. Tests script the runner's answers, press a button on the
// view and move virtual time, then judge the result by the model, the saved file and the order of
// entries in the runner's log.
class FinishStepTest : public WizardTest {
protected:
    // A first real run on the last step: the iPad found and its pairing confirmed.
    void openLastStep() {
        // The wizard is opened first, because the calls below work on the model and the connection
        // setup it creates. Steps count from 0, so step 2 is the third and last.
        openWizard(realDraftConfiguration());
        listDevices({{testDeviceID, "客厅 iPad"}});
        setup->pairingConfirmed = true;
        model->setup().draft().setSetupStep(2);
        settle();
    }
    // Marks the save in the runner's log, so the order of probe, save and switch shows there.
    void markSaves() {
        // The marker is written when the setup closes, which follows a successful save, and not at
        // the file write itself. Sharing the runner's log puts it in one sequence with the
        // commands.
        saveWatch = model->observe([this](AppModelProperty property) {
            if (property == AppModelProperty::showSetup && !model->setup().showSetup()) runner.sharedLog()->push_back("saved");
        });
    }
    // The probe's and the save's places in the log, and whether anything ran after the save.
    std::vector<std::string> timeline() const {
        // Entries before the probe are dropped, and those after the save shrink to one line. A log
        // of x, nc, saved, a, b gives nc, saved, "after the save": b is skipped because the last
        // line is no longer "saved".
        std::vector<std::string> out;
        for (const auto& entry : runner.log()) {
            if (entry == "/usr/bin/nc" || entry == "saved")
                out.push_back(entry);
            else if (!out.empty() && out.back() == "saved")
                out.push_back("after the save");
        }
        return out;
    }
    // Holds the subscription for as long as the fixture lives, so the observer outlasts the call
    // that sets it.
    Subscription saveWatch;
};

TEST_F(FinishStepTest, AFirstRealRunProbesThenSavesThenSwitches) {
    openLastStep();
    setup->sharingReadiness = core::ScreenSharingReadiness::responsive;
    // An empty output with exit status 0 is the answer of an open port. The closed port in the
    // next test answers with 1.
    runner.answer("/usr/bin/nc", {{"", 0}});
    runner.reply("inspect", inspectReply(core::LinkState::disconnected, 0, false));
    markSaves();
    settle();
    ASSERT_TRUE(view->startEnabled());
    view->start();
    rt.advance(60);
    EXPECT_EQ(timeline(), (std::vector<std::string>{"/usr/bin/nc", "saved", "after the save"}))
        << "the switch to Mac mode asks the system only after the save";
    // Stops the test here if nothing was saved, since the next line dereferences the optional.
    ASSERT_TRUE(saved());
    EXPECT_TRUE(saved()->setupComplete);
    EXPECT_FALSE(model->setup().showSetup());
    EXPECT_EQ(model->engine()->lastRequested(), core::DriftMode::mac);
}

TEST_F(FinishStepTest, AClosedSharingPortStopsBeforeTheSaveWithTheReadinessDetail) {
    openLastStep();
    setup->sharingReadiness = core::ScreenSharingReadiness::responsive;  // as the refresh left it
    runner.answer("/usr/bin/nc", {{"", 1}});
    settle();
    view->start();
    rt.advance(10);
    EXPECT_EQ(model->setup().setupMessage(), "未检测到屏幕共享。请开启屏幕共享并检查是否允许当前账户访问，然后重新检查。");
    // The message alone would not prove an early stop, so the file, the open wizard and the
    // engine's missing request are checked as well.
    EXPECT_EQ(saved(), std::nullopt);
    EXPECT_TRUE(model->setup().showSetup());
    EXPECT_EQ(model->engine()->lastRequested(), std::nullopt);
}

TEST_F(FinishStepTest, TheGateIsCheckedAgainAfterTheProbe) {
    openLastStep();
    setup->sharingReadiness = core::ScreenSharingReadiness::responsive;
    // The trailing 1 delays the answer by that much virtual time, which leaves a gap in which the
    // probe is under way.
    runner.answer("/usr/bin/nc", {{"", 0}, 1});
    settle();
    view->start();
    // Starts the probe without moving time, so its delayed answer stays outstanding while the
    // pairing is changed below.
    rt.runReady();
    ASSERT_TRUE(*setup->sharingProbeInFlight);
    // The iPad's pairing is withdrawn while the probe runs.
    setup->pairingConfirmed = false;
    rt.advance(10);
    // The probe itself succeeded with status 0, so the withdrawn pairing is what keeps the
    // configuration from being saved.
    EXPECT_EQ(saved(), std::nullopt);
    EXPECT_TRUE(model->setup().setupMessage().empty()) << "it stops silently";
}

TEST_F(FinishStepTest, DemoSkipsTheProbeAndACompletedSetupToo) {
    openWizard(demoDraftConfiguration());
    model->setup().draft().setSetupStep(2);
    markSaves();
    settle();
    ASSERT_EQ(view->startTitle(), QStringLiteral("开始演示"));
    view->start();
    rt.advance(30);
    EXPECT_EQ(runner.count("/usr/bin/nc"), 0u);
    ASSERT_TRUE(saved());
    EXPECT_TRUE(saved()->demo);
    // Checks the last successful mode and not merely the requested one: the demo backend completes
    // the switch within the 30 of virtual time.
    EXPECT_EQ(model->engine()->lastSuccessful(), core::DriftMode::mac);
}

TEST_F(FinishStepTest, AThrownSaveShowsItsTextAndRunsNothing) {
    openLastStep();
    setup->sharingReadiness = core::ScreenSharingReadiness::responsive;
    runner.answer("/usr/bin/nc", {{"", 0}});
    // The configuration file's place is a folder: the save's write fails.
    std::filesystem::create_directories(file("configuration.json") / "held");
    settle();
    view->start();
    rt.advance(10);
    // The port answered as open, so the message comes from the failed save and not from the probe.
    EXPECT_FALSE(model->setup().setupMessage().empty());
    EXPECT_EQ(model->engine()->lastRequested(), std::nullopt);
    EXPECT_FALSE(model->setup().configurationReadIssue().empty()) << "the model marks the unconfirmed write";
}

TEST_F(FinishStepTest, ARefusedSaveSaysWhyInTheWizard) {
    // The agent's own words, or the fallback where its message is only white space.
    for (const std::string agentMessage : {"没有其他屏幕时不能关闭备用屏幕。", " \n\t "}) {
        SCOPED_TRACE(agentMessage);
        auto applied = realConfiguration();
        // Written before the model is made, so that the model starts with this configuration as
        // the applied one and the edit below counts as a change to it.
        writeConfiguration(applied);
        makeModel();
        // Reviewing a completed setup in the wizard with the spare display switched off.
        model->setup().setShowSetup(true);
        // With the setup shown, this flag decides between the two surfaces: false is the wizard,
        // true the settings sheet.
        model->setup().setSettingsMode(false);
        auto working = applied;
        working.spareDisplayEnabled = false;
        model->setup().setConfiguration(working);
        listDevices({{testDeviceID, "客厅 iPad"}});
        model->setup().draft().setSetupStep(2);
        showView();
        // The agent reports a spare display that is running and then refuses to stop it, so the
        // save is turned down by a reply and not by an exception.
        runner.reply("virtual-status", statusReply(7, std::pair{2048, 1280}));
        runner.reply("virtual-stop", failureReply("NO_OTHER_DISPLAY", agentMessage));
        ASSERT_TRUE(view->showSaveOnly());
        view->saveOnly();
        rt.advance(10);
        EXPECT_TRUE(model->setup().showSetup());
        // The notice's own text is used when it has visible characters. The second message, " \n\t
        // ", trims to nothing, so the wizard has to show the fallback instead.
        if (text::trimWhiteSpace(model->userNoticeState().text).empty())
            EXPECT_EQ(model->setup().setupMessage(), StartUsingStep::refusedFallbackText);
        else
            EXPECT_EQ(model->setup().setupMessage(), model->userNoticeState().text);
        // Holds for both messages: a refusal never leaves the wizard without a visible reason.
        EXPECT_FALSE(text::trimWhiteSpace(model->setup().setupMessage()).empty());
    }
}

TEST_F(FinishStepTest, SaveOnlySavesAndClosesWithoutSwitching) {
    writeConfiguration(realConfiguration());
    makeModel();
    model->setup().setShowSetup(true);
    model->setup().setSettingsMode(false);
    // The working copy equals the applied configuration, so the save has no spare display change
    // to carry out and needs no scripted agent reply.
    model->setup().setConfiguration(realConfiguration());
    listDevices({{testDeviceID, "客厅 iPad"}});
    model->setup().draft().setSetupStep(2);
    showView();
    ASSERT_TRUE(view->showSaveOnly());
    view->saveOnly();
    rt.advance(10);
    EXPECT_FALSE(model->setup().showSetup());
    EXPECT_EQ(model->engine()->lastRequested(), std::nullopt);
    // Saving alone starts no switch, so the sharing port is not probed either.
    EXPECT_EQ(runner.count("/usr/bin/nc"), 0u);
}

TEST_F(FinishStepTest, GroupsOfTheLastStepByDemoReviewAndCompletedSetup) {
    // The three flags on the first line are the inputs and the rest are the expected groups. One
    // flag, "spare", covers both the spare display group and the accessibility group.
    struct Case {
        const char* name;
        bool demo, review, complete;
        bool realLines, spare, advancedFirst, automatic, spareCaption;
    };
    // Demo shows none of the groups. Reviewing differs from a first real run just in putting the
    // advanced group first, while a completed setup trades the spare display caption for the
    // automatic group.
    const Case cases[] = {
        {"demo", true, false, false, false, false, false, false, false},
        {"first real run", false, false, false, true, true, false, false, true},
        {"reviewing the ratio", false, true, false, true, true, true, false, true},
        {"completed setup", false, false, true, true, true, false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!model) makeModel();
        model->setup().openConfiguration(c.review);
        model->setup().setConfiguration(c.demo ? demoDraftConfiguration() : realDraftConfiguration());
        auto applied = model->setup().appliedConfiguration();
        // Completion is read from the applied configuration, not from the working copy set above,
        // so it is changed there.
        applied.setupComplete = c.complete;
        model->setup().setAppliedConfiguration(applied);
        model->setup().draft().setSetupStep(2);
        showView();
        StartUsingStep step;
        step.setWizard(view.get());
        // No QML engine creates this step, so the completion call is made by hand, after the
        // wizard is set, in the order QML would use.
        step.componentComplete();
        EXPECT_EQ(step.showRealLines(), c.realLines);
        EXPECT_EQ(step.property("showSpareDisplayGroup").toBool(), c.spare);
        EXPECT_EQ(step.property("showAccessibilityGroup").toBool(), c.spare);
        EXPECT_EQ(step.advancedFirst(), c.advancedFirst);
        EXPECT_EQ(step.showAutomaticGroup(), c.automatic);
        EXPECT_EQ(step.showSpareCaption(), c.spareCaption);
        EXPECT_EQ(step.deviceLine(), c.demo ? QStringLiteral("尚未选择 iPad") : QStringLiteral("客厅 iPad"));
        EXPECT_EQ(view->showAdvancedDisplay(), c.review) << "the advanced group starts open while reviewing";
        closeWizard();
    }
}

TEST_F(FinishStepTest, TheSummaryRechecksTheTargetAndTheSharingServer) {
    openLastStep();
    runner.answer("/usr/bin/nc", {{"", 1}});
    // Opening the step has already searched for devices, so the test compares with this count
    // instead of expecting a fixed number.
    const auto searches = runner.count("devices");
    StartUsingStep step;
    step.setWizard(view.get());
    const int reads = basicsReads;
    step.componentComplete();
    EXPECT_EQ(basicsReads, reads + 1) << "the settings column reads the basics once";
    rt.advance(30);
    EXPECT_EQ(runner.count("devices"), searches + 1);
    EXPECT_GE(runner.count("/usr/bin/nc"), 1u);
    EXPECT_EQ(step.sharingLine(), QStringLiteral("未检测到屏幕共享"));
    // The refresh read the pairing again and found none on this Mac.
    EXPECT_EQ(step.pairingLine(), QStringLiteral("请回到第二步完成配对并等待 iPad 的保存确认。"));
}

// The probe of a first real run against x11vnc on Xvfb, and the same port closed.
TEST_F(FinishStepTest, AgainstARealScreenSharingServer) {
    zd::testing::ScreenSharingServer server;
    if (server.unavailable()) GTEST_SKIP() << zd::testing::ScreenSharingServer::whyUnavailable;
    ASSERT_TRUE(server.running());
    // Gives the connection setup a runner that starts real processes. The engine's own requests
    // still go to the scripted runner, which is why "inspect" gets a reply below.
    setupRunner = core::ProcessRunner::function();
    // The returned object is kept in a variable so that it lives to the end of the test. An
    // unnamed one would be destroyed at once.
    const auto inside = server.enter();
    runner.reply("inspect", inspectReply(core::LinkState::disconnected, 0, false));

    server.stopServer();
    openLastStep();
    setup->sharingReadiness = core::ScreenSharingReadiness::responsive;
    settle();
    view->start();
    // A real process takes real time, which a fixed step of virtual time cannot cover, so the test
    // runs until the finishing task has ended.
    rt.run(view->finishing().join());
    EXPECT_EQ(model->setup().setupMessage(), "未检测到屏幕共享。请开启屏幕共享并检查是否允许当前账户访问，然后重新检查。");
    EXPECT_EQ(saved(), std::nullopt);
    closeWizard();

    // A second server is started because the first was stopped for the closed port case. The
    // wizard is opened afresh as well, so nothing of the refused attempt carries over.
    zd::testing::ScreenSharingServer live;
    ASSERT_TRUE(live.running());
    const auto inLive = live.enter();
    openLastStep();
    setup->sharingReadiness = core::ScreenSharingReadiness::responsive;
    settle();
    view->start();
    rt.run(view->finishing().join());
    ASSERT_TRUE(saved());
    EXPECT_FALSE(model->setup().showSetup());
    EXPECT_EQ(model->engine()->lastRequested(), core::DriftMode::mac);
}

// Fixture for the settings sheet, built directly in C++ without a QML engine. openSettings() saves
// a configuration, opens the model in settings mode and shows the sheet. Tests then call the
// sheet's button methods and move virtual time.
class SettingsSheetTest : public WizardTest {
protected:
    // The settings sheet over a saved, completed real configuration.
    void openSettings(bool review = false) {
        writeConfiguration(realConfiguration());
        // An existing model is kept, so a test may prepare its own beforehand. A new one is made
        // after the file is written and so can load it.
        if (!model) makeModel();
        model->setup().openConfiguration(review);
        ASSERT_TRUE(model->setup().settingsMode());
        showSheet();
    }
    void showSheet() {
        sheet = std::make_unique<DeviceSettingsView>();
        // Both bridges are set before componentComplete(), as QML would assign properties first.
        // They are passed as raw pointers and have to outlive the sheet.
        sheet->setModel(modelBridge.get());
        sheet->setConnections(setupBridge.get());
        sheet->componentComplete();
        settle();
    }
    void closeAll() {
        // The sheet goes first because it points at bridges that the wizard's teardown may
        // destroy.
        sheet.reset();
        closeWizard();
    }
    ~SettingsSheetTest() override { sheet.reset(); }
    int saves() const {
        int n = 0;
        // Each comparison yields 0 or 1, so the sum counts the events whose text is exactly one of
        // the two save messages. Neither message can match both.
        for (const auto& e : eventTexts()) n += e == "已保存真实设备配置。尚未切换设备。" || e == "已保存演示配置。";
        return n;
    }
    std::unique_ptr<DeviceSettingsView> sheet;
};

TEST_F(SettingsSheetTest, ReturnTwiceCommitsOnceAndTheSheetCloses) {
    openSettings();
    PropertyWatch watch(sheet.get());
    sheet->finish();
    EXPECT_TRUE(sheet->saving());
    EXPECT_TRUE(sheet->isBusy());
    // No virtual time has passed since the first press, so the save is still running and this
    // press has to be ignored.
    sheet->finish();
    watch.check("two presses");
    rt.advance(5);
    EXPECT_EQ(saves(), 1);
    EXPECT_FALSE(model->setup().showSetup());
}

TEST_F(SettingsSheetTest, FailuresShowTheNoticeOrTheErrorAndGoAtTheNextPress) {
    openSettings();
    // Refused: the spare display would leave this Mac without a screen.
    auto working = model->setup().configuration();
    working.spareDisplayEnabled = false;
    model->setup().setConfiguration(working);
    runner.reply("virtual-status", statusReply(7, std::pair{2048, 1280}));
    runner.reply("virtual-stop", failureReply("NO_OTHER_DISPLAY", "没有其他屏幕时不能关闭备用屏幕。"));
    sheet->finish();
    rt.advance(10);
    EXPECT_FALSE(sheet->saving());
    // A refused save reports through the model's user notice, and the sheet shows the same text.
    // The thrown one further down brings its own.
    EXPECT_EQ(sheet->saveFailure().toStdString(), model->userNoticeState().text);
    EXPECT_FALSE(sheet->saveFailure().isEmpty());
    EXPECT_TRUE(model->setup().showSetup());
    EXPECT_EQ(model->setup().configuration().spareDisplayEnabled, true) << "the model turned it back on";

    // Thrown: an invalid working copy.
    auto invalid = model->setup().configuration();
    // An empty device ID makes the configuration invalid, so the save fails in validation, before
    // any question of a refused display.
    invalid.deviceID.clear();
    model->setup().setConfiguration(invalid);
    sheet->finish();
    // Checked before time moves: the press itself clears the old text, and the new failure arrives
    // with the save's result.
    EXPECT_TRUE(sheet->saveFailure().isEmpty()) << "the last failure goes at the next press";
    rt.advance(5);
    EXPECT_EQ(sheet->saveFailure(), QStringLiteral("请选择 iPad 和虚拟屏幕"));
    EXPECT_TRUE(model->setup().showSetup());
}

TEST_F(SettingsSheetTest, WhileAnythingIsBusyTheButtonsDoNothing) {
    openSettings();
    // The reply is held back for 30, so one unit later the switch is still waiting for it and the
    // engine is busy.
    runner.answer("inspect", {{replyLine(inspectReply(core::LinkState::disconnected, 0, false)), 0}, 30});
    auto switching = spawn(rt.executor(), rt.op(), [e = model->engine()](Op op) {
        return transitionHolding(e, std::move(op), core::DriftMode::mac);
    });
    rt.advance(1);
    ASSERT_TRUE(model->engine()->isBusy());
    settle();
    EXPECT_TRUE(sheet->isBusy());
    const auto working = model->setup().configuration();
    // All three buttons are pressed while the switch runs. The checks below would show each slip:
    // a save under way, a closed setup, or a wizard in place of the sheet.
    sheet->finish();
    sheet->cancel();
    sheet->restartWizard();
    EXPECT_FALSE(sheet->saving());
    EXPECT_TRUE(model->setup().showSetup());
    EXPECT_TRUE(model->setup().settingsMode());
    EXPECT_EQ(saves(), 0);
    switching.cancel();
    // Moves past the 30 of the held reply, so nothing from the cancelled switch is still
    // outstanding when the sheet is checked for idleness.
    rt.advance(40);
    EXPECT_FALSE(sheet->isBusy());
}

TEST_F(SettingsSheetTest, BothWizardButtonsTurnTheSheetIntoTheWizardsFirstStep) {
    openSettings();
    sheet->restartWizard();
    EXPECT_TRUE(model->setup().showSetup());
    // The setup stays shown and just the settings flag falls, which is what turns the sheet into
    // the wizard.
    EXPECT_FALSE(model->setup().settingsMode());
    EXPECT_EQ(model->setup().draft().setupStep(), 0);
}

TEST_F(SettingsSheetTest, CancelResetsTheWorkingCopyAndWritesNoDraft) {
    openSettings();
    auto working = model->setup().configuration();
    working.aspectWidth = 4;
    working.aspectHeight = 3;
    model->setup().setConfiguration(working);
    sheet->cancel();
    EXPECT_FALSE(model->setup().showSetup());
    // The edited 4:3 ratio is dropped by setting the working copy back to the applied
    // configuration, so the next opening starts from what is in force.
    EXPECT_EQ(model->setup().configuration(), model->setup().appliedConfiguration());
    EXPECT_FALSE(std::filesystem::exists(file("setup-draft.json")));
}

TEST_F(SettingsSheetTest, ReviewingScrollsToTheDisplaySectionExceptInDemo) {
    openSettings(true);
    EXPECT_TRUE(sheet->highlightRatio());
    EXPECT_EQ(sheet->scrollTarget(), QStringLiteral("显示"));
    EXPECT_EQ(sheet->deviceLine(), QStringLiteral("客厅 iPad"));
    closeAll();

    openSettings(false);
    EXPECT_TRUE(sheet->scrollTarget().isEmpty());
    closeAll();

    // A demo working copy has no display section, so reviewing scrolls nowhere.
    writeConfiguration(realConfiguration());
    makeModel();
    model->setup().openConfiguration(true);
    ASSERT_TRUE(model->setup().reviewDisplayRatio());
    // A default configuration is a demo one. The review flag asserted above stays set, so the
    // empty scroll target follows from demo alone.
    model->setup().setConfiguration(core::Configuration());
    showSheet();
    EXPECT_TRUE(sheet->demo());
    EXPECT_TRUE(sheet->scrollTarget().isEmpty());
    EXPECT_EQ(sheet->deviceLine(), QStringLiteral("尚未选择 iPad"));
}

TEST_F(SettingsSheetTest, TheUpdatersLinesFollowItsState) {
    openSettings();
    QObject* updater = makeUpdater(true);
    sheet->setUpdater(updater);
    EXPECT_TRUE(sheet->updateFailureLine().isEmpty());
    updater->setProperty("statusText", QStringLiteral("检查失败：无法连接更新服务器"));
    updater->setProperty("lastFailure", QStringLiteral("检查失败：无法连接更新服务器"));
    EXPECT_EQ(sheet->updateFailureLine(), QStringLiteral("检查失败：无法连接更新服务器"));
    updater->setProperty("isDeferringInstall", true);
    EXPECT_TRUE(sheet->deferringInstall());
    // An invalid variant stands for no failure. The status text still holds the old message here,
    // so the line has to follow the last failure and not the status.
    updater->setProperty("lastFailure", QVariant());
    EXPECT_TRUE(sheet->updateFailureLine().isEmpty());
}

// Over the demo backend: what "完成" saves governs the next switch; what "取消" drops does not.
TEST_F(SettingsSheetTest, ACommittedChangeGovernsTheNextSwitchAndACancelledOneIsGone) {
    // The width and height are the ratio expected after the button was pressed, both in the saved
    // file and in the next switch.
    struct Case {
        const char* name;
        bool commit;
        std::int64_t width, height;
    };
    // Both passes start at 4:3 and edit the working copy to 16:10. Committing must therefore leave
    // 16:10, and cancelling 4:3.
    for (const Case c : {Case{"committed", true, 16, 10}, Case{"cancelled", false, 4, 3}}) {
        SCOPED_TRACE(c.name);
        auto applied = realConfiguration();
        // A real configuration is turned into a demo one, so the switch at the end runs over the
        // demo backend and needs no scripted replies.
        applied.demo = true;
        applied.virtualDisplayID = "demo-virtual";
        applied.aspectWidth = 4;
        applied.aspectHeight = 3;
        writeConfiguration(applied);
        makeModel();
        model->setup().setShowSetup(true);
        model->setup().setSettingsMode(true);
        showSheet();
        auto working = model->setup().configuration();
        working.aspectWidth = 16;
        working.aspectHeight = 10;
        model->setup().setConfiguration(working);
        if (c.commit)
            sheet->finish();
        else
            sheet->cancel();
        rt.advance(5);
        EXPECT_FALSE(model->setup().showSetup());
        ASSERT_TRUE(saved());
        EXPECT_EQ(saved()->aspectWidth, c.width);
        rt.run(model->run(rt.op(), core::DriftMode::mac));
        // The resume intent is a file written by the switch, so it shows which ratio the engine
        // really used, independent of what the setup model holds.
        const auto intent = core::ControllerStorage::read<core::ResumeIntent>(file("resume-intent.json"));
        EXPECT_EQ(intent.aspectWidth, c.width);
        EXPECT_EQ(intent.aspectHeight, c.height);
        // The sheet must be gone before the next pass makes a new model, as it points at the
        // bridges of this one.
        closeAll();
    }
}

}  // namespace
}  // namespace zd::controller::testing
