#pragma once

// The controller program: a QApplication whose main executor is the Qt main executor. It makes
// the delegate, the one app model (with its control-request service) and the adapters the views
// read, then the scenes: the main window ("controller", windows named controller-AppWindow-N)
// with its menu bar and the setup or settings sheet, the single help window ("controller-help")
// and the tray icon. Closing the last window never quits; only the explicit routes do, and
// SIGTERM, SIGINT and the session's end count as one.

#include <QApplication>
#include <QPointer>
#include <QQuickWindow>

#include <asio/posix/stream_descriptor.hpp>

#include <memory>
#include <vector>

#include "Support/Published.hpp"
#include "ZendriftController/App/Qt/SingleInstance.hpp"
#include "ZendriftController/Views/PairingPanel.hpp"

class QQmlEngine;
class QSystemTrayIcon;
class QTranslator;

namespace zd::core {
class RuntimeJournal;
}

namespace zd::controller {

class AppModel;
class AppUpdater;
class AppUpdaterBridge;
class AppModelBridge;
class ConnectionSetupBridge;
class ControllerAppDelegate;
class ControllerMenuActions;
class ControllerScenes;
class QmlPresenter;
class QtRuntime;
class SavePanelDialog;

class ZendriftApp : public QApplication {
    Q_OBJECT

public:
    // The instance lock is this process's already; background: started by the opener's -g.
    ZendriftApp(int& argc, char** argv, std::unique_ptr<SingleInstance> instance, bool background);
    ~ZendriftApp() override;

    // Builds everything, runs until an explicit quit, then takes it down with the journal
    // flushed; the exit status.
    int run();

    // Qt's own texts (its file dialog's, its standard buttons') in the interface's language, from
    // Qt's translations folder; the installed translator, owned by the application, or null when
    // they are not there.
    static QTranslator* installQtTranslations();

protected:
    bool event(QEvent* event) override;

private:
    void start();
    void stop();
    QQuickWindow* createMainWindow();
    void openHelp();
    void applyColorScheme();
    void installTray();
    void received(SingleInstance::Message message);
    void menuChosen(const QString& id);
    void explicitQuit();
    void watchEndingSignals();

    std::unique_ptr<SingleInstance> instance_;
    bool background_ = false;
    int windowSerial_ = 0;
    std::unique_ptr<QtRuntime> runtime_;
    std::shared_ptr<core::RuntimeJournal> journal_;
    QPointer<ControllerAppDelegate> delegate_;
    std::shared_ptr<QmlPresenter> presenter_;
    QPointer<SavePanelDialog> savePanels_;
    std::shared_ptr<PairingPanel::Source> pairingPanels_;
    std::shared_ptr<AppModel> model_;
    std::shared_ptr<AppUpdater> updater_;
    QPointer<AppUpdaterBridge> updaterBridge_;
    QPointer<AppModelBridge> bridge_;
    QPointer<ConnectionSetupBridge> setupBridge_;
    QPointer<ControllerScenes> scenes_;
    QPointer<QQmlEngine> engine_;
    std::vector<QPointer<QQuickWindow>> mainWindows_;
    QPointer<QQuickWindow> helpWindow_;
    QPointer<QSystemTrayIcon> tray_;
    QPointer<ControllerMenuActions> trayMenu_;
    Subscription quitWatch_;
    // The ending signals' pipe (catchEndingSignals), read on the network context.
    std::unique_ptr<asio::posix::stream_descriptor> endingSignals_;
};

}  // namespace zd::controller
