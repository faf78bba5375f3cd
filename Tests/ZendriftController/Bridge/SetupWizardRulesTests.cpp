// The setup wizard's rules over a real app model and connection setup model in virtual time: the
// gates and the navigation row by state, leaving the wizard, the runtime choice with the help and
// conditions groups, and the iPad search against the scripted agent.
#include <gtest/gtest.h>

#include <filesystem>

#include "ControllerCore/Storage/SetupDraft.hpp"
#include "Tests/ZendriftController/Bridge/WizardHarness.hpp"

namespace zd::controller::testing {
namespace {

// A second iPad beside testDeviceID, for searches that find two devices and for a choice the
// search does not list.
constexpr const char* wizardOtherID = "0B7D1A52-5A86-4C37-9F0B-6C2D7F1E9A30";

class SetupWizardRulesTest : public WizardTest {};

// Each row sets the state by hand, lets the view catch up, then reads the two gates. In these rows
// the target is unavailable only for the real iPad that was not found. Starting needs more: a real
// first run also needs a confirmed pairing and screen sharing that answers, while a completed
// setup starts even with sharing silent.
TEST_F(SetupWizardRulesTest, GatesFollowTheModelsState) {
    struct Case {
        const char* name;
        bool demo;
        bool listed;           // the chosen iPad is among the devices found
        bool confirmed;        // the iPad confirmed the pairing
        bool complete;         // the applied configuration finished setup
        core::ScreenSharingReadiness sharing;
        bool readIssue;
        bool targetAvailable, readyToStart;
    };
    using R = core::ScreenSharingReadiness;
    // The last row is a demo, which the first row shows ready to start, so it is the read issue
    // that closes the start gate there. The target stays available in that row.
    const Case cases[] = {
        {"demo", true, false, false, false, R::unknown, false, true, true},
        {"real, not listed", false, false, true, false, R::responsive, false, false, false},
        {"real first run, sharing answers", false, true, true, false, R::responsive, false, true, true},
        {"real first run, sharing silent", false, true, true, false, R::unresponsive, false, true, false},
        {"real first run, sharing checking", false, true, true, false, R::checking, false, true, false},
        {"completed setup, sharing silent", false, true, true, true, R::unresponsive, false, true, true},
        {"pairing not confirmed", false, true, false, false, R::responsive, false, true, false},
        {"unreadable configuration", true, false, false, false, R::responsive, true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        openWizard(c.demo ? demoDraftConfiguration() : realDraftConfiguration());
        // A search has to run here, because a real target counts as available only when its ID is
        // among the devices found. The name plays no part in these expectations.
        if (c.listed) listDevices({{testDeviceID, "客厅 iPad"}});
        setup->pairingConfirmed = c.confirmed;
        // The working copy opened above has setupComplete false in the real rows, so completion is
        // set on the applied configuration. Copying the current one first leaves its other fields
        // as they were.
        auto applied = model->setup().appliedConfiguration();
        applied.setupComplete = c.complete;
        model->setup().setAppliedConfiguration(applied);
        setup->sharingReadiness = c.sharing;
        if (c.readIssue) model->setup().markConfigurationUnavailable("配置文件无法解码。");
        settle();
        EXPECT_EQ(view->targetAvailable(), c.targetAvailable);
        EXPECT_EQ(view->readyToStart(), c.readyToStart);
        // openWizard makes a model only when there is none. Without this close, the devices, flags
        // and files of one row would carry over into the next.
        closeWizard();
    }
}

// Checks what the sheet shows and which buttons it offers for a given step and state. The last row
// has everything a finished setup needs and still shows no button, so an unreadable configuration
// outranks the step.
TEST_F(SetupWizardRulesTest, NavigationRowAndContentByStep) {
    struct Case {
        const char* name;
        // Counts from zero while the counter shown counts from one: step 1 reads "2 / 3".
        int step;
        bool demo, confirmed, listed, complete, readIssue;
        // The key of the section shown. Step 1 has two of them, "demoConnection" for a demo and
        // "connection" for a real iPad.
        const char* content;
        const char* counter;
        // saveOnly stands for both the visibility and the enabled state of that button. It is set
        // only on the last step of a setup completed before.
        bool back, next, nextEnabled, saveOnly, start, discardEnabled;
        const char* startTitle;
    };
    const Case cases[] = {
        {"first step, demo", 0, true, false, false, false, false, "chooseDevice", "1 / 3", false, true, true, false, false, true, "开始演示"},
        {"first step, no iPad listed", 0, false, false, false, false, false, "chooseDevice", "1 / 3", false, true, false, false, false, true, "在 iPad 上显示 Mac"},
        {"first step, iPad listed", 0, false, false, true, false, false, "chooseDevice", "1 / 3", false, true, true, false, false, true, "在 iPad 上显示 Mac"},
        {"second step, demo", 1, true, false, false, false, false, "demoConnection", "2 / 3", true, true, true, false, false, true, "开始演示"},
        {"second step, unpaired", 1, false, false, true, false, false, "connection", "2 / 3", true, true, false, false, false, true, "在 iPad 上显示 Mac"},
        {"second step, confirmed", 1, false, true, true, false, false, "connection", "2 / 3", true, true, true, false, false, true, "在 iPad 上显示 Mac"},
        {"last step, first run", 2, false, true, true, false, false, "startUsing", "3 / 3", true, false, false, false, true, true, "在 iPad 上显示 Mac"},
        {"last step, completed before", 2, false, true, true, true, false, "startUsing", "3 / 3", true, false, false, true, true, true, "在 iPad 上显示 Mac"},
        {"unreadable configuration", 2, false, true, true, true, true, "readIssue", "", false, false, false, false, false, false, "在 iPad 上显示 Mac"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        openWizard(c.demo ? demoDraftConfiguration() : realDraftConfiguration());
        if (c.listed) listDevices({{testDeviceID, "客厅 iPad"}});
        setup->pairingConfirmed = c.confirmed;
        auto applied = model->setup().appliedConfiguration();
        applied.setupComplete = c.complete;
        model->setup().setAppliedConfiguration(applied);
        // Puts the wizard on the step directly. Going there with next() would depend on the gates
        // this table is checking.
        model->setup().draft().setSetupStep(c.step);
        if (c.readIssue) model->setup().markConfigurationUnavailable("配置文件无法解码。");
        settle();
        EXPECT_EQ(view->content().toStdString(), c.content);
        EXPECT_EQ(view->stepCounter().toStdString(), c.counter);
        EXPECT_EQ(view->showBack(), c.back);
        EXPECT_EQ(view->showNext(), c.next);
        EXPECT_EQ(view->nextEnabled(), c.nextEnabled);
        EXPECT_EQ(view->showSaveOnly(), c.saveOnly);
        EXPECT_EQ(view->saveOnlyEnabled(), c.saveOnly);
        EXPECT_EQ(view->showStart(), c.start);
        EXPECT_EQ(view->discardEnabled(), c.discardEnabled);
        EXPECT_EQ(view->startTitle().toStdString(), c.startTitle);
        closeWizard();
    }
}

// Steps move one at a time and stop at the last one, and the stage in the draft follows them in
// both directions.
TEST_F(SetupWizardRulesTest, MovingBetweenStepsKeepsTheStepInTheDraftAndNeverSkips) {
    openWizard(demoDraftConfiguration());
    PropertyWatch watch(view.get());
    view->next();
    watch.check("next");
    EXPECT_EQ(model->setup().draft().setupStep(), 1);
    // The same position in its other form: step 1 of the model is the stage prepareConnection of
    // the draft.
    EXPECT_EQ(draft()->stage, core::SetupStage::prepareConnection);
    view->next();
    EXPECT_EQ(model->setup().draft().setupStep(), 2);
    view->next();  // nothing beyond the last step
    EXPECT_EQ(model->setup().draft().setupStep(), 2);
    view->back();
    watch.check("back");
    EXPECT_EQ(model->setup().draft().setupStep(), 1);
    EXPECT_EQ(draft()->stage, core::SetupStage::prepareConnection);

    // A real configuration without its iPad listed cannot leave the first step.
    closeWizard();
    // The wizard was closed first because openWizard would otherwise reuse the demo's model. The
    // fresh model has no devices found, so next() has to leave the step at 0.
    openWizard(realDraftConfiguration());
    view->next();
    EXPECT_EQ(model->setup().draft().setupStep(), 0);
}

// Closing leaves the draft to be resumed and the configuration in use untouched. The edit to 16:10
// is there to show that the working copy survives along with the step.
TEST_F(SetupWizardRulesTest, EscapeClosesKeepingTheDraftAndDoesNothingWhileBusy) {
    openWizard(demoDraftConfiguration());
    view->next();
    auto edited = model->setup().configuration();
    edited.aspectWidth = 16;
    edited.aspectHeight = 10;
    model->setup().setConfiguration(edited);

    // Set on the connection setup model, not on the view, so the view has to learn of it through
    // the bridges.
    setup->busy = true;
    settle();
    EXPECT_TRUE(view->isBusy());
    view->close();
    EXPECT_TRUE(model->setup().showSetup()) << "Escape does nothing while busy";

    setup->busy = false;
    // No settle comes between the end of the busy state and this call, so closing must work
    // without waiting for queued executor work.
    view->close();
    EXPECT_FALSE(model->setup().showSetup());
    ASSERT_TRUE(draft());
    EXPECT_EQ(draft()->stage, core::SetupStage::prepareConnection);
    EXPECT_EQ(saved(), std::nullopt) << "the configuration in use is unchanged until the wizard is finished";

    // A new opening resumes the step and the edits.
    model->setup().openConfiguration(false);
    // Builds a new SetupView over the same model. The step and the edits found afterwards
    // therefore come from the model and its draft, not from the old view.
    showView();
    EXPECT_EQ(model->setup().draft().setupStep(), 1);
    EXPECT_EQ(model->setup().configuration().aspectWidth, 16);
    EXPECT_EQ(model->setup().configuration().aspectHeight, 10);
}

TEST_F(SetupWizardRulesTest, AFailedDraftWriteKeepsTheSheetOpenWithTheNotice) {
    openWizard(demoDraftConfiguration());
    // The draft's place is taken by a folder: every write of it fails.
    std::filesystem::remove(file("setup-draft.json"));
    // The entry inside keeps the folder from being empty, so a plain remove could not clear the
    // way for the file either. closeWizard uses remove_all and takes the folder away at the end.
    std::filesystem::create_directories(file("setup-draft.json") / "held");
    // Closing depends on the draft being written. When that fails the sheet has to stay, or the
    // user's edits would go with it.
    view->close();
    EXPECT_TRUE(model->setup().showSetup());
    EXPECT_EQ(model->setup().draft().setupDraftNotice(), "设置草稿未能保存。请保留此窗口后重试；原配置和系统授权未改变。");
}

TEST_F(SetupWizardRulesTest, DiscardAsksFirstKeepEditingChangesNothingAndDiscardDeletesTheDraft) {
    openWizard(demoDraftConfiguration());
    view->next();
    // The raw content is kept for comparison, so even a rewrite with different formatting would
    // show up after keepEditing().
    const auto before = readRaw("setup-draft.json");
    const auto configuration = model->setup().configuration();
    // Only raises the question. The sheet, the step and the file change when discard() is called,
    // not before.
    view->askDiscard();
    EXPECT_TRUE(view->confirmDiscard());
    view->keepEditing();
    EXPECT_FALSE(view->confirmDiscard());
    EXPECT_TRUE(model->setup().showSetup());
    EXPECT_EQ(model->setup().draft().setupStep(), 1);
    EXPECT_EQ(model->setup().configuration(), configuration);
    EXPECT_EQ(readRaw("setup-draft.json"), before);

    view->askDiscard();
    view->discard();
    EXPECT_FALSE(view->confirmDiscard());
    EXPECT_FALSE(model->setup().showSetup());
    EXPECT_FALSE(std::filesystem::exists(file("setup-draft.json")));
    // The model forgets the step together with the file, so a later opening starts from the first
    // step and not from step 1.
    EXPECT_EQ(model->setup().draft().setupStep(), 0);
}

TEST_F(SetupWizardRulesTest, TheRuntimeControlOnlyAsksTheModelAndARefusedSwitchLeavesIt) {
    // Must be set before openWizard, because makeModel copies it into the environment the model is
    // built from.
    isolatedDemo = true;
    openWizard(demoDraftConfiguration());
    // Asks for the real runtime. The model refuses it in an isolated demo, and the view must go on
    // showing the demo and not what was clicked.
    view->changeRuntime(false);
    settle();
    EXPECT_TRUE(view->demo());
    EXPECT_EQ(model->setup().setupMessage(), "当前是独立演示预览。请正常打开应用来配置真实设备。");
    EXPECT_TRUE(model->setup().configuration().demo);
}

TEST_F(SetupWizardRulesTest, SwitchingTheRuntimeEmptiesTheListAndTheChoice) {
    openWizard(realDraftConfiguration());
    // Gives the model a device and a choice first, so that there is something for the switch to
    // empty.
    listDevices({{testDeviceID, "客厅 iPad"}});
    view->changeRuntime(true);
    EXPECT_TRUE(model->setup().devices().empty());
    EXPECT_TRUE(model->setup().configuration().deviceID.empty());
    EXPECT_EQ(model->setup().configuration().virtualDisplayID, "demo-virtual");
    // Going back does not restore the earlier list or choice, which is why the next button stays
    // disabled.
    view->changeRuntime(false);
    settle();
    EXPECT_FALSE(view->nextEnabled()) << "a real runtime needs a search first";
}

TEST_F(SetupWizardRulesTest, TheHelpGroupRecordsItsHintOnceAndReadsTheBasicsOnEachShowing) {
    openWizard(realDraftConfiguration());
    // basicsReads grows with each setupBasics notification of the model. The count is taken after
    // opening, so reads made by the opening itself do not matter to the differences below.
    const int start = basicsReads;
    view->setShowHelp(true);
    EXPECT_EQ(basicsReads, start + 1);
    ASSERT_TRUE(draft());
    EXPECT_EQ(draft()->readHints.count("connection-help"), 1u);
    view->setShowHelp(false);
    EXPECT_EQ(basicsReads, start + 1) << "collapsing reads nothing";

    view->setShowRuntimeConditions(true);
    EXPECT_EQ(basicsReads, start + 2);
    view->setShowRuntimeConditions(false);
    EXPECT_EQ(basicsReads, start + 2);
    view->readBasics();  // "重新检查"
    EXPECT_EQ(basicsReads, start + 3);
    ASSERT_TRUE(model->setup().setupBasics());

    // Back on the first step with the group open: its content is shown again.
    view->setShowHelp(true);
    const int expanded = basicsReads;
    // Leaving the first step hides the group without collapsing it. That must read nothing, while
    // the return through back() reads once because the content is shown again.
    model->setup().draft().setSetupStep(1);
    settle();
    EXPECT_EQ(basicsReads, expanded);
    view->back();
    settle();
    EXPECT_EQ(basicsReads, expanded + 1);

    // A new opening starts the group expanded, and showing it reads again.
    view->close();
    ASSERT_FALSE(model->setup().showSetup());
    model->setup().openConfiguration(false);
    // Taken after the model has reopened and before the view exists, so the single read expected
    // below belongs to showing the view.
    const int reopened = basicsReads;
    showView();
    EXPECT_TRUE(view->showHelp());
    EXPECT_EQ(basicsReads, reopened + 1);
}

TEST_F(SetupWizardRulesTest, TheUpdaterLineFollowsAnyObjectThatDefersItsInstall) {
    openWizard(demoDraftConfiguration());
    // The fixture's updaters list owns the object; the test holds a plain pointer. It is a bare
    // QML object, so the view can rely on the property's name and change signal but not on a C++
    // type.
    QObject* updater = makeUpdater();
    PropertyWatch watch(view.get());
    view->setUpdater(updater);
    EXPECT_FALSE(view->deferringInstall());
    updater->setProperty("isDeferringInstall", true);
    watch.check("deferring");
    EXPECT_TRUE(view->deferringInstall());
    // The object still says true at this point. Without an updater the view must fall back to
    // false and not keep the last value.
    view->setUpdater(nullptr);
    EXPECT_FALSE(view->deferringInstall());
}

// Runs the device section beside the SetupView over the same model bridge, so a search started in
// the section also shows in the view's busy state and next button.
class ChooseDeviceStepTest : public WizardTest {
protected:
    // Needs openWizard first, since the bridge is made there. The model is set before
    // componentComplete, the order QML uses, and runReady then carries the search up to the
    // agent's scripted delay.
    void showSection() {
        section = std::make_unique<ChooseDeviceStep>();
        section->setModel(modelBridge.get());
        section->componentComplete();
        rt.runReady();
    }
    // Being a member of the derived class, it is destroyed before ~WizardTest closes the wizard,
    // so it does not outlive the model bridge it points to.
    std::unique_ptr<ChooseDeviceStep> section;
};

TEST_F(ChooseDeviceStepTest, SearchesWhenShownListsCardsAndPreselectsTheUniqueCandidate) {
    auto c = realDraftConfiguration();
    c.deviceID.clear();
    c.deviceName.clear();
    openWizard(c);
    // The answer comes after 2 virtual seconds. The checks before the advance therefore see the
    // search running, and 2.1 seconds is just past its end.
    runner.answer("devices", {{replyLine(devicesReply({{testDeviceID, "客厅 iPad"}})), 0}, 2});
    showSection();
    EXPECT_TRUE(section->searching());
    EXPECT_TRUE(section->cards().isEmpty());
    EXPECT_TRUE(view->isBusy());

    rt.advance(2.1);
    EXPECT_FALSE(section->searching());
    ASSERT_EQ(section->cards().size(), 1);
    const auto card = section->cards().front().toMap();
    EXPECT_EQ(card.value("name").toString(), QStringLiteral("客厅 iPad"));
    EXPECT_TRUE(card.value("selected").toBool());
    // Preselection writes to the working copy, not only to the card, and that is what enables the
    // next button below.
    EXPECT_EQ(model->setup().configuration().deviceID, testDeviceID);
    settle();
    EXPECT_TRUE(view->nextEnabled());
}

TEST_F(ChooseDeviceStepTest, NothingIsPreselectedAmongSeveralOverAChoiceOrForABlankName) {
    struct Case {
        const char* name;
        std::string chosen;  // the working copy's iPad before the search
        std::vector<std::pair<std::string, std::string>> devices;
    };
    // Each row breaks one condition for preselecting: a single device, no choice yet, and a name
    // that is not blank. The device with the blank name still gets its card.
    const Case cases[] = {
        {"two iPads", "", {{testDeviceID, "客厅 iPad"}, {wizardOtherID, "书房 iPad"}}},
        {"a choice already made", wizardOtherID, {{testDeviceID, "客厅 iPad"}}},
        {"a blank name", "", {{testDeviceID, "  "}}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        auto c = realDraftConfiguration();
        c.deviceID = k.chosen;
        c.deviceName = k.chosen.empty() ? "" : "书房 iPad";
        openWizard(c);
        // Answers without a delay, so the search has finished by the time showSection returns.
        runner.reply("devices", devicesReply(k.devices));
        showSection();
        EXPECT_EQ(section->cards().size(), qsizetype(k.devices.size()));
        EXPECT_EQ(model->setup().configuration().deviceID, k.chosen);
        // The section uses the model bridge, so it goes before closeWizard destroys the bridge.
        section.reset();
        closeWizard();
    }
}

TEST_F(ChooseDeviceStepTest, KeepsTheEarlierChoiceVisibleUntilItIsListedAndRefusesClicksWhileSearching) {
    openWizard(realDraftConfiguration());
    // Two searches are scripted in order: the first does not list the chosen iPad, the second
    // lists both.
    runner.answer("devices", {{replyLine(devicesReply({{wizardOtherID, "书房 iPad"}})), 0}, 1});
    runner.answer("devices", {{replyLine(devicesReply({{wizardOtherID, "书房 iPad"}, {testDeviceID, "客厅 iPad"}})), 0}, 1});
    showSection();
    EXPECT_EQ(section->lastChoice(), QStringLiteral("上次选择：客厅 iPad"));
    section->select(QString::fromUtf8(wizardOtherID));
    EXPECT_EQ(model->setup().configuration().deviceID, testDeviceID) << "no selection while searching";
    rt.advance(1.1);
    EXPECT_EQ(section->lastChoice(), QStringLiteral("上次选择：客厅 iPad"));
    settle();
    EXPECT_FALSE(view->nextEnabled());

    section->search();  // "重新查找"
    rt.advance(1.1);
    // The reminder of the last choice goes away once the chosen iPad has a card of its own.
    EXPECT_TRUE(section->lastChoice().isEmpty());
    settle();
    EXPECT_TRUE(view->nextEnabled());

    // Only the ID is passed in; the name stored with it has to come from the device found.
    section->select(QString::fromUtf8(wizardOtherID));
    EXPECT_EQ(model->setup().configuration().deviceID, wizardOtherID);
    EXPECT_EQ(model->setup().configuration().deviceName, "书房 iPad");
}

TEST_F(ChooseDeviceStepTest, ASearchCancelledWithItsSectionLeavesTheModelFree) {
    openWizard(realDraftConfiguration());
    runner.answer("devices", {{replyLine(devicesReply({{testDeviceID, "客厅 iPad"}})), 0}, 10});
    showSection();
    ASSERT_TRUE(model->setup().setupBusy());
    section.reset();  // the window went away under it
    // Lets the cancelled search unwind. Its end releases the busy state, which would otherwise
    // keep the whole wizard blocked.
    rt.runReady();
    EXPECT_FALSE(model->setup().setupBusy());
    settle();
    EXPECT_FALSE(view->isBusy());
    // Goes past the 10 seconds of the scripted answer, so a search that was still alive would have
    // published its device by now.
    rt.advance(11);
    EXPECT_TRUE(model->setup().devices().empty()) << "the cancelled search publishes nothing";
}

}  // namespace
}  // namespace zd::controller::testing
