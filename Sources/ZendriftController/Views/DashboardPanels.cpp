// The recovery panel's and the failure card's operations.
#include "Platform/Workspace.hpp"
#include "ZendriftController/Views/FailureCard.hpp"
#include "ZendriftController/Views/WakeRecoveryPanel.hpp"

namespace zd::controller {

namespace {

using dashboard::qtext;

Awaitable<void> panelShortcut(std::shared_ptr<AppModel> model, Op op, core::ControllerShortcut shortcut) {
    co_await model->performShortcut(op, shortcut, "按钮");
}

Awaitable<void> panelRepairRecord(std::shared_ptr<AppModel> model, Op op) { co_await model->recoverDisplayRecord(op); }

Awaitable<void> panelRetry(std::shared_ptr<AppModel> model, Op op, core::DriftMode mode) { co_await model->run(op, mode); }

}  // namespace

OperationHandle* WakeRecoveryPanel::stop() {
    return start([](std::shared_ptr<AppModel> model, Op op) {
        return panelShortcut(std::move(model), std::move(op), core::ControllerShortcut::stop);
    });
}

std::function<bool(std::string_view)>& FailureCard::urlOpener() {
    static std::function<bool(std::string_view)> open = platform::openURL;
    return open;
}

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
            if (auto m = model()) m->openConfiguration(true);
            return nullptr;
        case dashboard::FirstAction::retry: {
            const auto mode = *state().lastRequested;
            return start([mode](std::shared_ptr<AppModel> model, Op op) {
                return panelRetry(std::move(model), std::move(op), mode);
            });
        }
    }
    return nullptr;
}

OperationHandle* FailureCard::restore() {
    return start([](std::shared_ptr<AppModel> model, Op op) {
        return panelShortcut(std::move(model), std::move(op), core::ControllerShortcut::restore);
    });
}

void FailureCard::openDisplaySettings() const { urlOpener()(dashboard::displaysSettingsURL); }

}  // namespace zd::controller
