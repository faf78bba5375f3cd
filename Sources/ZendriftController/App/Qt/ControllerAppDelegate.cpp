#include "ZendriftController/App/Qt/ControllerAppDelegate.hpp"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QTimer>

namespace zd::controller {

namespace {

std::string delegateFlag(bool value) {
    return value ? "true" : "false";
}

bool delegateMinimised(const QWindow* window) {
    return window && (window->windowStates() & Qt::WindowMinimized);
}

// Ctrl+W with whatever other modifiers.
bool delegateIsCloseKey(const QEvent* event) {
    const auto* key = static_cast<const QKeyEvent*>(event);
    return (key->modifiers() & Qt::ControlModifier) && key->key() == Qt::Key_W;
}

}  // namespace

ControllerAppDelegate::ControllerAppDelegate(JournalSink journal, QObject* parent)
    : QObject(parent), journal_(std::move(journal)) {}

ControllerAppDelegate::~ControllerAppDelegate() {
    if (filterInstalled_ && QCoreApplication::instance()) QCoreApplication::instance()->removeEventFilter(this);
}

void ControllerAppDelegate::finishLaunching() {
    if (startUpdates) startUpdates();
    setActivationPolicy(QStringLiteral("regular"));
    if (!filterInstalled_) {
        QCoreApplication::instance()->installEventFilter(this);
        filterInstalled_ = true;
        if (auto* gui = qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
            connect(gui, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
                if (state == Qt::ApplicationActive) applicationWillBecomeActive();
            });
    }
    journal("window.lifecycle.ready", "");
}

QWindow* ControllerAppDelegate::mainWindow() const {
    if (controllerWindow_) return controllerWindow_;
    for (QWindow* w : QGuiApplication::topLevelWindows())
        if (w->objectName().startsWith(QLatin1String(mainWindowPrefix))) return w;
    return nullptr;
}

void ControllerAppDelegate::registerWindow(QWindow* window) {
    controllerWindow_ = window;
    openingMainWindow_ = false;
    connect(window, &QObject::destroyed, this, &ControllerAppDelegate::mainWindowDestroyed, Qt::UniqueConnection);
    if (hideRecreatedWindow_) {
        hideRecreatedWindow_ = false;
        window->hide();
        setActivationPolicy(QStringLiteral("accessory"));
    } else {
        setActivationPolicy(QStringLiteral("regular"));
    }
    journal("window.register", "visible=" + delegateFlag(window->isVisible()));
    Q_EMIT mainWindowChanged();
}

void ControllerAppDelegate::hideSteps(QWindow* window) {
    // Shown again, a window the platform placed is placed anew by the window manager (in a corner):
    // it comes back where it was instead. A minimised, maximised or full-screen one keeps its state.
    if (window->isVisible() && window->windowStates() == Qt::WindowNoState) hiddenAt_ = window->position();
    window->hide();
    setActivationPolicy(QStringLiteral("accessory"));
    journal("window.hide", "activationPolicy=accessory");
}

void ControllerAppDelegate::hideMainWindow() {
    if (QWindow* window = mainWindow()) hideSteps(window);
}

bool ControllerAppDelegate::showMainWindow(bool activate) {
    setActivationPolicy(QStringLiteral("regular"));
    hideRecreatedWindow_ = false;
    if (QWindow* window = mainWindow()) {
        const bool wasMinimised = delegateMinimised(window);
        if (hiddenAt_ && !window->isVisible()) window->setPosition(*hiddenAt_);
        hiddenAt_.reset();
        if (wasMinimised)
            window->showNormal();
        else
            window->show();
        // Offscreen windows have no stacking, and the platform says so on standard error.
        if (QGuiApplication::platformName() != QLatin1String("offscreen")) window->raise();
        // Made key; the will-become-active path needs no further activation.
        if (activate) window->requestActivate();
        journal("window.restore", "wasMinimized=" + delegateFlag(wasMinimised) +
                                      "; minimized=" + delegateFlag(delegateMinimised(window)) +
                                      "; visible=" + delegateFlag(window->isVisible()));
        return true;
    }
    if (!createMainWindow_) {
        journal("window.restore.missing", "");
        return false;
    }
    // A window asked for and not registered yet: no second one.
    if (!openingMainWindow_) {
        openingMainWindow_ = true;
        journal("window.create", "");
        createMainWindow_();
    }
    // The new window is activated as it registers.
    return true;
}

bool ControllerAppDelegate::handleReopen(bool hasVisibleWindows) {
    journal("window.reopen", "visible=" + delegateFlag(hasVisibleWindows));
    return !showMainWindow(true);
}

void ControllerAppDelegate::applicationWillBecomeActive() {
    QWindow* window = mainWindow();
    const bool minimised = delegateMinimised(window);
    journal("window.activate", "minimized=" + delegateFlag(minimised));
    if (minimised) showMainWindow(false);
}

void ControllerAppDelegate::terminate() {
    if (explicitTerminationRequested) {
        allowMainWindowClose_ = true;
        if (exit)
            exit();
        else
            QCoreApplication::exit(0);
        return;
    }
    hideMainWindow();
}

void ControllerAppDelegate::mainWindowDestroyed() {
    // The main window went without asking: the next one made is hidden until it is asked for.
    if (allowMainWindowClose_) return;
    controllerWindow_ = nullptr;
    hideRecreatedWindow_ = true;
    setActivationPolicy(QStringLiteral("accessory"));
    journal("window.hide", "activationPolicy=accessory");
    QTimer::singleShot(0, this, [this] {
        if (!hideRecreatedWindow_) return;
        for (QWindow* w : QGuiApplication::topLevelWindows())
            if (w->objectName().startsWith(QLatin1String(mainWindowPrefix))) {
                w->hide();
                break;
            }
    });
}

void ControllerAppDelegate::setActivationPolicy(const QString& policy) {
    if (activationPolicy_ == policy) return;
    activationPolicy_ = policy;
    Q_EMIT activationPolicyChanged();
}

bool ControllerAppDelegate::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
        case QEvent::Close:
            // The window manager's close button: the main window hides instead.
            if (watched->isWindowType() && watched == mainWindow() && !allowMainWindowClose_) {
                hideMainWindow();
                event->ignore();
                return true;
            }
            break;
        case QEvent::ShortcutOverride:
            // Claimed here so no shortcut of a window takes Ctrl+W first.
            if (delegateIsCloseKey(event)) {
                event->accept();
                return true;
            }
            break;
        case QEvent::KeyPress:
            // Seen first by the window that has the focus, before any of its items.
            if (watched->isWindowType() && delegateIsCloseKey(event)) {
                hideMainWindow();
                return true;
            }
            break;
        case QEvent::Quit:
            // A quit through Qt that none of the explicit routes asked for.
            if (watched == QCoreApplication::instance() && !explicitTerminationRequested) {
                hideMainWindow();
                return true;
            }
            break;
        default: break;
    }
    return QObject::eventFilter(watched, event);
}

}  // namespace zd::controller
