// The setup wizard's and the settings sheet's actions: opening and closing the sheet, the draft,
// saving the configuration (stopping the spare display first where the save switches it off),
// the runtime and the device choice, and the login item.
#include <exception>

#include "ControllerCore/Storage/ConfigurationStore.hpp"
#include "ControllerCore/Storage/SetupDraft.hpp"
#include "Support/Cancellation.hpp"
#include "Support/Text.hpp"
#include "ZendriftController/Model/AppModel/AppModel.hpp"

namespace zd::controller {

namespace {

// Shared by the demo display list, changeRuntime() and discover(), so the chosen ID always matches
// an entry of that list.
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
        // The block lets go of the model before the wait, so a slow refresh keeps only the engine
        // alive, not the model.
        auto self = model.lock();
        if (!self || self->engine() != engine || engine->isBusy()) co_return;
    }
    co_await engine->refresh(op, false);
}

}  // namespace

// Switching off matters only for a real setup whose applied configuration uses the spare display.
// Editing it off there gives switchOff; the same edit together with a change to demo gives none.
SpareDisplayChange spareDisplayChange(const core::Configuration& edited, const core::Configuration& applied) {
    const bool switchedOff = edited.spareDisplayEnabled == false && applied.usesSpareDisplay();
    return switchedOff && !edited.demo ? SpareDisplayChange::switchOff : SpareDisplayChange::none;
}

std::vector<core::Device> AppModel::demoDevices() { return {core::Device{"demo-ipad", "演示 iPad"}}; }

std::vector<core::DisplayRecord> AppModel::demoDisplays() {
    return {core::DisplayRecord{setupDemoVirtualDisplay, "Orvo备用屏幕", "VirtualScreen", std::nullopt}};
}

// The flag marks the assignment as loading, to tell it apart from a user's edit that belongs in
// the draft.
void AppModel::replaceConfigurationQuietly(const core::Configuration& configuration) {
    loadingSetupDraft_ = true;
    setConfiguration(configuration);
    loadingSetupDraft_ = false;
}

// A finished setup opens as a settings sheet on the applied values; otherwise the wizard resumes
// from its draft.
void AppModel::openConfiguration(bool reviewDisplay) {
    if (engine_->isBusy() || recovery_->isActive() || setupBusy_) return;
    const auto presentation = core::resolveConfigurationPresentation(
        appliedConfiguration_.setupComplete, appliedConfiguration_.demo, configurationReadIssue_);
    if (presentation == core::ConfigurationPresentation::settings) {
        setSettingsMode(true);
        setShowSetup(true);
        assign(reviewDisplayRatio_, reviewDisplay, AppModelProperty::reviewDisplayRatio);
        setSetupMessage("");
        replaceConfigurationQuietly(appliedConfiguration_);
        // discover() may have pointed the backend at unsaved values, so it is set back along with
        // the edited configuration.
        native_->setConfig(appliedConfiguration_);
        return;
    }
    setSettingsMode(false);
    setShowSetup(true);
    restoreSetupDraft();
    assign(reviewDisplayRatio_, reviewDisplay, AppModelProperty::reviewDisplayRatio);
    // Comes after restoreSetupDraft(), so the review's step replaces the one the draft brought
    // back.
    if (reviewDisplay) {
        setSetupStep(core::rawValue(core::SetupStage::startUsing));
        persistSetupDraft();
    }
}

// Starts over from the applied configuration, not from an empty one, and replaces any earlier
// draft. The applied configuration itself stays in force until a save.
void AppModel::restartSetupWizard() {
    if (setupBusy_ || connections_->busy() || engine_->isBusy() || recovery_->isActive()) return;
    setSettingsMode(false);
    setShowSetup(true);
    // The flag spans the configuration and the step, so neither is taken for an edit; the fresh
    // draft is written once, at the end.
    loadingSetupDraft_ = true;
    setConfiguration(appliedConfiguration_);
    native_->setConfig(appliedConfiguration_);
    setSetupStep(core::rawValue(core::SetupStage::chooseDevice));
    loadingSetupDraft_ = false;
    setupDraft_ = core::SetupDraft(appliedConfiguration_, core::SetupStage::chooseDevice, {});
    setupDraftWritable_ = true;
    assign(setupDraftNotice_, std::string(), AppModelProperty::setupDraftNotice);
    setSetupMessage("");
    assign(reviewDisplayRatio_, false, AppModelProperty::reviewDisplayRatio);
    assign(devices_, std::vector<core::Device>{}, AppModelProperty::devices);
    assign(setupBasics_, std::nullopt, AppModelProperty::setupBasics);
    persistSetupDraft();
}

// Callers that have already written or deleted the draft pass false. Nothing closes while the
// setup or a connection action is busy.
void AppModel::closeConfiguration(bool saveDraft) {
    if (setupBusy_ || connections_->busy()) return;
    // A draft that cannot be kept keeps the wizard open; its notice says why.
    if (saveDraft && !settingsMode_ && !persistSetupDraft()) return;
    setShowSetup(false);
    connections_->hidePairing();
    // Overwrites the edits, so it must come after the draft has been written above.
    replaceConfigurationQuietly(appliedConfiguration_);
    native_->setConfig(appliedConfiguration_);
    assign(reviewDisplayRatio_, false, AppModelProperty::reviewDisplayRatio);
    setSettingsMode(false);
    setShowSetup(false);
}

// With the sheet closed the app is asked to end at once. With it open, the draft must be kept
// first, and if that fails the app stays open.
void AppModel::requestQuit() {
    if (setupBusy_ || connections_->busy()) {
        setSetupMessage(std::string(quitWhileBusyText));
        return;
    }
    if (!showSetup_) {
        environment_.shell->requestTermination();
        return;
    }
    if (!persistSetupDraft()) return;
    // Set before the sheet closes, so the wish to quit is already known when it does. The draft
    // was written just above, hence the false.
    quitAfterSetup_ = true;
    closeConfiguration(false);
}

void AppModel::markSetupHintRead(const std::string& id) {
    if (!setupDraftWritable_) return;
    // A hint can be read before any draft exists; one is then created from the applied
    // configuration at the first step.
    if (!setupDraft_) setupDraft_ = core::SetupDraft(appliedConfiguration_, core::SetupStage::chooseDevice, {});
    setupDraft_->readHints.insert(id);
    persistSetupDraft();
}

void AppModel::discardSetupDraft() {
    if (!configurationReadIssue_.empty() || setupBusy_ || connections_->busy()) return;
    // The file goes first. If that fails, the draft in memory and the edits on screen stay as they
    // are.
    try {
        core::SetupDraftStore{file("setup-draft.json")}.discard();
    } catch (const std::exception&) {
        assign(setupDraftNotice_, std::string(discardFailedText), AppModelProperty::setupDraftNotice);
        return;
    }
    loadingSetupDraft_ = true;
    setupDraft_.reset();
    setConfiguration(appliedConfiguration_);
    setSetupStep(core::rawValue(core::SetupStage::chooseDevice));
    loadingSetupDraft_ = false;
    setupDraftWritable_ = true;
    assign(setupDraftNotice_, std::string(), AppModelProperty::setupDraftNotice);
    // Passing true would write a draft again right after it was deleted.
    closeConfiguration(false);
}

// Order matters: the file is written first, then the backend and the applied configuration change,
// and only then is the engine rebuilt from them. Refusals are thrown before anything has changed.
void AppModel::saveConfiguration() {
    requireReadableConfiguration();
    if (!configuration_.isValid())
        throw core::ControllerFailure(FailureCode::setupRequired, "请选择 iPad 和虚拟屏幕", "完成设备选择后再保存。");
    if (engine_->isBusy() || recovery_->isActive()) throw setupBusyFailure();
    // A saved configuration is a finished setup, also the wizard's first one.
    auto saved = configuration_;
    saved.setupComplete = true;
    try {
        core::ConfigurationStore{file("configuration.json")}.save(saved);
    } catch (const std::exception&) {
        // What is on disk now is not known: nothing acts on it until the file is read again.
        markConfigurationUnavailable(std::string(unconfirmedSaveText));
        throw;
    }
    // Both are copied before they are replaced below; the comparison of old and new and the
    // snapshot for the new engine depend on them.
    const auto previous = appliedConfiguration_;
    const auto previousEngine = engine_;
    if (!configuration_.setupComplete) assign(configuration_, saved, AppModelProperty::configuration);

    native_->setConfig(saved);
    setAppliedConfiguration(saved);
    publication_.refreshConnectionStatusService();
    // The intent survives only if it matches what was saved, so a mode chosen for the old setup is
    // not resumed on a different one.
    if (!(automatic_.resumeIntent() && automatic_.resumeIntent()->matches(saved))) automatic_.clearIntent();
    automatic_.repairGate() = core::ConnectionRepairGate();
    automatic_.startupDecided();

    // The last snapshot still describes the links only for the same iPad with the same displays.
    const bool sameDevice = text::asciiLowercase(previous.deviceID) == text::asciiLowercase(saved.deviceID) &&
                            previous.demo == saved.demo &&
                            previous.usesSpareDisplay() == saved.usesSpareDisplay();
    // IDs are compared without regard to ASCII case, so "AB-1" and "ab-1" keep the snapshot.
    // Switching the spare display off or changing between demo and real starts the engine without
    // one.
    makeEngine(sameDevice ? std::optional(previousEngine->snapshot()) : std::nullopt);
    publication_.engineReplaced();
    engine_->record(std::string(saved.demo ? savedDemoText : savedRealText));
    std::weak_ptr<AppModel> weak = weak_from_this();
    // Runs on its own, so the save does not wait for it. Capturing the engine lets the task notice
    // that a later save has replaced it.
    spawn(environment_.executor, op(), [weak, engine = engine_](Op o) { return setupRefreshAfterSave(weak, engine, o); });
    recoveryActions_.configureDisplayHotKey();

    assign(reviewDisplayRatio_, false, AppModelProperty::reviewDisplayRatio);
    setSettingsMode(false);
    setShowSetup(false);
    try {
        // By now the configuration is stored and in use, so a draft that cannot be deleted gives
        // only a notice and does not undo the save.
        core::SetupDraftStore{file("setup-draft.json")}.discard();
    } catch (const std::exception&) {
        setNotice(UserNoticeState::fromMessage(std::string(draftNotClearedText)));
        return;
    }
    setupDraft_.reset();
    assign(setupDraftNotice_, std::string(), AppModelProperty::setupDraftNotice);
}

// Returns false only when the stop was refused for lack of another display. Other stop failures
// still save and return true with a notice, while a busy state, a cancellation or a failed save
// throws.
Awaitable<bool> AppModel::saveConfigurationApplyingSpareDisplayChange(Op op) {
    if (spareDisplayChange(configuration_, appliedConfiguration_) == SpareDisplayChange::none) {
        saveConfiguration();
        co_return true;
    }
    // Checked before the agent is asked to stop anything. saveConfiguration() checks again,
    // because the engine may have become busy during the waits.
    if (engine_->isBusy() || recovery_->isActive()) throw setupBusyFailure();
    auto self = shared_from_this();
    auto native = native_;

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
    // An answer from the agent outweighs the snapshot. If it says not ready, the save goes ahead
    // without a stop even when the snapshot says ready; without an answer, a ready snapshot leads
    // to the stop.
    if (!reported.value_or(engine_->snapshot().virtualReady)) {
        saveConfiguration();
        co_return true;
    }

    std::exception_ptr failure;
    // The stop precedes the save, so its outcome can still prevent the configuration from being
    // written.
    try {
        auto stopping = native->call(op, "virtual-stop", {}, NativeBackend::stopTimeout);
        const auto stopped = co_await std::move(stopping);
        (void)stopped;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        saveConfiguration();
        setNotice({std::string(spareStoppedText), UserNoticeSeverity::normal});
        co_return true;
    }
    // A cancelled stop ends here with nothing saved and the edit still in place.
    if (isCancellation(failure)) std::rethrow_exception(failure);
    const auto stopFailure = core::normalizeFailure(failure);
    const auto code = core::failureCode(failure);
    if (code == FailureCode::noOtherDisplay) {
        // Stopping it would leave the Mac without a screen: nothing is saved, and the edit is undone.
        auto edited = configuration_;
        edited.spareDisplayEnabled = true;
        setConfiguration(std::move(edited));
        setNotice(UserNoticeState::fromMessage(stopFailure.message()));
        co_return false;
    }
    // Both branches lead to the same save and notice; only the log line differs, with the code
    // added for the three known kinds of stop failure.
    if (setupStopLeftDisplay(code))
        engine_->record("备用屏幕停止未完成 [" + stopFailure.codeText() + "]\uFF1A" + stopFailure.message());
    else
        engine_->record("备用屏幕停止未完成：" + stopFailure.message());
    saveConfiguration();
    setNotice(UserNoticeState::fromMessage(std::string(spareLingersText)));
    co_return true;
}

Awaitable<void> AppModel::setLoginAtLaunch(Op op, bool enabled) {
    requireReadableConfiguration();
    auto self = shared_from_this();
    // The callback owns the model too, so the engine it logs to is still reachable whenever it is
    // called.
    auto changing = shell_.changeLoginItem(std::move(op), enabled, [self, enabled] {
        self->engine_->record(std::string(enabled ? loginEnabledText : loginDisabledText));
    });
    co_await std::move(changing);
}

void AppModel::changeRuntime(bool demo) {
    if (!configurationReadIssue_.empty()) return;
    if (environment_.isolatedDemo && !demo) {
        setSetupMessage(std::string(isolatedDemoText));
        return;
    }
    // Choosing the current runtime again returns here, which keeps the selected iPad and the
    // lists.
    if (configuration_.demo == demo) return;
    // One assignment per field, each kept in the draft.
    auto edited = configuration_;
    edited.demo = demo;
    setConfiguration(edited);
    // Devices and displays of the other runtime would not be valid choices, so the lists are
    // emptied along with the selected device.
    assign(devices_, std::vector<core::Device>{}, AppModelProperty::devices);
    assign(displays_, std::vector<core::DisplayRecord>{}, AppModelProperty::displays);
    edited.deviceID.clear();
    setConfiguration(edited);
    edited.deviceName.clear();
    setConfiguration(edited);
    // Changing to demo selects "demo-virtual", the only entry of demoDisplays(); changing back
    // selects the built-in display.
    edited.virtualDisplayID = demo ? setupDemoVirtualDisplay : core::Configuration::builtinVirtualDisplay;
    setConfiguration(edited);
    setSetupMessage("");
    if (!demo) assign(setupBasics_, native_->universal.basics(), AppModelProperty::setupBasics);
}

void AppModel::selectDevice(const std::string& id) {
    auto edited = configuration_;
    edited.deviceID = id;
    setConfiguration(edited);
    // The name is cleared before the search, so an ID that is not in the list ends with an empty
    // name and not with that of the previous iPad.
    edited.deviceName.clear();
    for (const auto& d : devices_)
        if (d.id == id) {
            edited.deviceName = d.name;
            break;
        }
    setConfiguration(edited);
}

// setupBusy_ keeps a second search from starting and also holds off closing and quitting, so each
// way out must clear it.
Awaitable<void> AppModel::discover(Op op) {
    if (setupBusy_) co_return;
    auto self = shared_from_this();
    setSetupMessage("");
    assign(devices_, std::vector<core::Device>{}, AppModelProperty::devices);
    setSetupBusy(true);
    if (configuration_.demo) {
        assign(devices_, demoDevices(), AppModelProperty::devices);
        assign(displays_, demoDisplays(), AppModelProperty::displays);
        auto edited = configuration_;
        edited.virtualDisplayID = setupDemoVirtualDisplay;
        setConfiguration(edited);
        setSetupMessage("");
        setSetupBusy(false);
        co_return;
    }
    // The search uses the edited, unsaved configuration. Closing the sheet sets the backend to the
    // applied one again.
    native_->setConfig(configuration_);
    auto native = native_;
    // Stays unset only on failure. An empty list is a valid result and goes on below.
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
        // Cleared before a cancellation is rethrown; otherwise the sheet would stay busy and could
        // be neither closed nor searched again.
        setSetupBusy(false);
        if (isCancellation(failure)) std::rethrow_exception(failure);
        setSetupMessage(core::normalizeFailure(failure).message());
        co_return;
    }
    assign(devices_, std::move(*listed), AppModelProperty::devices);
    if (const auto candidate = core::SetupDraft::uniqueCandidate(devices_, configuration_.deviceID))
        selectDevice(candidate->id);
    // Copied only now, after selectDevice() may have changed the configuration. An earlier copy
    // would overwrite the device just chosen.
    auto edited = configuration_;
    edited.virtualDisplayID = core::Configuration::builtinVirtualDisplay;
    setConfiguration(edited);
    setSetupMessage("");
    setSetupBusy(false);
}

}  // namespace zd::controller
