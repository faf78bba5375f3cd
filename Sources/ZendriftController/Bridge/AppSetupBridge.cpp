/*
 * Forwards QML's setup calls to the app model, turning Qt strings and gadgets into model types on
 * the way in and a failed save into text on the way out. Plain calls run at once on the caller's
 * thread. The two that return a handle go through start or startWithResult, which pass a coroutine
 * body to the stored executor with an Op made from the stored clock. Calls whose effect the model
 * may not announce end in sync().
 */
#include "ZendriftController/Bridge/AppSetupBridge.hpp"

#include <string>

namespace zd::controller {

AppSetupBridge::AppSetupBridge(std::shared_ptr<AppModel> model, asio::any_io_executor executor,
                               std::shared_ptr<Clock> clock, QObject* parent)
    : ModelBridge(parent), model_(std::move(model)), executor_(std::move(executor)), clock_(std::move(clock)) {}

QStringList AppSetupBridge::setupReadHints() const {
    QStringList hints;
    // Without a draft the loop is skipped and QML gets an empty list.
    if (const auto& draft = model_->setup().draft().setupDraft())
        for (const auto& h : draft->readHints) hints.append(gadget::text(h));
    return hints;
}

void AppSetupBridge::setConfiguration(const ConfigurationGadget& configuration) {
    model_->setup().setConfiguration(configuration.toModel());
}

void AppSetupBridge::setSetupStep(int step) {
    model_->setup().draft().setSetupStep(step);
}

void AppSetupBridge::retryConfigurationRead() {
    model_->setup().retryConfigurationRead();
}

bool AppSetupBridge::persistSetupDraft() {
    // The result is kept first, so sync() runs whether or not the draft was written.
    const bool ok = model_->setup().draft().persistSetupDraft();
    sync();
    return ok;
}

OperationHandle* AppSetupBridge::start(OperationHandle::Body body) {
    return OperationHandle::start(executor_, Op(clock_), std::move(body));
}

OperationHandle* AppSetupBridge::startWithResult(OperationHandle::ResultBody body) {
    return OperationHandle::startWithResult(executor_, Op(clock_), std::move(body));
}

void AppSetupBridge::openConfiguration(bool reviewDisplay) {
    model_->setup().openConfiguration(reviewDisplay);
}

void AppSetupBridge::closeConfiguration(bool saveDraft) {
    model_->setup().closeConfiguration(saveDraft);
    sync();
}

void AppSetupBridge::restartSetupWizard() {
    model_->setup().restartSetupWizard();
}

void AppSetupBridge::requestQuit() {
    model_->setup().requestQuit();
    sync();
}

void AppSetupBridge::discardSetupDraft() {
    model_->setup().discardSetupDraft();
    sync();
}

void AppSetupBridge::markSetupHintRead(const QString& hint) {
    model_->setup().draft().markSetupHintRead(gadget::text(hint));
    // The hints live in the draft, which announces nothing of its own.
    sync();
}

void AppSetupBridge::changeRuntime(bool demo) {
    model_->setup().changeRuntime(demo);
}

OperationHandle* AppSetupBridge::discover() {
    // Captures the shared model and not the bridge, so the coroutine still holds what it uses if
    // the bridge goes first.
    return start([model = model_](Op op) {
        return holding(model, std::move(op), [](AppModel& a, Op o) { return a.setup().discover(std::move(o)); });
    });
}

void AppSetupBridge::selectDevice(const QString& id) {
    model_->setup().selectDevice(gadget::text(id));
}

void AppSetupBridge::readSetupBasics() {
    model_->setup().readSetupBasics();
}

void AppSetupBridge::setSetupMessage(const QString& message) {
    model_->setup().reportSetupMessage(gadget::text(message));
}

// An empty string means the save went through; otherwise it carries the what() text of the
// std::exception that stopped it. Exceptions of other types pass on to the caller.
QString AppSetupBridge::saveConfiguration() {
    QString failure;
    try {
        model_->setup().saveConfiguration();
    } catch (const std::exception& e) {
        failure = QString::fromUtf8(e.what());
    }
    // Reached after a failed save too, because the catch above ends the exception.
    sync();
    return failure;
}

OperationHandle* AppSetupBridge::saveConfigurationApplyingSpareDisplayChange() {
    return startWithResult([model = model_](Op op) {
        return answering(model, std::move(op), [](AppModel& a, Op o) {
            return a.setup().saveConfigurationApplyingSpareDisplayChange(std::move(o));
        });
    });
}

}  // namespace zd::controller
