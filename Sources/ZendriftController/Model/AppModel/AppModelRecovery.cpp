// The recovery commands of the hot keys, buttons and control requests: restore the Mac's
// picture, recover the last chosen mode, cut the iPad's keyboard and pointer, repair the spare
// display's record and test the rollback on a real device.
#include <exception>

#include "ZendriftController/Model/AppModel/AppModel.hpp"

namespace zd::controller {

// Goes by the applied configuration, not the edited one, so saveConfiguration() calls for this
// only after it has applied the new values.
void AppModel::configureDisplayHotKey() {
    if (!configurationReadIssue_.empty()) {
        shell_.withoutHotKeys(DisplayHotKeyStatus::unreadableText);
        return;
    }
    if (appliedConfiguration_.demo) {
        shell_.withoutHotKeys(DisplayHotKeyStatus::demoText);
        return;
    }
    // The registered handler holds the model weakly, so the registration does not keep it alive
    // and a key press after its end does nothing.
    std::weak_ptr<AppModel> weak = weak_from_this();
    auto executor = environment_.executor;
    const auto& status = shell_.registerHotKeys([weak, executor](core::ControllerShortcut shortcut) {
        auto self = weak.lock();
        if (!self) return;
        spawn(executor, self->op(), [self, shortcut](Op) { return shortcutTask(self, shortcut); });
    });
    engine_->record(status);
}

// Takes the shared pointer by value so that the coroutine frame itself owns the model until the
// command has finished, independent of the lambda that started it.
Awaitable<void> AppModel::shortcutTask(std::shared_ptr<AppModel> self, core::ControllerShortcut shortcut) {
    auto performing = self->performShortcut(self->op(), shortcut, std::string(Heartbeat::hotKeyTrigger));
    co_await std::move(performing);
}

Awaitable<void> AppModel::performShortcut(Op op, core::ControllerShortcut shortcut, std::string source) {
    auto self = shared_from_this();
    engine_->record(source + "：" + std::string(core::title(shortcut)));
    switch (shortcut) {
        case core::ControllerShortcut::restore: {
            // Only the exact hot-key source keeps its own trigger; a button or control request is
            // passed on as restoreTrigger, whatever its source text says.
            auto restoring =
                restoreMacDisplay(std::string(source == Heartbeat::hotKeyTrigger ? Heartbeat::hotKeyTrigger : Heartbeat::restoreTrigger));
            co_await std::move(restoring);
            break;
        }
        case core::ControllerShortcut::stop: co_await stopRecovery(); break;
        case core::ControllerShortcut::release: {
            auto releasing = ownership_.releaseForSwitching(op);
            co_await std::move(releasing);
            break;
        }
        case core::ControllerShortcut::ipadMode: {
            auto entering = enterIPadModeWithoutScreen(op);
            co_await std::move(entering);
            break;
        }
    }
}

// True means that a Mac recovery is running on return, whether started here or found running. The
// picture may not be back yet.
Awaitable<bool> AppModel::restoreMacDisplay(std::string trigger) {
    auto self = shared_from_this();
    if (!commandGate_.permitsConnection()) {
        setNotice({std::string(restoreWaitText), UserNoticeSeverity::normal});
        co_return false;
    }
    if (showSetup_ || !appliedConfiguration_.setupComplete || diagnosis_.busy()) {
        setNotice({std::string(restoreNotReadyText), UserNoticeSeverity::attention});
        engine_->record(std::string(restoreNotReadyText));
        co_return false;
    }
    // A recovery already heading for Mac mode is left alone and reported as success, without a
    // ticket or a new claim. A recovery for another mode falls through and is stopped below.
    if (recovery_->isActive() && recovery_->status().mode == core::DriftMode::mac) {
        // The running recovery keeps its attempts and budget.
        if (!appliedConfiguration_.demo) recovery_->enableUnlockDisplay(native_);
        setNotice({std::string(restoreRunningText), UserNoticeSeverity::normal});
        co_return true;
    }
    // A busy engine is refused only when no recovery is active, because an active recovery is
    // stopped below before the new one starts.
    if (engine_->isBusy() && !recovery_->isActive()) {
        setNotice({std::string(restoreBusyText), UserNoticeSeverity::normal});
        co_return false;
    }
    // From here on each return must hand the ticket back with endRestore(), as those below do; a
    // new early return needs it too.
    const auto ticket = commandGate_.beginRestore();
    if (!ticket) {
        setNotice({std::string(restoreBusyText), UserNoticeSeverity::normal});
        co_return false;
    }
    // Must be read before the co_await: read afterwards, it would equal itself and a sleep or wake
    // during the stop would go unnoticed.
    const int serial = sleepWakeSerial_;
    co_await recovery_->stop();
    // A stop, release, newer restore, sleep or wake meanwhile: this restore ends quietly.
    if (!self->commandGate_.isCurrent(*ticket) || self->sleepWakeSerial_ != serial) {
        self->commandGate_.endRestore(*ticket);
        co_return false;
    }
    // Tested after the stop, because the phase may have changed while it was awaited.
    if (sleeping(self->engine_->phase())) {
        self->setNotice({std::string(restoreAsleepText), UserNoticeSeverity::attention});
        self->commandGate_.endRestore(*ticket);
        co_return false;
    }
    try {
        self->ownership_.claimDevice(std::nullopt);
    } catch (const std::exception& error) {
        self->setNotice(UserNoticeState::fromMessage(error.what()));
        self->commandGate_.endRestore(*ticket);
        co_return false;
    }
    // Reached only after a successful claim, so a failed one leaves the automatic suspension
    // untouched. Unlike performTransition(), which arms the gate after a verified switch, this
    // arms it before the recovery starts.
    self->automatic_.setAutomaticSuspended(false);
    self->automatic_.startupDecided();
    self->automatic_.repairGate().arm();
    self->heartbeat_.startRecovery(core::DriftMode::mac, std::move(trigger));
    // Whether the recovery really started is read back from recovery_, and both the notice and the
    // result follow from that.
    const bool running = self->recovery_->isActive();
    self->setNotice(running ? UserNoticeState{std::string(restoreStartedText), UserNoticeSeverity::normal}
                            : UserNoticeState{std::string(restoreNotStartedText), UserNoticeSeverity::attention});
    self->commandGate_.endRestore(*ticket);
    co_return running;
}

void AppModel::recoverConnection() {
    if (!commandGate_.permitsConnection()) {
        setNotice({std::string(waitForStopText), UserNoticeSeverity::normal});
        return;
    }
    if (showSetup_ || engine_->isBusy() || recovery_->isActive() || diagnosis_.busy()) {
        setNotice({std::string(recoverBusyText), UserNoticeSeverity::normal});
        return;
    }
    // The last request counts only if it was Mac or iPad. After a request for sleep with a resume
    // intent for iPad, the mode is iPad; without an intent, the last successful mode is used, and
    // without that the command ends with a notice.
    std::optional<core::DriftMode> mode;
    const auto requested = engine_->lastRequested();
    if (requested == core::DriftMode::mac || requested == core::DriftMode::ipad) {
        mode = requested;
    } else if (automatic_.resumeIntent()) {
        mode = automatic_.resumeIntent()->mode;
    } else {
        mode = engine_->lastSuccessful();
    }
    if (!mode) {
        setNotice({std::string(noModeChosenText), UserNoticeSeverity::attention});
        return;
    }
    setNotice({});
    assign(ipadGuidanceNotice_, std::nullopt, AppModelProperty::ipadGuidanceNotice);
    try {
        // Claimed before the suspension is lifted, so a failure here starts nothing and changes no
        // automatic state.
        ownership_.claimDevice(std::nullopt);
    } catch (const std::exception& error) {
        setNotice(UserNoticeState::fromMessage(error.what()));
        return;
    }
    automatic_.setAutomaticSuspended(false);
    automatic_.startupDecided();
    automatic_.repairGate().arm();
    heartbeat_.startRecovery(*mode, std::string(Heartbeat::manualTrigger));
}

// The intent is cleared before the input is cut and is not put back if the cut fails, so a false
// result still leaves no mode to resume.
Awaitable<bool> AppModel::disconnectInput(Op op) {
    automatic_.suspendRecoveryBookkeeping();
    automatic_.clearIntent();
    auto engine = engine_;
    const bool done = co_await engine->disconnectInput(op);
    co_return done;
}

Awaitable<void> AppModel::recoverDisplayRecord(Op op) {
    if (!configurationReadIssue_.empty() || configuration_.demo || engine_->isBusy() || recovery_->isActive() ||
        diagnosis_.busy() || showSetup_)
        co_return;
    auto self = shared_from_this();
    // Lives until the coroutine ends, whether by return or by exception, so no path has to end it
    // by hand.
    const Diagnosis::Running running(diagnosis_);
    // saveConfiguration() can swap the engine during the wait. This copy is what the result is
    // reported to, and comparing it with the current one shows the swap.
    const auto remembered = engine_;
    setNotice({std::string(recordRepairingText), UserNoticeSeverity::normal});

    // The exception is kept so that one check of the engine and the setup sheet, made after the
    // wait, serves both outcomes.
    std::exception_ptr error;
    try {
        auto native = native_;
        co_await native->recoverDisplayRecord(op);
    } catch (...) {
        error = std::current_exception();
    }
    // The engine replaced or the setup opened meanwhile: nothing more to tell it.
    const bool current = self->engine_ == remembered && !self->showSetup_;
    if (!error) {
        if (!current) co_return;
        // An empty value reports the repair as done. In the failure branch only
        // virtualSizeMismatch is passed on this way; other failures reach the user and the log
        // alone.
        remembered->displayRecordRecovered(std::nullopt);
        co_await remembered->refresh(op, false);
        self->setNotice({std::string(recordRepairedText), UserNoticeSeverity::normal});
        co_return;
    }
    try {
        // Rethrown to sort it by type. Cancellation goes on to the caller even if the engine has
        // been replaced, so its handler must stay ahead of the general one.
        std::rethrow_exception(error);
    } catch (const Cancelled&) {
        throw;
    } catch (const core::ControllerFailure& failure) {
        if (!current) co_return;
        if (failure.code() == FailureCode::virtualSizeMismatch) remembered->displayRecordRecovered(failure);
        self->setNotice({failure.message() + "。" + failure.remedy(), UserNoticeSeverity::attention});
        remembered->record("备用屏幕记录修复停止 [" + failure.codeText() + "]：" + failure.message());
    } catch (const std::exception&) {
        self->setNotice({std::string(recordRepairIncompleteText), UserNoticeSeverity::attention});
    }
}

// Switches to iPad mode with a deliberate fault and passes only if the engine fails and ends up
// back in Mac mode.
Awaitable<bool> AppModel::runRecoveryTest(Op op) {
    auto self = shared_from_this();
    automatic_.repairGate().suspend();
    automatic_.startupDecided();
    if (configuration_.demo) throw core::ControllerFailure(FailureCode::realModeRequired);
    auto engine = engine_;
    // The baseline is judged on a fresh snapshot. Without a verified Mac mode beforehand, finding
    // it afterwards would prove no rollback.
    co_await engine->refresh(op, true);
    if (!engine->snapshot().verifies(core::DriftMode::mac, environment_.clock->wall()))
        throw core::ControllerFailure(FailureCode::recoveryBaselineRequired);
    engine->record("实机回滚测试：将在随航断开后注入一次连接故障。");
    auto native = native_;
    // Set as late as possible, after the checks that may throw. The local pointer makes sure the
    // flag is reset on the same backend even if the model's changes.
    native->failNextUniversalConnectionForRecoveryTest = true;
    ownership_.forgetSidecarHolder();
    bool passed = false;
    std::exception_ptr error;
    try {
        const bool switched = co_await engine->transition(op, core::DriftMode::ipad, false);
        // A successful switch counts as a failed test, because the fault should have stopped it.
        // Another failure code does not pass either, even if Mac mode was restored.
        passed = !switched && engine->failure() && engine->failure()->code() == FailureCode::recoveryTestInjected &&
                 engine->snapshot().verifies(core::DriftMode::mac, self->environment_.clock->wall()) &&
                 engine->lastSuccessful() == core::DriftMode::mac;
    } catch (...) {
        error = std::current_exception();
    }
    // Reset before the rethrow, so that neither an error nor a cancellation leaves the fault set
    // for a later ordinary switch.
    native->failNextUniversalConnectionForRecoveryTest = false;
    if (error) std::rethrow_exception(error);
    co_return passed;
}

}  // namespace zd::controller
