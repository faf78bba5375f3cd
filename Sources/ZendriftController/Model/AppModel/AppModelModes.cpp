// Mode actions: the interactive switch with its confirmations, the one transition path every
// caller shares, the resume intent, and the iPad-mode hot key that can show no dialog.
#include <exception>

#include "ControllerCore/Model/IPadModeGuidance.hpp"
#include "ZendriftController/Model/AppModel/AppModel.hpp"

namespace zd::controller {

// With no presenter the caller gets a default-constructed AlertResponse at once, and run() puts it
// through the same button test as a real answer. The presenter is copied into a local first, so
// the wait does not depend on what environment_ holds later.
Awaitable<AlertResponse> AppModel::ask(AlertRequest request) {
    auto presenter = environment_.presenter;
    if (!presenter) co_return AlertResponse{};
    auto answer = presenter->alert(std::move(request));
    const auto response = co_await std::move(answer);
    co_return response;
}

// run() asks this twice, before the dialog and again after the answer. performTransition() does
// not ask it, so a caller that goes there directly must make its own checks.
bool AppModel::modeActionsAvailable() const {
    return setup_.configurationReadIssue().empty() && !engine()->isBusy() && !recovery().isActive() && !diagnosis_.busy() &&
           !setup_.showSetup() && setup_.configuration().setupComplete;
}

Awaitable<void> AppModel::run(Op op, core::DriftMode mode) {
    auto self = shared_from_this();
    // modeActionsAvailable() would refuse this case too, but silently. Testing it first gives the
    // user the reason.
    if (!setup_.configurationReadIssue().empty()) {
        setNotice(UserNoticeState::fromMessage(setup_.configurationReadIssue()));
        co_return;
    }
    if (!modeActionsAvailable()) co_return;
    setNotice({});
    assign(ipadGuidanceNotice_, std::nullopt, AppModelProperty::ipadGuidanceNotice);

    std::optional<core::IPadModeGuidance> guidance;
    std::optional<AlertRequest> confirmation;
    if (mode == core::DriftMode::ipad) {
        core::IPadModeGuidance g;
        // The link is read before the switch, since the transition itself may change it. The same
        // guidance object later decides on the success notice.
        g.leavingSidecar = engine()->snapshot().sidecar == core::LinkState::connected;
        g.suppressed = environment_.defaults && core::IPadModeGuidance::isSuppressed(*environment_.defaults);
        g.demo = setup_.configuration().demo;
        guidance = g;
        if (g.shouldConfirm())
            confirmation = AlertRequest{std::string(core::IPadModeGuidance::confirmTitle),
                                        std::string(core::IPadModeGuidance::confirmBody),
                                        {std::string(core::IPadModeGuidance::confirmButton),
                                         std::string(core::IPadModeGuidance::cancelButton)},
                                        std::string(core::IPadModeGuidance::suppressionLabel),
                                        AlertRequest::Style::informational};
    } else if (mode == core::DriftMode::sleep && !setup_.configuration().demo) {
        confirmation = AlertRequest{std::string(sleepQuestion),
                                    std::string(sleepExplanation),
                                    {std::string(sleepButton), std::string(cancelButton)},
                                    std::nullopt,
                                    AlertRequest::Style::warning};
    }
    if (confirmation) {
        auto asking = ask(std::move(*confirmation));
        const auto answer = co_await std::move(asking);
        // Buttons are numbered in the order of the request's list: 0 is the confirming button, 1
        // is cancel. An answer of 1 therefore ends here with nothing switched.
        if (answer.button != 0) co_return;
        // Whatever began while the dialog was open wins: the answer then starts nothing.
        if (!self->modeActionsAvailable()) co_return;
        // The checkbox counts only together with a confirmed switch: ticking it and then
        // cancelling has already returned above and stores nothing.
        if (answer.checked && mode == core::DriftMode::ipad && self->environment_.defaults)
            core::IPadModeGuidance::suppress(*self->environment_.defaults);
    }

    auto switching = self->performTransition(op, mode, false, std::nullopt);
    const bool done = co_await std::move(switching);
    if (done && guidance)
        if (auto notice = guidance->successNotice()) self->assign(self->ipadGuidanceNotice_, notice, AppModelProperty::ipadGuidanceNotice);
}

// Returns false both when the switch is refused before it starts and when the engine reports that
// it did not succeed; refusals leave a notice. A given generation is passed to the ownership claim
// as the expected one.
Awaitable<bool> AppModel::performTransition(Op op, core::DriftMode mode, bool reconnectDisplay,
                                            std::optional<std::string> generation) {
    auto self = shared_from_this();
    if (!setup_.configurationReadIssue().empty()) {
        setNotice(UserNoticeState::fromMessage(setup_.configurationReadIssue()));
        co_return false;
    }
    if (!commandGate().permitsConnection()) {
        setNotice({std::string(waitForStopText), UserNoticeSeverity::normal});
        co_return false;
    }
    // Taken before the co_await and compared after it, which is how a stop or newer restore that
    // came in between is noticed.
    const auto revision = commandGate().revision();
    // Sleep claims no ownership and leaves an automatic suspension as it is; only the connecting
    // modes lift it.
    if (mode == core::DriftMode::sleep) {
        automatic_.startupDecided();
    } else {
        std::optional<core::ControllerFailure> refused;
        try {
            // The claim comes before the automatic state is touched, so a refused claim leaves the
            // suspension in place. The failure goes both to the user's notice and to the engine.
            ownership_.claimDevice(generation);
        } catch (const core::ControllerFailure& failure) {
            refused = failure;
        } catch (const std::exception& error) {
            refused = core::ControllerFailure(FailureCode::ownershipNotReady, error.what(), "重新连接后重试。");
        }
        if (refused) {
            setNotice(UserNoticeState::fromMessage(refused->message()));
            engine()->failWakeRecovery(*refused);
            co_return false;
        }
        automatic_.startupDecided();
        automatic_.setAutomaticSuspended(false);
    }
    // Automatic repair stays suspended while the switch runs. It is armed again below only after
    // success, so a failed switch leaves it suspended here.
    automatic_.repairGate().suspend();
    ownership_.forgetSidecarHolder();

    // saveConfiguration() can replace the model's engine, so this local keeps the one that runs
    // the transition.
    auto engine = this->engine();
    const bool done = co_await engine->transition(op, mode, reconnectDisplay);
    if (mode == core::DriftMode::sleep) co_return done;
    // A stop, release or newer restore that began meanwhile keeps the intent as it was.
    if (self->commandGate().isCurrent(revision) && !self->automatic_.automaticSuspended()) {
        // The mode is remembered even when done is false, whereas arming the repair gate also
        // needs success and an ownership that permits automatic work.
        self->automatic_.rememberVerifiedMode();
        if (done && self->ownership_.ownershipPermitsAutomatic()) self->automatic_.repairGate().arm();
    }
    co_return done;
}

// Sounds stand in for the dialog: basso for a refusal or failure, glass for success.
// modeActionsAvailable() is not used because it would refuse during an active recovery, which this
// path stops instead.
Awaitable<void> AppModel::enterIPadModeWithoutScreen(Op op) {
    auto self = shared_from_this();
    if (!setup_.configurationReadIssue().empty() || !setup_.configuration().setupComplete || setup_.showSetup() || engine()->isBusy() ||
        diagnosis_.busy()) {
        playSound(SystemSound::basso);
        setNotice({std::string(ipadModeUnavailableText), UserNoticeSeverity::attention});
        co_return;
    }
    // The hot key overrides a running recovery.
    if (recovery().isActive()) co_await recoveryActions_.stopRecovery();
    // This also clears the notice that stopping the recovery has just set.
    self->setNotice({});
    self->assign(self->ipadGuidanceNotice_, std::nullopt, AppModelProperty::ipadGuidanceNotice);
    const auto sidecar = self->engine()->snapshot().sidecar;
    const bool demo = self->setup_.configuration().demo;

    auto switching = self->performTransition(op, core::DriftMode::ipad, false, std::nullopt);
    const bool done = co_await std::move(switching);
    if (!done) {
        self->playSound(SystemSound::basso);
        co_return;
    }
    // Any state other than disconnected before the switch brings the hint, which is wider than
    // run(), where only a connected Sidecar counts as being left.
    if (sidecar != core::LinkState::disconnected && !demo)
        self->assign(self->ipadGuidanceNotice_, std::optional<std::string>(core::IPadModeGuidance::successText),
                     AppModelProperty::ipadGuidanceNotice);
    self->playSound(SystemSound::glass);
}

}  // namespace zd::controller
