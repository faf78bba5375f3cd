#pragma once

// What the windows read of the application shell: the display name and the texts made from it,
// the preview switches of the isolated demo, the update check's state, and the shell's own
// actions (the help window, the main window, the iPad-mode guidance default).

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <optional>

namespace zd {
class UserDefaults;
}

namespace zd::controller {

class AppUpdaterBridge;

class ControllerScenes : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString displayName READ displayName CONSTANT)
    // "退出" and the display name, with no space.
    Q_PROPERTY(QString quitTitle READ quitTitle CONSTANT)
    Q_PROPERTY(QString helpTitle READ helpTitle CONSTANT)
    // Only in the isolated demo: the dark scheme whatever the system's, and the compact window.
    Q_PROPERTY(bool previewDark READ previewDark CONSTANT)
    Q_PROPERTY(bool compactPreview READ compactPreview CONSTANT)
    // "检查更新…": enabled while the updater is available and can check; its tooltip.
    Q_PROPERTY(bool canCheckForUpdates READ canCheckForUpdates NOTIFY updaterChanged)
    Q_PROPERTY(QString checkForUpdatesTooltip READ checkForUpdatesTooltip NOTIFY updaterChanged)

public:
    static constexpr const char* helpWindowTitle = "Orvo 助手帮助";
    static constexpr const char* checkForUpdatesHelp = "检查、下载并验签更新";

    ControllerScenes(QString displayName, bool previewDark, bool compactPreview, UserDefaults* defaults,
                     QObject* parent = nullptr);

    QString displayName() const { return displayName_; }
    QString quitTitle() const;
    QString helpTitle() const { return QString::fromUtf8(helpWindowTitle); }
    bool previewDark() const { return previewDark_; }
    bool compactPreview() const { return compactPreview_; }

    // The updater's state as the update items read it.
    struct UpdaterState {
        bool available = false;
        bool canCheck = false;
        QString unavailableReason;
        // The version the menu reminder offers, and whether the last check failed.
        std::optional<QString> offeredVersion;
        bool hasLastFailure = false;
    };
    // The updater the items read and start; none: no update items are enabled.
    void setUpdater(AppUpdaterBridge* updater);
    UpdaterState updaterState() const;
    bool canCheckForUpdates() const;
    QString checkForUpdatesTooltip() const;

    // Whether a recovery item of the menus is enabled: "stop" always, the others while no sheet shows.
    Q_INVOKABLE bool recoveryItemEnabled(const QString& shortcut, bool showSetup) const;

    Q_INVOKABLE void showHelp();
    Q_INVOKABLE void showMainWindow();
    Q_INVOKABLE void checkForUpdates();
    // Brings back the confirmation before a switch to iPad mode; removes that one default.
    Q_INVOKABLE void resetIPadModeGuidance();
    // After a menu of the window's bar closed with Escape, which leaves the bar with the menu's
    // title highlighted and the next click spent on closing what is already closed, the bar lets
    // go of the title as after a click outside.
    Q_INVOKABLE void leaveMenuBar(QObject* bar) const;

    std::function<void()> openHelp;
    std::function<void()> openMainWindow;

Q_SIGNALS:
    void updaterChanged();

private:
    QString displayName_;
    bool previewDark_ = false;
    bool compactPreview_ = false;
    UserDefaults* defaults_ = nullptr;
    QPointer<AppUpdaterBridge> updater_;
};

}  // namespace zd::controller
