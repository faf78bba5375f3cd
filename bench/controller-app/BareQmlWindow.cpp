// The baseline of the controller's start-up bench: an application set up as the controller is
// (widgets application, the application font, the Fusion style, the same QML types and import
// path, the palette's colour scheme) that loads the controller's own main window from its QML
// module, the dashboard and menu bar with it, over fixed data: plain objects with the values an
// idle demo shows, no model, engine, tray, journal or timers of the program. The dashboard's rule
// objects, given no model adapter, draw their default state: the demo's dashboard at rest.
#include <QApplication>
#include <QObject>
#include <QPalette>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QVariantList>
#include <QtQml/qqmlextensionplugin.h>

#include <cstdio>

#include "ControllerCore/Engine/RecoveryCommandGate.hpp"
#include "ControllerCore/Model/Modes.hpp"
#include "Design/OrvoEnvironment.hpp"
#include "Design/OrvoTextStyles.hpp"
#include "ZendriftController/Bridge/Gadgets.hpp"
#include "ZendriftController/Bridge/QmlPresenter.hpp"

Q_IMPORT_QML_PLUGIN(Zendrift_ViewsPlugin)
Q_IMPORT_QML_PLUGIN(Zendrift_DesignPlugin)

namespace {

using namespace zd::controller;

// What the menu bar reads of the engine's and the wake recovery's adapters.
class FixedActivity : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isBusy READ no CONSTANT)
    Q_PROPERTY(bool isActive READ no CONSTANT)

public:
    using QObject::QObject;
    bool no() const { return false; }
};

// What the window and its menu bar read of the app model's adapter; its actions do nothing.
class FixedApp : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool showSetup READ no CONSTANT)
    Q_PROPERTY(bool settingsMode READ no CONSTANT)
    Q_PROPERTY(bool modeActionsAvailable READ yes CONSTANT)
    Q_PROPERTY(QVariantList modes MEMBER modes_ CONSTANT)
    Q_PROPERTY(QVariantList shortcuts MEMBER shortcuts_ CONSTANT)
    Q_PROPERTY(QObject* engine READ activity CONSTANT)
    Q_PROPERTY(QObject* recovery READ activity CONSTANT)

public:
    using QObject::QObject;
    bool no() const { return false; }
    bool yes() const { return true; }
    QObject* activity() const { return activity_; }
    Q_INVOKABLE void run(const QString&) {}
    Q_INVOKABLE void performShortcut(const QString&, const QString&) {}
    Q_INVOKABLE void openConfiguration(bool) {}
    Q_INVOKABLE void closeConfiguration(bool) {}
    Q_INVOKABLE void requestQuit() {}

private:
    QVariantList modes_ = gadgetList<ModeGadget>(zd::core::allDriftModes);
    QVariantList shortcuts_ = gadgetList<ShortcutGadget>(zd::core::allControllerShortcuts);
    FixedActivity* activity_ = new FixedActivity(this);
};

// What the window and its menu bar read of the application's scenes.
class FixedShell : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString displayName MEMBER displayName_ CONSTANT)
    Q_PROPERTY(QString quitTitle MEMBER quitTitle_ CONSTANT)
    Q_PROPERTY(QString helpTitle MEMBER helpTitle_ CONSTANT)
    Q_PROPERTY(bool canCheckForUpdates READ no CONSTANT)
    Q_PROPERTY(QString checkForUpdatesTooltip MEMBER tooltip_ CONSTANT)

public:
    using QObject::QObject;
    bool no() const { return false; }
    Q_INVOKABLE bool recoveryItemEnabled(const QString&, bool) const { return true; }
    Q_INVOKABLE void leaveMenuBar(QObject*) const {}
    Q_INVOKABLE void showHelp() {}
    Q_INVOKABLE void checkForUpdates() {}
    Q_INVOKABLE void resetIPadModeGuidance() {}

private:
    QString displayName_ = QStringLiteral("Orvo 助手");
    QString quitTitle_ = QStringLiteral("退出Orvo 助手");
    QString helpTitle_ = QStringLiteral("Orvo 助手帮助");
    QString tooltip_;
};

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    zd::OrvoTextStyles::installApplicationFont();
    QQuickStyle::setStyle(QStringLiteral("Fusion"));
    registerQmlTypes();
    QQmlEngine engine;
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    const bool dark = QApplication::palette().color(QPalette::Window).lightness() < 128;
    zd::OrvoEnvironment::instance().setColorScheme(dark ? zd::OrvoEnvironment::Dark : zd::OrvoEnvironment::Light);

    FixedApp fixedApp;
    FixedShell shell;
    QmlPresenter presenter;
    QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/qt/qml/Zendrift/Views/ControllerWindow.qml")));
    QObject* made = component.createWithInitialProperties(
        {{QStringLiteral("app"), QVariant::fromValue<QObject*>(&fixedApp)},
         {QStringLiteral("connectionSetup"), QVariant::fromValue<QObject*>(nullptr)},
         {QStringLiteral("presenter"), QVariant::fromValue<QObject*>(&presenter)},
         {QStringLiteral("shell"), QVariant::fromValue<QObject*>(&shell)}});
    auto* window = qobject_cast<QQuickWindow*>(made);
    if (!window) {
        std::fprintf(stderr, "%s\n", qPrintable(component.errorString()));
        delete made;
        return 1;
    }
    window->show();
    window->requestActivate();
    const int status = app.exec();
    delete window;
    return status;
}

#include "BareQmlWindow.moc"
