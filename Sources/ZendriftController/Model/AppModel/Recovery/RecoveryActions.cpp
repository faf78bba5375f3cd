// The recovery commands of the hot keys, buttons and control requests: restore the Mac's
// picture, stop the recovery, recover the last chosen mode, cut the iPad's keyboard and pointer,
// repair the spare display's record and test the rollback on a real device.
#include "ZendriftController/Model/AppModel/Recovery/RecoveryActions.hpp"

#include <exception>

#include "ZendriftController/Model/AppModel/AppModel.hpp"

namespace zd::controller {

// recovery() dereferences this pointer, so the runner must be made before a command asks for it.
void RecoveryActions::makeRecovery() { recovery_ = std::make_unique<core::WakeRecovery>(model_.executor()); }

void RecoveryActions::configureDisplayHotKey() {
    if (!model_.setup().configurationReadIssue().empty()) {
        model_.shell().withoutHotKeys(DisplayHotKeyStatus::unreadableText);
        return;
    }
    if (model_.setup().appliedConfiguration().demo) {
        model_.shell().withoutHotKeys(DisplayHotKeyStatus::demoText);
        return;
    }
    // The callback outlives this call. With a weak pointer the registered hot keys do not keep the
    // model alive, and a press after the model is gone does nothing.
    std::weak_ptr<AppModel> weak = model_.weak_from_this();
    auto executor = model_.executor();
    const auto& status = model_.shell().registerHotKeys([weak, executor](core::ControllerShortcut shortcut) {
        auto self = weak.lock();
        if (!self) return;
        spawn(executor, self->op(), [self, shortcut](Op) { return shortcutTask(self, shortcut); });
    });
    model_.engine()->record(status);
}

// Takes the model by value, so the coroutine holds it until the shortcut's whole command has
// ended.
Awaitable<void> RecoveryActions::shortcutTask(std::shared_ptr<AppModel> self, core::ControllerShortcut shortcut) {
    auto performing =
        self->recoveryActions().performShortcut(self->op(), shortcut, std::string(Heartbeat::hotKeyTrigger));
    co_await std::move(performing);
}

Awaitable<void> RecoveryActions::performShortcut(Op op, core::ControllerShortcut shortcut, std::string source) {
    auto self = model_.shared_from_this();
    model_.engine()->record(source + "：" + std::string(core::title(shortcut)));
    switch (shortcut) {
        case core::ControllerShortcut::restore: {
            // A hot key press keeps its own trigger and any other source becomes the restore
            // trigger; a press of "按钮", for example, starts with restoreTrigger.
            auto restoring = restoreMacDisplay(
                std::string(source == Heartbeat::hotKeyTrigger ? Heartbeat::hotKeyTrigger : Heartbeat::restoreTrigger));
            co_await std::move(restoring);
            break;
        }
        case core::ControllerShortcut::stop: co_await stopRecovery(); break;
        case core::ControllerShortcut::release: {
            auto releasing = model_.ownership().releaseForSwitching(op);
            co_await std::move(releasing);
            break;
        }
        case core::ControllerShortcut::ipadMode: {
            auto entering = model_.enterIPadModeWithoutScreen(op);
            co_await std::move(entering);
            break;
        }
    }
}

// Refuses first, without changing anything, then takes a ticket, stops the running recovery and
// checks again, since other commands can run during that wait. Only after the claim succeeds does
// it start a new recovery. True also covers a Mac recovery that was already running.
Awaitable<bool> RecoveryActions::restoreMacDisplay(std::string trigger) {
    auto self = model_.shared_from_this();
    if (!model_.commandGate().permitsConnection()) {
        model_.setNotice({std::string(restoreWaitText), UserNoticeSeverity::normal});
        co_return false;
    }
    if (model_.setup().showSetup() || !model_.setup().appliedConfiguration().setupComplete || model_.diagnosis().busy()) {
        model_.setNotice({std::string(restoreNotReadyText), UserNoticeSeverity::attention});
        model_.engine()->record(std::string(restoreNotReadyText));
        co_return false;
    }
    // Only a recovery to Mac mode is joined. One to another mode goes on past this block and is
    // stopped below, then replaced.
    if (model_.recovery().isActive() && model_.recovery().status().mode == core::DriftMode::mac) {
        // The running recovery keeps its attempts and budget.
        if (!model_.setup().appliedConfiguration().demo) model_.recovery().enableUnlockDisplay(model_.sharedNative());
        model_.setNotice({std::string(restoreRunningText), UserNoticeSeverity::normal});
        co_return true;
    }
    // A busy engine refuses the restore only when no recovery is active. With an iPad recovery
    // active and the engine busy the restore proceeds, because stopping that recovery comes next.
    if (model_.engine()->isBusy() && !model_.recovery().isActive()) {
        model_.setNotice({std::string(restoreBusyText), UserNoticeSeverity::normal});
        co_return false;
    }
    // Taken before the wait, so that a command arriving during it can make the ticket outdated.
    // Each co_return below hands the ticket back through endRestore; a new early exit must do the
    // same.
    const auto ticket = model_.commandGate().beginRestore();
    if (!ticket) {
        model_.setNotice({std::string(restoreBusyText), UserNoticeSeverity::normal});
        co_return false;
    }
    // Copied before the wait and compared after it. The phase check below sees only the state at
    // that later moment, so a sleep and wake inside the wait could slip past it.
    const int serial = sleepWakeSerial_;
    co_await model_.recovery().stop();
    // A stop, release, newer restore, sleep or wake meanwhile: this restore ends quietly.
    if (!self->commandGate().isCurrent(*ticket) || sleepWakeSerial_ != serial) {
        self->commandGate().endRestore(*ticket);
        co_return false;
    }
    if (sleeping(self->engine()->phase())) {
        self->setNotice({std::string(restoreAsleepText), UserNoticeSeverity::attention});
        self->commandGate().endRestore(*ticket);
        co_return false;
    }
    try {
        // Claims before automatic recovery is allowed again: when the claim throws, the suspension
        // stays as it was and nothing starts, though the earlier recovery has already been
        // stopped.
        self->ownership().claimDevice(std::nullopt);
    } catch (const std::exception& error) {
        self->setNotice(UserNoticeState::fromMessage(error.what()));
        self->commandGate().endRestore(*ticket);
        co_return false;
    }
    self->automatic().setAutomaticSuspended(false);
    self->automatic().startupDecided();
    self->automatic().repairGate().arm();
    self->heartbeat().startRecovery(core::DriftMode::mac, std::move(trigger));
    // Success is judged by whether the runner is active right after the start, and this one
    // reading chooses both the notice and the result.
    const bool running = self->recovery().isActive();
    self->setNotice(running ? UserNoticeState{std::string(restoreStartedText), UserNoticeSeverity::normal}
                            : UserNoticeState{std::string(restoreNotStartedText), UserNoticeSeverity::attention});
    self->commandGate().endRestore(*ticket);
    co_return running;
}

// Unlike the restore, this neither waits nor replaces a running recovery: it refuses while one is
// active.
void RecoveryActions::recoverConnection() {
    if (!model_.commandGate().permitsConnection()) {
        model_.setNotice({std::string(AppModel::waitForStopText), UserNoticeSeverity::normal});
        return;
    }
    if (model_.setup().showSetup() || model_.engine()->isBusy() || model_.recovery().isActive() || model_.diagnosis().busy()) {
        model_.setNotice({std::string(recoverBusyText), UserNoticeSeverity::normal});
        return;
    }
    // The last request wins if it was Mac or iPad mode, then the kept resume intent, then the
    // engine's last success. With no request and an intent for iPad mode, iPad mode is recovered
    // even if Mac mode succeeded last.
    std::optional<core::DriftMode> mode;
    const auto requested = model_.engine()->lastRequested();
    if (requested == core::DriftMode::mac || requested == core::DriftMode::ipad) {
        mode = requested;
    } else if (model_.automatic().resumeIntent()) {
        mode = model_.automatic().resumeIntent()->mode;
    } else {
        mode = model_.engine()->lastSuccessful();
    }
    if (!mode) {
        model_.setNotice({std::string(noModeChosenText), UserNoticeSeverity::attention});
        return;
    }
    // Old notices go before the claim, so the message of a failed claim is not wiped.
    model_.setNotice({});
    model_.clearIPadGuidanceNotice();
    try {
        model_.ownership().claimDevice(std::nullopt);
    } catch (const std::exception& error) {
        model_.setNotice(UserNoticeState::fromMessage(error.what()));
        return;
    }
    model_.automatic().setAutomaticSuspended(false);
    model_.automatic().startupDecided();
    model_.automatic().repairGate().arm();
    model_.heartbeat().startRecovery(*mode, std::string(Heartbeat::manualTrigger));
}

Awaitable<void> RecoveryActions::stopRecovery() {
    // Returns before the intent is cleared, so with an unreadable configuration the resume file
    // stays on disk.
    if (!model_.setup().configurationReadIssue().empty()) {
        model_.setNotice(UserNoticeState::fromMessage(model_.setup().configurationReadIssue()));
        co_return;
    }
    // The gate, the sleep state and the intent are all dealt with before the wait below, so
    // whatever runs during it finds a stop under way and nothing left to resume.
    model_.commandGate().beginStop();
    model_.assign(stoppingRecovery_, true, AppModelProperty::stoppingRecovery);
    sleepContinuation_.reset();
    modeBeforeSleep_.reset();
    model_.automatic().suspendRecoveryBookkeeping();
    model_.automatic().clearIntent();
    auto self = model_.shared_from_this();
    co_await model_.recovery().stop();
    self->setNotice({std::string(stoppedRecoveryText), UserNoticeSeverity::normal});
    self->engine()->record(std::string(stoppedRecoveryText));
    self->commandGate().endStop();
    // Asks the gate instead of writing false, so the flag stays set while the gate still reports a
    // stop.
    self->assign(stoppingRecovery_, self->commandGate().isStopping(), AppModelProperty::stoppingRecovery);
}

Awaitable<bool> RecoveryActions::disconnectInput(Op op) {
    // Suspended and cleared before the engine acts, so automatic recovery has no intent to resume
    // during the cut; this stays so even when the cut reports false.
    model_.automatic().suspendRecoveryBookkeeping();
    model_.automatic().clearIntent();
    auto engine = model_.engine();
    const bool done = co_await engine->disconnectInput(op);
    co_return done;
}

Awaitable<void> RecoveryActions::recoverDisplayRecord(Op op) {
    if (!model_.setup().configurationReadIssue().empty() || model_.setup().configuration().demo || model_.engine()->isBusy() ||
        model_.recovery().isActive() || model_.diagnosis().busy() || model_.setup().showSetup())
        co_return;
    auto self = model_.shared_from_this();
    // Declared after self and so destroyed before it, on each way out, while the model is still
    // held.
    const Diagnosis::Running running(model_.diagnosis());
    const auto remembered = model_.engine();
    model_.setNotice({std::string(recordRepairingText), UserNoticeSeverity::normal});

    // The error is kept rather than handled at once, so that success and failure share the one
    // check of whether the engine and setup are still the same.
    std::exception_ptr error;
    try {
        auto native = model_.sharedNative();
        co_await native->recoverDisplayRecord(op);
    } catch (...) {
        error = std::current_exception();
    }
    // The engine replaced or the setup opened meanwhile: nothing more to tell it.
    const bool current = self->engine() == remembered && !self->setup().showSetup();
    if (!error) {
        if (!current) co_return;
        remembered->displayRecordRecovered(std::nullopt);
        co_await remembered->refresh(op, false);
        self->setNotice({std::string(recordRepairedText), UserNoticeSeverity::normal});
        co_return;
    }
    try {
        std::rethrow_exception(error);
    } catch (const Cancelled&) {
        // Passed on to the caller, so a cancelled repair ends as cancelled and not as a failed one
        // with a notice.
        throw;
    } catch (const core::ControllerFailure& failure) {
        if (!current) co_return;
        // Only a size mismatch is handed to the engine as the outcome of the repair; other
        // failures reach just the notice and the record.
        if (failure.code() == FailureCode::virtualSizeMismatch) remembered->displayRecordRecovered(failure);
        self->setNotice({failure.message() + "。" + failure.remedy(), UserNoticeSeverity::attention});
        remembered->record("备用屏幕记录修复停止 [" + failure.codeText() + "]：" + failure.message());
    } catch (const std::exception&) {
        self->setNotice({std::string(recordRepairIncompleteText), UserNoticeSeverity::attention});
    }
}

Awaitable<bool> RecoveryActions::runRecoveryTest(Op op) {
    auto self = model_.shared_from_this();
    // Both are settled before the first wait, so neither the repair gate nor the start-up decision
    // steps in during the test.
    model_.automatic().repairGate().suspend();
    model_.automatic().startupDecided();
    if (model_.setup().configuration().demo) throw core::ControllerFailure(FailureCode::realModeRequired);
    auto engine = model_.engine();
    // The test needs a freshly verified Mac mode to roll back to; without it, it throws before the
    // fault is armed.
    co_await engine->refresh(op, true);
    if (!engine->snapshot().verifies(core::DriftMode::mac, model_.clock()->wall()))
        throw core::ControllerFailure(FailureCode::recoveryBaselineRequired);
    engine->record("实机回滚测试：将在随航断开后注入一次连接故障。");
    auto native = model_.sharedNative();
    native->failNextUniversalConnectionForRecoveryTest = true;
    model_.ownership().forgetSidecarHolder();
    bool passed = false;
    std::exception_ptr error;
    try {
        const bool switched = co_await engine->transition(op, core::DriftMode::ipad, false);
        // A failed switch alone is no pass: the failure must be the injected one, and Mac mode
        // must be verified and be the last success. A switch that returns true, or one that fails
        // with another code, gives false.
        passed = !switched && engine->failure() && engine->failure()->code() == FailureCode::recoveryTestInjected &&
                 engine->snapshot().verifies(core::DriftMode::mac, self->clock()->wall()) &&
                 engine->lastSuccessful() == core::DriftMode::mac;
    } catch (...) {
        error = std::current_exception();
    }
    // Cleared on success and failure alike before the error goes on; left set, the flag could fail
    // a later real connection.
    native->failNextUniversalConnectionForRecoveryTest = false;
    if (error) std::rethrow_exception(error);
    co_return passed;
}

}  // namespace zd::controller
