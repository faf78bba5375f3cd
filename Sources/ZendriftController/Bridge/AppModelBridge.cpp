#include "ZendriftController/Bridge/AppModelBridge.hpp"

#include <QMetaMethod>
#include <QMetaProperty>

namespace zd::controller {

namespace {

Awaitable<void> appStopRecoveryHolding(std::shared_ptr<AppModel> model) { co_await model->stopRecovery(); }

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

OperationHandle* AppModelBridge::stopRecovery() {
    return OperationHandle::start(executor_, Op(clock_), [model = model_](Op) { return appStopRecoveryHolding(model); });
}

}  // namespace zd::controller
