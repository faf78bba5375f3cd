// The recovery panel's and the failure card's operations.
#include "ZendriftController/Views/FailureCard.hpp"
#include "ZendriftController/Views/ViewWorkspace.hpp"
#include "ZendriftController/Views/WakeRecoveryPanel.hpp"

namespace zd::controller {

namespace {

using dashboard::qtext;

// Parameters are taken by value, so the coroutine frame keeps the model and the operation alive
// until recoverDisplayRecord has finished.
Awaitable<void> panelRepairRecord(std::shared_ptr<AppModel> model, Op op) { co_await model->recoveryActions().recoverDisplayRecord(op); }

}  // namespace

OperationHandle* WakeRecoveryPanel::stop() { return startShortcut(core::ControllerShortcut::stop); }

// The function-local static is handed out by reference, so assigning through it replaces the
// opener for every FailureCard; openDisplaySettings looks it up anew on each call.
std::function<bool(std::string_view)>& FailureCard::urlOpener() {
    static std::function<bool(std::string_view)> open = ViewWorkspace::openSettings;
    return open;
}

// The failure is dereferenced right after shown(), so that test has to stay first.
QString FailureCard::warning() const {
    if (!shown() || !dashboard::isSpareDisplayFailure(state().failure->code())) return {};
    return qtext(dashboard::spareDisplayWarning);
}

QString FailureCard::firstAction() const {
    if (!shown()) return {};
    switch (dashboard::firstAction(state().failure->code())) {
        case dashboard::FirstAction::repairRecord: return QStringLiteral("repairRecord");
        case dashboard::FirstAction::reviewRatio: return QStringLiteral("reviewRatio");
        case dashboard::FirstAction::retry: return QStringLiteral("retry");
    }
    return {};
}

QString FailureCard::firstActionTitle() const {
    if (!shown()) return {};
    return qtext(dashboard::firstActionTitle(dashboard::firstAction(state().failure->code())));
}

OperationHandle* FailureCard::performFirstAction() {
    if (!firstActionEnabled()) return nullptr;
    switch (dashboard::firstAction(state().failure->code())) {
        case dashboard::FirstAction::repairRecord:
            return start([](std::shared_ptr<AppModel> model, Op op) { return panelRepairRecord(std::move(model), std::move(op)); });
        case dashboard::FirstAction::reviewRatio:
            // Opening the configuration is not a tracked operation, so the handle is null here
            // just as it is for a disabled action.
            if (auto m = model()) m->setup().openConfiguration(true);
            return nullptr;
        // The dereference needs a value in lastRequested, which dashboard::firstActionEnabled
        // demands before it allows a retry.
        case dashboard::FirstAction::retry: return startRun(*state().lastRequested);
    }
    return nullptr;
}

OperationHandle* FailureCard::restore() { return startShortcut(core::ControllerShortcut::restore); }

void FailureCard::openDisplaySettings() const {
    // A true result ends the matter; on false the user is told through the model's notice,
    // provided there still is a model.
    if (urlOpener()(dashboard::displaysSettingsURL)) return;
    if (const auto m = model()) m->setNotice(UserNoticeState::fromMessage(std::string(dashboard::displaysSettingsUnavailable)));
}

}  // namespace zd::controller
