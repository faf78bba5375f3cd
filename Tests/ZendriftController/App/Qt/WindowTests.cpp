// The main window and the help window over a model in virtual time, drawn offscreen to PNG in
// both colour schemes for review; the menu bar's "连接" items follow the model.
#include <gtest/gtest.h>

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>

#include <filesystem>

#include "Tests/Fixtures/Configurations.hpp"
#include "Tests/Fixtures/ZendriftQmlPlugins.hpp"
#include "Design/OrvoEnvironment.hpp"
#include "Design/OrvoTextStyles.hpp"
#include "Tests/ZendriftController/App/Qt/AppQtHarness.hpp"
#include "Tests/ZendriftController/AppModel/AppModelHarness.hpp"
#include "ZendriftController/App/Qt/ControllerScenes.hpp"
#include "ZendriftController/Bridge/AppModelBridge.hpp"
#include "ZendriftController/Bridge/QmlPresenter.hpp"

namespace zd::controller::testing {
namespace {

// Joins the model harness to a QML engine. Each test loads one window with its context objects as
// initial properties, and may then draw it or change the model and look at the QML objects again.
class ControllerWindows : public AppModelTest {
protected:
    ControllerWindows() {
        widgetsApplication();
        OrvoTextStyles::installApplicationFont();
        engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    }
    // The window goes before the bridge, because its QML still refers to it, and before the
    // engine, a member destroyed after this body. The environment is a process-wide singleton, so
    // its colour scheme is reset for the next test.
    ~ControllerWindows() override {
        OrvoEnvironment::instance().reset();
        delete window;
        bridge.reset();
    }

    // The properties are set as the object is created, so the first bindings already see them. The
    // fixture owns the result and deletes it in its destructor; it keeps one pointer, so load once
    // per test. A root that is no QQuickWindow gives null, which the callers assert on.
    QQuickWindow* load(const char* file, QVariantMap properties) {
        QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/qt/qml/Zendrift/Views/") + QLatin1String(file)));
        QObject* made = component.createWithInitialProperties(properties);
        EXPECT_TRUE(made) << component.errorString().toStdString();
        window = qobject_cast<QQuickWindow*>(made);
        return window;
    }
    // Writes two files for each name: "controller-window" becomes controller-window-light.png and
    // controller-window-dark.png. The scheme is left dark afterwards, and a further call starts
    // again from light.
    void picture(const std::string& name) {
        for (const bool dark : {false, true}) {
            OrvoEnvironment::instance().setColorScheme(dark ? OrvoEnvironment::Dark : OrvoEnvironment::Light);
            window->show();
            // Lets the show and the change of scheme be handled before the grab.
            QCoreApplication::processEvents();
            const QImage image = window->grabWindow();
            ASSERT_FALSE(image.isNull());
            const auto out = std::filesystem::path(ZD_UI_SNAPSHOT_DIR) / (name + (dark ? "-dark" : "-light") + ".png");
            std::filesystem::create_directories(out.parent_path());
            image.save(QString::fromStdString(out.string()));
        }
    }

    // The application before the engine, which needs one.
    QApplication& application = widgetsApplication();
    QQmlEngine engine;
    std::unique_ptr<AppModelBridge> bridge;
    QmlPresenter qmlPresenter;
    // Shares the harness's defaults, so a test can see what a command of the scenes removes.
    ControllerScenes scenes{QStringLiteral("Orvo 助手"), false, false, &defaults};
    QQuickWindow* window = nullptr;
};

TEST_F(ControllerWindows, TheMainWindowDrawsAndItsConnectionMenuFollowsTheModel) {
    writeConfiguration(zd::testing::finishedDemoConfiguration());
    start();
    rt.runReady();
    bridge = std::make_unique<AppModelBridge>(model, rt.executor(), rt.clock());
    // Each pointer is wrapped as QObject*, the type QML takes. The connection setup is null, and
    // the window has to load without it.
    ASSERT_TRUE(load("ControllerWindow.qml", {{"app", QVariant::fromValue<QObject*>(bridge.get())},
                                              {"connectionSetup", QVariant::fromValue<QObject*>(nullptr)},
                                              {"presenter", QVariant::fromValue<QObject*>(&qmlPresenter)},
                                              {"shell", QVariant::fromValue<QObject*>(&scenes)}}));
    EXPECT_EQ(window->title(), QStringLiteral("Orvo 助手"));
    EXPECT_EQ(window->minimumSize(), QSize(820, 620));
    EXPECT_NE(window->findChild<QObject*>(QStringLiteral("sidebar")), nullptr) << "the dashboard is not shown";
    picture("controller-window");

    // The lookup goes by objectName, so these strings must match the names in the QML.
    auto* menu = window->findChild<QObject*>(QStringLiteral("connection-menu"));
    ASSERT_NE(menu, nullptr);
    EXPECT_TRUE(bridge->modeActionsAvailable());
    // The sheet open: the modes and three of the recovery items are off.
    model->setup().openConfiguration(false);
    // No virtual time passes after the sheet opens: the bridge has to show the model's change at
    // once. The same holds for the sheet's visible property after closing.
    EXPECT_FALSE(bridge->modeActionsAvailable());
    EXPECT_FALSE(scenes.recoveryItemEnabled(QStringLiteral("restore"), bridge->showSetup()));
    // Stop has to stay available while the sheet covers the window.
    EXPECT_TRUE(scenes.recoveryItemEnabled(QStringLiteral("stop"), bridge->showSetup()));
    auto* sheet = window->findChild<QObject*>(QStringLiteral("controller-sheet"));
    ASSERT_NE(sheet, nullptr);
    EXPECT_TRUE(sheet->property("visible").toBool());
    picture("controller-window-sheet");
    model->setup().closeConfiguration(false);
    EXPECT_FALSE(sheet->property("visible").toBool());
}

TEST_F(ControllerWindows, TheHelpWindowDrawsAndItsCommandRemovesOnlyTheGuidanceDefault) {
    ASSERT_TRUE(load("ControllerHelpWindow.qml", {{"shell", QVariant::fromValue<QObject*>(&scenes)}}));
    EXPECT_EQ(window->title(), QStringLiteral("Orvo 助手帮助"));
    EXPECT_EQ(window->minimumSize(), QSize(420, 360));
    // Drawn at the smallest size the window allows, where its text has the least room.
    window->resize(420, 360);
    picture("controller-help-minimum");

    defaults.set("ipadModeGuidanceSuppressed", true);
    // A neighbouring key that the command must leave alone.
    defaults.set("orvoShellColor", "green");
    scenes.resetIPadModeGuidance();
    EXPECT_FALSE(defaults.boolean("ipadModeGuidanceSuppressed"));
    EXPECT_EQ(defaults.string("orvoShellColor"), "green");
}

}  // namespace
}  // namespace zd::controller::testing
