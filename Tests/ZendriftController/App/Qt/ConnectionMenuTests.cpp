// The main window's "连接" menu over the model and the demo backend in virtual time, used with the
// keys and the pointer: Ctrl+1 to Ctrl+3 switch while the modes are available and do nothing while
// they are not; a recovery item records its "按钮" event before the model acts; "设备与连接…" is
// off during a switch and during a wake recovery. Every menu of the bar shows its items' whole
// titles and their shortcuts, and a menu closed with Escape leaves nothing highlighted.
#include <gtest/gtest.h>

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQmlListReference>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include "ControllerCore/Recovery/WakeRecovery.hpp"
#include "Tests/Fixtures/Configurations.hpp"
#include "Tests/ZendriftController/App/Qt/AppQtHarness.hpp"
#include "Tests/ZendriftController/AppModel/AppModelHarness.hpp"
#include "ZendriftController/App/Qt/ControllerScenes.hpp"
#include "ZendriftController/Bridge/AppModelBridge.hpp"
#include "ZendriftController/Bridge/QmlPresenter.hpp"
#include "Tests/Fixtures/Waits.hpp"

namespace zd::controller::testing {
namespace {

// Loads the real ControllerWindow.qml over the model and drives it with synthetic key and mouse
// events, then judges the outcome from the engine's phase and event log, the recovery state and
// the properties of the QML items. Two clocks are involved: the model's work moves when the test
// runs or advances rt, while popups and layout move with Qt's event loop. The tests therefore pair
// an input with rt calls when they expect the model to act, and with qWaitFor when they expect the
// window to change. settle() brings the model back to idle between steps.
class ConnectionMenu : public AppModelTest {
protected:
    ConnectionMenu() {
        // The configuration has to be on disk before start(): with nothing saved the model opens
        // the setup sheet, and an open sheet turns the modes off.
        writeConfiguration(zd::testing::finishedDemoConfiguration());
        start();
        settle();
        bridge = std::make_unique<AppModelBridge>(model, rt.executor(), rt.clock());
        engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
        QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/qt/qml/Zendrift/Views/ControllerWindow.qml")));
        window.reset(qobject_cast<QQuickWindow*>(component.createWithInitialProperties(
            {{"app", QVariant::fromValue<QObject*>(bridge.get())},
             {"connectionSetup", QVariant::fromValue<QObject*>(nullptr)},
             {"presenter", QVariant::fromValue<QObject*>(&qmlPresenter)},
             {"shell", QVariant::fromValue<QObject*>(&scenes)}})));
        // A constructor cannot use the ASSERT macros, so a failed load is recorded here and leaves
        // menu null. That is why the tests begin with ASSERT_TRUE(menu).
        EXPECT_TRUE(window) << component.errorString().toStdString();
        if (!window) return;
        window->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        // Qt matches window shortcuts against the focus window, so the key clicks of the tests
        // depend on this request.
        window->requestActivate();
        menu = window->findChild<QObject*>(QStringLiteral("connection-menu"));
        EXPECT_NE(menu, nullptr);
    }
    ~ConnectionMenu() override {
        // The window goes first because it was given raw pointers to the bridge, the presenter and
        // the scenes. The last two and the engine are members and outlive this body.
        window.reset();
        bridge.reset();
    }

    // Until what was started has begun and the engine and the recovery are idle again.
    void settle() {
        // The step before the wait matters: straight after a click the engine may still look idle,
        // and advanceUntil would return before the work had begun.
        rt.advance(1);
        zd::testing::advanceUntil(rt, [&] { return !model->engine()->isBusy() && !model->recovery().isActive(); });
    }
    // The menu's item with that text (an item's text may end in its key hint).
    QQuickItem* item(const QString& text) const {
        // Asks the QML menu for its items through the meta-object and returns the first whose text
        // starts with the given one, so "恢复 Mac 画面" finds "恢复 Mac 画面 · ⌃⌥⌘R". A prefix shared by
        // two items would pick the upper one. With no match the test is marked failed and the
        // caller gets null.
        const int count = menu->property("count").toInt();
        for (int i = 0; i < count; ++i) {
            QQuickItem* it = nullptr;
            QMetaObject::invokeMethod(menu, "itemAt", Q_RETURN_ARG(QQuickItem*, it), Q_ARG(int, i));
            if (it && it->property("text").toString().startsWith(text)) return it;
        }
        ADD_FAILURE() << "no item " << text.toStdString();
        return nullptr;
    }
    bool enabled(const QString& text) const {
        // A missing item reads as disabled, but item() has recorded a failure by then, so an
        // EXPECT_FALSE on a misspelt title cannot pass unnoticed.
        QQuickItem* it = item(text);
        return it && it->property("enabled").toBool();
    }
    // Opens the menu and clicks the item, as the pointer would.
    void click(const QString& text) {
        QMetaObject::invokeMethod(menu, "open");
        QQuickItem* it = item(text);
        ASSERT_NE(it, nullptr);
        // A popup gets its geometry from the event loop. Clicking before the item has a width
        // would aim at its left edge instead of its centre. A failed ASSERT leaves this helper
        // only; the calling test goes on.
        ASSERT_TRUE(QTest::qWaitFor([&] { return it->isVisible() && it->width() > 0; }));
        const QPointF centre = it->mapToScene(QPointF(it->width() / 2, it->height() / 2));
        QTest::mouseClick(window.get(), Qt::LeftButton, {}, centre.toPoint());
    }
    // Takes the log's size noted before an action and returns the messages added since; an
    // unchanged size gives an empty vector.
    std::vector<std::string> eventsSince(std::size_t from) const {
        std::vector<std::string> out;
        const auto& events = model->engine()->events();
        for (std::size_t i = from; i < events.size(); ++i) out.push_back(events[i].message);
        return out;
    }

    // Stands before the other members because members are built in declaration order and the QML
    // engine and the window need a running application.
    QApplication& application = widgetsApplication();
    std::unique_ptr<AppModelBridge> bridge;
    QmlPresenter qmlPresenter;
    ControllerScenes scenes{QStringLiteral("Orvo 助手"), false, false, &defaults};
    QQmlEngine engine;
    std::unique_ptr<QQuickWindow> window;
    QObject* menu = nullptr;
};

TEST_F(ConnectionMenu, CtrlOneToThreeSwitchOnlyWhileTheModesAreAvailable) {
    ASSERT_TRUE(menu);
    struct Case {
        Qt::Key key;
        core::Phase after;
    };
    // A pass presses the same key twice. For Key_2, the first press comes with the sheet open and
    // must leave the phase and the log as they were; the second comes with it closed and must
    // reach ready(ipad).
    for (const Case c : {Case{Qt::Key_1, core::Phase::ready(core::DriftMode::mac)},
                         Case{Qt::Key_2, core::Phase::ready(core::DriftMode::ipad)},
                         Case{Qt::Key_3, core::Phase::sleepRequested()}}) {
        const auto name = c.after.title();
        // The sheet open: the modes are off and the key does nothing.
        model->setup().openConfiguration(false);
        ASSERT_FALSE(bridge->modeActionsAvailable());
        const auto before = model->engine()->events().size();
        const auto phase = model->engine()->phase();
        QTest::keyClick(window.get(), c.key, Qt::ControlModifier);
        // Gives a switch started by mistake the time to show itself; compared at once, the phase
        // and the log could look unchanged only because nothing had run yet.
        rt.advance(5);
        EXPECT_EQ(model->engine()->phase(), phase) << name;
        EXPECT_EQ(eventsSince(before), std::vector<std::string>{}) << name;
        model->setup().closeConfiguration(false);
        ASSERT_TRUE(bridge->modeActionsAvailable());

        QTest::keyClick(window.get(), c.key, Qt::ControlModifier);
        EXPECT_TRUE(zd::testing::advanceUntil(rt, [&] { return model->engine()->phase() == c.after; }))
            << name << ", now " << model->engine()->phase().title();
        // The next pass opens the sheet and notes the phase as its reference, so the switch must
        // be over by then.
        settle();
    }
}

TEST_F(ConnectionMenu, ARecoveryItemRecordsItsButtonEventBeforeTheModelActs) {
    ASSERT_TRUE(menu);
    for (const auto shortcut : core::allControllerShortcuts) {
        // The copy into std::string supplies the terminating null that fromUtf8 reads up to, and
        // the temporary lives until the end of this statement.
        const QString title = QString::fromUtf8(std::string(core::title(shortcut)).c_str());
        const auto before = model->engine()->events().size();
        click(title);
        rt.runReady();
        const auto events = eventsSince(before);
        // Stops here on an empty log, since front() of an empty vector is undefined. Only the
        // first event is compared: later ones may come from the recovery itself.
        ASSERT_FALSE(events.empty()) << title.toStdString();
        EXPECT_EQ(events.front(), "按钮：" + std::string(core::title(shortcut)));
        settle();
    }
}

TEST_F(ConnectionMenu, DevicesAndConnectionsIsOffDuringASwitchAndAWakeRecovery) {
    ASSERT_TRUE(menu);
    const QString devices = QStringLiteral("设备与连接…");
    EXPECT_TRUE(enabled(devices));
    QTest::keyClick(window.get(), Qt::Key_2, Qt::ControlModifier);
    // Stops in the middle of the switch. Calling settle() here would run it to its end, and the
    // item would be on again.
    ASSERT_TRUE(zd::testing::advanceUntil(rt, [&] { return model->engine()->isBusy(); }));
    EXPECT_FALSE(enabled(devices));
    settle();
    EXPECT_TRUE(enabled(devices));

    click(QStringLiteral("恢复 Mac 画面"));
    // Runs the click's work without settling, because settle() waits until the recovery is no
    // longer active and the next two checks need it active.
    rt.runReady();
    ASSERT_TRUE(model->recovery().isActive());
    EXPECT_FALSE(enabled(devices));
    click(QStringLiteral("停止恢复"));
    settle();
    EXPECT_FALSE(model->recovery().isActive());
    EXPECT_TRUE(enabled(devices));
    click(devices);
    // Read with no virtual time in between: the click has to open the sheet directly.
    EXPECT_TRUE(model->setup().showSetup());
}

// Reads the bar as a dynamic property, since QQuickWindow has no such C++ member; the result is
// null when the property is missing or holds no object, so callers check it.
QObject* menuBarOf(QQuickWindow* window) { return window->property("menuBar").value<QObject*>(); }

TEST_F(ConnectionMenu, EveryMenuOfTheBarShowsItsItemsWholeTitlesAndTheirShortcuts) {
    ASSERT_TRUE(menu);
    QObject* bar = menuBarOf(window.get());
    ASSERT_TRUE(bar);
    QQmlListReference menus(bar, "menus");
    // Fixes the number of menus, so that one dropped from the bar fails here instead of merely
    // shortening the loop.
    ASSERT_EQ(menus.count(), 3);
    std::map<QString, QString> shortcuts;
    for (qsizetype m = 0; m < menus.count(); ++m) {
        QObject* each = menus.at(m);
        ASSERT_TRUE(each) << m;
        QMetaObject::invokeMethod(each, "open");
        const int count = each->property("count").toInt();
        for (int i = 0; i < count; ++i) {
            QQuickItem* it = nullptr;
            QMetaObject::invokeMethod(each, "itemAt", Q_RETURN_ARG(QQuickItem*, it), Q_ARG(int, i));
            auto* title = it ? it->findChild<QQuickItem*>(QStringLiteral("menuItemTitle")) : nullptr;
            if (!title) continue;  // a separator
            ASSERT_TRUE(QTest::qWaitFor([&] { return it->isVisible() && it->width() > 0; }));
            const QString text = title->property("text").toString();
            EXPECT_FALSE(title->property("truncated").toBool()) << text.toStdString() << " is cut at the menu's width";
            // Catches a title that overflows without being elided, which truncated would not
            // report. The half pixel allows for rounding: an implicit width of 120.4 fits a width
            // of 120, but not one of 119.
            EXPECT_GE(title->width() + 0.5, title->property("implicitWidth").toReal()) << text.toStdString();
            auto* key = it->findChild<QQuickItem*>(QStringLiteral("menuItemShortcut"));
            if (key && key->isVisible()) {
                // Only visible shortcut labels are entered, so an item that shows none is absent
                // from the map.
                shortcuts[text] = key->property("text").toString();
                // The shortcut stands apart from the title, inside the item.
                EXPECT_GE(key->x(), title->x() + title->width()) << text.toStdString();
                // x() is relative to the label's own parent, so the right edge is mapped into the
                // item before it is compared with the item's width.
                EXPECT_LE(key->mapToItem(it, QPointF(key->width(), 0)).x(), it->width()) << text.toStdString();
            }
        }
        QMetaObject::invokeMethod(each, "close");
    }
    // For a missing title operator[] inserts an empty string, which fails the comparison. The
    // absence check below uses count() because it needs the key itself to be missing.
    EXPECT_EQ(shortcuts[QStringLiteral("Mac 模式")], QStringLiteral("Ctrl+1"));
    EXPECT_EQ(shortcuts[QStringLiteral("iPad 模式")], QStringLiteral("Ctrl+2"));
    EXPECT_EQ(shortcuts[QStringLiteral("收起设备")], QStringLiteral("Ctrl+3"));
    EXPECT_EQ(shortcuts[QStringLiteral("Orvo 助手帮助")], QStringLiteral("Ctrl+?"));
    EXPECT_EQ(shortcuts[scenes.quitTitle()], QStringLiteral("Ctrl+Q"));
    // The recovery items carry their hot key in their titles only.
    EXPECT_EQ(shortcuts.count(QStringLiteral("恢复 Mac 画面 · ⌃⌥⌘R")), 0u);
}

TEST_F(ConnectionMenu, AMenuClosedWithEscapeLeavesNothingHighlightedAndTheNextClickOpensTheOneUnderIt) {
    ASSERT_TRUE(menu);
    QObject* bar = menuBarOf(window.get());
    ASSERT_TRUE(bar);
    auto barItem = [&](int i) {
        QQuickItem* it = nullptr;
        QMetaObject::invokeMethod(bar, "itemAt", Q_RETURN_ARG(QQuickItem*, it), Q_ARG(int, i));
        return it;
    };
    QQuickItem* connection = barItem(1);
    QQuickItem* help = barItem(2);
    ASSERT_TRUE(connection && help);
    const QPoint onConnection = connection->mapToScene(QPointF(connection->width() / 2, connection->height() / 2)).toPoint();
    // The pointer is placed on the title and stays there through Escape, so the highlight must go
    // even though the pointer still rests on it.
    QTest::mouseMove(window.get(), onConnection);
    QTest::mouseClick(window.get(), Qt::LeftButton, {}, onConnection);
    // opened turns true once the popup is fully open, while visible stays true until it is fully
    // gone; Escape is sent after the first and judged by the second.
    ASSERT_TRUE(QTest::qWaitFor([&] { return menu->property("opened").toBool(); }));
    QTest::keyClick(window.get(), Qt::Key_Escape);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !menu->property("visible").toBool(); }));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !connection->property("highlighted").toBool(); }))
        << "the closed menu's title stays highlighted";
    QObject* helpMenu = help->property("menu").value<QObject*>();
    ASSERT_TRUE(helpMenu);
    // The pointer passing over "帮助" opens nothing: the bar has left its open-menu state.
    const QPoint centre = help->mapToScene(QPointF(help->width() / 2, help->height() / 2)).toPoint();
    QTest::mouseMove(window.get(), centre);
    // Delivers whatever the move has queued, so that a menu opened by hovering would be seen by
    // the next check.
    QCoreApplication::processEvents();
    EXPECT_FALSE(helpMenu->property("visible").toBool()) << "a menu opens under the passing pointer";
    QTest::mouseClick(window.get(), Qt::LeftButton, {}, centre);
    EXPECT_TRUE(QTest::qWaitFor([&] { return helpMenu->property("opened").toBool(); }))
        << "the click after Escape opens the help menu";
    // A further round of events shows that the menu stays open and is not closed again by the
    // click that opened it.
    QCoreApplication::processEvents();
    EXPECT_TRUE(helpMenu->property("visible").toBool());
    QMetaObject::invokeMethod(helpMenu, "close");
}

}  // namespace
}  // namespace zd::controller::testing
