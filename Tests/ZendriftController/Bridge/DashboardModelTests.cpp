// The dashboard's rule objects against the app model over the demo backend, in virtual time: a
// card's switch from its working to its connected form, the outline and its lapse, demo faults on
// the failure card, the recovery buttons' events, the sidebar's routes, the shell colour and the
// Displays settings opener.
#include <gtest/gtest.h>

#include "ControllerCore/Engine/DemoBackend.hpp"
#include "Design/OrvoShellColor.hpp"
#include "Design/OrvoStage.hpp"
#include "SimWorld/SimStore.hpp"
#include "SimWorld/Workspace.hpp"
#include "Tests/Fixtures/ScopedEnv.hpp"
#include "Tests/ZendriftController/Bridge/DashboardHarness.hpp"
#include "ZendriftController/Views/ConnectionConditions.hpp"
#include "ZendriftController/Views/FailureCard.hpp"
#include "ZendriftController/Views/SleepOverlay.hpp"
#include "ZendriftController/Views/WakeRecoveryPanel.hpp"

namespace zd::controller::testing {
namespace {

// Follows one switch through three stages: the working form, seen only in passing, the connected
// form, and the loss of the outline once the observed mode is too old.
TEST_F(DashboardTest, ACardSwitchWorksThenConnectsAndItsOutlineLapsesWithoutANewSnapshot) {
    startWith(demoConfiguration());
    PropertyWatch watch(dashboard);
    EXPECT_EQ(dashboard->stageMood(), OrvoConnectionMood::Idle);
    EXPECT_EQ(dashboard->macCardTitle(), QStringLiteral("书房的 Mac"));
    EXPECT_EQ(dashboard->macCardDetail(), QStringLiteral("客厅 iPad"));
    ASSERT_TRUE(card(0).value("enabled").toBool());

    // What the dashboard showed while the switch ran.
    bool sawWorking = false;
    // The working form is over by the time finish() returns, so it is sampled at each change
    // signal. The flag stays set once mood, indicator, disabled cards and disabled navigation have
    // all been seen in the same emission; seeing them at different moments would not count.
    QObject::connect(dashboard, &Dashboard::overviewChanged, [&] {
        const bool cardsOff = !card(0).value("enabled").toBool() && !card(1).value("enabled").toBool() &&
                              !card(2).value("enabled").toBool();
        sawWorking = sawWorking || (dashboard->stageMood() == OrvoConnectionMood::Connecting &&
                                    dashboard->indicator() == QStringLiteral("progress") && cardsOff &&
                                    !dashboard->navigationEnabled());
    });
    ASSERT_TRUE(finish(dashboard->run(QStringLiteral("mac"))));
    EXPECT_TRUE(sawWorking) << "the working form with the cards disabled while it ran";
    // This one check covers every signal since the watch was made: an emission during the switch
    // that changed nothing is reported here under this step.
    watch.check("switch done");
    EXPECT_EQ(dashboard->stageMood(), OrvoConnectionMood::Connected);
    EXPECT_TRUE(dashboard->headingConnected());
    EXPECT_EQ(dashboard->indicatorSymbol(), QStringLiteral("checkmark.circle.fill"));
    EXPECT_TRUE(card(0).value("outlined").toBool());
    EXPECT_FALSE(card(1).value("outlined").toBool());
    EXPECT_FALSE(card(2).value("outlined").toBool());
    EXPECT_TRUE(card(0).value("enabled").toBool());

    // With the sheet open the heartbeat takes no new snapshot: the outline goes by itself.
    dashboard->openGuide();
    ASSERT_TRUE(model->setup().showSetup());
    const auto checkedAt = model->engine()->snapshot().checkedAt;
    // One second past the maximum age is enough for the observed mode to lapse. The unchanged
    // checkedAt below proves that age alone removed the outline, and not a newer reading that
    // found the Mac disconnected.
    rt.advance(core::TransitionEngine::observedModeMaximumAge + 1);
    watch.check("past the bound");
    EXPECT_EQ(model->engine()->snapshot().checkedAt, checkedAt) << "no new snapshot";
    EXPECT_FALSE(card(0).value("outlined").toBool());
    EXPECT_FALSE(dashboard->headingConnected());
}

// Takes a fault from the picker through the failure card to a successful retry, then tries a
// second fault that ends with a different code.
TEST_F(DashboardTest, ADemoFaultFailsTheNextSwitchOnTheCardAndNormalLetsTheRetrySucceed) {
    startWith(demoConfiguration());
    auto* failure = make<FailureCard>();
    EXPECT_EQ(dashboard->fault(), QStringLiteral("正常连接"));
    dashboard->setFault(QStringLiteral("随航连接失败"));
    EXPECT_EQ(model->demo()->fault, core::DemoBackend::Fault::connect);

    // finish() reports that the operation ended, not that it succeeded, so it is true for this
    // failing switch too; the failure card tells the outcome.
    ASSERT_TRUE(finish(dashboard->run(QStringLiteral("mac"))));
    ASSERT_TRUE(failure->shown());
    EXPECT_EQ(failure->code(), QStringLiteral("DEMO_TIMEOUT"));
    EXPECT_EQ(failure->firstActionTitle(), QStringLiteral("重试上次操作"));
    EXPECT_TRUE(failure->warning().isEmpty());
    EXPECT_TRUE(failure->firstActionEnabled());
    EXPECT_EQ(dashboard->stageMood(), OrvoConnectionMood::Attention);
    EXPECT_EQ(dashboard->indicator(), QStringLiteral("failure"));
    EXPECT_TRUE(dashboard->sections().contains(QStringLiteral("failure")));

    // The fault has to be cleared before the retry, which would otherwise meet it again. The retry
    // takes no mode from the test, so the observed Mac mode below shows that it repeated the last
    // request.
    dashboard->setFault(QStringLiteral("正常连接"));
    EXPECT_EQ(model->demo()->fault, core::DemoBackend::Fault::none);
    ASSERT_TRUE(finish(failure->performFirstAction()));
    EXPECT_FALSE(failure->shown());
    EXPECT_EQ(model->engine()->observedMode(), core::DriftMode::mac);

    // A virtual-screen fault fails the preflight with its own code.
    dashboard->setFault(QStringLiteral("虚拟屏幕缺失"));
    ASSERT_TRUE(finish(dashboard->run(QStringLiteral("ipad"))));
    EXPECT_EQ(failure->code(), QStringLiteral("VIRTUAL_SCREEN_MISSING"));

    // A new dashboard starts at "正常连接" whatever the backend holds, and leaves the backend alone.
    auto* fresh = make<Dashboard>();
    EXPECT_EQ(fresh->fault(), QStringLiteral("正常连接"));
    EXPECT_EQ(model->demo()->fault, core::DemoBackend::Fault::virtualScreen);
}

// Checks that the busy-dependent controls are off during a switch and on again after it, then that
// pressing a recovery button is logged ahead of anything the action itself logs.
TEST_F(DashboardTest, PickerAndToolbarWaitForTheEngineAndARecoveryButtonsEventComesFirst) {
    startWith(demoConfiguration());
    EXPECT_TRUE(dashboard->busyControlsEnabled());
    bool sawDisabled = false;
    QObject::connect(dashboard, &Dashboard::busyControlsEnabledChanged,
                     [&] { sawDisabled = sawDisabled || !dashboard->busyControlsEnabled(); });
    ASSERT_TRUE(finish(dashboard->run(QStringLiteral("ipad"))));
    EXPECT_TRUE(sawDisabled);
    EXPECT_TRUE(dashboard->busyControlsEnabled());

    // The count taken here is also the index of the next message, so messages()[before] is the
    // first one the button causes.
    const auto before = messages().size();
    const auto buttons = dashboard->recoveryButtons();
    ASSERT_EQ(buttons.size(), 3);
    EXPECT_EQ(buttons[0].toMap().value("title").toString(), QStringLiteral("恢复 Mac 画面"));
    // The handle is owned at once, so it is released even if an assertion ends the test early. The
    // later finish() calls own() again, which finds the handle already held and does not take it
    // twice.
    auto* restore = own(dashboard->performShortcut(QStringLiteral("restore")));
    // Only work that is ready now runs; virtual time stands still until finish() below.
    rt.runReady();
    ASSERT_GT(messages().size(), before);
    EXPECT_EQ(messages()[before], "按钮：恢复 Mac 画面") << "recorded before the model acts";
    finish(restore);

    const auto events = dashboard->events();
    EXPECT_LE(events.size(), 5);
    EXPECT_EQ(events.last().toMap().value("message").toString(), QString::fromStdString(messages().back()));
}

// Hours and minutes, as each locale writes a time of day; the C locale's short format has
// seconds, which the log leaves out.
TEST(DashboardEventTime, HoursAndMinutesInTheLocalesShortFormat) {
    // The rows cover 24-hour and 12-hour clocks, a marker before or after the time, a dot as
    // separator, and a quoted literal: in fr_CA the 'h' must survive as text while the seconds are
    // dropped.
    const struct {
        const char* locale;
        const char* format;
    } cases[] = {{"C", "HH:mm"}, {"zh_CN", "HH:mm"}, {"en_US", "h:mm AP"}, {"fi_FI", "H.mm"},
                 {"fr_CA", "HH 'h' mm"}, {"ko_KR", "AP h:mm"}};
    for (const auto& c : cases) EXPECT_EQ(DashboardPart::hoursAndMinutes(QLocale(QString::fromLatin1(c.locale))), c.format) << c.locale;

    // The default locale is shared by the whole process, so it is saved here and put back at the
    // end. The check in between is an EXPECT, which lets the test run on to that line.
    const QLocale before;
    QLocale::setDefault(QLocale::c());
    // The time is built as local time and goes through Unix seconds and back, so the expected
    // 17:25 does not depend on the machine's time zone. The 16 seconds are there to be cut off.
    const QDateTime at(QDate(2024, 5, 6), QTime(17, 25, 16));
    EXPECT_EQ(DashboardPart::timeOfDay(Date::fromUnix(double(at.toSecsSinceEpoch()))), QStringLiteral("17:25"));
    QLocale::setDefault(before);
}

TEST_F(DashboardTest, TheSidebarOpensTheWizardOrTheSettingsAsTheAppliedConfigurationDecides) {
    // Demo: both lead to the wizard.
    startWith(demoConfiguration());
    dashboard->openSettings();
    EXPECT_TRUE(model->setup().showSetup());
    EXPECT_FALSE(model->setup().settingsMode());
    // Without closing the sheet here, the check after openGuide() would pass on the sheet that
    // openSettings() had left open.
    model->setup().closeConfiguration(false);
    dashboard->openGuide();
    EXPECT_TRUE(model->setup().showSetup());
    EXPECT_FALSE(model->setup().settingsMode());
}

// The counterpart with real devices and a finished setup: the two sidebar entries now lead to
// different places, and the guide begins at step 0 although the setup is complete.
TEST_F(DashboardTest, ACompleteRealSetupOpensTheSettingsAndTheGuideRestartsTheWizard) {
    startWith(realConfiguration());
    dashboard->openSettings();
    EXPECT_TRUE(model->setup().showSetup());
    EXPECT_TRUE(model->setup().settingsMode());
    EXPECT_TRUE(dashboard->sections().contains(QStringLiteral("reconnect")));
    // With the sheet open, restore and release wait; stop does not.
    const auto buttons = dashboard->recoveryButtons();
    EXPECT_FALSE(buttons[0].toMap().value("enabled").toBool());
    EXPECT_TRUE(buttons[1].toMap().value("enabled").toBool());
    EXPECT_FALSE(buttons[2].toMap().value("enabled").toBool());
    model->setup().closeConfiguration(false);
    dashboard->openGuide();
    EXPECT_TRUE(model->setup().showSetup());
    EXPECT_FALSE(model->setup().settingsMode());
    EXPECT_EQ(model->setup().draft().setupStep(), 0);
}

TEST_F(DashboardTest, AChangedShellColourRecoloursTheOpenDashboard) {
    startWith(demoConfiguration());
    PropertyWatch watch(dashboard);
    EXPECT_EQ(dashboard->shellColorName(), QStringLiteral("blue"));
    EXPECT_EQ(dashboard->accent(), colorFromRgb(0x397FBB));
    // The value is written to the user defaults and not through the dashboard, so the open
    // dashboard must notice the outside change and announce it; otherwise the next check fails.
    defaults.set("orvoShellColor", "green");
    watch.check("green");
    EXPECT_EQ(dashboard->accent(), colorFromRgb(0x548367));
    EXPECT_EQ(dashboard->shellColor(), QStringLiteral("green"));
    // An unknown name falls back to blue in both the accent and the reported name. Coming from
    // green, the fallback is a real change that has to be announced as well.
    defaults.set("orvoShellColor", "mauve");
    watch.check("unknown");
    EXPECT_EQ(dashboard->accent(), colorFromRgb(0x397FBB));
    EXPECT_EQ(dashboard->shellColor(), QStringLiteral("blue"));
}

TEST_F(DashboardTest, TheMacCardFallsBackWhenTheSystemGivesNoName) {
    // The name is cleared before startWith(), which creates the dashboard. The fixture's host name
    // hook reads this member at each call, so it then returns nothing.
    hostName.reset();
    startWith(demoConfiguration());
    EXPECT_EQ(dashboard->macCardTitle(), QStringLiteral("这台 Mac"));
}

TEST_F(DashboardTest, OpenDisplaySettingsRecordsTheDisplaysPaneWhateverRunsAndSaysWhenNothingShowsIt) {
    // A desktop without display settings.
    zd::testing::ScopedEnv desktop("XDG_CURRENT_DESKTOP", nullptr);
    startWith(demoConfiguration());
    auto* failure = make<FailureCard>();
    auto* handle = own(dashboard->run(QStringLiteral("mac")));
    // Starts the switch but lets no virtual time pass, so the settings are requested while the
    // operation has not been run to its end.
    rt.runReady();
    failure->openDisplaySettings();
    const auto opened = sim::SimStore::fromEnvironment().get<sim::WorkspaceState>().opened;
    ASSERT_FALSE(opened.empty());
    EXPECT_EQ(opened.back(), "x-apple.systempreferences:com.apple.Displays-Settings.extension");
    EXPECT_EQ(model->userNoticeState(), UserNoticeState::fromMessage(std::string(dashboard::displaysSettingsUnavailable)));
    finish(handle);

    // Where the desktop shows them, no notice.
    const auto before = FailureCard::urlOpener();
    FailureCard::urlOpener() = [](std::string_view) { return true; };
    // The first half left its notice in the model. It is cleared so that an empty notice
    // afterwards shows that the successful opening added none.
    model->setNotice({});
    failure->openDisplaySettings();
    EXPECT_EQ(model->userNoticeState(), UserNoticeState{});
    FailureCard::urlOpener() = before;
}

TEST_F(DashboardTest, ConditionsInDemoAndTheDiagnosisChecklist) {
    startWith(demoConfiguration());
    auto* conditions = make<ConnectionConditions>();
    EXPECT_FALSE(conditions->realDevices()) << "no hot-key lines or disconnect button in demo mode";
    EXPECT_FALSE(conditions->hasReport());
    ASSERT_TRUE(finish(dashboard->run(QStringLiteral("mac"))));
    const auto tiles = conditions->tiles();
    ASSERT_EQ(tiles.size(), 4);
    EXPECT_EQ(tiles[0].toMap().value("stateText").toString(), QStringLiteral("已连接"));
    EXPECT_EQ(tiles[2].toMap().value("stateText").toString(), QStringLiteral("已就绪"));

    bool sawBusy = false;
    // The busy state is gone again when finish() returns, so it is caught at the signal:
    // diagnosing, the check disabled and the other actions still enabled, all in one emission.
    QObject::connect(conditions, &ConnectionConditions::enablementChanged, [&] {
        sawBusy = sawBusy || (conditions->diagnosing() && !conditions->diagnoseEnabled() && conditions->actionsEnabled());
    });
    ASSERT_TRUE(finish(conditions->diagnose()));
    EXPECT_TRUE(sawBusy) << "the progress shows and only the check waits while a diagnosis runs";
    EXPECT_FALSE(conditions->diagnosing());
    ASSERT_TRUE(conditions->hasReport());
    EXPECT_EQ(conditions->checklist().size(), qsizetype(model->diagnosis().report()->conditions.size()));
    EXPECT_FALSE(conditions->reportTime().isEmpty());
}

TEST_F(DashboardTest, TheSleepOverlayFollowsTheStowingSwitch) {
    startWith(demoConfiguration());
    auto* overlay = make<SleepOverlay>();
    EXPECT_FALSE(overlay->shown());
    // Collects each distinct title in order of appearance, because the overlay may move on to
    // another phase before finish() returns.
    QStringList titles;
    QObject::connect(overlay, &SleepOverlay::changed, [&] {
        if (overlay->shown() && !titles.contains(overlay->title())) titles.append(overlay->title());
    });
    finish(dashboard->run(QStringLiteral("sleep")));
    // Must be an ASSERT: first() on an empty list is undefined, so the test has to stop here if
    // the overlay never appeared.
    ASSERT_FALSE(titles.isEmpty());
    EXPECT_EQ(titles.first(), QStringLiteral("正在收起"));
}

}  // namespace
}  // namespace zd::controller::testing
