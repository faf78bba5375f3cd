/*
 * Answers what the windows and menus ask about the application shell and passes their requests on
 * to collaborators supplied from outside. The updater, the defaults and the two window callbacks
 * may each be absent, and the matching request then does nothing. Everything about updates is
 * derived from updaterState(), which reads the updater afresh on each call, while setUpdater()
 * funnels the updater's separate change signals into the one signal the properties announce.
 */
#include "ZendriftController/App/Qt/ControllerScenes.hpp"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QQuickItem>


#include "ControllerCore/Model/IPadModeGuidance.hpp"
#include "Platform/UserDefaults.hpp"
#include "ZendriftController/App/Qt/AppUpdaterBridge.hpp"
#include "ZendriftController/App/Qt/ControllerMenu.hpp"
#include "ZendriftController/Bridge/Gadgets.hpp"

namespace zd::controller {

// The defaults are kept as a plain pointer that is not owned: they may be null, but otherwise must
// outlive this object's use of them.
ControllerScenes::ControllerScenes(QString displayName, bool previewDark, bool compactPreview, UserDefaults* defaults,
                                   QObject* parent)
    : QObject(parent),
      displayName_(std::move(displayName)),
      previewDark_(previewDark),
      compactPreview_(compactPreview),
      defaults_(defaults) {}

QString ControllerScenes::quitTitle() const {
    return QStringLiteral("退出") + displayName_;
}

void ControllerScenes::setUpdater(AppUpdaterBridge* updater) {
    updater_ = updater;
    for (auto signal : {&AppUpdaterBridge::canCheckForUpdatesChanged, &AppUpdaterBridge::lastFailureChanged,
                        &AppUpdaterBridge::reminderTitleChanged})
        connect(updater, signal, this, &ControllerScenes::updaterChanged);
    // Announces the change by hand, because values read before the updater was set are out of date
    // and the updater itself may not signal for a while.
    Q_EMIT updaterChanged();
}

ControllerScenes::UpdaterState ControllerScenes::updaterState() const {
    UpdaterState s;
    // The pointer is guarded, so an updater that was destroyed counts like one never set:
    // everything false, no reason and no offered version.
    if (!updater_) return s;
    s.available = updater_->isAvailable();
    s.canCheck = updater_->canCheckForUpdates();
    s.unavailableReason = updater_->unavailableReason().toString();
    if (const QVariant title = updater_->reminderTitle(); !title.isNull()) s.offeredVersion = title.toString();
    s.hasLastFailure = !updater_->lastFailure().isNull();
    return s;
}

bool ControllerScenes::canCheckForUpdates() const {
    const auto s = updaterState();
    return s.available && s.canCheck;
}

QString ControllerScenes::checkForUpdatesTooltip() const {
    const auto reason = updaterState().unavailableReason;
    return reason.isEmpty() ? QString::fromUtf8(checkForUpdatesHelp) : reason;
}

// A name that does not parse to a shortcut gives false, whatever showSetup is.
bool ControllerScenes::recoveryItemEnabled(const QString& shortcut, bool showSetup) const {
    const auto parsed = shortcutFromName(shortcut);
    return parsed && RecoveryMenuActions::enabled(*parsed, showSetup);
}

void ControllerScenes::showHelp() {
    if (openHelp) openHelp();
}

void ControllerScenes::showMainWindow() {
    if (openMainWindow) openMainWindow();
}

void ControllerScenes::checkForUpdates() {
    // Checks again at the moment of the call, since an item may have been clicked just as its
    // state changed. The check also covers a missing updater, for which it is false, so the
    // pointer is valid when used.
    if (canCheckForUpdates()) updater_->checkForUpdates();
}

void ControllerScenes::resetIPadModeGuidance() {
    if (defaults_) defaults_->remove(core::IPadModeGuidance::suppressionKey);
}

void ControllerScenes::leaveMenuBar(QObject* bar) const {
    auto* item = qobject_cast<QQuickItem*>(bar);
    if (!item) return;
    // Up takes the bar out of its open-menu state (Escape in a menu hides the menu but leaves the
    // bar in it, so the next click would only close what is already closed); Escape then lets go
    // of the highlighted title and the keyboard. A bar with no title highlighted ignores both.
    for (const Qt::Key key : {Qt::Key_Up, Qt::Key_Escape}) {
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
        // sendEvent delivers before it returns, so the events can live on the stack and Up is
        // fully handled before Escape is sent. Each press gets its release, as from a real key.
        QCoreApplication::sendEvent(item, &press);
        QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier);
        QCoreApplication::sendEvent(item, &release);
    }
}

}  // namespace zd::controller
