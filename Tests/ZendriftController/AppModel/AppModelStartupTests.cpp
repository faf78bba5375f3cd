/*
 * Checks what the app model makes of its stored files at start, and how it behaves when they are
 * re-read, edited, unwritable or missing. Two parameterised suites write a combination of files,
 * call start() and compare the resulting state with a table. The single tests then follow
 * re-reading, the setup draft, the titles and readiness shown to the user, and the hooks that
 * outlive the model. Files and launch arguments have to be in place before start(), since a later
 * change to the configuration file is picked up through retryConfigurationRead().
 */
#include <gtest/gtest.h>

#include "ControllerCore/Storage/SetupDraft.hpp"
#include "Tests/ZendriftController/AppModel/AppModelHarness.hpp"
#include "ZendriftController/Model/AppModel/Presentation/ConnectionTitles.hpp"

namespace zd::controller::testing {
namespace {

// One row of the start table: what is on disk, the launch argument, then the expected state. With
// neither configuration nor raw set, no file is written, which is the missing-file case. Both go
// to the same file and raw is written second, so a row should set at most one of them.
struct StartCase {
    const char* name;
    // What "configuration.json" holds: a configuration, raw bytes, or nothing.
    std::optional<core::Configuration> configuration;
    std::optional<std::string> raw;
    bool demoArgument;
    // Expected.
    bool demo;
    // True for a file that exists but cannot be decoded. A file missing at start is no read issue;
    // it just opens the setup.
    bool readIssue;
    bool setupShown;
    std::string virtualDisplayID;
};

// A readable configuration naming another display. The start is expected to bring the display back
// to "builtin" in memory and open the setup, without a read issue.
core::Configuration otherDisplay() {
    auto c = realConfiguration();
    c.virtualDisplayID = "display-7";
    return c;
}

class AppModelStart : public AppModelTest, public ::testing::WithParamInterface<StartCase> {};

TEST_P(AppModelStart, TakesItsConfigurationBackendSetupAndSuspensionFromTheFile) {
    const auto& c = GetParam();
    if (c.configuration) writeConfiguration(*c.configuration);
    if (c.raw) writeRaw("configuration.json", *c.raw);
    if (c.demoArgument) arguments.push_back("--demo");
    // Enabled for every row, so whether the video service starts depends on the configuration
    // alone and not on this setting.
    defaults.set("hardwareVideoServiceEnabled", true);
    start();

    EXPECT_EQ(model->setup().configuration().demo, c.demo);
    // Nothing has been edited yet, so the configuration being edited and the applied one must be
    // equal right after the start.
    EXPECT_EQ(model->setup().appliedConfiguration(), model->setup().configuration());
    EXPECT_EQ(model->setup().configuration().virtualDisplayID, c.virtualDisplayID);
    EXPECT_EQ(!model->setup().configurationReadIssue().empty(), c.readIssue);
    EXPECT_EQ(model->setup().showSetup(), c.setupShown);
    EXPECT_EQ(model->engine()->sharedBackend().get() == model->demo().get(), c.demo);
    // Nobody holds a lease: no automatic action at start.
    EXPECT_TRUE(model->automatic().automaticSuspended());
    EXPECT_FALSE(model->automatic().startupPending());
    if (c.readIssue) {
        EXPECT_EQ(model->userNoticeState(),
                  (UserNoticeState{std::string(Setup::readIssueText), UserNoticeSeverity::attention}));
        // The undecodable bytes must survive the start, so that the user's file is not replaced by
        // defaults.
        EXPECT_EQ(readRaw("configuration.json"), c.raw);
        EXPECT_EQ(model->connectionTitle(), "配置暂不可读取 · 连接未核验");
    } else {
        EXPECT_EQ(model->userNoticeState(),
                  (UserNoticeState{std::string(AppModel::awaitingIPadText), UserNoticeSeverity::normal}));
    }
    // The wireless check and the video service only for a readable real configuration.
    const bool real = !c.demo && !c.readIssue;
    EXPECT_EQ(connections->wirelessChecks, real ? 1 : 0);
    EXPECT_EQ(connections->videoStarts, real ? 1 : 0);
    EXPECT_EQ(journal.named("app.start"), (Lines{{"app.start", "1.4 build 27"}}));
    const auto events = journal.named("event");
    // In real mode with a readable configuration the hot keys' status follows the start text.
    const std::size_t after = real ? 2 : 1;
    // Guards the index below: the size is unsigned, and with fewer events than expected the
    // subtraction would wrap around. With a real configuration and five events the start text is
    // at index 3 and the hot key status at index 4; otherwise the start text comes last.
    ASSERT_GE(events.size(), after);
    EXPECT_EQ(events[events.size() - after].second, c.demo ? AppModel::demoStartText : AppModel::realStartText);
    if (real) {
        EXPECT_EQ(events.back().second, model->shell().displayHotKeyStatus());
    }
    // The start never writes a configuration.
    if (!c.configuration && !c.raw) {
        EXPECT_FALSE(readRaw("configuration.json"));
    }
}

// The flags after the raw bytes are demoArgument, demo, readIssue and setupShown. In
// "demoArgument" the file holds a real configuration, so demo mode comes from the argument alone.
// The row names become part of the test names, where GoogleTest accepts letters, digits and
// underscores, so keep spaces and hyphens out of them.
INSTANTIATE_TEST_SUITE_P(
    Files, AppModelStart,
    ::testing::Values(StartCase{"good", realConfiguration(), std::nullopt, false, false, false, false, "builtin"},
                      StartCase{"corrupt", std::nullopt, std::string("{\"demo\": fals"), false, false, true, true,
                                "builtin"},
                      StartCase{"missing", std::nullopt, std::nullopt, false, false, false, true, "builtin"},
                      StartCase{"otherDisplay", otherDisplay(), std::nullopt, false, false, false, true, "builtin"},
                      StartCase{"demoArgument", realConfiguration(), std::nullopt, true, true, false, false,
                                "builtin"}),
    [](const auto& info) { return std::string(info.param.name); });

// One row of the table for automatic action at start. Intent, ownership record and lease are the
// inputs; the flags after them are the expected results.
struct IntentCase {
    const char* name;
    // The intent file: a mode for this device, for another device, or undecodable bytes.
    enum class Intent { none, matching, otherDevice, undecodable } intent;
    enum class Record { none, held, released, unreadable } record;
    bool lease;
    // Expected.
    bool intentKept;
    bool permitted;
    // Expected when an intent is kept but automatic action is not permitted and the record does
    // not say released. Without a kept intent there is nothing to wait for, so it is false.
    bool awaiting;
    bool released;
};

class AppModelIntent : public AppModelTest, public ::testing::WithParamInterface<IntentCase> {};

TEST_P(AppModelIntent, GivesTheStartStateOfTheIntentAndTheOwnershipRecord) {
    const auto& c = GetParam();
    writeConfiguration(realConfiguration());
    using I = IntentCase::Intent;
    using R = IntentCase::Record;
    auto other = realConfiguration();
    other.deviceID = "0B5C2A8E-1C7D-4B9A-8E2F-3D4C5B6A7980";
    if (c.intent == I::matching) writeIntent(core::DriftMode::mac, realConfiguration());
    if (c.intent == I::otherDevice) writeIntent(core::DriftMode::mac, other);
    // Valid JSON that still does not decode as an intent, so the rejection comes from the content
    // and not from the syntax. The unreadable ownership record below is made the same way.
    if (c.intent == I::undecodable) writeRaw("resume-intent.json", "{\"mode\": 7}");
    if (c.record == R::held) writeOwnership(false);
    if (c.record == R::released) writeOwnership(true, Uuid::random().string());
    if (c.record == R::unreadable) writeRaw("mac-control-ownership.json", "{\"version\": 2}");
    if (c.lease) writeLease(c.record == R::released ? "x" : "initial");
    start();

    EXPECT_EQ(model->automatic().resumeIntent().has_value(), c.intentKept);
    EXPECT_EQ(model->ownership().ownershipPermitsAutomatic(), c.permitted);
    // Suspended and pending are opposites here: a permitted start leaves the startup action
    // pending, any other start suspends automatic action.
    EXPECT_EQ(model->automatic().automaticSuspended(), !c.permitted);
    EXPECT_EQ(model->automatic().startupPending(), c.permitted);
    EXPECT_EQ(model->ownership().awaitingIPadConnection(), c.awaiting);
    EXPECT_EQ(model->ownership().ownershipReleased(), c.released);
    // The notice follows the permission and not awaitingIPadConnection(): the "otherDevice" row
    // shows the waiting text although it expects awaiting to be false.
    EXPECT_EQ(model->userNoticeState().text, c.permitted ? "" : AppModel::awaitingIPadText);
    EXPECT_EQ(model->launcherReadiness().hasMacIntent, c.intentKept);
}

// The five flags are lease, intentKept, permitted, awaiting and released. The rows differ in
// telling ways: a missing ownership record does not stand in the way when a lease exists, while an
// unreadable one does. A released record blocks automatic action even with a lease, but the intent
// itself is kept.
INSTANTIATE_TEST_SUITE_P(
    Records, AppModelIntent,
    ::testing::Values(
        IntentCase{"matchingHeldWithLease", IntentCase::Intent::matching, IntentCase::Record::held, true, true, true,
                   false, false},
        IntentCase{"matchingNoFileWithLease", IntentCase::Intent::matching, IntentCase::Record::none, true, true, true,
                   false, false},
        IntentCase{"matchingHeldNoLease", IntentCase::Intent::matching, IntentCase::Record::held, false, true, false,
                   true, false},
        IntentCase{"otherDevice", IntentCase::Intent::otherDevice, IntentCase::Record::held, false, false, false,
                   false, false},
        IntentCase{"undecodable", IntentCase::Intent::undecodable, IntentCase::Record::held, false, false, false,
                   false, false},
        IntentCase{"released", IntentCase::Intent::matching, IntentCase::Record::released, true, true, false, false,
                   true},
        IntentCase{"unreadableRecord", IntentCase::Intent::matching, IntentCase::Record::unreadable, true, true, false,
                   true, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AppModelTest, ReReadingFollowsTheFileAndNeverReconnects) {
    writeRaw("configuration.json", "not json");
    start();
    ASSERT_FALSE(model->setup().configurationReadIssue().empty());
    // While the issue stands, code that needs a readable configuration is stopped by an exception;
    // after the successful re-read below, the same call passes.
    EXPECT_THROW(model->setup().requireReadableConfiguration(), core::ControllerFailure);

    // Still corrupt: the issue stays, the file is kept.
    model->setup().retryConfigurationRead();
    EXPECT_EQ(model->setup().configurationReadIssue(), Setup::readIssueText);
    EXPECT_EQ(readRaw("configuration.json"), "not json");

    // Deleted: reported, nothing created.
    std::filesystem::remove(file("configuration.json"));
    model->setup().retryConfigurationRead();
    // Unlike at start, a missing file is an issue here: the model already had a read issue, and
    // the file's disappearance does not clear it.
    EXPECT_EQ(model->setup().configurationReadIssue(), Setup::configurationMissingText);
    EXPECT_FALSE(readRaw("configuration.json"));

    // Restored: a new engine over the native backend, automatic recovery still suspended.
    writeConfiguration(realConfiguration());
    const auto before = model->engine();
    model->setup().retryConfigurationRead();
    EXPECT_EQ(model->setup().configurationReadIssue(), "");
    EXPECT_NO_THROW(model->setup().requireReadableConfiguration());
    // The engine is replaced, not updated in place, so a pointer to the engine taken before a
    // re-read no longer refers to the model's current one.
    EXPECT_NE(model->engine(), before);
    EXPECT_EQ(model->engine()->sharedBackend().get(), static_cast<core::ControllerBackend*>(&model->native()));
    EXPECT_EQ(model->setup().appliedConfiguration(), realConfiguration());
    // The native backend must carry the re-read configuration as well; otherwise the new engine
    // would work over a backend that still has the old settings.
    EXPECT_EQ(model->native().config(), realConfiguration());
    EXPECT_TRUE(model->automatic().automaticSuspended());
    EXPECT_EQ(model->userNoticeState(), (UserNoticeState{std::string(Setup::rereadText), UserNoticeSeverity::normal}));
    // The setup stays as it was.
    EXPECT_TRUE(model->setup().showSetup());
}

TEST_F(AppModelTest, ReReadingWhileWorkRunsDoesNothing) {
    writeRaw("configuration.json", "not json");
    arguments.push_back("--demo");
    start();
    // The file is good from here on, so a re-read that went ahead would clear the issue. That
    // makes the unchanged issue text below proof that the re-read was refused, and not that it
    // failed again.
    writeConfiguration(realConfiguration());
    const auto engine = model->engine();
    auto expectUnchanged = [&](const char* what) {
        model->setup().retryConfigurationRead();
        EXPECT_EQ(model->setup().configurationReadIssue(), Setup::readIssueText) << what;
        EXPECT_EQ(model->engine(), engine) << what;
    };
    connections->isBusy = true;
    expectUnchanged("setup model busy");
    // Each blocker is cleared before the next one is set, so every check shows that a single kind
    // of work is enough to refuse the re-read.
    connections->isBusy = false;
    model->setup().setSetupBusy(true);
    expectUnchanged("setup action");
    model->setup().setSetupBusy(false);

    // A recovery (and the transition it starts) keeps it from re-reading too.
    core::WakeRecoveryPolicy policy;
    policy.initialDelay = 30;
    model->recovery().start(rt.op(), core::DriftMode::mac, engine, policy, "测试", [] { return true; }, nullptr,
                            [](Op) -> Awaitable<core::WakeReadiness> { co_return core::WakeReadiness::ready(); });
    rt.runReady();
    ASSERT_TRUE(model->recovery().isActive());
    expectUnchanged("recovery");
    // Runs until the stop has completed. The same call on the same file then succeeds, which shows
    // that the recovery was what held it back.
    rt.run(model->recovery().stop());
    model->setup().retryConfigurationRead();
    EXPECT_EQ(model->setup().configurationReadIssue(), "");
}

TEST_F(AppModelTest, TheDraftIsSavedOnlyWhileTheFirstRunSetupIsShown) {
    start();  // no configuration: the setup is shown
    ASSERT_TRUE(model->setup().showSetup());
    ASSERT_TRUE(model->setup().draft().setupDraft());
    EXPECT_FALSE(readRaw("setup-draft.json")) << "a restore writes no file";

    auto edited = model->setup().configuration();
    edited.deviceName = "书房 iPad";
    // Setting the edited configuration is what saves the draft; there is no separate save call.
    // The file is read back through a new store, so the check sees what is on disk and not the
    // model's own copy.
    model->setup().setConfiguration(edited);
    auto saved = core::SetupDraftStore{file("setup-draft.json")}.load();
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->configuration.deviceName, "书房 iPad");

    model->setup().draft().setSetupStep(1);
    EXPECT_EQ(core::SetupDraftStore{file("setup-draft.json")}.load()->stage, core::SetupStage::prepareConnection);
    // Not a stage: nothing written.
    model->setup().draft().setSetupStep(3);
    EXPECT_EQ(core::SetupDraftStore{file("setup-draft.json")}.load()->stage, core::SetupStage::prepareConnection);

    // The settings sheet writes no draft.
    model->setup().setSettingsMode(true);
    // The file still holds the earlier name afterwards, since edits made in settings mode bypass
    // the draft.
    edited.deviceName = "卧室 iPad";
    model->setup().setConfiguration(edited);
    EXPECT_EQ(core::SetupDraftStore{file("setup-draft.json")}.load()->configuration.deviceName, "书房 iPad");
}

TEST_F(AppModelTest, ADraftOverAnotherBaselineRestartsAndAnUnreadableOneStopsAllSaves) {
    core::SetupDraft stale(realConfiguration(), core::SetupStage::startUsing, {"connection-help"});
    // A draft remembers the configuration it was started from. This name differs from what the
    // model applies, so the edits and the stage are dropped: the step goes back to 0 and the
    // configuration to the applied one. The hints already read are kept.
    stale.baseline.deviceName = "别的";
    core::SetupDraftStore{file("setup-draft.json")}.save(stale);
    start();
    ASSERT_TRUE(model->setup().draft().setupDraft());
    EXPECT_EQ(model->setup().draft().setupStep(), 0);
    EXPECT_EQ(model->setup().configuration(), model->setup().appliedConfiguration());
    EXPECT_EQ(model->setup().draft().setupDraft()->readHints, (std::set<std::string>{"connection-help"}));

    writeRaw("setup-draft.json", "{broken");
    // Restoring from a broken file turns draft saving off. The edit below would otherwise
    // overwrite bytes that might still be recovered.
    model->setup().restoreSetupDraft();
    EXPECT_EQ(model->setup().draft().setupDraftNotice(), Setup::draftUnreadableText);
    EXPECT_FALSE(model->setup().draft().setupDraftWritable());
    auto edited = model->setup().configuration();
    edited.deviceName = "书房 iPad";
    model->setup().setConfiguration(edited);
    EXPECT_EQ(readRaw("setup-draft.json"), "{broken");
}

TEST_F(AppModelTest, AFailedDraftWriteIsReportedAndKeepsTheDraftInMemory) {
    start();
    const auto draft = model->setup().draft().setupDraft();
    // The storage root cannot be written any more.
    std::filesystem::remove_all(root);
    // A plain file now stands where the directory was, so a write below it fails whatever the
    // permissions of the user running the tests.
    files::writeFileAtomic(root, "in the way");
    auto edited = model->setup().configuration();
    edited.deviceName = "书房 iPad";
    model->setup().setConfiguration(edited);
    EXPECT_EQ(model->setup().draft().setupDraftNotice(), SetupDrafts::draftSaveFailedText);
    // The failed save leaves the draft as it was before the edit, so the draft in memory does not
    // run ahead of what could be stored.
    EXPECT_EQ(model->setup().draft().setupDraft(), draft);
    EXPECT_FALSE(model->setup().draft().persistSetupDraft());
}

TEST_F(AppModelTest, PresentationFollowsItsRules) {
    auto c = realConfiguration();
    writeConfiguration(c);
    writeIntent(core::DriftMode::ipad, c);
    // A login item that still awaits approval counts as not enabled.
    shell->loginStatus = "requiresApproval";
    connections->running = true;
    start();

    auto r = model->launcherReadiness();
    EXPECT_TRUE(r.setupComplete);
    EXPECT_FALSE(r.loginEnabled);
    EXPECT_TRUE(r.remembersMode);
    // The stored iPad intent counts as a remembered mode but not as a Mac intent, so the two flags
    // differ here.
    EXPECT_FALSE(r.hasMacIntent) << "an iPad-mode intent";
    EXPECT_EQ(r.videoServiceRunning, true);
    // A paused title while the model waits for the iPad.
    EXPECT_EQ(model->connectionTitle(), ConnectionTitles::summary(*model->engine(), true));

    // Pairing: not confirmed, no record, but a completed setup asks for the record.
    EXPECT_FALSE(model->canContinuePairing());
    // The existing record is enough by itself: nothing else changes between the two checks.
    connections->exists = true;
    EXPECT_TRUE(model->canContinuePairing());
}

TEST_F(AppModelTest, DemoIsNeverReadyForTheRelayButMayAlwaysContinuePairing) {
    auto c = realConfiguration();
    c.demo = true;
    writeConfiguration(c);
    start();
    // The stored configuration has its setup completed, so demo mode alone makes this false.
    EXPECT_FALSE(model->launcherReadiness().setupComplete);
    EXPECT_TRUE(model->canContinuePairing());

    auto unfinished = realConfiguration();
    unfinished.setupComplete = false;
    writeConfiguration(unfinished);
    // A re-read also works without a read issue, and here it takes the model from demo to a real
    // but unfinished configuration. The pairing permission that demo mode gave goes with it.
    model->setup().retryConfigurationRead();
    EXPECT_EQ(model->connectionTitle(), "尚未完成设备与连接设置");
    EXPECT_FALSE(model->canContinuePairing());
}

TEST_F(AppModelTest, TheSidecarHolderGoesWithADeviceChangeOnly) {
    start();
    auto same = model->setup().appliedConfiguration();
    same.deviceName = "改名";
    model->setup().setAppliedConfiguration(same);
    // Built from the renamed configuration, so the second step differs from the applied one in the
    // device ID alone.
    auto other = same;
    other.deviceID = "0B5C2A8E-1C7D-4B9A-8E2F-3D4C5B6A7980";
    model->setup().setAppliedConfiguration(other);
    EXPECT_FALSE(model->ownership().sidecarHolder());
}

TEST_F(AppModelTest, TheHooksGiveTheirDefaultsOnceTheModelIsGone) {
    start();
    auto hooks = connections->hooks;
    // Calling an empty std::function throws, so the hooks used below must be set before the test
    // goes on.
    ASSERT_TRUE(hooks.releaseOwnership && hooks.ownershipReleaseBlockedReason && hooks.sidecarStateReader &&
                hooks.sidecarHoldingAppliedTarget);
    // The first-run wizard is open: a removal may not release.
    EXPECT_EQ(hooks.ownershipReleaseBlockedReason(),
              std::string(shared::PairingRegistryPresentation::setupWizardInUseRemovalText));
    model->setup().setSettingsMode(true);
    EXPECT_EQ(hooks.ownershipReleaseBlockedReason(), std::nullopt);

    // The copied hooks live on after the model, so they have to notice that it is gone and answer
    // without touching it. Even when asked with a connected state, the holding check says false,
    // and a release returns a text instead of hanging or failing.
    model.reset();
    EXPECT_EQ(hooks.ownershipReleaseBlockedReason(), std::nullopt);
    EXPECT_EQ(hooks.sidecarStateReader(), shared::SidecarConnectionState::unknown);
    EXPECT_FALSE(hooks.sidecarHoldingAppliedTarget(std::nullopt, std::nullopt, shared::SidecarConnectionState::connected));
    shared::OwnershipReleaseExpectation expectation{Uuid::random(), "initial", std::nullopt, std::nullopt, "initial"};
    EXPECT_EQ(rt.run(hooks.releaseOwnership(expectation)), std::string(Ownership::modelGoneReleaseText));
}

}  // namespace
}  // namespace zd::controller::testing
