/*
 * Gates a settings sheet's actions on the busy state of the model behind it, and runs the sheet's
 * commit as a coroutine. finish() sets saving_ and spawns commitTask(), which hands its result to
 * committed() to clear saving_ and store the failure line. Most getters compute from the model or
 * updater at the time of the call, so sync() is called after a source or a stored field changes.
 */
#include "ZendriftController/Views/DeviceSettingsView.hpp"

#include "ControllerCore/Model/Failure.hpp"
#include "Support/Cancellation.hpp"
#include "ZendriftController/Views/StartUsingStep.hpp"
#include "ZendriftController/Views/ViewRules.hpp"

namespace zd::controller {

DeviceSettingsView::DeviceSettingsView(QObject* parent) : ModelBridge(parent) { prime(); }

// A commit under way finishes without the sheet; it was never the sheet's to cancel.
DeviceSettingsView::~DeviceSettingsView() = default;

void DeviceSettingsView::setModel(QObject* model) {
    if (!replaceSource(model_, qobject_cast<AppModelBridge*>(model), this)) return;
    if (model_) {
        // The engine's and the wake recovery's busy flags count too.
        followNotifications(model_->recovery(), this);
        followNotifications(model_->engine(), this);
        // The engine can be replaced while the model stays the same, so the new one is followed
        // again here; otherwise its busy changes would go unnoticed.
        connect(model_, &AppModelBridge::engineChanged, this, [this] {
            if (model_) followNotifications(model_->engine(), this);
        });
    }
    sync();
}

void DeviceSettingsView::setConnections(QObject* connections) {
    if (replaceSource(connections_, qobject_cast<ConnectionSetupBridge*>(connections), this)) sync();
}

void DeviceSettingsView::setUpdater(QObject* updater) {
    if (replaceSource(updater_, updater, this)) sync();
}

bool DeviceSettingsView::isBusy() const {
    // Tested before the model, so a commit still counts as busy if the model has gone meanwhile.
    if (saving_) return true;
    const auto m = appModel();
    if (!m) return false;
    return m->setup().setupBusy() || m->connections().busy() || m->engine()->isBusy() || m->recovery().isActive();
}

bool DeviceSettingsView::demo() const {
    const auto m = appModel();
    return m && m->setup().configuration().demo;
}

QString DeviceSettingsView::deviceLine() const {
    const auto m = appModel();
    if (!m || m->setup().configuration().deviceName.empty()) return viewText(noDeviceText);
    return gadget::text(m->setup().configuration().deviceName);
}

bool DeviceSettingsView::deferringInstall() const {
    // Read by name because the updater is a plain QObject; a missing property gives an invalid
    // QVariant, which reads as false.
    return updater_ && updater_->property("isDeferringInstall").toBool();
}

QString DeviceSettingsView::updateFailureLine() const { return zd::controller::updateFailureLine(updater_); }

void DeviceSettingsView::finish() {
    const auto m = appModel();
    if (!m || saving_ || isBusy()) return;
    // Set before the spawn, so another finish(), cancel() or restartWizard() returns at its guard
    // while the commit runs.
    saving_ = true;
    saveFailure_.clear();
    sync();
    commit_ = spawn(model_->executor(), m->op(),
                    [self = QPointer(this), m](Op op) { return commitTask(self, m, std::move(op)); });
}

// Static, with the view held weakly and the model shared: the model lasts through the commit,
// while the sheet may be destroyed during the wait, so view is tested before each use.
Awaitable<void> DeviceSettingsView::commitTask(QPointer<DeviceSettingsView> view, std::shared_ptr<AppModel> model, Op op) {
    QString failure;
    try {
        auto saving = model->setup().saveConfigurationApplyingSpareDisplayChange(op);
        const bool saved = co_await std::move(saving);
        if (!saved) failure = gadget::text(StartUsingStep::refusalText(*model));
    } catch (const Cancelled&) {
        if (view) view->committed({});
        throw;
    } catch (...) {
        failure = gadget::text(StartUsingStep::failureText(*model, core::normalizeFailure(std::current_exception()).message()));
    }
    // An empty failure means the configuration was saved.
    if (view) view->committed(std::move(failure));
}

void DeviceSettingsView::committed(QString failure) {
    saveFailure_ = std::move(failure);
    saving_ = false;
    sync();
}

void DeviceSettingsView::cancel() {
    const auto m = appModel();
    if (!m || isBusy()) return;
    m->setup().closeConfiguration(true);
}

void DeviceSettingsView::restartWizard() {
    const auto m = appModel();
    if (!m || isBusy()) return;
    m->setup().restartSetupWizard();
}

void DeviceSettingsView::componentComplete() {
    const auto m = appModel();
    if (!m) return;
    highlightRatio_ = m->setup().reviewDisplayRatio();
    // A demo configuration keeps the highlight but gets no scroll target.
    scrollTarget_ = highlightRatio_ && !m->setup().configuration().demo ? viewText(displaySection) : QString();
    sync();
}

}  // namespace zd::controller
