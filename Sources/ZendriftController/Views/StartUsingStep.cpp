/*
 * Supplies the lines of the wizard's last page, read afresh from its models at each call, and runs
 * the save and start actions as coroutines. setWizard() follows the wizard and its engine, so that
 * their change signals run sync(). componentComplete() starts one recheck, held in summary_. Both
 * finishing actions go through save(), which turns a failure into the setup message; start() puts
 * the probe and the gates before it and the run after it.
 */
#include "ZendriftController/Views/StartUsingStep.hpp"

#include "ControllerCore/Model/Failure.hpp"
#include "Support/Cancellation.hpp"
#include "Support/Text.hpp"
#include "ZendriftController/Views/ViewRules.hpp"

namespace zd::controller {

StartUsingStep::StartUsingStep(QObject* parent) : ModelBridge(parent) { prime(); }

// The recheck may still be suspended when the view goes; it holds shared pointers to the models
// and does not use this object.
StartUsingStep::~StartUsingStep() { summary_.cancel(); }

void StartUsingStep::setWizard(QObject* wizard) {
    // An object of another type casts to null and clears the wizard. Setting the same wizard again
    // stops here, so the connections below are not made twice.
    if (!replaceSource(wizard_, qobject_cast<SetupView*>(wizard), this)) return;
    auto followEngine = [this] {
        auto* model = wizard_ ? qobject_cast<AppModelBridge*>(wizard_->model()) : nullptr;
        replaceSource(engine_, model ? model->engine() : nullptr, this);
    };
    // Run once by hand, as the connections below tell only of later changes.
    followEngine();
    if (wizard_) {
        connect(wizard_, &SetupView::modelChanged, this, followEngine);
        if (auto* model = qobject_cast<AppModelBridge*>(wizard_->model()))
            connect(model, &AppModelBridge::engineChanged, this, followEngine);
    }
    sync();
}

QString StartUsingStep::deviceLine() const {
    const auto m = wizard_ ? wizard_->appModel() : nullptr;
    if (!m || m->setup().configuration().deviceName.empty()) return viewText(noDeviceText);
    return gadget::text(m->setup().configuration().deviceName);
}

QString StartUsingStep::sharingLine() const {
    const auto s = wizard_ ? wizard_->setupModel() : nullptr;
    return gadget::text(core::screenSharing::title(s ? *s->sharingReadiness : core::ScreenSharingReadiness::unknown));
}

QString StartUsingStep::pairingLine() const {
    const auto m = wizard_ ? wizard_->appModel() : nullptr;
    return viewText(m && m->canContinuePairing() ? pairingKeptText : pairingMissingText);
}

bool StartUsingStep::advancedFirst() const {
    const auto m = wizard_ ? wizard_->appModel() : nullptr;
    return m && m->setup().reviewDisplayRatio();
}

bool StartUsingStep::showAutomaticGroup() const {
    const auto m = wizard_ ? wizard_->appModel() : nullptr;
    if (!m) return false;
    return SetupGates::setupComplete(*m) || m->engine()->lastSuccessful() == core::DriftMode::mac;
}

void StartUsingStep::componentComplete() {
    // Without a wizard or its model nothing starts and started_ stays false; once set, it keeps a
    // second call from starting another recheck.
    if (started_ || !wizard_) return;
    const auto m = wizard_->appModel();
    if (!m) return;
    started_ = true;
    // The settings column shows with the summary: one fresh reading of the basics.
    m->setup().readSetupBasics();
    auto* bridge = qobject_cast<AppModelBridge*>(wizard_->model());
    summary_ = spawn(bridge->executor(), m->op(),
                     [m, s = wizard_->setupModel()](Op op) { return recheck(m, s, std::move(op)); });
}

Awaitable<void> StartUsingStep::recheck(std::shared_ptr<AppModel> model, std::shared_ptr<ConnectionSetup> setup, Op op) {
    auto search = model->setup().discover(op);
    co_await std::move(search);
    // The search runs in demo too, but the refresh does not; a cancellation during the search also
    // ends the recheck here.
    if (model->setup().configuration().demo || !setup || op.isCancelled()) co_return;
    auto refresh = setup->refresh();
    co_await std::move(refresh);
}

std::string StartUsingStep::refusalText(const AppModel& model) {
    const auto& notice = model.userNoticeState().text;
    // Trimming only tests for blank text; the notice itself is returned as it stands.
    return text::trimWhiteSpace(notice).empty() ? std::string(refusedFallbackText) : notice;
}

std::string StartUsingStep::failureText(const AppModel& model, const std::string& error) {
    return text::trimWhiteSpace(error).empty() ? refusalText(model) : error;
}

Awaitable<bool> StartUsingStep::save(std::shared_ptr<AppModel> model, Op op) {
    // Stays false when the save throws, so an error with an empty message is still reported, with
    // the refusal's text.
    bool saved = false;
    std::string failure;
    try {
        auto saving = model->setup().saveConfigurationApplyingSpareDisplayChange(op);
        saved = co_await std::move(saving);
    } catch (const Cancelled&) {
        // A cancelled save is not reported as a failure: it passes to the caller and leaves the
        // setup message alone.
        throw;
    } catch (...) {
        failure = core::normalizeFailure(std::current_exception()).message();
    }
    // A refusal without an error still says why, as the settings sheet does.
    if (!failure.empty() || !saved) model->setup().reportSetupMessage(failureText(*model, failure));
    co_return saved;
}

Awaitable<void> StartUsingStep::saveOnly(std::shared_ptr<AppModel> model, Op op) {
    auto saving = save(model, std::move(op));
    co_await std::move(saving);
}

Awaitable<void> StartUsingStep::start(std::shared_ptr<AppModel> model, std::shared_ptr<ConnectionSetup> setup, Op op) {
    if (!model->setup().configuration().demo && !SetupGates::setupComplete(*model)) {
        if (setup) {
            auto probe = setup->performSharingProbe();
            co_await std::move(probe);
        }
        // Without a setup object no probe ran, so the readiness is unknown and the start ends with
        // that state's detail as the message.
        const auto readiness = setup ? *setup->sharingReadiness : core::ScreenSharingReadiness::unknown;
        if (readiness != core::ScreenSharingReadiness::responsive) {
            model->setup().reportSetupMessage(core::screenSharing::detail(readiness));
            co_return;
        }
    }
    // The state that enabled the button may have changed while the probe ran.
    if (!SetupGates::readyToStart(*model, setup.get())) co_return;
    auto saving = save(model, op);
    const bool saved = co_await std::move(saving);
    // save() has already reported the reason, so the start ends here without a message of its own.
    if (!saved) co_return;
    auto run = model->run(op, core::DriftMode::mac);
    co_await std::move(run);
}

}  // namespace zd::controller
