#include "ZendriftController/App/Qt/ZendriftApp.hpp"

#include <QCursor>
#include <QLibraryInfo>
#include <QLocale>
#include <QPalette>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickStyle>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QTranslator>

#include <asio/post.hpp>

#include <fcntl.h>

#include <algorithm>

#include "ControllerCore/Storage/ControllerStorage.hpp"
#include "ControllerCore/Storage/RuntimeJournal.hpp"
#include "Design/OrvoEnvironment.hpp"
#include "Design/OrvoTextStyles.hpp"
#include "Platform/Paths.hpp"
#include "Platform/ProcessInfo.hpp"
#include "Platform/UserDefaults.hpp"
#include "Support/Signals.hpp"
#include "ZendriftController/App/AppUpdater.hpp"
#include "ZendriftController/App/Qt/AccessibilityGuide.hpp"
#include "ZendriftController/App/Qt/AccessibleEnabledState.hpp"
#include "ZendriftController/App/Qt/AppUpdaterBridge.hpp"
#include "ZendriftController/App/Qt/ControllerAppDelegate.hpp"
#include "ZendriftController/App/Qt/ControllerMenu.hpp"
#include "ZendriftController/App/Qt/ControllerScenes.hpp"
#include "ZendriftController/App/Qt/DeferredQuit.hpp"
#include "ZendriftController/App/Qt/MenuUpdateIcon.hpp"
#include "ZendriftController/App/Qt/OrvoBrand.hpp"
#include "ZendriftController/App/Qt/SavePanelDialog.hpp"
#include "ZendriftController/App/Qt/UpdateWindows.hpp"
#include "ZendriftController/App/SystemAppShell.hpp"
#include "ZendriftController/App/Update/FeedUpdateFramework.hpp"
#include "ZendriftController/Bridge/AppModelBridge.hpp"
#include "ZendriftController/Bridge/ConnectionSetupBridge.hpp"
#include "ZendriftController/Bridge/OperationHandle.hpp"
#include "ZendriftController/Bridge/QmlPresenter.hpp"
#include "ZendriftController/Bridge/QtMainExecutor.hpp"
#include "ZendriftController/Model/AppModel/AppModel.hpp"
#include "ZendriftController/Model/AppModel/ConnectionSetupAdapter.hpp"
#include "ZendriftController/Model/ControlService/ControlService.hpp"
#include "ZendriftController/Views/PairingPanel.hpp"
#include "ZendriftController/Views/ViewWorkspace.hpp"

namespace zd::controller {

namespace {

bool appHasArgument(const std::vector<std::string>& arguments, std::string_view word) {
    return std::find(arguments.begin(), arguments.end(), word) != arguments.end();
}

// The menu keeps no handle of what it starts: one goes once its operation has ended.
void appReleaseWhenDone(OperationHandle* handle) {
    if (!handle) return;
    if (handle->done())
        handle->deleteLater();
    else
        QObject::connect(handle, &OperationHandle::finished, handle, &QObject::deleteLater);
}

const char* const appMainWindowQml = "qrc:/qt/qml/Zendrift/Views/ControllerWindow.qml";
const char* const appHelpWindowQml = "qrc:/qt/qml/Zendrift/Views/ControllerHelpWindow.qml";

// A new window in the middle of the screen it is opened from, wholly on it with its frame: left to
// itself, the window manager pushes it into a corner beside what is open, at times partly below the
// screen's edge. A screen too small for it makes it smaller, down to its minimum.
void appPlaceOnScreen(QWindow& window, const QScreen* screen) {
    if (!screen) return;
    const QRect area = screen->availableGeometry();
    // Room for the window manager's frame, which is not known before the window is first shown.
    constexpr int frame = 32;
    const QSize size(std::max(window.minimumWidth(), std::min(window.width(), area.width() - frame)),
                     std::max(window.minimumHeight(), std::min(window.height(), area.height() - 2 * frame)));
    window.resize(size);
    window.setPosition(area.x() + std::max(0, (area.width() - size.width()) / 2),
                       area.y() + std::max(frame, (area.height() - size.height()) / 2));
}

}  // namespace

ZendriftApp::ZendriftApp(int& argc, char** argv, std::unique_ptr<SingleInstance> instance, bool background)
    : QApplication(argc, argv), instance_(std::move(instance)), background_(background) {
    setQuitOnLastWindowClosed(false);
}

ZendriftApp::~ZendriftApp() {
    stop();
}

int ZendriftApp::run() {
    start();
    const int status = exec();
    stop();
    return status;
}

void ZendriftApp::start() {
    OrvoTextStyles::installApplicationFont();
    installAccessibleEnabledState();
    QQuickStyle::setStyle(QStringLiteral("Fusion"));
    registerQmlTypes();

    // Every executor of the program, ended in stop() in one order.
    runtime_ = std::make_unique<QtRuntime>();
    const asio::any_io_executor main = runtime_->main();
    const auto executors = runtime_->executors();
    const auto clock = executors.clock;
    // What the views open is watched where the program's other children are.
    ViewWorkspace::install(executors.network);
    journal_ =
        core::RuntimeJournal::standard(executors.makeBlockingQueue(std::string(core::RuntimeJournal::queueLabel)));
    core::RuntimeJournal::install(journal_);
    if (!installQtTranslations())
        journal_->record("window.translations", "available=false; folder=" +
                                                    QLibraryInfo::path(QLibraryInfo::TranslationsPath).toStdString());
    delegate_ = new ControllerAppDelegate(runtimeJournal(), this);
    presenter_ = std::make_shared<QmlPresenter>();
    savePanels_ = new SavePanelDialog(*presenter_, this);

    // The delegate, the model and the updater, in that order; the updates start at launch.
    // The pairing windows are made from the engine and the setup's adapter, both made below.
    pairingPanels_ = std::make_shared<PairingPanel::Source>();
    auto environment = AppModelEnvironment::standard(executors, PairingPanel::factory(pairingPanels_));
    SystemAppShell::Options shell;
    shell.main = main;
    shell.background = executors.network;
    shell.terminate = [delegate = delegate_] {
        if (delegate) delegate->terminate();
    };
    environment.shell = std::make_shared<SystemAppShell>(std::move(shell));
    environment.presenter = presenter_;
    const auto arguments = environment.arguments;
    model_ = AppModel::make(std::move(environment));
    ControlService::install(*model_);
    // The feed framework of the bundle this program runs from; without a bundle there is nothing
    // to update and the updater says why it does not check.
    std::shared_ptr<UpdateFramework> framework;
    if (const auto bundle = bundleRoot()) {
        auto settings = update::FeedUpdateSettings::fromBundle(*bundle, executors, runtime_->runtime().op());
        settings.windows = std::make_shared<QmlUpdateWindows>();
        settings.terminate = [this] { explicitQuit(); };
        framework = std::make_shared<update::FeedUpdateFramework>(std::move(settings));
    }
    updater_ = AppUpdater::make(AppUpdaterEnvironment::standard(main, std::move(framework)));
    updater_->setModel(model_);
    delegate_->startUpdates = [updater = updater_] { updater->start(); };

    bridge_ = new AppModelBridge(model_, main, clock, this);
    if (auto* adapter = dynamic_cast<ConnectionSetupAdapter*>(&model_->connections())) {
        setupBridge_ = new ConnectionSetupBridge(adapter->setup(), main, clock, this);
        bridge_->follow(setupBridge_);
    }
    quitWatch_ = watchDeferredQuit(model_, [this] { explicitQuit(); });

    const bool isolated = core::ControllerStorage::isIsolatedDemo();
    scenes_ = new ControllerScenes(brand::displayName(), isolated && appHasArgument(arguments, "--preview-dark"),
                                   isolated && appHasArgument(arguments, "--compact-preview"),
                                   &UserDefaults::standard(), this);
    updaterBridge_ = new AppUpdaterBridge(updater_, this);
    scenes_->setUpdater(updaterBridge_);
    scenes_->openHelp = [this] { openHelp(); };
    // The main window shown, or made when there is none, and brought to the front.
    scenes_->openMainWindow = [this] {
        if (!delegate_->showMainWindow(true)) {
            if (QQuickWindow* made = createMainWindow()) made->requestActivate();
        }
    };

    engine_ = new QQmlEngine(this);
    engine_->addImportPath(QStringLiteral("qrc:/qt/qml"));
    applyColorScheme();
    pairingPanels_->engine = engine_;
    pairingPanels_->setup = setupBridge_;
    // The settings' accessibility button opens the guide, which brings the main window back.
    AccessibilityGuide::install({.executor = main,
                                 .readAccessibility = [model = std::weak_ptr(model_)] {
                                     const auto m = model.lock();
                                     return m ? m->native().universal.readAccessibility()
                                              : core::AccessibilityReadiness::unavailable;
                                 },
                                 .showMainWindow = [this] { scenes_->openMainWindow(); },
                                 .bundle = bundleRoot()});

    // A new main window comes on a later turn, as a window the system opens would.
    delegate_->setCreateMainWindow([this] { QTimer::singleShot(0, this, [this] { createMainWindow(); }); });
    installTray();
    createMainWindow();
    delegate_->finishLaunching();

    // SIGTERM is ours before the hand-over socket shows that this instance runs; one that came
    // while the program started waits in the pipe and is read at once.
    endingSignals_ = std::make_unique<asio::posix::stream_descriptor>(
        runtime_->runtime().networkContext(), ::fcntl(catchEndingSignals(), F_DUPFD_CLOEXEC, 0));
    watchEndingSignals();
    if (instance_)
        instance_->listen(runtime_->runtime().networkContext(), main, [this](SingleInstance::Message m) { received(m); });
    connect(this, &QGuiApplication::commitDataRequest, this, [this](QSessionManager&) { explicitQuit(); });
}

void ZendriftApp::stop() {
    if (!runtime_) return;
    // The end has begun: a further SIGTERM or SIGINT only lands in the pipe nobody reads now.
    if (endingSignals_) {
        std::error_code ignored;
        endingSignals_->cancel(ignored);
    }
    quitWatch_.reset();
    // The guide reads the model on the main executor's clock: it ends first.
    AccessibilityGuide::shared().close();
    AccessibilityGuide::shared().configure({});
    ViewWorkspace::install({});
    // The windows go before the adapters they read, the adapters before the model.
    delete helpWindow_;
    for (auto& w : mainWindows_) delete w;
    mainWindows_.clear();
    delete engine_;
    // The scene graph frees the textures of deleted images on its next frame, which the deleted
    // windows no longer draw: one frame of a window of our own lets them go.
    {
        QQuickWindow scratch;
        scratch.resize(1, 1);
        (void)scratch.grabWindow();
    }
    delete savePanels_;
    delete tray_;
    delete trayMenu_;
    delete setupBridge_;
    delete bridge_;
    delete updaterBridge_;
    // The updater goes here, before the executors, not with the delegate that starts it.
    delegate_->startUpdates = nullptr;
    updater_.reset();
    instance_.reset();
    model_.reset();
    presenter_.reset();
    endingSignals_.reset();
    // The journal queues its last lines; the runtime cancels, drains (the work handed to the GUI
    // thread included) and joins, then what is still posted goes while the queues it may hold are
    // still there.
    journal_->flush();
    runtime_->shutdown();
    core::RuntimeJournal::install(nullptr);
    journal_.reset();
    // Windows let go of with deleteLater in the loop's last turns (a closed update window): no
    // loop runs to delete them any more.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    runtime_.reset();
    delete delegate_;
}

QTranslator* ZendriftApp::installQtTranslations() {
    auto* translator = new QTranslator(QCoreApplication::instance());
    const QLocale interfaceLanguage(QLocale::Chinese, QLocale::SimplifiedChineseScript, QLocale::China);
    if (!translator->load(interfaceLanguage, QStringLiteral("qt"), QStringLiteral("_"),
                          QLibraryInfo::path(QLibraryInfo::TranslationsPath)) ||
        !QCoreApplication::installTranslator(translator)) {
        delete translator;
        return nullptr;
    }
    return translator;
}

void ZendriftApp::watchEndingSignals() {
    endingSignals_->async_wait(asio::posix::descriptor_base::wait_read, [this](const std::error_code& error) {
        if (error) return;
        if (takeEndingSignal() == 0) return watchEndingSignals();
        asio::post(runtime_->main(), [this] { explicitQuit(); });
    });
}

void ZendriftApp::explicitQuit() {
    ControllerAppDelegate::requestExplicitTermination();
    delegate_->terminate();
}

QQuickWindow* ZendriftApp::createMainWindow() {
    QQmlComponent component(engine_, QUrl(QString::fromLatin1(appMainWindowQml)));
    QObject* made = component.createWithInitialProperties(
        {{QStringLiteral("app"), QVariant::fromValue<QObject*>(bridge_)},
         {QStringLiteral("connectionSetup"), QVariant::fromValue<QObject*>(setupBridge_)},
         {QStringLiteral("presenter"), QVariant::fromValue<QObject*>(presenter_.get())},
         {QStringLiteral("shell"), QVariant::fromValue<QObject*>(scenes_)},
         {QStringLiteral("updater"), QVariant::fromValue<QObject*>(updaterBridge_)}});
    auto* window = qobject_cast<QQuickWindow*>(made);
    if (!window) {
        qWarning("%s", qPrintable(component.errorString()));
        delete made;
        return nullptr;
    }
    window->setObjectName(
        QStringLiteral("%1-%2").arg(QLatin1String(ControllerAppDelegate::mainWindowPrefix)).arg(++windowSerial_));
    mainWindows_.push_back(window);
    if (scenes_->compactPreview()) window->resize(820, 620);
    window->show();
    if (!background_) window->requestActivate();
    delegate_->registerWindow(window);
    return window;
}

void ZendriftApp::openHelp() {
    // One help window: an open one comes to the front.
    if (!helpWindow_) {
        QQmlComponent component(engine_, QUrl(QString::fromLatin1(appHelpWindowQml)));
        QObject* made =
            component.createWithInitialProperties({{QStringLiteral("shell"), QVariant::fromValue<QObject*>(scenes_)}});
        helpWindow_ = qobject_cast<QQuickWindow*>(made);
        if (!helpWindow_) {
            qWarning("%s", qPrintable(component.errorString()));
            delete made;
            return;
        }
        helpWindow_->setObjectName(QStringLiteral("controller-help"));
        const QWindow* from = QGuiApplication::focusWindow();
        appPlaceOnScreen(*helpWindow_, from ? from->screen() : QGuiApplication::primaryScreen());
    }
    helpWindow_->show();
    helpWindow_->raise();
    helpWindow_->requestActivate();
}

void ZendriftApp::applyColorScheme() {
    // The system's appearance is the palette's: dark when its window colour is dark.
    const bool dark = scenes_ && scenes_->previewDark() ? true : palette().color(QPalette::Window).lightness() < 128;
    OrvoEnvironment::instance().setColorScheme(dark ? OrvoEnvironment::Dark : OrvoEnvironment::Light);
}

bool ZendriftApp::event(QEvent* event) {
    if (event->type() == QEvent::ApplicationPaletteChange && runtime_) applyColorScheme();
    return QApplication::event(event);
}

void ZendriftApp::installTray() {
    trayMenu_ = new ControllerMenuActions([this](const QString& id) { menuChosen(id); }, this);
    auto read = [this] { return ControllerMenu::stateOf(*bridge_, *scenes_); };
    trayMenu_->follow(bridge_, read);
    trayMenu_->follow(bridge_->recovery(), read);
    trayMenu_->follow(scenes_, read);
    auto followEngine = [this, read] { trayMenu_->follow(bridge_->engine(), read); };
    followEngine();
    connect(bridge_, &AppModelBridge::engineChanged, this, followEngine);

    // Offscreen there is no tray host to take an icon, and the tray's X11 fallback would complain
    // on standard error about the platform's missing tray signal; the window stays reachable
    // through "reopen".
    if (platformName() == QLatin1String("offscreen")) {
        if (const auto journal = core::RuntimeJournal::shared()) journal->record("window.tray", "available=false");
        return;
    }
    tray_ = new QSystemTrayIcon(this);
    tray_->setContextMenu(trayMenu_->menu());
    // The icon with the update badge and the label's accessible text follow the reminder.
    auto label = [this] {
        const QVariant version = updaterBridge_->reminderTitle();
        const bool hasUpdate = !version.isNull();
        tray_->setIcon(hasUpdate
                           ? MenuUpdateIcon::icon(brand::menuIcon().pixmap(brand::menuIconPoints * 2).toImage(), true)
                           : brand::menuIcon());
        tray_->setToolTip(hasUpdate ? brand::displayName() + QStringLiteral(" · 更新到 ") + version.toString()
                                    : brand::displayName());
    };
    label();
    connect(updaterBridge_, &AppUpdaterBridge::reminderTitleChanged, tray_, label);
    // A click opens the menu, as the right button does.
    connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger && trayMenu_) trayMenu_->menu()->popup(QCursor::pos());
    });
    // Shown either way: a tray host that starts later (a panel after a login start) takes the icon.
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        // Until then the window stays reachable through a second start ("reopen").
        if (const auto journal = core::RuntimeJournal::shared()) journal->record("window.tray", "available=false");
    tray_->show();
}

void ZendriftApp::menuChosen(const QString& id) {
    if (id == QLatin1String("update") || id == QLatin1String("checkForUpdates")) {
        scenes_->checkForUpdates();
    } else if (id.startsWith(QLatin1String("mode."))) {
        appReleaseWhenDone(bridge_->run(id.mid(5)));
    } else if (id.startsWith(QLatin1String("shortcut."))) {
        appReleaseWhenDone(bridge_->performShortcut(id.mid(9), QStringLiteral("按钮")));
    } else if (id == QLatin1String("showMainWindow")) {
        scenes_->showMainWindow();
    } else if (id == QLatin1String("quit")) {
        bridge_->requestQuit();
    }
}

void ZendriftApp::received(SingleInstance::Message message) {
    if (message == SingleInstance::Message::background) return;
    bool visible = false;
    for (QWindow* w : topLevelWindows()) visible = visible || w->isVisible();
    delegate_->handleReopen(visible);
}

}  // namespace zd::controller
