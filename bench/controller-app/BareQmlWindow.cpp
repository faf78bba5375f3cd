// The baseline of the controller's start-up bench: a widgets application set up as the controller
// is (Fusion style, the application font, the same QML modules imported) that shows one bare
// window of the main window's size and waits, without any model, tray or timers of its own.
#include <QApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QtQml/qqmlextensionplugin.h>

#include <cstdio>

#include "Design/OrvoTextStyles.hpp"
#include "ZendriftController/Bridge/Gadgets.hpp"

Q_IMPORT_QML_PLUGIN(Zendrift_ViewsPlugin)
Q_IMPORT_QML_PLUGIN(Zendrift_DesignPlugin)

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    zd::OrvoTextStyles::installApplicationFont();
    QQuickStyle::setStyle(QStringLiteral("Fusion"));
    zd::controller::registerQmlTypes();
    QQmlEngine engine;
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    QQmlComponent component(&engine);
    component.setData(R"(
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zendrift.Design
import Zendrift.Views

ApplicationWindow {
    title: "bare"
    width: 960
    height: 720
    Label { text: "Orvo 助手" }
}
)",
                      QUrl(QStringLiteral("qrc:/bare.qml")));
    auto* window = qobject_cast<QQuickWindow*>(component.create());
    if (!window) {
        std::fprintf(stderr, "%s\n", qPrintable(component.errorString()));
        return 1;
    }
    window->show();
    window->requestActivate();
    const int status = app.exec();
    delete window;
    return status;
}
