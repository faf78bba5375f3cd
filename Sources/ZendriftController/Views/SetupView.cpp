/*
 * Decides what the setup wizard shows and which of its actions may run. The gates and getters
 * compute their answers from the app model, the connection setup and the updater on each call, and
 * changes to the object's own flags or sources are followed by sync(). Actions test their gates
 * again before they touch the model, so a call that doesn't come from an enabled button is held to
 * the same rules. Finishing actions run as tasks on the model's executor, and showing the help or
 * conditions groups triggers a reading of the basics.
 */
#include "ZendriftController/Views/SetupView.hpp"

#include <algorithm>

#include "ZendriftController/Views/StartUsingStep.hpp"
#include "ZendriftController/Views/ViewRules.hpp"

namespace zd::controller {

namespace {

// The model is a by-value parameter, so the coroutine's frame keeps it alive until the export
// ends.
Awaitable<void> setupViewExport(std::shared_ptr<AppModel> model, Op op) { co_await model->diagnosis().exportDiagnostics(op); }

}  // namespace

bool SetupGates::isBusy(const AppModel& model) { return model.setup().setupBusy() || model.connections().busy(); }

// Demo needs no device. Otherwise the chosen id has to be in the present device list, so an empty
// list fails.
bool SetupGates::targetAvailable(const AppModel& model) {
    const auto& c = model.setup().configuration();
    if (c.demo) return true;
    return std::any_of(model.setup().devices().begin(), model.setup().devices().end(),
                       [&](const core::Device& d) { return d.id == c.deviceID; });
}

// A readable, valid configuration, an available target and finished pairing are required in each
// case. Beyond that one of three is enough: demo, a setup completed earlier, or responsive screen
// sharing. A first real setup with a null setup therefore fails, while a completed one passes.
bool SetupGates::readyToStart(const AppModel& model, const ConnectionSetup* setup) {
    if (!model.setup().configurationReadIssue().empty()) return false;
    if (!model.setup().configuration().isValid() || !targetAvailable(model) || !model.canContinuePairing()) return false;
    const bool responsive = setup && *setup->sharingReadiness == core::ScreenSharingReadiness::responsive;
    return model.setup().configuration().demo || setupComplete(model) || responsive;
}

SetupView::SetupView(QObject* parent) : ModelBridge(parent) { prime(); }

SetupView::~SetupView() = default;

void SetupView::setModel(QObject* model) {
    if (replaceSource(model_, qobject_cast<AppModelBridge*>(model), this)) sync();
}

void SetupView::setConnections(QObject* connections) {
    if (replaceSource(connections_, qobject_cast<ConnectionSetupBridge*>(connections), this)) sync();
}

// Kept as a plain QObject because its values are read by property name, not through a type.
void SetupView::setUpdater(QObject* updater) {
    if (replaceSource(updater_, updater, this)) sync();
}

// Callers hold the returned shared pointer for the length of their work; null means no model is
// set.
std::shared_ptr<AppModel> SetupView::appModel() const { return model_ ? model_->model() : nullptr; }

std::shared_ptr<ConnectionSetup> SetupView::setupModel() const { return connections_ ? connections_->model() : nullptr; }

void SetupView::setShowAdvancedDisplay(bool shown) {
    showAdvancedDisplay_ = shown;
    sync();
}

void SetupView::setShowRuntimeConditions(bool shown) {
    // Compared before the flag is overwritten, so only the change from hidden to shown reads the
    // basics; setting true twice reads once.
    const bool opened = shown && !showRuntimeConditions_;
    showRuntimeConditions_ = shown;
    sync();
    if (opened) readBasics();
}

void SetupView::setShowHelp(bool shown) {
    const bool opened = shown && !showHelp_;
    showHelp_ = shown;
    sync();
    if (opened) {
        // The hint noted in the draft is what componentComplete() looks for to open the help
        // again.
        if (auto m = appModel()) m->setup().draft().markSetupHintRead(std::string(connectionHelpHint));
    }
    checkHelpShown();
}

// The help group's content is shown when it is expanded on the first step; every showing reads
// the basics, collapsing reads nothing.
void SetupView::checkHelpShown() {
    // With the help open, going from step 0 to step 1 makes shown false, and coming back makes it
    // true again, which counts as a new appearance. The flag is stored before the reading, so a
    // nested call sees the content as already shown.
    const bool shown = complete_ && showHelp_ && content() == QStringLiteral("chooseDevice");
    const bool appeared = shown && !helpContentShown_;
    helpContentShown_ = shown;
    if (appeared) readBasics();
}

bool SetupView::isBusy() const {
    const auto m = appModel();
    return m && SetupGates::isBusy(*m);
}

bool SetupView::targetAvailable() const {
    const auto m = appModel();
    return m && SetupGates::targetAvailable(*m);
}

bool SetupView::readyToStart() const {
    const auto m = appModel();
    return m && SetupGates::readyToStart(*m, setupModel().get());
}

bool SetupView::setupComplete() const {
    const auto m = appModel();
    return m && SetupGates::setupComplete(*m);
}

bool SetupView::hasReadIssue() const {
    const auto m = appModel();
    return m && !m->setup().configurationReadIssue().empty();
}

bool SetupView::demo() const {
    const auto m = appModel();
    return m && m->setup().configuration().demo;
}

int SetupView::step() const {
    const auto m = appModel();
    return m ? m->setup().draft().setupStep() : 0;
}

QString SetupView::stepCounter() const {
    if (!model_ || hasReadIssue()) return {};
    return QString::number(step() + 1) + QStringLiteral(" / 3");
}

QString SetupView::content() const {
    if (!model_) return {};
    // An unreadable configuration comes before any step, so no step's content is shown over it.
    if (hasReadIssue()) return QStringLiteral("readIssue");
    switch (step()) {
        case 0: return QStringLiteral("chooseDevice");
        case 1: return demo() ? QStringLiteral("demoConnection") : QStringLiteral("connection");
        default: return QStringLiteral("startUsing");
    }
}

// Each step has its own gate: step 0 asks for a valid configuration and an available target, step
// 1 for the pairing. On the last step showNext() is already false.
bool SetupView::nextEnabled() const {
    const auto m = appModel();
    if (!m || !showNext()) return false;
    if (step() == 0) return m->setup().configuration().isValid() && SetupGates::targetAvailable(*m);
    return m->canContinuePairing();
}

bool SetupView::saveOnlyEnabled() const {
    const auto m = appModel();
    return m && showSaveOnly() && m->setup().configuration().isValid();
}

bool SetupView::startEnabled() const {
    const auto setup = setupModel();
    // readyToStart() doesn't look at a running probe, so it is tested here. Without a connection
    // setup no probe counts as running.
    const bool probing = setup && *setup->sharingProbeInFlight;
    return showStart() && readyToStart() && !probing;
}

bool SetupView::deferringInstall() const {
    // An updater without this property yields an invalid variant, which reads as false.
    return updater_ && updater_->property("isDeferringInstall").toBool();
}

void SetupView::close() {
    const auto m = appModel();
    if (!m || SetupGates::isBusy(*m)) return;
    m->setup().closeConfiguration(true);
}

void SetupView::askDiscard() {
    // Only raises the question; the draft is untouched until discard().
    if (!discardEnabled() || isBusy()) return;
    confirmDiscard_ = true;
    sync();
}

void SetupView::discard() {
    // The question is taken down before the model drops the draft.
    confirmDiscard_ = false;
    sync();
    if (auto m = appModel()) m->setup().discardSetupDraft();
}

void SetupView::keepEditing() {
    confirmDiscard_ = false;
    sync();
}

void SetupView::back() {
    const auto m = appModel();
    if (!m || !showBack() || SetupGates::isBusy(*m)) return;
    // showBack() requires step 1 or more, so the step can't fall below 0.
    m->setup().draft().setSetupStep(m->setup().draft().setupStep() - 1);
}

void SetupView::next() {
    const auto m = appModel();
    if (!m || !nextEnabled() || SetupGates::isBusy(*m)) return;
    // nextEnabled() requires step 0 or 1, so this goes no further than step 2.
    m->setup().draft().setSetupStep(m->setup().draft().setupStep() + 1);
}

void SetupView::retryConfigurationRead() {
    const auto m = appModel();
    if (!m || SetupGates::isBusy(*m)) return;
    m->setup().retryConfigurationRead();
}

void SetupView::exportDiagnostics() {
    const auto m = appModel();
    if (!m) return;
    // Unlike the finishing actions, an export isn't held back while busy and isn't kept in
    // finishing_.
    spawn(model_->executor(), m->op(), [m](Op op) { return setupViewExport(m, std::move(op)); });
}

void SetupView::changeRuntime(bool demo) {
    if (auto m = appModel()) m->setup().changeRuntime(demo);
}

void SetupView::readBasics() {
    if (auto m = appModel()) m->setup().readSetupBasics();
}

void SetupView::saveOnly() {
    const auto m = appModel();
    if (!m || !saveOnlyEnabled() || SetupGates::isBusy(*m)) return;
    // The task captures the model itself instead of this view, and its handle is kept in
    // finishing_.
    finishing_ = spawn(model_->executor(), m->op(), [m](Op op) { return StartUsingStep::saveOnly(m, std::move(op)); });
}

void SetupView::start() {
    const auto m = appModel();
    if (!m || !startEnabled() || SetupGates::isBusy(*m)) return;
    // The connection setup is captured along with the model and may be null here if the setup was
    // completed before or demo is on.
    finishing_ = spawn(model_->executor(), m->op(),
                       [m, s = setupModel()](Op op) { return StartUsingStep::start(m, s, std::move(op)); });
}

void SetupView::componentComplete() {
    complete_ = true;
    if (const auto m = appModel()) {
        const auto& draft = m->setup().draft().setupDraft();
        // The flags are set directly, because setShowHelp() would mark the hint as read and check
        // the help's content before the rest is restored.
        showHelp_ = draft && draft->readHints.count(std::string(connectionHelpHint)) > 0;
        showAdvancedDisplay_ = m->setup().reviewDisplayRatio();
        sync();
        m->setup().draft().persistSetupDraft();
    }
    // Connected after the restoring sync(), so that signals from it don't start a reading. The
    // call below then covers help that is already open on the first step.
    connect(this, &SetupView::contentChanged, this, &SetupView::checkHelpShown);
    checkHelpShown();
}

}  // namespace zd::controller
