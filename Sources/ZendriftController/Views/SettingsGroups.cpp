/*
 * Holds the logic behind four groups of settings that QML binds to. The colour object talks to the
 * user defaults and follows their changes, while the other three work through the app model they
 * are given and do nothing useful until it is set. Configuration edits take a copy of the working
 * configuration, change it and hand the whole copy back. The permission object runs a polling task
 * that starts once both its model and QML completion are there, and the login item is switched by
 * a task of its own.
 */
#include "ZendriftController/Views/SettingsGroups.hpp"

#include <QLocale>

#include <limits>

#include "ControllerCore/Readiness/AccessibilityReadiness.hpp"
#include "Platform/Accessibility.hpp"
#include "ZendriftController/Views/ViewWorkspace.hpp"
#include "Support/Error.hpp"
#include "ZendriftController/Bridge/Gadgets.hpp"

namespace zd::controller {

namespace {

QString settingsText(std::string_view s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }

}  // namespace

// The shell colour.

std::function<UserDefaults&()>& ShellColorSetting::store() {
    // Returned by reference so that a caller can assign another source. Assign it before an
    // instance is built: the constructor observes the store it gets then, while later reads and
    // writes ask for the store again.
    static std::function<UserDefaults&()> standard = []() -> UserDefaults& { return UserDefaults::standard(); };
    return standard;
}

ShellColorSetting::ShellColorSetting(QObject* parent) : QObject(parent) {
    // Observing starts before the first read, so a change between the two isn't missed.
    changes_ = store()().observe([this](const std::string& changed) {
        if (changed == key) reload();
    });
    reload();
}

// Both the observer and the setter end here. Whichever comes second finds the name unchanged and
// emits nothing, so one write gives one signal.
void ShellColorSetting::reload() {
    const auto stored = store()().string(key);
    const QString name = settingsText(stored ? std::string_view(*stored) : fallback);
    if (name == name_) return;
    name_ = name;
    Q_EMIT shellColorNameChanged();
}

void ShellColorSetting::setShellColorName(const QString& name) {
    try {
        store()().set(key, name.toStdString());
    } catch (const std::exception&) {
        // The stored choice stays; the picker shows it again.
        Q_EMIT shellColorNameChanged();
        return;
    }
    reload();
}

// The accessibility permission.

std::function<void()>& AccessibilityPermissionGroup::guideOpener() {
    static std::function<void()> open = [] {};
    return open;
}

AccessibilityPermissionGroup::AccessibilityPermissionGroup(QObject* parent) : QObject(parent) {}

AccessibilityPermissionGroup::~AccessibilityPermissionGroup() { stop(); }

void AccessibilityPermissionGroup::setModel(QObject* model) {
    auto* bridge = qobject_cast<AppModelBridge*>(model);
    if (bridge == model_) return;
    // The old loop sleeps on the old model's clock, so it ends before the pointer changes. Until
    // QML has completed the object, only the model is kept and componentComplete() does the
    // starting.
    stop();
    model_ = bridge;
    Q_EMIT modelChanged();
    if (complete_) start();
}

void AccessibilityPermissionGroup::componentComplete() {
    complete_ = true;
    start();
}

void AccessibilityPermissionGroup::start() {
    // A valid task means a loop is already running; this keeps it to one. The direct check() below
    // gives a first state without waiting for the first interval.
    if (!model_ || checks_.isValid()) return;
    check();
    checks_ = spawn(model_->executor(), Op(model_->clock()),
                    [self = QPointer(this)](Op op) { return checkLoop(self, std::move(op)); });
}

void AccessibilityPermissionGroup::stop() {
    checks_.cancel();
    // An empty task lets start() pass its isValid() test again.
    checks_ = {};
}

// The loop holds only a guarded pointer, so it doesn't rely on the group outliving it. The group
// may be gone after each sleep, hence the test of self before it is used.
Awaitable<void> AccessibilityPermissionGroup::checkLoop(QPointer<AccessibilityPermissionGroup> self, Op op) {
    for (;;) {
        try {
            co_await sleep(op, checkInterval);
        } catch (const Cancelled&) {
            co_return;
        }
        if (op.isCancelled() || !self) co_return;
        self->check();
    }
}

void AccessibilityPermissionGroup::check() {
    // Without a model the last state stays as it was.
    if (!model_) return;
    auto& universal = model_->model()->native().universal;
    // The observation is invalidated on every reading that isn't available, even when the state's
    // name is the same and no signal follows.
    const auto reading = universal.readAccessibility();
    // Until a new definite reading, the Universal Control state is no longer the recorded one.
    if (reading != core::AccessibilityReadiness::available) universal.observation.invalidateCurrent();
    const QString name = AccessibilityGadget(reading).state;
    if (name == state_) return;
    state_ = name;
    Q_EMIT accessibilityStateChanged();
}

void AccessibilityPermissionGroup::openAccessibilitySetup() {
    guideOpener()();
    platform::requestAccessibilityTrust();
    ViewWorkspace::openURL(accessibilityPaneURL);
}

// The spare display.

void SpareDisplaySettingsGroup::setModel(QObject* model) {
    auto* bridge = qobject_cast<AppModelBridge*>(model);
    // An object of another type casts to null and so clears the model.
    if (bridge == model_) return;
    model_ = bridge;
    Q_EMIT modelChanged();
}

QString SpareDisplaySettingsGroup::alertMessage() { return QStringLiteral("关闭备用屏幕？"); }

QString SpareDisplaySettingsGroup::alertInformative() {
    return QStringLiteral(
        "只在这台 Mac 一直有本机屏幕或外接显示器时关闭。拆屏或装进 Zendrift 的 Mac 关闭后，随航断开时可能没有任何画面。");
}

QStringList SpareDisplaySettingsGroup::alertButtons() {
    return {QStringLiteral("关闭备用屏幕"), QStringLiteral("保留")};
}

QString SpareDisplaySettingsGroup::status(const QVariant& spareDisplayEnabled, bool virtualReady) {
    // virtualReady matters only while the setting is on: null with true gives onlineText, false
    // with true gives offText.
    if (gadget::optionalBool(spareDisplayEnabled).value_or(true) == false) return settingsText(offText);
    return settingsText(virtualReady ? onlineText : pendingText);
}

// The change is applied to a copy, which then replaces the configuration in one step through its
// setter.
void SpareDisplaySettingsGroup::edit(const std::function<void(core::Configuration&)>& change) {
    if (!model_) return;
    auto edited = model_->model()->setup().configuration();
    change(edited);
    model_->model()->setup().setConfiguration(std::move(edited));
}

void SpareDisplaySettingsGroup::switchSpareDisplay(bool on) {
    if (on) {
        edit([](core::Configuration& c) { c.spareDisplayEnabled = true; });
        return;
    }
    // A second switch-off while the question is open is ignored. The configuration still says on
    // until the answer arrives.
    if (confirm_) return;
    confirm_ = true;
    Q_EMIT alertChanged();
}

void SpareDisplaySettingsGroup::answerAlert(int button, bool, const QString&) {
    // An answer counts once, and only while the question is open; the flag is cleared before the
    // configuration is edited.
    if (!confirm_) return;
    confirm_ = false;
    Q_EMIT alertChanged();
    if (button == 0) edit([](core::Configuration& c) { c.spareDisplayEnabled = false; });
}

// " 16 " gives 16, while an empty text or "4x" gives no value. It reads with the same default
// locale that formatWhole() writes with, so a shown number can be read back.
std::optional<qint64> SpareDisplaySettingsGroup::parseWhole(const QString& text) {
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty()) return std::nullopt;
    bool ok = false;
    const qint64 value = QLocale().toLongLong(trimmed, &ok);
    if (!ok) return std::nullopt;
    return value;
}

QString SpareDisplaySettingsGroup::formatWhole(qint64 value) { return QLocale().toString(value); }

// The member pointer lets width and height share these rules. A number equal to the present one
// returns true without replacing the configuration; false means the text didn't parse or there is
// no model.
bool SpareDisplaySettingsGroup::setAspect(const QString& text, std::int64_t core::Configuration::*field) {
    const auto value = parseWhole(text);
    if (!value || !model_) return false;
    if (model_->model()->setup().configuration().*field != *value) edit([&](core::Configuration& c) { c.*field = *value; });
    return true;
}

bool SpareDisplaySettingsGroup::setAspectWidth(const QString& text) {
    return setAspect(text, &core::Configuration::aspectWidth);
}

bool SpareDisplaySettingsGroup::setAspectHeight(const QString& text) {
    return setAspect(text, &core::Configuration::aspectHeight);
}

// Automatic connection.

void AutomaticConnectionSettings::setModel(QObject* model) {
    auto* bridge = qobject_cast<AppModelBridge*>(model);
    if (bridge == model_) return;
    model_ = bridge;
    Q_EMIT modelChanged();
}

void AutomaticConnectionSettings::setRestoreOnWake(bool on) {
    if (!model_) return;
    auto edited = model_->model()->setup().configuration();
    // An unchanged value returns before the setter, so the working copy isn't replaced for
    // nothing.
    if (edited.restoreOnWake == on) return;
    edited.restoreOnWake = on;
    model_->model()->setup().setConfiguration(std::move(edited));
}

void AutomaticConnectionSettings::setMaintainConnection(bool on) {
    if (!model_) return;
    auto edited = model_->model()->setup().configuration();
    if (edited.maintainConnection == on) return;
    edited.maintainConnection = on;
    model_->model()->setup().setConfiguration(std::move(edited));
}

void AutomaticConnectionSettings::switchLoginAtLaunch(bool on) {
    if (!model_) return;
    auto model = model_->model();
    // The task captures the shared model and the value, not this object, so it doesn't depend on
    // the settings group staying alive.
    spawn(model_->executor(), Op(model_->clock()), [model, on](Op op) { return loginTask(model, std::move(op), on); });
}

// Cancellation ends the task without a message. Any other standard exception has its text kept and
// reported to the model after the try block.
Awaitable<void> AutomaticConnectionSettings::loginTask(std::shared_ptr<AppModel> model, Op op, bool on) {
    std::optional<std::string> failure;
    try {
        auto switching = model->setup().setLoginAtLaunch(std::move(op), on);
        co_await std::move(switching);
    } catch (const Cancelled&) {
        co_return;
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) model->setup().reportSetupMessage(std::move(*failure));
}

}  // namespace zd::controller
