/*
 * Passes the updater's change notices on as Qt signals, which make QML bindings read the current
 * value from the updater again.
 */
#include "ZendriftController/App/Qt/AppUpdaterBridge.hpp"

namespace zd::controller {

AppUpdaterBridge::AppUpdaterBridge(std::shared_ptr<AppUpdater> updater, QObject* parent)
    : QObject(parent), updater_(std::move(updater)) {
    // Notices arrive as property names and are matched by text, so a renamed property would
    // silently stop updating QML. The reminder is called menuReminder there and reminderTitle
    // here.
    watching_ = updater_->observe([this](const std::string& name) {
        if (name == "canCheckForUpdates") Q_EMIT canCheckForUpdatesChanged();
        if (name == "isDeferringInstall") Q_EMIT isDeferringInstallChanged();
        if (name == "statusText") Q_EMIT statusTextChanged();
        if (name == "lastFailure") Q_EMIT lastFailureChanged();
        if (name == "menuReminder") Q_EMIT reminderTitleChanged();
    });
}

QVariant AppUpdaterBridge::reminderTitle() const {
    const auto& reminder = updater_->menuReminder();
    return textOrNull(reminder ? reminder->titleVersion() : std::nullopt);
}

QVariant AppUpdaterBridge::textOrNull(const std::optional<std::string>& text) {
    if (!text) return QVariant();
    return QString::fromStdString(*text);
}

}  // namespace zd::controller
