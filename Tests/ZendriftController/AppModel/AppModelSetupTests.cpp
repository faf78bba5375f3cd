// The setup wizard's and the settings sheet's actions over a real storage root, in virtual time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <iterator>

#include "Tests/ZendriftController/AppModel/AppModelSetupHarness.hpp"

namespace zd::controller::testing {
namespace {

// Only the completion flag differs from the real configuration. The device stays filled in, so a
// test can save this without editing it first.
core::Configuration incompleteConfiguration() {
    auto c = realConfiguration();
    c.setupComplete = false;
    return c;
}

// One way to open the sheet: the stored configuration and the review argument go in, the other
// fields are what must come out. A review moves the wizard to step 2 but leaves the settings at
// step 0.
struct OpenCase {
    const char* name;
    std::optional<core::Configuration> configuration;  // else a corrupt file
    bool reviewDisplay;
    bool settings;
    int step;
    // Expected only for a review over a readable, incomplete configuration. With an unreadable
    // file the review still opens at step 2, but no draft is written.
    bool draftWritten;
};

class AppModelOpen : public AppModelSetupTest, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(AppModelOpen, ChoosesTheSheetByTheAppliedConfigurationAndWritesADraftOnlyForAReview) {
    const auto& c = GetParam();
    if (c.configuration) {
        writeConfiguration(*c.configuration);
    } else {
        writeRaw("configuration.json", "{");
    }
    launch();
    // Leaves an unapplied edit in the model, the sheet closed and no draft on disk, so that what
    // shows later is the work of openConfiguration. The removal does no harm where launch wrote no
    // draft, since removing an absent file is not an error.
    auto edited = model->setup().configuration();
    edited.deviceName = "改过的名字";
    model->setup().setShowSetup(false);
    model->setup().setConfiguration(edited);
    std::filesystem::remove(file("setup-draft.json"));
    // What the sheet finds the moment it shows, when it builds its content.
    struct Seen {
        bool settings = false, review = false;
        int step = -1;
        core::Configuration configuration;
    };
    // Stays empty if the sheet never shows, which the ASSERT after the call catches before the
    // value is read.
    std::optional<Seen> atShow;
    auto sheet = model->observe([&](AppModelProperty p) {
        if (p != AppModelProperty::showSetup || !model->setup().showSetup()) return;
        atShow = Seen{model->setup().settingsMode(), model->setup().reviewDisplayRatio(),
                      model->setup().draft().setupStep(), model->setup().configuration()};
    });

    model->setup().openConfiguration(c.reviewDisplay);
    ASSERT_TRUE(atShow);
    EXPECT_EQ(atShow->settings, c.settings);
    EXPECT_EQ(atShow->review, c.reviewDisplay);
    EXPECT_EQ(atShow->step, c.step);
    // The sheet builds its content inside the notification, so mode, step and configuration must
    // be settled before showSetup is announced. A value set afterwards would differ here from the
    // final one.
    EXPECT_EQ(atShow->configuration, model->setup().configuration());
    EXPECT_TRUE(model->setup().showSetup());
    EXPECT_EQ(model->setup().settingsMode(), c.settings);
    EXPECT_EQ(model->setup().reviewDisplayRatio(), c.reviewDisplay);
    EXPECT_EQ(model->setup().draft().setupStep(), c.step);
    // Both sheets start from the applied configuration (a draft would be restored over it); with
    // the file unreadable no draft is restored at all.
    EXPECT_EQ(model->setup().configuration() == model->setup().appliedConfiguration(), c.configuration.has_value());
    EXPECT_EQ(readRaw("setup-draft.json").has_value(), c.draftWritten);
    if (c.draftWritten) {
        // startUsing is the stage of step 2, so the stored draft agrees with the step the review
        // opened on.
        EXPECT_EQ(draft()->stage, core::SetupStage::startUsing);
    }
}

// Complete apart from being a demo, which is enough to keep it out of the settings sheet: the demo
// case below expects the wizard at step 0.
core::Configuration completeDemo() {
    auto c = realConfiguration();
    c.demo = true;
    return c;
}

// The settings open only for the complete real configuration; a demo, an incomplete and an
// unreadable one get the wizard. The last argument turns each name into part of the test's name,
// so names must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Configurations, AppModelOpen,
    ::testing::Values(OpenCase{"completeReal", realConfiguration(), false, true, 0, false},
                      OpenCase{"completeRealReview", realConfiguration(), true, true, 0, false},
                      OpenCase{"demo", completeDemo(), false, false, 0, false},
                      OpenCase{"incompleteReview", incompleteConfiguration(), true, false, 2, true},
                      OpenCase{"unreadable", std::nullopt, false, false, 0, false},
                      OpenCase{"unreadableReview", std::nullopt, true, false, 2, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AppModelSetupTest, OpeningWaitsForTheEngineButNotItsRefreshAndClosingTheSettingsDiscardsTheirEdits) {
    writeConfiguration(realConfiguration());
    launch();
    // The reply is due after 5 virtual seconds. The engine is busy until then, and the advance by
    // 6 below carries the time past it.
    runner.answer("inspect", {{replyLine(inspectReply(core::LinkState::disconnected, 0, false)), 0}, 5});
    auto engine = model->engine();
    auto working = spawn(rt.executor(), rt.op(), [engine](Op op) { return inspectHolding(engine, op); });
    // Runs the task up to its wait for the reply. Without this the engine would not be busy yet
    // and the refusal below would prove nothing.
    rt.runReady();
    ASSERT_TRUE(engine->isBusy());
    model->setup().openConfiguration(false);
    // The call is dropped without an exception, and it is not remembered either: the sheet has to
    // be opened again later.
    EXPECT_FALSE(model->setup().showSetup());
    rt.advance(6);
    ASSERT_TRUE(working.isDone());

    // A background look does not keep the settings shut.
    runner.answer("inspect", {{replyLine(inspectReply(core::LinkState::disconnected, 0, false)), 0}, 5});
    auto refreshing = spawn(rt.executor(), rt.op(), [engine](Op op) { return refreshHolding(engine, op); });
    rt.runReady();
    ASSERT_TRUE(engine->isRefreshing());
    model->setup().openConfiguration(false);
    EXPECT_TRUE(model->setup().showSetup());
    // Closed while the refresh is still under way, so a refresh holds up neither opening nor
    // closing.
    model->setup().closeConfiguration(false);
    rt.advance(6);
    ASSERT_TRUE(refreshing.isDone());

    model->setup().openConfiguration(false);
    ASSERT_TRUE(model->setup().settingsMode());
    auto edited = model->setup().configuration();
    edited.aspectWidth = 4;
    edited.aspectHeight = 3;
    model->setup().setConfiguration(edited);
    // Asks to keep the draft, yet the settings have none: the edit to 4:3 is thrown away and both
    // the sheet and the native side return to the applied configuration.
    model->setup().closeConfiguration(true);
    EXPECT_FALSE(model->setup().showSetup());
    EXPECT_FALSE(model->setup().settingsMode());
    EXPECT_EQ(model->setup().configuration(), model->setup().appliedConfiguration());
    EXPECT_EQ(model->native().config(), model->setup().appliedConfiguration());
    // The count comes from the close during the refresh and the close with the edit. The open that
    // was refused while the engine was busy adds nothing.
    EXPECT_EQ(connections->pairingHides, 2) << "each close hides the pairing window";
    EXPECT_FALSE(readRaw("setup-draft.json")) << "the settings never write a draft";
}

TEST_F(AppModelSetupTest, TheWizardKeepsItsDraftWhenClosedAndStaysOpenWhenTheDraftCannotBeWritten) {
    writeConfiguration(incompleteConfiguration());
    launch();
    ASSERT_TRUE(model->setup().showSetup());
    auto edited = model->setup().configuration();
    edited.deviceName = "书房 iPad";
    model->setup().setConfiguration(edited);
    model->setup().draft().setSetupStep(1);
    // With true the edit moves into the draft file, while the configuration in memory falls back
    // to the applied one. From here on the file is the only place that holds the new name.
    model->setup().closeConfiguration(true);
    EXPECT_FALSE(model->setup().showSetup());
    EXPECT_EQ(model->setup().configuration(), model->setup().appliedConfiguration());
    ASSERT_TRUE(draft());
    EXPECT_EQ(draft()->configuration, edited);

    model->setup().openConfiguration(false);
    // Both the edited name and step 1 have to come back from the file, as closing reset the
    // configuration in memory.
    EXPECT_EQ(model->setup().configuration(), edited);
    EXPECT_EQ(model->setup().draft().setupStep(), 1);

    // The file there can no longer be read: the draft is not written and the wizard stays.
    writeRaw("setup-draft.json", "{\"version\": 1,");
    model->setup().closeConfiguration(true);
    EXPECT_TRUE(model->setup().showSetup());
    EXPECT_EQ(model->setup().draft().setupDraftNotice(), SetupDrafts::draftSaveFailedText);
    // Quitting with the wizard open has to store the draft as well, so the same failed write keeps
    // the sheet open, leaves the quit flag unset and does not reach the shell.
    model->setup().requestQuit();
    EXPECT_TRUE(model->setup().showSetup());
    EXPECT_FALSE(model->setup().quitAfterSetup());
    EXPECT_EQ(shell->terminations, 0);
    // The unreadable text is still there to the byte: neither the close nor the quit replaced what
    // could not be read.
    EXPECT_EQ(readRaw("setup-draft.json"), "{\"version\": 1,");

    // Closing without keeping the draft still closes.
    model->setup().closeConfiguration(false);
    EXPECT_FALSE(model->setup().showSetup());
}

// The wizard writes its draft the moment it shows, as its view does: it reopens on the draft's
// step with the iPad chosen, and once finished on a fresh first step over the saved choice.
TEST_F(AppModelSetupTest, TheWizardShowsOverItsRestoredDraftAndAFinishedOneStartsAgainAtTheFirstStep) {
    // Both device fields are emptied, so the "demo-ipad" expected later can come only from the
    // selection made in this test.
    auto demo = realConfiguration();
    demo.demo = true;
    demo.setupComplete = false;
    demo.deviceID.clear();
    demo.deviceName.clear();
    writeConfiguration(demo);
    launch();
    ASSERT_TRUE(model->setup().showSetup());
    // Persisting inside the notification is the hard case. If openConfiguration showed the sheet
    // before restoring step and device, this write would replace the good draft with the values
    // not yet restored.
    auto sheet = model->observe([&](AppModelProperty p) {
        if (p == AppModelProperty::showSetup && model->setup().showSetup() && !model->setup().settingsMode())
            model->setup().draft().persistSetupDraft();
    });
    // A fatal assertion in a lambda leaves only the lambda. The caller therefore wraps it in
    // ASSERT_NO_FATAL_FAILURE, or the loop would go on with a sheet in the wrong state.
    const auto reopen = [&] {
        model->setup().closeConfiguration(true);
        ASSERT_FALSE(model->setup().showSetup());
        model->setup().openConfiguration(false);
        ASSERT_TRUE(model->setup().showSetup());
    };
    model->setup().selectDevice("demo-ipad");
    // For step 1, closing stores the stage with raw value 1, opening restores it, and the observer
    // writes it once more. The file must still say 1 and name the chosen device after both writes.
    for (const int step : {0, 1, 2}) {
        SCOPED_TRACE(step);
        model->setup().draft().setSetupStep(step);
        ASSERT_NO_FATAL_FAILURE(reopen());
        EXPECT_EQ(model->setup().draft().setupStep(), step);
        EXPECT_EQ(model->setup().configuration().deviceID, "demo-ipad");
        ASSERT_TRUE(draft());
        EXPECT_EQ(draft()->configuration.deviceID, "demo-ipad");
        EXPECT_EQ(core::rawValue(draft()->stage), step);
    }

    // Saving removes the draft, so the next open has nothing to restore and starts at step 0 from
    // the applied configuration. The draft found after that is the one the observer wrote while
    // the sheet was being shown.
    model->setup().saveConfiguration();
    ASSERT_FALSE(draft());
    model->setup().openConfiguration(false);
    EXPECT_FALSE(model->setup().settingsMode()) << "a demo opens the wizard";
    EXPECT_EQ(model->setup().draft().setupStep(), 0);
    EXPECT_EQ(model->setup().configuration(), model->setup().appliedConfiguration());
    EXPECT_EQ(model->setup().configuration().deviceID, "demo-ipad");
    ASSERT_TRUE(draft());
    EXPECT_EQ(draft()->stage, core::SetupStage::chooseDevice);
}

TEST_F(AppModelSetupTest, QuittingWaitsForSetupWorkAndLeavesTheSheetToTheShell) {
    writeConfiguration(incompleteConfiguration());
    launch();
    ASSERT_TRUE(model->setup().showSetup());

    connections->isBusy = true;
    // While the connection setup works, a request to quit leaves a message and nothing more; the
    // sheet stays up.
    model->setup().requestQuit();
    EXPECT_EQ(model->setup().setupMessage(), Setup::quitWhileBusyText);
    EXPECT_TRUE(model->setup().showSetup());
    model->setup().closeConfiguration(false);
    EXPECT_TRUE(model->setup().showSetup()) << "no closing while the connection setup works";
    connections->isBusy = false;

    // With the wizard open, quitting has two parts: the model keeps the draft, closes the sheet
    // and sets quitAfterSetup, and the shell terminates later. Hence the flag is set while the
    // count of terminations is still 0.
    model->setup().requestQuit();
    EXPECT_TRUE(model->setup().quitAfterSetup());
    EXPECT_FALSE(model->setup().showSetup());
    EXPECT_TRUE(draft()) << "the draft is kept for the next start";
    EXPECT_EQ(shell->terminations, 0) << "the shell terminates once the sheet is dismissed";
    // The test stands in for the shell here and takes the flag back. The next request then finds
    // no sheet in the way and terminates at once.
    model->setup().clearQuitAfterSetup();

    model->setup().requestQuit();
    EXPECT_EQ(shell->terminations, 1);
}

TEST_F(AppModelSetupTest, RestartWritesAFreshDraftThatHintsJoinAndDiscardRemoves) {
    writeConfiguration(realConfiguration());
    launch();
    model->setup().openConfiguration(false);
    ASSERT_TRUE(model->setup().settingsMode());
    // Goes from the settings straight into the wizard: the sheet stays shown, just its mode
    // changes, and a draft is on disk right away.
    model->setup().restartSetupWizard();
    EXPECT_TRUE(model->setup().showSetup());
    EXPECT_FALSE(model->setup().settingsMode());
    EXPECT_EQ(model->setup().draft().setupStep(), 0);
    ASSERT_TRUE(draft());
    // Compares the whole draft: the applied configuration, the first stage and no hints read.
    // Something left over from the settings would show up here.
    EXPECT_EQ(*draft(), core::SetupDraft(model->setup().appliedConfiguration(), core::SetupStage::chooseDevice, {}));

    // Marking a hint writes the draft at once; the file is read back without a close or a save in
    // between.
    model->setup().draft().markSetupHintRead(std::string(Setup::connectionHelpHint));
    EXPECT_EQ(draft()->readHints, (std::set<std::string>{"connection-help"}));
    auto edited = model->setup().configuration();
    edited.deviceName = "别的 iPad";
    model->setup().setConfiguration(edited);
    model->setup().draft().setSetupStep(2);

    // A draft that cannot be removed stays, and so does the wizard.
    std::filesystem::remove(file("setup-draft.json"));
    // A directory with something in it cannot be removed by a plain remove, so the discard fails
    // whatever rights the test runs with. The file has to go first, because a directory cannot be
    // created in its place.
    std::filesystem::create_directories(file("setup-draft.json") / "inside");
    model->setup().discardSetupDraft();
    EXPECT_EQ(model->setup().draft().setupDraftNotice(), Setup::discardFailedText);
    EXPECT_TRUE(model->setup().showSetup());
    // A discard that fails must not be half done: the edit is kept as well as the sheet, together
    // with the notice that says so.
    EXPECT_EQ(model->setup().configuration(), edited);
    // remove_all is needed for a directory with content. It also frees the path for the draft
    // written next.
    std::filesystem::remove_all(file("setup-draft.json"));

    // Puts a real draft back, so that the discard which follows has a file to remove and its
    // absence afterwards means something.
    model->setup().draft().persistSetupDraft();
    model->setup().discardSetupDraft();
    EXPECT_FALSE(readRaw("setup-draft.json"));
    EXPECT_FALSE(model->setup().draft().setupDraft());
    EXPECT_EQ(model->setup().draft().setupDraftNotice(), "");
    EXPECT_FALSE(model->setup().showSetup());
    EXPECT_EQ(model->setup().configuration(), model->setup().appliedConfiguration());
    EXPECT_EQ(model->setup().draft().setupStep(), 0);
}

// Saving.

struct SaveCase {
    const char* name;
    void (*edit)(core::Configuration&);
    bool carried;
};

class AppModelSave : public AppModelSetupTest, public ::testing::WithParamInterface<SaveCase> {};

// Runs from a stored configuration through the wizard to the save, then compares file, applied
// configuration, native side and engine with the edit. Each edit gives a new engine, even a change
// of name; the cases differ in whether the snapshot comes along.
TEST_P(AppModelSave, ReplacesTheEngineCarryingTheSnapshotOnlyForTheSameDevice) {
    writeConfiguration(realConfiguration());
    // The intent names the configuration before the edit, which gives the save something to keep
    // or to drop.
    writeIntent(core::DriftMode::mac, realConfiguration());
    launch();
    // Restarting the wizard writes a draft. Without one, the check that the save removes it would
    // pass on its own.
    model->setup().restartSetupWizard();
    ASSERT_TRUE(readRaw("setup-draft.json"));
    const auto before = model->engine();
    auto edited = model->setup().configuration();
    GetParam().edit(edited);
    model->setup().setConfiguration(edited);

    model->setup().saveConfiguration();
    EXPECT_EQ(saved(), edited);
    EXPECT_EQ(model->setup().appliedConfiguration(), edited);
    EXPECT_EQ(model->native().config(), edited);
    EXPECT_NE(model->engine(), before);
    EXPECT_EQ(model->engine()->snapshotCarried(), GetParam().carried);
    // Two yes-or-no answers are compared, so both directions count: a demo must run on the demo
    // backend and a real configuration must not.
    EXPECT_EQ(model->engine()->sharedBackend().get() == model->demo().get(), edited.demo);
    // The new engine starts with the save (the hot keys' status follows for a real configuration).
    ASSERT_FALSE(eventTexts().empty());
    EXPECT_EQ(eventTexts().front(), edited.demo ? Setup::savedDemoText : Setup::savedRealText);
    EXPECT_FALSE(model->setup().showSetup());
    EXPECT_FALSE(readRaw("setup-draft.json"));
    EXPECT_FALSE(model->setup().draft().setupDraft());
    EXPECT_FALSE(model->automatic().startupPending());
    // The intent stays only while it still names the saved configuration.
    EXPECT_EQ(model->automatic().resumeIntent().has_value(), model->automatic().resumeIntent() && model->automatic().resumeIntent()->matches(edited));
    // File and memory must agree, or an intent dropped here would be back at the next start.
    EXPECT_EQ(readRaw("resume-intent.json").has_value(), model->automatic().resumeIntent().has_value());
}

// The device ID is compared without regard to letter case, so the lower-case edit still carries
// the snapshot. Setting the spare display to true carries it too, while switching it off, going to
// the demo or choosing another device does not.
INSTANTIATE_TEST_SUITE_P(
    Edits, AppModelSave,
    ::testing::Values(SaveCase{"nameOnly", [](core::Configuration& c) { c.deviceName = "新名字"; }, true},
                      SaveCase{"letterCase",
                               [](core::Configuration& c) {
                                   for (auto& ch : c.deviceID) ch = static_cast<char>(std::tolower(ch));
                               },
                               true},
                      SaveCase{"spareDisplayOnExplicitly", [](core::Configuration& c) { c.spareDisplayEnabled = true; },
                               true},
                      SaveCase{"spareDisplayOff", [](core::Configuration& c) { c.spareDisplayEnabled = false; }, false},
                      SaveCase{"demo", [](core::Configuration& c) { c.demo = true; }, false},
                      SaveCase{"otherDevice",
                               [](core::Configuration& c) { c.deviceID = "0F1E2D3C-4B5A-4968-8776-655443322110"; }, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AppModelSetupTest, ASaveThatCannotBeConfirmedSetsTheReadIssueAndChangesNothingElse) {
    writeConfiguration(realConfiguration());
    launch();
    model->setup().restartSetupWizard();
    auto edited = model->setup().configuration();
    edited.deviceName = "新名字";
    model->setup().setConfiguration(edited);
    // The engine and the bytes of the draft are noted before the save, to show afterwards that the
    // failure replaced neither.
    const auto engine = model->engine();
    const auto draftBefore = readRaw("setup-draft.json");
    // Something replaced the file with what no save may overwrite.
    writeRaw("configuration.json", "not a configuration");

    EXPECT_THROW(model->setup().saveConfiguration(), std::exception);
    EXPECT_EQ(model->setup().configurationReadIssue(), Setup::unconfirmedSaveText);
    EXPECT_EQ(model->userNoticeState(), UserNoticeState::fromMessage(std::string(Setup::unconfirmedSaveText)));
    EXPECT_EQ(model->setup().appliedConfiguration(), realConfiguration());
    EXPECT_EQ(model->engine(), engine);
    EXPECT_EQ(readRaw("setup-draft.json"), draftBefore);
    EXPECT_EQ(readRaw("configuration.json"), "not a configuration");
    // The second attempt runs with the read issue already set and gets a code of its own. The bad
    // file was left alone by the first attempt, as the check before this one shows.
    EXPECT_EQ(failureOf([&] { model->setup().saveConfiguration(); }), "CONFIGURATION_UNAVAILABLE");
}

// Starts without a configuration file. What is handed to the save has setupComplete false, so the
// true found in the file, in the applied configuration and in the sheet's own copy must have been
// set by the save.
TEST_F(AppModelSetupTest, TheFirstSaveOfTheWizardMarksTheSetupComplete) {
    launch();
    model->setup().openConfiguration(false);
    model->setup().setConfiguration(incompleteConfiguration());
    model->setup().saveConfiguration();
    ASSERT_TRUE(saved());
    EXPECT_TRUE(saved()->setupComplete);
    EXPECT_TRUE(model->setup().appliedConfiguration().setupComplete);
    EXPECT_TRUE(model->setup().configuration().setupComplete) << "mode actions open after the wizard's save";
    EXPECT_TRUE(model->modeActionsAvailable());
}

TEST_F(AppModelSetupTest, AnIncompleteConfigurationOrARunningEngineIsNotSaved) {
    writeConfiguration(realConfiguration());
    launch();
    auto edited = model->setup().configuration();
    // Without a device ID the save stops with SETUP_REQUIRED, before there is work on the engine
    // that could refuse it for another reason.
    edited.deviceID = "";
    model->setup().setConfiguration(edited);
    EXPECT_EQ(failureOf([&] { model->setup().saveConfiguration(); }), "SETUP_REQUIRED");

    model->setup().setConfiguration(realConfiguration());
    runner.answer("inspect", {{replyLine(inspectReply(core::LinkState::disconnected, 0, false)), 0}, 5});
    auto engine = model->engine();
    // Keeps the engine at work for the checks that follow. The configuration is valid again by
    // now, so the BUSY below is due to the engine alone.
    spawn(rt.executor(), rt.op(), [engine](Op op) { return inspectHolding(engine, op); });
    rt.runReady();
    EXPECT_EQ(failureOf([&] { model->setup().saveConfiguration(); }), "BUSY");
    auto edit = realConfiguration();
    // Switching the spare display off would normally lead to the agent. With the engine busy the
    // save must fail before that, which the count of 0 confirms; otherwise the display could be
    // stopped for a save that never happens.
    edit.spareDisplayEnabled = false;
    model->setup().setConfiguration(edit);
    EXPECT_THROW(rt.run(model->setup().saveConfigurationApplyingSpareDisplayChange(rt.op())), core::ControllerFailure);
    EXPECT_EQ(runner.count("virtual-"), 0u);
    // Lets the pending inspection finish before the test ends, and shows that the engine is the
    // same one after the work as well.
    rt.advance(6);
    EXPECT_EQ(model->engine(), engine);
}

// Switching the spare display off on save.

TEST(SpareDisplayChangeDecision, OnlyARealSaveThatSwitchesItOffStopsIt) {
    auto on = realConfiguration();
    auto off = on;
    off.spareDisplayEnabled = false;
    auto explicitOn = on;
    explicitOn.spareDisplayEnabled = true;
    auto demoOff = off;
    demoOff.demo = true;
    EXPECT_EQ(spareDisplayChange(off, on), SpareDisplayChange::switchOff);
    EXPECT_EQ(spareDisplayChange(off, explicitOn), SpareDisplayChange::switchOff);
    EXPECT_EQ(spareDisplayChange(off, off), SpareDisplayChange::none);
    EXPECT_EQ(spareDisplayChange(on, off), SpareDisplayChange::none);
    EXPECT_EQ(spareDisplayChange(demoOff, on), SpareDisplayChange::none);
}

// One outcome of saving with the spare display switched off. What the status reply says outranks
// the snapshot, which is consulted only when the status call fails.
struct StopCase {
    const char* name;
    // The status reply (absent: the call fails) and the snapshot's spare display.
    std::optional<bool> reportedRunning;
    bool snapshotReady;
    // The stop's failure code; "" succeeds.
    std::string stopFailure;
    // The value the save returns. It is false in the one case where nothing is saved; a stop that
    // fails in another way still counts as a completed save.
    bool result;
    bool saved;
    // Empty means that the notice from before the save must still stand; the severity is then not
    // looked at.
    std::string notice;
    UserNoticeSeverity severity;
    std::string event;  // journaled before the save, "" for none
};

class AppModelSpareDisplayStop : public AppModelSetupTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(AppModelSpareDisplayStop, StopsTheRunningDisplayBeforeTheSaveOrKeepsItWithoutAnotherScreen) {
    const auto& c = GetParam();
    writeConfiguration(realConfiguration());
    launch();
    if (c.reportedRunning) {
        runner.reply("virtual-status", statusReply(*c.reportedRunning ? 7 : 0, std::nullopt));
    } else {
        runner.reply("virtual-status", failureReply("VIRTUAL_STATUS_FAILED", "状态不可读"));
    }
    if (c.stopFailure.empty()) {
        runner.reply("virtual-stop", {{"version", 1}, {"success", true}, {"virtualID", 0}, {"stopped", true}});
    } else {
        runner.reply("virtual-stop", failureReply(c.stopFailure, "停止失败：" + c.stopFailure));
    }
    // A refresh is what brings virtualReady into the snapshot. Cases without it keep the snapshot
    // the engine had after launch.
    if (c.snapshotReady) {
        runner.reply("inspect", inspectReply(core::LinkState::connected, 7, true, 3));
        auto engine = model->engine();
        rt.run(refreshHolding(engine, rt.op()));
        ASSERT_TRUE(engine->snapshot().virtualReady);
    }
    // Taken after the refresh and before the save, so that a difference found later belongs to the
    // save.
    const auto noticeBefore = model->userNoticeState();
    model->setup().restartSetupWizard();
    auto edited = model->setup().configuration();
    edited.spareDisplayEnabled = false;
    model->setup().setConfiguration(edited);

    EXPECT_EQ(rt.run(model->setup().saveConfigurationApplyingSpareDisplayChange(rt.op())), c.result);
    // Works out whether a stop is due. For "notRunning" the reply is false, so the result is false
    // although the snapshot shows a display, and no stop is sent. For
    // "statusFailsSnapshotShowsOne" there is no reply, the snapshot's true is used, and one stop
    // follows.
    const bool running = c.reportedRunning.value_or(c.snapshotReady);
    EXPECT_EQ(runner.count("virtual-stop"), running ? 1u : 0u);
    EXPECT_EQ(saved() == edited, c.saved);
    if (c.saved) {
        EXPECT_FALSE(model->setup().showSetup());
    } else {
        // Nothing saved; the edit is turned back and kept in the draft.
        EXPECT_EQ(saved(), realConfiguration());
        // The switch has to return to on in the sheet and in the draft, because the display is
        // still running. Otherwise the wizard would show a state that was never reached.
        EXPECT_EQ(model->setup().configuration().spareDisplayEnabled, true);
        EXPECT_EQ(draft()->configuration.spareDisplayEnabled, true);
        EXPECT_TRUE(model->setup().showSetup());
    }
    if (c.notice.empty()) {
        EXPECT_EQ(model->userNoticeState(), noticeBefore);
    } else {
        EXPECT_EQ(model->userNoticeState(), (UserNoticeState{c.notice, c.severity}));
    }
    // Recorded on the engine the save then replaced; the journal keeps it.
    const auto events = journal.named("event");
    const auto saveEvent = std::find(events.begin(), events.end(), std::pair<std::string, std::string>{"event", std::string(Setup::savedRealText)});
    EXPECT_EQ(saveEvent != events.end(), c.saved);
    if (!c.event.empty()) {
        // Makes sure that an entry exists before the save's own one, as std::prev must not step
        // back from the beginning. The failed stop has to be the entry directly before it.
        ASSERT_NE(saveEvent, events.begin());
        EXPECT_EQ(std::prev(saveEvent)->second, c.event);
    }
}

const std::string lingers(Setup::spareLingersText);

// NO_OTHER_DISPLAY is the one failure that blocks the save. After the other failures the save goes
// ahead with a notice that asks for attention. The event names the code in brackets for the
// untrusted and the timed-out stop, but not for the unknown code.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, AppModelSpareDisplayStop,
    ::testing::Values(
        StopCase{"notRunning", false, true, "", true, true, "", UserNoticeSeverity::normal, ""},
        StopCase{"statusFailsSnapshotShowsNone", std::nullopt, false, "", true, true, "", UserNoticeSeverity::normal, ""},
        StopCase{"statusFailsSnapshotShowsOne", std::nullopt, true, "", true, true, "已关闭备用屏幕",
                 UserNoticeSeverity::normal, ""},
        StopCase{"stopped", true, false, "", true, true, "已关闭备用屏幕", UserNoticeSeverity::normal, ""},
        StopCase{"noOtherDisplay", true, false, "NO_OTHER_DISPLAY", false, false, "停止失败：NO_OTHER_DISPLAY",
                 UserNoticeSeverity::attention, ""},
        StopCase{"untrusted", true, false, "VIRTUAL_STOP_UNTRUSTED", true, true, lingers, UserNoticeSeverity::attention,
                 "备用屏幕停止未完成 [VIRTUAL_STOP_UNTRUSTED]：停止失败：VIRTUAL_STOP_UNTRUSTED"},
        StopCase{"timeout", true, false, "VIRTUAL_STOP_TIMEOUT", true, true, lingers, UserNoticeSeverity::attention,
                 "备用屏幕停止未完成 [VIRTUAL_STOP_TIMEOUT]：停止失败：VIRTUAL_STOP_TIMEOUT"},
        StopCase{"otherFailure", true, false, "VIRTUAL_STOP_ODD", true, true, lingers, UserNoticeSeverity::attention,
                 "备用屏幕停止未完成：停止失败：VIRTUAL_STOP_ODD"}),
    [](const auto& info) { return std::string(info.param.name); });

// Two saves that need no stop: one from off to off with a new name, then one to a demo with the
// display still off. Both return true, and the count over the two of them is 0.
TEST_F(AppModelSetupTest, ASaveThatKeepsTheSpareDisplayAsItWasNeverAsksTheAgent) {
    auto off = realConfiguration();
    off.spareDisplayEnabled = false;
    writeConfiguration(off);
    launch();
    auto edited = model->setup().configuration();
    edited.deviceName = "新名字";
    model->setup().setConfiguration(edited);
    EXPECT_TRUE(rt.run(model->setup().saveConfigurationApplyingSpareDisplayChange(rt.op())));
    auto demo = model->setup().configuration();
    demo.demo = true;
    model->setup().setConfiguration(demo);
    EXPECT_TRUE(rt.run(model->setup().saveConfigurationApplyingSpareDisplayChange(rt.op())));
    EXPECT_EQ(saved(), demo);
    EXPECT_EQ(runner.count("virtual-"), 0u);
}

// The login item.

TEST_F(AppModelSetupTest, TheLoginItemChangesOnceAtATimeAndReadsItsStatusAfterEveryChange) {
    writeConfiguration(realConfiguration());
    launch();
    // The change takes 3 virtual seconds, long enough for a second call to arrive in the middle;
    // the advance by 4 then completes it.
    shell->loginDelay = 3;
    shell->loginStatusAfterChange = "enabled";
    // The task holds its own shared pointer to the model, so the model lives at least as long as
    // the pending change.
    auto first = spawn(rt.executor(), rt.op(), [m = model](Op op) { return m->setup().setLoginAtLaunch(op, true); });
    rt.runReady();
    EXPECT_TRUE(model->shell().loginItemBusy());
    rt.run(model->setup().setLoginAtLaunch(rt.op(), false));  // returns at once, without effect
    // Only the first request got as far as the shell. The overlapping one was neither carried out
    // nor put in a queue.
    EXPECT_EQ(shell->loginChanges, (std::vector<bool>{true}));
    rt.advance(4);
    ASSERT_TRUE(first.isDone());
    first.get();
    EXPECT_FALSE(model->shell().loginItemBusy());
    EXPECT_EQ(model->shell().loginItemStatus(), "enabled");
    EXPECT_EQ(eventTexts().back(), Setup::loginEnabledText);

    // A refused change: the status is read again and the failure thrown.
    shell->loginDelay = 0;
    shell->loginStatusAfterChange = "requiresApproval";
    shell->loginFailure = std::make_exception_ptr(core::ControllerFailure::reported(
        "LOGIN_ITEM_NOT_ENABLED", "登录启动设置尚未生效（requiresApproval）", "检查登录项。"));
    EXPECT_THROW(rt.run(model->setup().setLoginAtLaunch(rt.op(), true)), core::ControllerFailure);
    EXPECT_FALSE(model->shell().loginItemBusy());
    // The status comes from the system and not from the request: true was asked for, yet what
    // counts is the state read after the failure.
    EXPECT_EQ(model->shell().loginItemStatus(), "requiresApproval");
    EXPECT_EQ(eventTexts().back(), Setup::loginEnabledText) << "no success event for a failure";

    // Makes the configuration unreadable and has the model notice it. The login item may then no
    // longer be changed.
    writeRaw("configuration.json", "{");
    model->setup().retryConfigurationRead();
    EXPECT_THROW(rt.run(model->setup().setLoginAtLaunch(rt.op(), false)), core::ControllerFailure);
    // The two changes are the first one and the one that was refused. Neither the overlapping call
    // nor the one with the unreadable configuration reached the shell.
    EXPECT_EQ(shell->loginChanges.size(), 2u);
}

TEST_F(AppModelSetupTest, AnUnforcedStatusReadRunsAtMostOnceInTenSeconds) {
    // A demo configuration: the handoff publication reads the status of a real one on its own.
    writeConfiguration(completeDemo());
    launch();
    // Starting the model may read the status by itself, so the counts below are relative to this
    // number.
    const int atStart = shell->loginStatusReads;
    model->shell().refreshLoginItemStatus(false);
    // The system's status changes while the model still has the old one. The unforced read that
    // follows is skipped, so "disabled" stays until the forced read fetches "enabled".
    shell->loginStatus = "enabled";
    model->shell().refreshLoginItemStatus(false);
    EXPECT_EQ(shell->loginStatusReads, atStart + 1);
    EXPECT_EQ(model->shell().loginItemStatus(), "disabled");
    model->shell().refreshLoginItemStatus(true);
    EXPECT_EQ(shell->loginStatusReads, atStart + 2);
    EXPECT_EQ(model->shell().loginItemStatus(), "enabled");
    // At 9.9 seconds after the last read an unforced one is still skipped. Another 0.2 make 10.1,
    // and it goes through, which brings the count to 3.
    rt.advance(9.9);
    model->shell().refreshLoginItemStatus(false);
    EXPECT_EQ(shell->loginStatusReads, atStart + 2);
    rt.advance(0.2);
    model->shell().refreshLoginItemStatus(false);
    EXPECT_EQ(shell->loginStatusReads, atStart + 3);
}

// The runtime and the device.

TEST_F(AppModelSetupTest, SwitchingTheRuntimeClearsTheDeviceAndKeepsEachChangeInTheDraft) {
    writeConfiguration(incompleteConfiguration());
    launch();
    ASSERT_TRUE(model->setup().showSetup());
    model->setup().draft().setSetupStep(0);
    // A device belongs to its runtime, so ID and name are emptied and the display ID becomes the
    // demo's. The draft is compared at once, without closing the sheet.
    model->setup().changeRuntime(true);
    auto c = model->setup().configuration();
    EXPECT_TRUE(c.demo);
    EXPECT_EQ(c.deviceID, "");
    EXPECT_EQ(c.deviceName, "");
    EXPECT_EQ(c.virtualDisplayID, "demo-virtual");
    EXPECT_EQ(draft()->configuration, c);

    rt.run(model->setup().discover(rt.op()));
    EXPECT_EQ(model->setup().devices(), Setup::demoDevices());
    EXPECT_EQ(model->setup().displays(), (std::vector<core::DisplayRecord>{{"demo-virtual", "Orvo备用屏幕", "VirtualScreen", std::nullopt}}));
    EXPECT_EQ(model->setup().devices().front(), (core::Device{"demo-ipad", "演示 iPad"}));
    EXPECT_EQ(runner.log().size(), 0u) << "the demo asks no agent";

    // Going back also empties the lists that the demo's discovery filled; otherwise a demo device
    // could be chosen for a real setup.
    model->setup().changeRuntime(false);
    EXPECT_FALSE(model->setup().configuration().demo);
    EXPECT_EQ(model->setup().configuration().virtualDisplayID, "builtin");
    EXPECT_TRUE(model->setup().devices().empty());
    EXPECT_TRUE(model->setup().displays().empty());
    ASSERT_TRUE(model->setup().setupBasics());
    EXPECT_EQ(model->setup().setupBasics()->enabled, true);

    // The same runtime again changes nothing, not even the message.
    model->setup().selectDevice("unknown-id");
    EXPECT_EQ(model->setup().configuration().deviceID, "unknown-id");
    EXPECT_EQ(model->setup().configuration().deviceName, "");
    rt.run(model->setup().discover(rt.op()));  // no agent answers: the message says why
    const auto message = model->setup().setupMessage();
    EXPECT_FALSE(message.empty());
    // Were this treated as a switch, it would empty the device ID again. Message and ID must both
    // survive.
    model->setup().changeRuntime(false);
    EXPECT_EQ(model->setup().setupMessage(), message);
    EXPECT_EQ(model->setup().configuration().deviceID, "unknown-id");
}

TEST_F(AppModelSetupTest, TheIsolatedDemoOnlyExplainsThatItCannotSetUpARealDevice) {
    auto demo = incompleteConfiguration();
    demo.demo = true;
    writeConfiguration(demo);
    // Built by hand instead of with launch(), because the isolation has to be part of the
    // environment before the model is made.
    auto e = environment();
    e.isolatedDemo = true;
    model = AppModel::make(std::move(e));
    const auto before = model->setup().configuration();
    model->setup().changeRuntime(false);
    EXPECT_EQ(model->setup().setupMessage(), Setup::isolatedDemoText);
    EXPECT_EQ(model->setup().configuration(), before);
}

// The devices the agent lists, as pairs of ID and name, and the chosen ID before and after the
// discovery.
struct DiscoveryCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> listed;
    std::string selectedBefore;
    std::string selectedAfter;
};

class AppModelDiscovery : public AppModelSetupTest, public ::testing::WithParamInterface<DiscoveryCase> {};

TEST_P(AppModelDiscovery, SelectsTheOnlyWellFormedIPadWhenNoneIsChosen) {
    const auto& c = GetParam();
    auto start = incompleteConfiguration();
    // The chosen ID comes from the case and the name is emptied, so what is selected afterwards
    // does not rest on the real configuration's device.
    start.deviceID = c.selectedBefore;
    start.deviceName = "";
    writeConfiguration(start);
    launch();
    runner.reply("devices", devicesReply(c.listed));
    rt.run(model->setup().discover(rt.op()));
    // Listing and choosing are separate: an entry with a blank name still counts as a device here,
    // even though it is not selected.
    EXPECT_EQ(model->setup().devices().size(), c.listed.size());
    EXPECT_EQ(model->setup().configuration().deviceID, c.selectedAfter);
    EXPECT_EQ(model->setup().setupMessage(), "");
    EXPECT_FALSE(model->setup().setupBusy());
    // One discovery makes exactly one call to the agent, whether or not it ends in a selection.
    EXPECT_EQ(runner.log(), (std::vector<std::string>{"devices"}));
}

const std::string otherID = "0F1E2D3C-4B5A-4968-8776-655443322110";

// With two devices the choice is left to the user. An ID chosen earlier stays even when the list
// holds only another device. A name made of a single space does not count as well formed, so the
// only entry is not taken.
INSTANTIATE_TEST_SUITE_P(
    Lists, AppModelDiscovery,
    ::testing::Values(DiscoveryCase{"one", {{testDeviceID, "客厅 iPad"}}, "", testDeviceID},
                      DiscoveryCase{"two", {{testDeviceID, "客厅 iPad"}, {otherID, "书房 iPad"}}, "", ""},
                      DiscoveryCase{"oneButChosen", {{testDeviceID, "客厅 iPad"}}, otherID, otherID},
                      DiscoveryCase{"oneBlankName", {{testDeviceID, " "}}, "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zd::controller::testing
