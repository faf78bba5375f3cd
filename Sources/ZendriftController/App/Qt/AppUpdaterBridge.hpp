#pragma once

// The updater on QML: its published state with a NOTIFY each, the reminder's title for the menu,
// and the user's check.

#include <QObject>
#include <QString>
#include <QVariant>

#include <memory>

#include "Support/Published.hpp"
#include "ZendriftController/App/AppUpdater.hpp"

namespace zd::controller {

class AppUpdaterBridge : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isAvailable READ isAvailable CONSTANT)
    Q_PROPERTY(bool canCheckForUpdates READ canCheckForUpdates NOTIFY canCheckForUpdatesChanged)
    Q_PROPERTY(bool isDeferringInstall READ isDeferringInstall NOTIFY isDeferringInstallChanged)
    Q_PROPERTY(QString statusText READ statusText NOTIFY statusTextChanged)
    // The failure's text, or null.
    Q_PROPERTY(QVariant lastFailure READ lastFailure NOTIFY lastFailureChanged)
    // Why this build does not check, or null; the help text of "检查更新…".
    Q_PROPERTY(QVariant unavailableReason READ unavailableReason CONSTANT)
    // "1.4.0 (42)" while the menu reminds of an update, else null.
    Q_PROPERTY(QVariant reminderTitle READ reminderTitle NOTIFY reminderTitleChanged)

public:
    explicit AppUpdaterBridge(std::shared_ptr<AppUpdater> updater, QObject* parent = nullptr);

    const std::shared_ptr<AppUpdater>& model() const { return updater_; }

    bool isAvailable() const { return updater_->isAvailable(); }
    bool canCheckForUpdates() const { return updater_->canCheckForUpdates(); }
    bool isDeferringInstall() const { return updater_->isDeferringInstall(); }
    QString statusText() const { return QString::fromStdString(updater_->statusText()); }
    QVariant lastFailure() const { return textOrNull(updater_->lastFailure()); }
    QVariant unavailableReason() const { return textOrNull(updater_->unavailableReason()); }
    QVariant reminderTitle() const;

    Q_INVOKABLE void checkForUpdates() { updater_->checkForUpdates(); }

Q_SIGNALS:
    void canCheckForUpdatesChanged();
    void isDeferringInstallChanged();
    void statusTextChanged();
    void lastFailureChanged();
    void reminderTitleChanged();

private:
    static QVariant textOrNull(const std::optional<std::string>& text);

    std::shared_ptr<AppUpdater> updater_;
    Subscription watching_;
};

}  // namespace zd::controller
