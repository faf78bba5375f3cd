#include "ZendriftController/Bridge/AppModelBridge.hpp"

#include <QMetaMethod>
#include <QMetaProperty>

#include <string>

#include "Support/Error.hpp"

namespace zd::controller {

namespace {

// Each operation holds the model until it ends.
Awaitable<void> appStopRecoveryHolding(std::shared_ptr<AppModel> model) { co_await model->stopRecovery(); }

Awaitable<void> appRunHolding(std::shared_ptr<AppModel> model, Op op, core::DriftMode mode) {
    auto work = model->run(std::move(op), mode);
    co_await std::move(work);
}

Awaitable<void> appShortcutHolding(std::shared_ptr<AppModel> model, Op op, core::ControllerShortcut shortcut,
                                   std::string source) {
    auto work = model->performShortcut(std::move(op), shortcut, std::move(source));
    co_await std::move(work);
}

Awaitable<QVariant> appDisconnectHolding(std::shared_ptr<AppModel> model, Op op) {
    auto work = model->disconnectInput(std::move(op));
    const bool ok = co_await std::move(work);
    co_return QVariant(ok);
}

Awaitable<void> appRecordRepairHolding(std::shared_ptr<AppModel> model, Op op) {
    auto work = model->recoverDisplayRecord(std::move(op));
    co_await std::move(work);
}

Awaitable<QVariant> appRecoveryTestHolding(std::shared_ptr<AppModel> model, Op op) {
    auto work = model->runRecoveryTest(std::move(op));
    const bool passed = co_await std::move(work);
    co_return QVariant(passed);
}

Awaitable<void> appDiagnoseHolding(std::shared_ptr<AppModel> model, Op op) {
    auto work = model->diagnose(std::move(op));
    co_await std::move(work);
}

Awaitable<void> appExportHolding(std::shared_ptr<AppModel> model, Op op) {
    auto work = model->exportDiagnostics(std::move(op));
    co_await std::move(work);
}

Awaitable<void> appDiscoverHolding(std::shared_ptr<AppModel> model, Op op) {
    auto work = model->discover(std::move(op));
    co_await std::move(work);
}

Awaitable<QVariant> appSaveHolding(std::shared_ptr<AppModel> model, Op op) {
    auto work = model->saveConfigurationApplyingSpareDisplayChange(std::move(op));
    const bool saved = co_await std::move(work);
    co_return QVariant(saved);
}

Awaitable<void> appLoginHolding(std::shared_ptr<AppModel> model, Op op, bool enabled) {
    auto work = model->setLoginAtLaunch(std::move(op), enabled);
    co_await std::move(work);
}

// A name QML got wrong: the handle fails with it, and nothing runs.
Awaitable<void> appRefused(std::string text) {
    throw Error(text);
    co_return;
}

QString appRaw(std::string_view raw) { return QString::fromUtf8(raw.data(), qsizetype(raw.size())); }

}  // namespace

AppModelBridge::AppModelBridge(std::shared_ptr<AppModel> model, asio::any_io_executor executor,
                               std::shared_ptr<Clock> clock, QObject* parent)
    : ModelBridge(parent), model_(std::move(model)), executor_(std::move(executor)), clock_(std::move(clock)) {
    recovery_ = new WakeRecoveryBridge(model_->recovery(), this);
    follow(recovery_);
    bindEngine();
    modelChanges_ = model_->observe([this](const std::string& name) {
        if (name == "engine") bindEngine();
        sync();
    });
    prime();
}

AppModelBridge::~AppModelBridge() {
    modelChanges_.reset();
    // The child adapters go while the model they read is still there.
    delete engine_;
    delete recovery_;
}

void AppModelBridge::follow(QObject* other) {
    const QMetaMethod slot = staticMetaObject.method(staticMetaObject.indexOfSlot("sync()"));
    const QMetaObject* meta = other->metaObject();
    for (int i = 0; i < meta->propertyCount(); ++i) {
        const QMetaProperty p = meta->property(i);
        if (p.hasNotifySignal()) connect(other, p.notifySignal(), this, slot, Qt::UniqueConnection);
    }
}

void AppModelBridge::bindEngine() {
    if (engine_ && engine_->model() == model_->engine()) return;
    auto* old = engine_;
    engine_ = new TransitionEngineBridge(model_->engine(), executor_, clock_, this);
    follow(engine_);
    Q_EMIT engineChanged();
    if (old) old->deleteLater();
}

QStringList AppModelBridge::setupReadHints() const {
    QStringList hints;
    if (const auto& draft = model_->setupDraft())
        for (const auto& h : draft->readHints) hints.append(gadget::text(h));
    return hints;
}

UserNoticeGadget AppModelBridge::userNoticeState() const {
    UserNoticeGadget g;
    g.text = gadget::text(model_->userNoticeState().text);
    g.severity = model_->userNoticeState().severity == UserNoticeSeverity::attention ? QStringLiteral("attention")
                                                                                     : QStringLiteral("normal");
    return g;
}

QString AppModelBridge::demoFault() const { return appRaw(core::rawValue(model_->demo()->fault)); }

void AppModelBridge::setDemoFault(const QString& fault) {
    const auto parsed = core::demoFaultFromRaw(gadget::text(fault));
    if (!parsed) return;
    model_->demo()->fault = *parsed;
    sync();
}

QStringList AppModelBridge::demoFaults() const {
    QStringList out;
    for (const auto f : core::allDemoFaults) out.append(appRaw(core::rawValue(f)));
    return out;
}

bool AppModelBridge::modeActionsAvailable() const { return model_->modeActionsAvailable(); }

void AppModelBridge::setConfiguration(const ConfigurationGadget& configuration) {
    model_->setConfiguration(configuration.toModel());
}

void AppModelBridge::setSetupStep(int step) { model_->setSetupStep(step); }

void AppModelBridge::retryConfigurationRead() { model_->retryConfigurationRead(); }

bool AppModelBridge::persistSetupDraft() {
    const bool ok = model_->persistSetupDraft();
    sync();
    return ok;
}

void AppModelBridge::clearIPadGuidanceNotice() { model_->clearIPadGuidanceNotice(); }

OperationHandle* AppModelBridge::start(OperationHandle::Body body) {
    return OperationHandle::start(executor_, Op(clock_), std::move(body));
}

OperationHandle* AppModelBridge::startWithResult(OperationHandle::ResultBody body) {
    return OperationHandle::startWithResult(executor_, Op(clock_), std::move(body));
}

OperationHandle* AppModelBridge::stopRecovery() {
    return start([model = model_](Op) { return appStopRecoveryHolding(model); });
}

QVariantList AppModelBridge::modes() const { return gadgetList<ModeGadget>(core::allDriftModes); }

QVariantList AppModelBridge::shortcuts() const { return gadgetList<ShortcutGadget>(core::allControllerShortcuts); }

OperationHandle* AppModelBridge::run(const QString& mode) {
    const auto parsed = core::driftModeFromRaw(gadget::text(mode));
    if (!parsed) return start([text = "未知的模式：" + gadget::text(mode)](Op) { return appRefused(text); });
    return start([model = model_, m = *parsed](Op op) { return appRunHolding(model, std::move(op), m); });
}

OperationHandle* AppModelBridge::performShortcut(const QString& shortcut, const QString& source) {
    const auto parsed = shortcutFromName(shortcut);
    if (!parsed) return start([text = "未知的快捷操作：" + gadget::text(shortcut)](Op) { return appRefused(text); });
    return start([model = model_, s = *parsed, from = gadget::text(source)](Op op) {
        return appShortcutHolding(model, std::move(op), s, from);
    });
}

void AppModelBridge::recoverConnection() { model_->recoverConnection(); }

OperationHandle* AppModelBridge::disconnectInput() {
    return startWithResult([model = model_](Op op) { return appDisconnectHolding(model, std::move(op)); });
}

OperationHandle* AppModelBridge::recoverDisplayRecord() {
    return start([model = model_](Op op) { return appRecordRepairHolding(model, std::move(op)); });
}

OperationHandle* AppModelBridge::runRecoveryTest() {
    return startWithResult([model = model_](Op op) { return appRecoveryTestHolding(model, std::move(op)); });
}

OperationHandle* AppModelBridge::diagnose() {
    return start([model = model_](Op op) { return appDiagnoseHolding(model, std::move(op)); });
}

void AppModelBridge::openConfiguration(bool reviewDisplay) { model_->openConfiguration(reviewDisplay); }

void AppModelBridge::closeConfiguration(bool saveDraft) {
    model_->closeConfiguration(saveDraft);
    sync();
}

void AppModelBridge::restartSetupWizard() { model_->restartSetupWizard(); }

void AppModelBridge::requestQuit() {
    model_->requestQuit();
    sync();
}

OperationHandle* AppModelBridge::exportDiagnostics() {
    return start([model = model_](Op op) { return appExportHolding(model, std::move(op)); });
}

void AppModelBridge::discardSetupDraft() {
    model_->discardSetupDraft();
    sync();
}

void AppModelBridge::markSetupHintRead(const QString& hint) {
    model_->markSetupHintRead(gadget::text(hint));
    // The hints live in the draft, which announces nothing of its own.
    sync();
}

void AppModelBridge::changeRuntime(bool demo) { model_->changeRuntime(demo); }

OperationHandle* AppModelBridge::discover() {
    return start([model = model_](Op op) { return appDiscoverHolding(model, std::move(op)); });
}

void AppModelBridge::selectDevice(const QString& id) { model_->selectDevice(gadget::text(id)); }

void AppModelBridge::readSetupBasics() { model_->readSetupBasics(); }

void AppModelBridge::setSetupMessage(const QString& message) { model_->reportSetupMessage(gadget::text(message)); }

QString AppModelBridge::saveConfiguration() {
    QString failure;
    try {
        model_->saveConfiguration();
    } catch (const std::exception& e) {
        failure = QString::fromUtf8(e.what());
    }
    sync();
    return failure;
}

OperationHandle* AppModelBridge::saveConfigurationApplyingSpareDisplayChange() {
    return startWithResult([model = model_](Op op) { return appSaveHolding(model, std::move(op)); });
}

OperationHandle* AppModelBridge::setLoginAtLaunch(bool enabled) {
    return start([model = model_, enabled](Op op) { return appLoginHolding(model, std::move(op), enabled); });
}

void AppModelBridge::refreshLoginItemStatus(bool force) { model_->refreshLoginItemStatus(force); }

}  // namespace zd::controller
