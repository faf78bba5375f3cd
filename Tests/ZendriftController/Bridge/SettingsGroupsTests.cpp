// The settings groups' rules over a real app model in virtual time: the permission re-read every
// second from the simulated accessibility state, the spare display's switch and ratio, the
// automatic-connection toggles and login switch, and the shell colour's user default.
#include <gtest/gtest.h>

#include <QLocale>

#include "ControllerCore/Model/NativeReply.hpp"
#include "SimWorld/Accessibility.hpp"
#include "SimWorld/Workspace.hpp"
#include "Tests/ZendriftController/AppModel/AppModelHarness.hpp"
#include "Tests/ZendriftController/Bridge/BridgeHarness.hpp"
#include "ZendriftController/Views/SettingsGroups.hpp"

namespace zd::controller::testing {
namespace {

// Runs each group against a real model whose permission, workspace and login state are simulated.
// The groups are plain objects in the test body, so they are destroyed before the fixture's bridge
// and model.
class SettingsGroupsTest : public AppModelTest {
protected:
    SettingsGroupsTest() { qtApplication(); }
    // These hooks are static and outlive a test. Some tests install lambdas that capture their own
    // locals or the fixture, so they are replaced here before anything can call them with those
    // gone.
    ~SettingsGroupsTest() override {
        AccessibilityPermissionGroup::guideOpener() = [] {};
        ShellColorSetting::store() = []() -> UserDefaults& { return UserDefaults::standard(); };
    }

    // The settings sheet open over a saved configuration.
    void openSettings(core::Configuration saved = realConfiguration()) {
        writeConfiguration(saved);
        start();
        bridge = std::make_unique<AppModelBridge>(model, rt.executor(), rt.clock());
        model->setup().openConfiguration(false);
        ASSERT_TRUE(model->setup().settingsMode());
    }
    // Sets the trust flag and the probe's result together, since a reading depends on both; a
    // group sees the change only at its next reading.
    void accessibility(bool trusted, std::int32_t probe) {
        store.modify<sim::AccessibilityState>([&](sim::AccessibilityState& s) {
            s.trusted = trusted;
            s.probe = probe;
        });
    }
    // Read at the current virtual time, so advancing the clock can matter to the answer as well as
    // an invalidation.
    core::LinkState observed() const { return model->native().universal.observation.current(rt.wallNow()); }
    void recordConnected() { model->native().universal.observation.record(core::LinkState::connected, rt.wallNow()); }

    std::unique_ptr<AppModelBridge> bridge;
};

// The group reads once on completion and then every second. Any reading other than available also
// resets the link observation to unknown, so each step records a fresh connected state first and
// checks whether it survives.
TEST_F(SettingsGroupsTest, ThePermissionFollowsTheSimulatedTrustOnTheNextTickAndInvalidatesTheObservation) {
    openSettings();
    accessibility(false, core::accessibility::probeAPIDisabled);
    AccessibilityPermissionGroup group;
    group.setModel(bridge.get());
    EXPECT_EQ(group.accessibilityState(), QStringLiteral("unavailable")) << "the button shows before the first reading";

    recordConnected();
    // Completion takes the first reading itself; the clock has not moved when the state is
    // checked.
    group.componentComplete();
    EXPECT_EQ(group.accessibilityState(), QStringLiteral("permissionRequired"));
    EXPECT_EQ(observed(), core::LinkState::unknown) << "a reading that is not available invalidates the observation";

    accessibility(true, core::accessibility::probeSuccess);
    // Ticks fall on whole seconds after completion: at 0.9 s the old state still stands, and at
    // 1.1 s the tick has read the new one.
    rt.advance(0.9);
    EXPECT_EQ(group.accessibilityState(), QStringLiteral("permissionRequired"));
    rt.advance(0.2);
    EXPECT_EQ(group.accessibilityState(), QStringLiteral("available"));
    recordConnected();
    rt.advance(1);
    EXPECT_EQ(observed(), core::LinkState::connected) << "an available reading leaves the observation";

    accessibility(false, core::accessibility::probeAPIDisabled);
    rt.advance(1);
    EXPECT_EQ(group.accessibilityState(), QStringLiteral("permissionRequired"));
    EXPECT_EQ(observed(), core::LinkState::unknown);
    // The permission does not change between these two ticks, so this shows that the invalidation
    // follows each reading and not only a change of state.
    recordConnected();
    rt.advance(1);
    EXPECT_EQ(observed(), core::LinkState::unknown) << "every reading that is not available invalidates again";

    // Trust is false as before; only the probe's result differs, and that alone turns the state
    // from permissionRequired into unavailable.
    accessibility(false, platform::ax::cannotComplete);
    rt.advance(1);
    EXPECT_EQ(group.accessibilityState(), QStringLiteral("unavailable"));
}

// One press does three things: opens the guide, asks the system for the permission and opens the
// settings pane. The state is left to the periodic reading, so the press itself does not change
// it.
TEST_F(SettingsGroupsTest, TheButtonOpensTheGuideAsksOnceForThePermissionAndOpensThePane) {
    openSettings();
    accessibility(false, core::accessibility::probeAPIDisabled);
    int guides = 0;
    AccessibilityPermissionGroup::guideOpener() = [&] { ++guides; };
    AccessibilityPermissionGroup group;
    group.setModel(bridge.get());
    group.componentComplete();

    group.openAccessibilitySetup();
    EXPECT_EQ(guides, 1);
    EXPECT_EQ(store.get<sim::AccessibilityState>().prompts, 1);
    const auto opened = store.get<sim::WorkspaceState>().opened;
    // Stops the test before back() is called on an empty list.
    ASSERT_FALSE(opened.empty());
    EXPECT_EQ(opened.back(), AccessibilityPermissionGroup::accessibilityPaneURL);
    EXPECT_EQ(group.accessibilityState(), QStringLiteral("permissionRequired")) << "only the next reading changes it";

    // A trusted controller is asked nothing by the system.
    accessibility(true, core::accessibility::probeSuccess);
    // Trust is already given when the button is pressed again, so the count of system prompts has
    // to stay at 1.
    group.openAccessibilitySetup();
    EXPECT_EQ(store.get<sim::AccessibilityState>().prompts, 1);
}

// Covers all six combinations. An absent setting counts as on, so only an explicit false gives the
// off text, and it does so even while the display is still live. Otherwise the live display
// chooses between online and pending.
TEST_F(SettingsGroupsTest, TheStatusLineMixesTheEditedSettingWithTheLiveDisplay) {
    const struct {
        QVariant enabled;
        bool virtualReady;
        std::string_view text;
    } cases[] = {
        {QVariant(), false, SpareDisplaySettingsGroup::pendingText},
        {QVariant(), true, SpareDisplaySettingsGroup::onlineText},
        {QVariant(true), false, SpareDisplaySettingsGroup::pendingText},
        {QVariant(true), true, SpareDisplaySettingsGroup::onlineText},
        {QVariant(false), true, SpareDisplaySettingsGroup::offText},
        {QVariant(false), false, SpareDisplaySettingsGroup::offText},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SpareDisplaySettingsGroup::status(c.enabled, c.virtualReady).toStdString(), c.text)
            << c.enabled.toString().toStdString() << " " << c.virtualReady;
}

// Switching off only raises a question; the setting is written when the answer is button 0. Button
// 1 leaves the setting as it was, which here means absent and not true.
TEST_F(SettingsGroupsTest, SwitchingOffAsksFirstAndOnlyTheConfirmationWritesFalse) {
    auto saved = realConfiguration();
    // Starting from absent makes the three states distinguishable: untouched, an explicit false
    // and an explicit true.
    saved.spareDisplayEnabled = std::nullopt;
    openSettings(saved);
    // The raw file is kept so that the last check can show that none of these edits reached the
    // disk.
    const auto file = readRaw("configuration.json");
    SpareDisplaySettingsGroup group;
    group.setModel(bridge.get());

    group.switchSpareDisplay(false);
    EXPECT_TRUE(group.confirmDisableSpareDisplay());
    EXPECT_FALSE(model->setup().configuration().spareDisplayEnabled.has_value()) << "asking changes nothing";
    group.answerAlert(1);
    EXPECT_FALSE(group.confirmDisableSpareDisplay());
    EXPECT_FALSE(model->setup().configuration().spareDisplayEnabled.has_value()) << "\"保留\" keeps it on";

    group.switchSpareDisplay(false);
    group.answerAlert(0);
    EXPECT_FALSE(group.confirmDisableSpareDisplay());
    EXPECT_EQ(model->setup().configuration().spareDisplayEnabled, false) << "false, not absent";

    group.switchSpareDisplay(true);
    EXPECT_FALSE(group.confirmDisableSpareDisplay()) << "turning on never asks";
    EXPECT_EQ(model->setup().configuration().spareDisplayEnabled, true);

    EXPECT_FALSE(model->setup().appliedConfiguration().spareDisplayEnabled.has_value()) << "the working copy only";
    EXPECT_EQ(readRaw("configuration.json"), file);
}

// Two separate checks apply. The fields accept whatever parses as a whole number and write it to
// the working copy at once; the limits are judged only by saveConfiguration, which throws and
// leaves the sheet's values to be corrected.
TEST_F(SettingsGroupsTest, RatioFieldsTakeWholeNumbersIntoTheWorkingCopyAndSavingJudgesTheRange) {
    openSettings();
    // Grouping depends on the default locale, so it is fixed before any text is parsed; in US
    // English 1,600 reads as 1600.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    SpareDisplaySettingsGroup group;
    group.setModel(bridge.get());

    // Each refused text must leave the earlier 16 in place. The last one is all digits but too
    // large for an integer, so overflow is refused like any other bad text.
    for (const auto* text : {"", "abc", "1.5", "4:3", "99999999999999999999"}) {
        EXPECT_FALSE(group.setAspectWidth(QString::fromUtf8(text))) << text;
        EXPECT_EQ(model->setup().configuration().aspectWidth, 16) << text;
    }
    EXPECT_TRUE(group.setAspectWidth(QStringLiteral("1,600"))) << "the locale's grouping";
    EXPECT_EQ(model->setup().configuration().aspectWidth, 1600);
    EXPECT_EQ(group.formatWhole(1600), QStringLiteral("1,600"));

    // Accepted by the fields, refused when saving.
    EXPECT_TRUE(group.setAspectWidth(QStringLiteral("16")));
    EXPECT_TRUE(group.setAspectHeight(QStringLiteral(" 3 ")));
    EXPECT_EQ(model->setup().configuration().aspectHeight, 3);
    EXPECT_EQ(model->setup().appliedConfiguration().aspectHeight, 10) << "the working copy only";
    // Caught by hand rather than with EXPECT_THROW because the failure's code is checked too.
    try {
        model->setup().saveConfiguration();
        ADD_FAILURE() << "16 : 3 saved";
    } catch (const core::ControllerFailure& failure) {
        EXPECT_EQ(failure.codeText(), "SETUP_REQUIRED");
    }

    // 4097 is one above the largest accepted side. Changing only the width to 4096 makes the save
    // succeed, and the resulting 1 : 1 ratio gives a display of 2048 x 2048.
    EXPECT_TRUE(group.setAspectWidth(QStringLiteral("4097")));
    EXPECT_TRUE(group.setAspectHeight(QStringLiteral("4096")));
    EXPECT_THROW(model->setup().saveConfiguration(), core::ControllerFailure);
    EXPECT_TRUE(group.setAspectWidth(QStringLiteral("4096")));
    model->setup().saveConfiguration();
    EXPECT_EQ(core::VirtualSizing::pixels(model->setup().appliedConfiguration().aspectWidth,
                                          model->setup().appliedConfiguration().aspectHeight),
              std::make_pair(2048, 2048));
    // The default locale belongs to the whole process, so it must not stay in US English for the
    // tests that follow.
    QLocale::setDefault(QLocale::c());
}

// The toggles edit the working copy. Closing the sheet without saving brings back the saved
// values, absent ones included; only saving carries the edits into the applied configuration.
TEST_F(SettingsGroupsTest, TheTogglesWriteTrueOrFalseAndGoWithTheSheet) {
    auto saved = realConfiguration();
    // One setting starts as false and the other as absent, so a dropped edit can be told from one
    // that was written as false.
    saved.restoreOnWake = false;
    saved.maintainConnection = std::nullopt;
    openSettings(saved);
    AutomaticConnectionSettings rules;
    rules.setModel(bridge.get());

    rules.setMaintainConnection(true);
    EXPECT_EQ(model->setup().configuration().maintainConnection, true);
    rules.setMaintainConnection(false);
    EXPECT_EQ(model->setup().configuration().maintainConnection, false) << "false, not absent";
    rules.setRestoreOnWake(true);
    EXPECT_TRUE(model->setup().configuration().restoreOnWake);

    model->setup().closeConfiguration(false);
    EXPECT_FALSE(model->setup().configuration().maintainConnection.has_value()) << "cancelling drops the edits";
    EXPECT_FALSE(model->setup().configuration().restoreOnWake);

    // The sheet was closed above and its edits are gone, so it is opened again and both toggles
    // are set anew before saving.
    model->setup().openConfiguration(false);
    rules.setMaintainConnection(true);
    rules.setRestoreOnWake(true);
    model->setup().saveConfiguration();
    EXPECT_EQ(model->setup().appliedConfiguration().maintainConnection, true);
    EXPECT_TRUE(model->setup().appliedConfiguration().restoreOnWake);
}

// Unlike the toggles, this switch acts on the system at once and is not part of the working copy,
// so cancelling the sheet does not undo it. The status shown is what is read after the change,
// whether or not the change succeeded.
TEST_F(SettingsGroupsTest, TheLoginSwitchChangesAtOnceAndShowsTheStatusReadAfterwards) {
    openSettings();
    AutomaticConnectionSettings rules;
    rules.setModel(bridge.get());

    shell->loginStatusAfterChange = "enabled";
    // The delay keeps the first change in progress, so the second flip arrives while the model is
    // busy and must not reach the shell.
    shell->loginDelay = 2;
    rules.switchLoginAtLaunch(true);
    rt.runReady();
    EXPECT_TRUE(model->shell().loginItemBusy());
    rules.switchLoginAtLaunch(true);
    rt.runReady();
    EXPECT_EQ(shell->loginChanges.size(), 1U) << "a second flip while busy does nothing";
    rt.advance(2);
    EXPECT_FALSE(model->shell().loginItemBusy());
    EXPECT_EQ(model->shell().loginItemStatus(), "enabled");
    EXPECT_TRUE(model->setup().setupMessage().empty());

    model->setup().closeConfiguration(false);
    EXPECT_EQ(model->shell().loginItemStatus(), "enabled") << "cancelling the sheet leaves the login item as switched";

    // A switch the system did not take: the failure's message, and the status as it stands.
    model->setup().openConfiguration(false);
    // With no delay the change finishes within runReady, and the clock need not move.
    shell->loginDelay = 0;
    shell->loginStatusAfterChange = "requiresApproval";
    // The change fails and the status reads requiresApproval as well, so both have to show: the
    // failure's message in the sheet and the status as it was read.
    shell->loginFailure = std::make_exception_ptr(
        core::ControllerFailure::reported("LOGIN_ITEM_NOT_ENABLED", "登录启动设置尚未生效（requiresApproval）",
                                          "在系统设置 → 通用 → 登录项中检查此应用；不会改动账户密码或自动登录设置。"));
    rules.switchLoginAtLaunch(false);
    rt.runReady();
    EXPECT_EQ(model->setup().setupMessage(), "登录启动设置尚未生效（requiresApproval）");
    EXPECT_EQ(model->shell().loginItemStatus(), "requiresApproval");
}

// The colour bypasses the working copy: it goes straight to the user defaults, so closing the
// sheet without saving does not bring the old one back.
TEST_F(SettingsGroupsTest, AChosenColourIsStoredAtOnceReachesEveryViewAndOutlivesACancel) {
    // Points the setting at the fixture's defaults before any instance exists, so the test neither
    // reads nor changes the defaults of whoever runs it.
    ShellColorSetting::store() = [this]() -> UserDefaults& { return defaults; };
    openSettings();
    // Two instances with no connection made between them stand for two views; the second must
    // learn of the first one's write and signal it exactly once.
    ShellColorSetting picker, dashboard;
    EXPECT_EQ(picker.shellColorName(), QStringLiteral("blue"));
    int dashboardChanges = 0;
    QObject::connect(&dashboard, &ShellColorSetting::shellColorNameChanged, [&] { ++dashboardChanges; });

    picker.setShellColorName(QStringLiteral("green"));
    EXPECT_EQ(defaults.string("orvoShellColor"), "green");
    EXPECT_EQ(dashboard.shellColorName(), QStringLiteral("green"));
    EXPECT_EQ(dashboardChanges, 1);

    model->setup().closeConfiguration(false);
    EXPECT_EQ(defaults.string("orvoShellColor"), "green");
    EXPECT_FALSE(model->setup().showSetup());
}

}  // namespace
}  // namespace zd::controller::testing
