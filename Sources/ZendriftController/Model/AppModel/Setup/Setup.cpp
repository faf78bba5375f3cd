// Setup and settings: reading and re-reading the configuration, the wizard's and the settings
// sheet's actions (opening and closing the sheet, the draft, saving the configuration, stopping
// the spare display first where the save switches it off), the runtime and the device choice, and
// the login item.
#include "ZendriftController/Model/AppModel/Setup/Setup.hpp"

#include <algorithm>
#include <exception>

#include "ControllerCore/Storage/ConfigurationStore.hpp"
#include "ControllerCore/Storage/SetupDraft.hpp"
#include "Support/Cancellation.hpp"
#include "Support/Text.hpp"
#include "ZendriftController/Model/AppModel/AppModel.hpp"

namespace zd::controller {

namespace {

constexpr const char* setupDemoVirtualDisplay = "demo-virtual";

core::ControllerFailure setupBusyFailure() {
    return core::ControllerFailure(FailureCode::busy, "当前操作尚未结束", "请等操作完成后保存。");
}

// The agent's failures of a stop that ended no process of ours; the display lingers until logout.
bool setupStopLeftDisplay(std::optional<FailureCode> code) {
    return code == FailureCode::virtualStopUntrusted || code == FailureCode::virtualStopTimeout ||
           code == FailureCode::virtualStopSignalFailed;
}

// The engine a save hands over to refreshes once, unless it was replaced or put to work meanwhile.
Awaitable<void> setupRefreshAfterSave(std::weak_ptr<AppModel> model, std::shared_ptr<core::TransitionEngine> engine,
                                      Op op) {
    {
        // The strong reference ends with this block, so the coroutine does not hold the model
        // during the refresh; the engine is held by its own shared pointer.
        auto self = model.lock();
        if (!self || self->engine() != engine || engine->isBusy()) co_return;
    }
    co_await engine->refresh(op, false);
}

}  // namespace

// Only an edit that sets the option to false while the applied configuration uses the spare
// display counts. An edit to the demo gives none, so its save goes ahead without a stop.
SpareDisplayChange spareDisplayChange(const core::Configuration& edited, const core::Configuration& applied) {
    const bool switchedOff = edited.spareDisplayEnabled == false && applied.usesSpareDisplay();
    return switchedOff && !edited.demo ? SpareDisplayChange::switchOff : SpareDisplayChange::none;
}

core::Configuration Setup::fallbackConfiguration() {
    core::Configuration c;
    c.demo = false;
    c.virtualDisplayID = core::Configuration::builtinVirtualDisplay;
    c.aspectWidth = 4;
    c.aspectHeight = 3;
    c.restoreOnWake = false;
    c.setupComplete = false;
    return c;
}

bool Setup::demoForced() const {
    const auto& arguments = model_.environment().arguments;
    return std::find(arguments.begin(), arguments.end(), "--demo") != arguments.end() ||
           model_.environment().isolatedDemo;
}

// Settles what a configuration from disk may say before it is used. A real one naming a spare
// display other than the built-in one gets the built-in one and setupComplete false, which makes
// readAtStart show the setup; under a forced demo only the demo flag changes.
core::Configuration Setup::adjusted(core::Configuration configuration) const {
    if (demoForced()) {
        configuration.demo = true;
    } else if (!configuration.demo && configuration.virtualDisplayID != core::Configuration::builtinVirtualDisplay) {
        // Any other spare display is gone: the device is set up again.
        configuration.virtualDisplayID = core::Configuration::builtinVirtualDisplay;
        configuration.setupComplete = false;
    }
    return configuration;
}

bool Setup::readAtStart() {
    // The configuration; an unreadable file is never overwritten.
    bool unreadable = false;
    core::Configuration loaded = fallbackConfiguration();
    try {
        // A load that returns nothing keeps the fallback and still counts as readable; only an
        // exception makes the result false.
        if (auto c = core::ConfigurationStore{model_.file("configuration.json")}.load()) loaded = *c;
    } catch (const std::exception&) {
        unreadable = true;
    }
    loaded = adjusted(loaded);
    // Written directly and not through setConfiguration, so starting up never writes a draft.
    configuration_ = loaded;
    appliedConfiguration_ = loaded;
    showSetup_ = !configuration_.setupComplete;
    return !unreadable;
}

void Setup::setConfiguration(core::Configuration configuration) {
    model_.assign(configuration_, std::move(configuration), AppModelProperty::configuration);
    // This does nothing while the draft's loading flag is set. Callers that replace the
    // configuration without touching the draft file set the flag around this method.
    draft_.persistSetupDraft();
}

void Setup::setAppliedConfiguration(core::Configuration configuration) {
    // Compared before the assignment below, which overwrites the old device ID.
    const bool deviceChanged = configuration.deviceID != appliedConfiguration_.deviceID;
    if (deviceChanged) model_.ownership().forgetSidecarHolder();
    model_.assign(appliedConfiguration_, std::move(configuration), AppModelProperty::appliedConfiguration);
}

void Setup::setShowSetup(bool shown) {
    model_.assign(showSetup_, shown, AppModelProperty::showSetup);
}

void Setup::setSettingsMode(bool settings) {
    model_.assign(settingsMode_, settings, AppModelProperty::settingsMode);
}

void Setup::setSetupBusy(bool busy) {
    model_.assign(setupBusy_, busy, AppModelProperty::setupBusy);
}

void Setup::setSetupMessage(std::string message) {
    model_.assign(setupMessage_, std::move(message), AppModelProperty::setupMessage);
}

void Setup::readSetupBasics() {
    model_.assign(setupBasics_, model_.native().universal.basics(), AppModelProperty::setupBasics);
}

void Setup::requireReadableConfiguration() const {
    // The issue text doubles as the flag: empty means the saved configuration can be read.
    if (!configurationReadIssue_.empty()) throw core::ControllerFailure(FailureCode::configurationUnavailable);
}

// Once the text is set, saving, the login item, runtime changes and draft writes are refused until
// retryConfigurationRead succeeds and empties it. Automatic connecting is suspended as well.
void Setup::markConfigurationUnavailable(std::optional<std::string> message) {
    const std::string text = message.value_or(std::string(readIssueText));
    model_.assign(configurationReadIssue_, text, AppModelProperty::configurationReadIssue);
    model_.setNotice(UserNoticeState::fromMessage(text));
    model_.automatic().suspendAutomatic();
    model_.publication().refreshConnectionStatusService();
}

void Setup::retryConfigurationRead() {
    // A re-read replaces the engine and both configurations, so it is refused while an operation
    // still works with them.
    if (model_.engine()->isBusy() || model_.recovery().isActive() || setupBusy_ || model_.connections().busy()) return;
    std::optional<core::Configuration> loaded;
    try {
        loaded = core::ConfigurationStore{model_.file("configuration.json")}.load();
    } catch (const std::exception&) {
        markConfigurationUnavailable(std::nullopt);
        return;
    }
    if (!loaded) {
        // A missing file changes only the issue text; the configurations and the engine stay as
        // they were.
        model_.assign(configurationReadIssue_, std::string(configurationMissingText),
                      AppModelProperty::configurationReadIssue);
        model_.publication().refreshConnectionStatusService();
        return;
    }
    const auto configuration = adjusted(*loaded);
    // The loading flag keeps the new configuration from being written into the draft file, which
    // restoreSetupDraft has yet to read.
    draft_.setLoading(true);
    setConfiguration(configuration);
    setAppliedConfiguration(configuration);
    model_.native().setConfig(configuration);
    draft_.setLoading(false);

    // Must be emptied before restoreSetupDraft, which returns at once while an issue stands.
    model_.assign(configurationReadIssue_, std::string(), AppModelProperty::configurationReadIssue);
    // A re-read never reconnects by itself.
    model_.automatic().suspendAutomatic();
    // The new engine gets no earlier snapshot, since the configuration just read may describe
    // another device.
    model_.makeEngine(std::nullopt);
    restoreSetupDraft();
    model_.recoveryActions().configureDisplayHotKey();
    model_.publication().refreshConnectionStatusService();
    model_.setNotice({std::string(rereadText), UserNoticeSeverity::normal});
}

// Brings the wizard to one of three states: an unreadable draft gives the applied configuration at
// step 0 with writing off, a stored draft is restored against the applied configuration, and no
// draft starts a new one at chooseDevice.
void Setup::restoreSetupDraft() {
    if (!configurationReadIssue_.empty()) return;
    // setConfiguration and setSetupStep both persist the draft. Without the flag they would write
    // a half-restored one over the file being read.
    draft_.setLoading(true);
    draft_.setSetupDraftNotice(std::string());
    std::optional<core::SetupDraft> loaded;
    bool readable = true;
    try {
        loaded = core::SetupDraftStore{model_.file("setup-draft.json")}.load();
    } catch (const std::exception&) {
        readable = false;
    }
    if (!readable) {
        draft_.keep(std::nullopt);
        setConfiguration(appliedConfiguration_);
        draft_.setSetupStep(0);
        // The unreadable file stays as it is and is no longer written over.
        draft_.setWritable(false);
        draft_.setSetupDraftNotice(std::string(draftUnreadableText));
    } else {
        auto draft = loaded ? loaded->restored(appliedConfiguration_)
                            : core::SetupDraft(appliedConfiguration_, core::SetupStage::chooseDevice, {});
        draft_.keep(draft);
        setConfiguration(draft.configuration);
        draft_.setSetupStep(core::rawValue(draft.stage));
        draft_.setWritable(true);
    }
    // Devices, basics and message found earlier are dropped, so the wizard starts without results
    // from before.
    model_.assign(devices_, std::vector<core::Device>{}, AppModelProperty::devices);
    model_.assign(setupBasics_, std::nullopt, AppModelProperty::setupBasics);
    model_.assign(setupMessage_, std::string(), AppModelProperty::setupMessage);
    draft_.setLoading(false);
}

std::vector<core::Device> Setup::demoDevices() {
    return {core::Device{"demo-ipad", "演示 iPad"}};
}

std::vector<core::DisplayRecord> Setup::demoDisplays() {
    return {core::DisplayRecord{setupDemoVirtualDisplay, "Orvo备用屏幕", "VirtualScreen", std::nullopt}};
}

// Changes the working copy without a draft write, for places that go back to the applied
// configuration and must leave the stored draft alone.
void Setup::replaceConfigurationQuietly(const core::Configuration& configuration) {
    draft_.setLoading(true);
    setConfiguration(configuration);
    draft_.setLoading(false);
}

void Setup::openConfiguration(bool reviewDisplay) {
    if (model_.engine()->isBusy() || model_.recovery().isActive() || setupBusy_) return;
    // A readable, complete setup is meant for the settings sheet, other cases for the wizard; the
    // decision uses the applied configuration, so unsaved edits have no say in it.
    const auto presentation = core::resolveConfigurationPresentation(
        appliedConfiguration_.setupComplete, appliedConfiguration_.demo, configurationReadIssue_);
    // The sheet's state is ready before it shows: the sheet builds its content, and the wizard
    // writes its draft, the moment it shows.
    if (presentation == core::ConfigurationPresentation::settings) {
        setSettingsMode(true);
        model_.assign(reviewDisplayRatio_, reviewDisplay, AppModelProperty::reviewDisplayRatio);
        setSetupMessage("");
        // The settings edit a fresh copy of the applied configuration, so edits left from an
        // earlier sheet do not show up again.
        replaceConfigurationQuietly(appliedConfiguration_);
        model_.native().setConfig(appliedConfiguration_);
        setShowSetup(true);
        return;
    }
    setSettingsMode(false);
    restoreSetupDraft();
    model_.assign(reviewDisplayRatio_, reviewDisplay, AppModelProperty::reviewDisplayRatio);
    // Overrides the step that restoreSetupDraft has just set, so it has to come after it.
    if (reviewDisplay) draft_.setSetupStep(core::rawValue(core::SetupStage::startUsing));
    setShowSetup(true);
    // With the sheet still hidden, the step change above wrote nothing, because persistSetupDraft
    // skips a hidden sheet. This call stores the new step now that the sheet shows.
    if (reviewDisplay) draft_.persistSetupDraft();
}

void Setup::restartSetupWizard() {
    if (setupBusy_ || model_.connections().busy() || model_.engine()->isBusy() || model_.recovery().isActive()) return;
    // Both the configuration and the step change under the flag, so no draft mixing the old and
    // new state is written; the one write comes at the end.
    draft_.setLoading(true);
    setConfiguration(appliedConfiguration_);
    model_.native().setConfig(appliedConfiguration_);
    draft_.setSetupStep(core::rawValue(core::SetupStage::chooseDevice));
    draft_.setLoading(false);
    draft_.keep(core::SetupDraft(appliedConfiguration_, core::SetupStage::chooseDevice, {}));
    // Also lifts the write stop left by an unreadable draft, so the restart may replace that file.
    draft_.setWritable(true);
    draft_.setSetupDraftNotice(std::string());
    setSetupMessage("");
    model_.assign(reviewDisplayRatio_, false, AppModelProperty::reviewDisplayRatio);
    model_.assign(devices_, std::vector<core::Device>{}, AppModelProperty::devices);
    model_.assign(setupBasics_, std::nullopt, AppModelProperty::setupBasics);
    // The wizard shows over the fresh draft, in place of the settings when they are open.
    setSettingsMode(false);
    setShowSetup(true);
    // Comes last because a write needs the sheet shown, settings mode off, loading over and the
    // draft writable.
    draft_.persistSetupDraft();
}

// Leaves the sheet without applying anything: the working copy and the native side both go back to
// the applied configuration. While setup or a connection is busy the call does nothing.
void Setup::closeConfiguration(bool saveDraft) {
    if (setupBusy_ || model_.connections().busy()) return;
    // A draft that cannot be kept keeps the wizard open; its notice says why.
    if (saveDraft && !settingsMode_ && !draft_.persistSetupDraft()) return;
    // Hidden before settings mode is cleared below, so an open settings sheet does not turn into
    // the wizard on its way out.
    setShowSetup(false);
    model_.connections().hidePairing();
    replaceConfigurationQuietly(appliedConfiguration_);
    model_.native().setConfig(appliedConfiguration_);
    model_.assign(reviewDisplayRatio_, false, AppModelProperty::reviewDisplayRatio);
    setSettingsMode(false);
    setShowSetup(false);
}

// With no sheet open the shell is asked to terminate at once. With one open, the draft is written,
// the wish to quit is noted and the sheet is closed; the quit then follows from the dismissed
// sheet.
void Setup::requestQuit() {
    if (setupBusy_ || model_.connections().busy()) {
        setSetupMessage(std::string(quitWhileBusyText));
        return;
    }
    if (!showSetup_) {
        model_.environment().shell->requestTermination();
        return;
    }
    // A failed draft write stops the quit and leaves the sheet open. In settings mode nothing is
    // written and the call returns true, so the quit goes on.
    if (!draft_.persistSetupDraft()) return;
    // Set before closing, so that the flag is already there when the sheet's dismissal is handled.
    quitAfterSetup_ = true;
    closeConfiguration(false);
}

void Setup::discardSetupDraft() {
    if (!configurationReadIssue_.empty() || setupBusy_ || model_.connections().busy()) return;
    try {
        // The file goes first: if that fails, the draft in memory and the open wizard stay as they
        // are.
        core::SetupDraftStore{model_.file("setup-draft.json")}.discard();
    } catch (const std::exception&) {
        draft_.setSetupDraftNotice(std::string(discardFailedText));
        return;
    }
    draft_.setLoading(true);
    draft_.keep(std::nullopt);
    setConfiguration(appliedConfiguration_);
    draft_.setSetupStep(core::rawValue(core::SetupStage::chooseDevice));
    draft_.setLoading(false);
    draft_.setWritable(true);
    draft_.setSetupDraftNotice(std::string());
    // Closes without saving, since a save here would write a new draft right after the old one was
    // discarded.
    closeConfiguration(false);
}

// Checks first, then writes the file, and only after a successful write applies the result: native
// side, applied configuration, automatic state, new engine, sheet and draft. A throw from the
// checks leaves everything unchanged.
void Setup::saveConfiguration() {
    requireReadableConfiguration();
    if (!configuration_.isValid())
        throw core::ControllerFailure(FailureCode::setupRequired, "请选择 iPad 和虚拟屏幕", "完成设备选择后再保存。");
    if (model_.engine()->isBusy() || model_.recovery().isActive()) throw setupBusyFailure();
    // A saved configuration is a finished setup, also the wizard's first one.
    auto saved = configuration_;
    saved.setupComplete = true;
    try {
        core::ConfigurationStore{model_.file("configuration.json")}.save(saved);
    } catch (const std::exception&) {
        // What is on disk now is not known: nothing acts on it until the file is read again.
        markConfigurationUnavailable(std::string(unconfirmedSaveText));
        throw;
    }
    // Both are copied before they are replaced below; the comparison and the old engine's snapshot
    // still need them.
    const auto previous = appliedConfiguration_;
    const auto previousEngine = model_.engine();
    // Assigned directly and not through setConfiguration, which would write the draft once more
    // just before it is discarded.
    if (!configuration_.setupComplete) model_.assign(configuration_, saved, AppModelProperty::configuration);

    model_.native().setConfig(saved);
    setAppliedConfiguration(saved);
    model_.publication().refreshConnectionStatusService();
    // An intent to resume survives only if it fits the saved configuration; otherwise a later wake
    // or start could act on a choice made for another setup.
    if (!(model_.automatic().resumeIntent() && model_.automatic().resumeIntent()->matches(saved)))
        model_.automatic().clearIntent();
    // A fresh gate, so that nothing it gathered under the previous configuration carries over.
    model_.automatic().repairGate() = core::ConnectionRepairGate();
    model_.automatic().startupDecided();

    // The last snapshot still describes the links only for the same iPad with the same displays.
    const bool sameDevice = text::asciiLowercase(previous.deviceID) == text::asciiLowercase(saved.deviceID) &&
                            previous.demo == saved.demo && previous.usesSpareDisplay() == saved.usesSpareDisplay();
    model_.makeEngine(sameDevice ? std::optional(previousEngine->snapshot()) : std::nullopt);
    model_.publication().engineReplaced();
    model_.engine()->record(std::string(saved.demo ? savedDemoText : savedRealText));
    // The task gets the model weakly and this very engine by pointer, so if another save replaces
    // the engine first, the refresh is skipped.
    std::weak_ptr<AppModel> weak = model_.weak_from_this();
    spawn(model_.executor(), model_.op(),
          [weak, engine = model_.engine()](Op o) { return setupRefreshAfterSave(weak, engine, o); });
    model_.recoveryActions().configureDisplayHotKey();

    // The sheet is hidden before the draft is discarded; from then on persistSetupDraft writes
    // nothing, so the file does not come back.
    model_.assign(reviewDisplayRatio_, false, AppModelProperty::reviewDisplayRatio);
    setSettingsMode(false);
    setShowSetup(false);
    try {
        core::SetupDraftStore{model_.file("setup-draft.json")}.discard();
    } catch (const std::exception&) {
        // The save stands even if the draft cannot be removed, so this is a notice and not a
        // thrown failure.
        model_.setNotice(UserNoticeState::fromMessage(std::string(draftNotClearedText)));
        return;
    }
    draft_.keep(std::nullopt);
    draft_.setSetupDraftNotice(std::string());
}

// Saves directly when the spare display is not being switched off or is not running. Otherwise it
// stops the display first, and the outcome of that stop decides between saving, saving with a
// warning, and saving nothing.
Awaitable<bool> Setup::saveConfigurationApplyingSpareDisplayChange(Op op) {
    if (spareDisplayChange(configuration_, appliedConfiguration_) == SpareDisplayChange::none) {
        saveConfiguration();
        co_return true;
    }
    // saveConfiguration makes the same check, but only after the stop; asking here keeps a busy
    // engine from losing its display to a save that is then refused.
    if (model_.engine()->isBusy() || model_.recovery().isActive()) throw setupBusyFailure();
    // Held across the waits below, so the model cannot go away while the agent is answering.
    auto self = model_.shared_from_this();
    auto native = model_.sharedNative();

    // Three states: true and false are the agent's answer, empty means it gave none.
    std::optional<bool> reported;
    try {
        auto asking = native->call(op, "virtual-status", {}, NativeBackend::quickTimeout);
        const auto status = co_await std::move(asking);
        reported = status.virtualReady == true;
    } catch (const Cancelled&) {
        throw;
    } catch (const std::exception&) {
        // No answer from the agent: the engine's last snapshot decides.
    }
    // The agent's answer wins over the snapshot: if it says false while the snapshot says ready,
    // no stop is sent. The snapshot counts only when the answer is empty.
    if (!reported.value_or(model_.engine()->snapshot().virtualReady)) {
        saveConfiguration();
        co_return true;
    }

    std::exception_ptr failure;
    try {
        auto stopping = native->call(op, "virtual-stop", {}, NativeBackend::stopTimeout);
        const auto stopped = co_await std::move(stopping);
        (void)stopped;
    } catch (...) {
        // Every exception is kept, cancellation included, and sorted out below.
        failure = std::current_exception();
    }
    if (!failure) {
        saveConfiguration();
        model_.setNotice({std::string(spareStoppedText), UserNoticeSeverity::normal});
        co_return true;
    }
    // Cancellation leaves before the failures are classified, so a cancelled stop saves nothing.
    if (isCancellation(failure)) std::rethrow_exception(failure);
    const auto stopFailure = core::normalizeFailure(failure);
    const auto code = core::failureCode(failure);
    if (code == FailureCode::noOtherDisplay) {
        // Stopping it would leave the Mac without a screen: nothing is saved, and the edit is undone.
        auto edited = configuration_;
        edited.spareDisplayEnabled = true;
        // Going through setConfiguration also brings the draft in line when the wizard is the open
        // sheet.
        setConfiguration(std::move(edited));
        model_.setNotice(UserNoticeState::fromMessage(stopFailure.message()));
        co_return false;
    }
    if (setupStopLeftDisplay(code))
        model_.engine()->record("备用屏幕停止未完成 [" + stopFailure.codeText() + "]\uFF1A" + stopFailure.message());
    else
        model_.engine()->record("备用屏幕停止未完成：" + stopFailure.message());
    // Any stop failure other than noOtherDisplay does not hold back the save; the record above
    // keeps the reason and the notice tells the user.
    saveConfiguration();
    model_.setNotice(UserNoticeState::fromMessage(std::string(spareLingersText)));
    co_return true;
}

Awaitable<void> Setup::setLoginAtLaunch(Op op, bool enabled) {
    requireReadableConfiguration();
    auto self = model_.shared_from_this();
    // The callback holds the model strongly, so the record can still be written whenever the
    // change calls it.
    auto changing = model_.shell().changeLoginItem(std::move(op), enabled, [self, enabled] {
        self->engine()->record(std::string(enabled ? loginEnabledText : loginDisabledText));
    });
    co_await std::move(changing);
}

void Setup::changeRuntime(bool demo) {
    if (!configurationReadIssue_.empty()) return;
    if (model_.environment().isolatedDemo && !demo) {
        setSetupMessage(std::string(isolatedDemoText));
        return;
    }
    // Choosing the runtime already in use keeps the device and the lists found so far.
    if (configuration_.demo == demo) return;
    // One assignment per field, each kept in the draft.
    auto edited = configuration_;
    edited.demo = demo;
    setConfiguration(edited);
    model_.assign(devices_, std::vector<core::Device>{}, AppModelProperty::devices);
    model_.assign(displays_, std::vector<core::DisplayRecord>{}, AppModelProperty::displays);
    // The device belongs to the runtime being left, so its ID and name are cleared and one has to
    // be chosen again.
    edited.deviceID.clear();
    setConfiguration(edited);
    edited.deviceName.clear();
    setConfiguration(edited);
    // The real runtime must name the built-in display: adjusted() marks a real configuration with
    // any other one as not set up at the next read.
    edited.virtualDisplayID = demo ? setupDemoVirtualDisplay : core::Configuration::builtinVirtualDisplay;
    setConfiguration(edited);
    setSetupMessage("");
    if (!demo) model_.assign(setupBasics_, model_.native().universal.basics(), AppModelProperty::setupBasics);
}

void Setup::selectDevice(const std::string& id) {
    auto edited = configuration_;
    edited.deviceID = id;
    setConfiguration(edited);
    // The name is cleared first, so an ID that is not among the found devices ends with an empty
    // name and not the previous device's.
    edited.deviceName.clear();
    for (const auto& d : devices_)
        if (d.id == id) {
            edited.deviceName = d.name;
            break;
        }
    setConfiguration(edited);
}

Awaitable<void> Setup::discover(Op op) {
    if (setupBusy_) co_return;
    auto self = model_.shared_from_this();
    setSetupMessage("");
    model_.assign(devices_, std::vector<core::Device>{}, AppModelProperty::devices);
    // While set, this refuses a second search as well as opening, closing, restarting and quitting
    // the setup. Each way out below clears it.
    setSetupBusy(true);
    if (configuration_.demo) {
        model_.assign(devices_, demoDevices(), AppModelProperty::devices);
        model_.assign(displays_, demoDisplays(), AppModelProperty::displays);
        auto edited = configuration_;
        edited.virtualDisplayID = setupDemoVirtualDisplay;
        setConfiguration(edited);
        setSetupMessage("");
        setSetupBusy(false);
        co_return;
    }
    // The search runs with the edited configuration, not the applied one; closing the sheet hands
    // the applied one back.
    model_.native().setConfig(configuration_);
    auto native = model_.sharedNative();
    std::optional<std::vector<core::Device>> listed;
    std::exception_ptr failure;
    try {
        auto listing = native->call(op, "devices", {}, NativeBackend::agentTimeout);
        const auto reply = co_await std::move(listing);
        listed = reply.requireDevices();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!listed) {
        // Cleared before the rethrow, or a cancelled search would leave the setup locked.
        setSetupBusy(false);
        if (isCancellation(failure)) std::rethrow_exception(failure);
        setSetupMessage(core::normalizeFailure(failure).message());
        co_return;
    }
    model_.assign(devices_, std::move(*listed), AppModelProperty::devices);
    // A device is picked for the user only if uniqueCandidate returns one; otherwise the current
    // choice stands.
    if (const auto candidate = core::SetupDraft::uniqueCandidate(devices_, configuration_.deviceID))
        selectDevice(candidate->id);
    // Copied after selectDevice, which may just have changed the configuration; an earlier copy
    // would undo that choice when written back.
    auto edited = configuration_;
    edited.virtualDisplayID = core::Configuration::builtinVirtualDisplay;
    setConfiguration(edited);
    setSetupMessage("");
    setSetupBusy(false);
}

}  // namespace zd::controller
