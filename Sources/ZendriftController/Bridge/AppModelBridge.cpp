/*
 * Carries the app model's announcements to QML and QML's calls back to the model. Construction
 * turns property names into meta-object indices; each announcement then looks up its indices and
 * re-reads them together with the computed values. The engine's and the recovery's adapters are
 * children whose notify signals re-read the computed values as well. Asynchronous calls return a
 * handle at once, and their work keeps its own shared pointer to the model.
 */
#include "ZendriftController/Bridge/AppModelBridge.hpp"

#include <QMetaMethod>
#include <QMetaProperty>

#include <string>

#include "Support/Error.hpp"

namespace zd::controller {

namespace {

// A name QML got wrong: the handle fails with it, and nothing runs.
Awaitable<void> appRefused(std::string text) {
    // The text is taken by value because the coroutine may run after the caller's string is gone.
    throw Error(text);
    // Never reached, but it makes the function a coroutine: without it the throw would leave the
    // call itself instead of failing the handle's operation.
    co_return;
}

// The size is passed along because a string_view need not end in a null character.
QString appRaw(std::string_view raw) { return QString::fromUtf8(raw.data(), qsizetype(raw.size())); }

// The adapter's properties each of the model's announcements feeds; the computed ones below are
// read after every announcement.
struct AppFeed {
    AppModelProperty property;
    const char* reads;
};
// Each name must be a property of the adapter or its bases, or the constructor's precondition
// fails. An announcement without a row here, such as engine, re-reads the computed values only.
constexpr AppFeed appFeeds[] = {
    {AppModelProperty::configuration, "configuration"},
    {AppModelProperty::appliedConfiguration, "appliedConfiguration"},
    {AppModelProperty::devices, "devices"},
    {AppModelProperty::showSetup, "showSetup"},
    {AppModelProperty::settingsMode, "settingsMode"},
    {AppModelProperty::setupMessage, "setupMessage"},
    {AppModelProperty::configurationReadIssue, "configurationReadIssue"},
    {AppModelProperty::setupBusy, "setupBusy"},
    {AppModelProperty::setupStep, "setupStep"},
    {AppModelProperty::setupDraftNotice, "setupDraftNotice"},
    {AppModelProperty::reviewDisplayRatio, "reviewDisplayRatio"},
    {AppModelProperty::setupBasics, "setupBasics"},
    {AppModelProperty::connectionReport, "connectionReport"},
    {AppModelProperty::diagnosisBusy, "diagnosisBusy"},
    {AppModelProperty::loginItemStatus, "loginItemStatus"},
    {AppModelProperty::loginItemBusy, "loginItemBusy"},
    {AppModelProperty::displayHotKeyStatus, "displayHotKeyStatus"},
    {AppModelProperty::userNoticeState, "userNoticeState"},
    {AppModelProperty::ipadGuidanceNotice, "ipadGuidanceNotice"},
    {AppModelProperty::releasingIPad, "releasingIPad"},
    {AppModelProperty::stoppingRecovery, "stoppingRecovery"},
    {AppModelProperty::ownershipReleased, "ownershipReleased"},
    {AppModelProperty::awaitingIPadConnection, "awaitingIPadConnection"},
};
// What the engine, the recovery and the other adapters' state feed as well; the read hints live
// in the setup draft, which announces nothing of its own.
constexpr const char* appComputed[] = {"canContinuePairing", "modeActionsAvailable", "connectionTitle",
                                       "launcherReadiness", "setupReadHints"};

}  // namespace

// The index tables and both child adapters must be ready before the model is observed, since the
// callback uses them.
AppModelBridge::AppModelBridge(std::shared_ptr<AppModel> model, asio::any_io_executor executor,
                               std::shared_ptr<Clock> clock, QObject* parent)
    : AppSetupBridge(std::move(model), std::move(executor), std::move(clock), parent) {
    const QMetaObject* meta = metaObject();
    const auto index = [meta](const char* name) {
        const int i = meta->indexOfProperty(name);
        ZD_PRECONDITION(i >= 0, "the app model's adapter has no property of this name");
        return i;
    };
    // Filled before the loop below, which copies it into each list: setupBusy ends with its own
    // index and the five computed ones, six in all.
    for (const char* name : appComputed) computed_.push_back(index(name));
    for (const auto& feed : appFeeds) {
        auto& reads = feeds_[feed.property];
        reads.push_back(index(feed.reads));
        reads.insert(reads.end(), computed_.begin(), computed_.end());
    }
    recovery_ = new WakeRecoveryBridge(model_->recovery(), this);
    follow(recovery_);
    bindEngine();
    modelChanges_ = model_->observe([this](AppModelProperty property) {
        // The engine is rebound first, so the computed values are re-read with the new adapter
        // already in place.
        if (property == AppModelProperty::engine) bindEngine();
        const auto fed = feeds_.find(property);
        syncProperties(fed == feeds_.end() ? computed_ : fed->second);
    });
    prime();
}

AppModelBridge::~AppModelBridge() {
    // The callback captures this, so the subscription ends before anything it uses is taken down.
    modelChanges_.reset();
    // The child adapters go while the model they read is still there.
    delete engine_;
    // Deleting a child also takes it off its parent's list, so QObject's destructor does not
    // delete it again.
    delete recovery_;
}

// Works through the meta-object, so it accepts an adapter of any type. The slot is looked up by
// its text, which must match the declaration of syncComputed exactly.
void AppModelBridge::follow(QObject* other) {
    const QMetaMethod slot = staticMetaObject.method(staticMetaObject.indexOfSlot("syncComputed()"));
    const QMetaObject* meta = other->metaObject();
    for (int i = 0; i < meta->propertyCount(); ++i) {
        const QMetaProperty p = meta->property(i);
        // Constant properties have no notify signal and are passed over. Several properties may
        // share one signal; the unique connection keeps that to a single re-read, also when the
        // same object is followed twice.
        if (p.hasNotifySignal()) connect(other, p.notifySignal(), this, slot, Qt::UniqueConnection);
    }
}

void AppModelBridge::syncComputed() { syncProperties(computed_); }

// Does nothing while the adapter already wraps the model's current engine; the constructor's call
// finds none and creates the first.
void AppModelBridge::bindEngine() {
    if (engine_ && engine_->model() == model_->engine()) return;
    auto* old = engine_;
    engine_ = new TransitionEngineBridge(model_->engine(), executor_, clock_, this);
    follow(engine_);
    // Emitted once engine_ points to the new adapter, so that bindings reading it now get the new
    // one.
    Q_EMIT engineChanged();
    // Deferred to the event loop, because QML or a signal of the old adapter may still be using it
    // at this point.
    if (old) old->deleteLater();
}

UserNoticeGadget AppModelBridge::userNoticeState() const {
    UserNoticeGadget g;
    g.text = gadget::text(model_->userNoticeState().text);
    // Any severity other than attention reads as "normal".
    g.severity = model_->userNoticeState().severity == UserNoticeSeverity::attention ? QStringLiteral("attention")
                                                                                     : QStringLiteral("normal");
    return g;
}

QString AppModelBridge::demoFault() const { return appRaw(core::rawValue(model_->demo()->fault)); }

// A text that names no fault is ignored and the current fault stays. No row of appFeeds covers
// demoFault, so the setter calls for the re-read itself.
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

void AppModelBridge::clearIPadGuidanceNotice() { model_->clearIPadGuidanceNotice(); }

OperationHandle* AppModelBridge::stopRecovery() {
    // Captures the shared pointer and not this, so the work does not depend on the adapter still
    // being there.
    return start([model = model_](Op op) {
        return holding(model, std::move(op), [](AppModel& a, Op) { return a.recoveryActions().stopRecovery(); });
    });
}

// Built from a fixed list of the core, which is why the property can be constant.
QVariantList AppModelBridge::modes() const { return gadgetList<ModeGadget>(core::allDriftModes); }

QVariantList AppModelBridge::shortcuts() const { return gadgetList<ShortcutGadget>(core::allControllerShortcuts); }

// An unknown name still returns a handle, so QML handles it like any failed operation: "desktop"
// fails with "未知的模式：desktop" and the model is not called.
OperationHandle* AppModelBridge::run(const QString& mode) {
    const auto parsed = core::driftModeFromRaw(gadget::text(mode));
    if (!parsed) return start([text = "未知的模式：" + gadget::text(mode)](Op) { return appRefused(text); });
    return start([model = model_, m = *parsed](Op op) {
        return holding(model, std::move(op), [m](AppModel& a, Op o) { return a.run(std::move(o), m); });
    });
}

// Only the shortcut is checked; the source is passed on as given. Both are copied into the lambda,
// since the operation can outlast this call's arguments.
OperationHandle* AppModelBridge::performShortcut(const QString& shortcut, const QString& source) {
    const auto parsed = shortcutFromName(shortcut);
    if (!parsed) return start([text = "未知的快捷操作：" + gadget::text(shortcut)](Op) { return appRefused(text); });
    return start([model = model_, s = *parsed, from = gadget::text(source)](Op op) {
        return holding(model, std::move(op),
                          [s, from](AppModel& a, Op o) { return a.recoveryActions().performShortcut(std::move(o), s, from); });
    });
}

void AppModelBridge::recoverConnection() { model_->recoveryActions().recoverConnection(); }

OperationHandle* AppModelBridge::disconnectInput() {
    // startWithResult and answering go together for operations whose handle carries a value; start
    // and holding serve those that only finish or fail.
    return startWithResult([model = model_](Op op) {
        return answering(model, std::move(op), [](AppModel& a, Op o) { return a.recoveryActions().disconnectInput(std::move(o)); });
    });
}

OperationHandle* AppModelBridge::recoverDisplayRecord() {
    return start([model = model_](Op op) {
        return holding(model, std::move(op), [](AppModel& a, Op o) { return a.recoveryActions().recoverDisplayRecord(std::move(o)); });
    });
}

OperationHandle* AppModelBridge::runRecoveryTest() {
    return startWithResult([model = model_](Op op) {
        return answering(model, std::move(op), [](AppModel& a, Op o) { return a.recoveryActions().runRecoveryTest(std::move(o)); });
    });
}

OperationHandle* AppModelBridge::diagnose() {
    return start([model = model_](Op op) {
        return holding(model, std::move(op), [](AppModel& a, Op o) { return a.diagnosis().diagnose(std::move(o)); });
    });
}

OperationHandle* AppModelBridge::exportDiagnostics() {
    return start([model = model_](Op op) {
        return holding(model, std::move(op), [](AppModel& a, Op o) { return a.diagnosis().exportDiagnostics(std::move(o)); });
    });
}

OperationHandle* AppModelBridge::setLoginAtLaunch(bool enabled) {
    return start([model = model_, enabled](Op op) {
        return holding(model, std::move(op),
                          [enabled](AppModel& a, Op o) { return a.setup().setLoginAtLaunch(std::move(o), enabled); });
    });
}

// A plain call without a handle; QML sees the outcome through the loginItemStatus property.
void AppModelBridge::refreshLoginItemStatus(bool force) { model_->shell().refreshLoginItemStatus(force); }

}  // namespace zd::controller
