// The accessibility guide's panel on a private X display with a window manager: one panel that
// floats without taking the focus, placed at the right edge of the screen's available area, its
// state re-read every second in virtual time, and the way back to the main window.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickView>
#include <QScreen>
#include <QTimer>

#include <cstdlib>
#include <string>
#include <utility>

#include "Tests/Fixtures/ZendriftQmlPlugins.hpp"
#include "Support/VirtualRuntime.hpp"
#include "Tests/Fixtures/ProgramWindows.hpp"
#include "Tests/Fixtures/WindowManagerDisplay.hpp"
#include "ZendriftController/App/Qt/AccessibilityGuide.hpp"
#include "ZendriftController/Bridge/Gadgets.hpp"
#include "ZendriftController/Views/SettingsGroups.hpp"
#include "Tests/Fixtures/QtWaits.hpp"

// Under the X11 platform fontconfig keeps a cache entry for the life of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace zd::controller {
namespace {

zd::testing::WindowManagerDisplay& guideDisplay() {
    static zd::testing::WindowManagerDisplay display;
    return display;
}

QGuiApplication& guideApplication() {
    static QGuiApplication* app = [] {
        qputenv("QT_QPA_PLATFORM", "xcb");
        qputenv("QT_QUICK_BACKEND", "software");
        static int argc = 1;
        static char name[] = "zd_controller_app_panel_tests";
        static char* argv[] = {name, nullptr};
        auto* made = new QGuiApplication(argc, argv);
        registerQmlTypes();
        return made;
    }();
    return *app;
}


class AccessibilityGuideTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (guideDisplay().unavailable()) GTEST_SKIP() << zd::testing::WindowManagerDisplay::whyUnavailable;
        guideApplication();
        AccessibilityGuide::Environment e;
        e.executor = rt.executor();
        e.clock = rt.clock();
        e.readAccessibility = [this] { return readiness; };
        e.showMainWindow = [this] { ++mainWindowShown; };
        AccessibilityGuide::install(std::move(e));
    }
    void TearDown() override {
        if (guide().panel()) guide().panel()->close();
        zd::testing::qtWaitUntil([] { return !AccessibilityGuide::shared().panel(); });
        // Closed panels go with their engines.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        rt.runReady();
    }
    static AccessibilityGuide& guide() { return AccessibilityGuide::shared(); }
    QString shownState() const {
        return guide().panel()->rootObject()->property("access").value<AccessibilityGadget>().state;
    }
    QQuickItem* child(const char* name) const {
        return guide().panel()->rootObject()->findChild<QQuickItem*>(QString::fromLatin1(name));
    }

    zd::test::VirtualRuntime rt;
    core::AccessibilityReadiness readiness = core::AccessibilityReadiness::permissionRequired;
    int mainWindowShown = 0;
};

TEST_F(AccessibilityGuideTest, ANewPanelFloatsAtTheRightEdgeAndASecondShowKeepsItWhereItIs) {
    guide().show();
    QQuickView* panel = guide().panel();
    ASSERT_TRUE(panel);
    ASSERT_TRUE(zd::testing::qtWaitUntil([&] { return panel->isExposed(); }));
    EXPECT_EQ(panel->title(), QStringLiteral("Orvo 助手 · 辅助功能"));
    EXPECT_TRUE(panel->flags().testFlag(Qt::Tool));
    EXPECT_TRUE(panel->flags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_TRUE(panel->flags().testFlag(Qt::WindowDoesNotAcceptFocus));
    EXPECT_EQ(panel->size(), QSize(AccessibilityGuide::panelWidth, AccessibilityGuide::panelHeight));

    // Where the X server has it: Qt's own copy of the place changes the moment a move is asked
    // for, before the window manager has placed or moved anything.
    zd::testing::ProgramWindows x;
    const auto at = [&] { return x.origin(panel->winId()).value_or(std::pair(-1, -1)); };
    const auto place = [&] { return "at " + std::to_string(at().first) + "," + std::to_string(at().second); };
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    const int right = area.x() + area.width() - AccessibilityGuide::edgeInset;
    EXPECT_TRUE(zd::testing::qtWaitUntil([&] {
        return at().first + AccessibilityGuide::panelWidth == right &&
               std::abs(at().second + AccessibilityGuide::panelHeight / 2 - area.center().y()) <= 1;
    })) << place();

    // Moved, as a person drags it; shown again, it stays there, in front.
    const std::pair moved(100, 120);
    x.move(panel->winId(), moved.first, moved.second);
    ASSERT_TRUE(zd::testing::qtWaitUntil([&] { return at() == moved && panel->position() == QPoint(100, 120); })) << place();
    guide().show();
    EXPECT_EQ(guide().panel(), panel) << "one panel";
    EXPECT_EQ(panel->position(), QPoint(100, 120));
    // Once the window manager has dealt with what the show asked of it: it takes the requests of
    // its clients in turn, so another client's activation comes after them.
    QGuiApplication::sync();
    zd::testing::WindowManagerDisplay::ForeignWindow other(guideDisplay());
    other.activate();
    ASSERT_TRUE(zd::testing::qtWaitUntil([&] { return guideDisplay().activeWindow() == other.id(); }));
    EXPECT_EQ(at(), moved) << "brought to the front where it was, not " << place();
    EXPECT_TRUE(x.shown(panel->winId()));
    // The manager restacks the activated window after it has published the activation.
    EXPECT_TRUE(zd::testing::qtWaitUntil([&] { return guideDisplay().above(panel->winId(), other.id()); }))
        << "stays on top";
}

TEST_F(AccessibilityGuideTest, GrantingTrustTurnsThePanelOnTheNextTickAndContinuingBringsBackTheMainWindow) {
    guide().show();
    ASSERT_TRUE(guide().panel());
    EXPECT_EQ(shownState(), QStringLiteral("permissionRequired"));
    ASSERT_TRUE(child("dragCard"));
    EXPECT_TRUE(child("dragCard")->isVisible());

    readiness = core::AccessibilityReadiness::available;
    rt.advance(0.9);
    EXPECT_EQ(shownState(), QStringLiteral("permissionRequired"));
    rt.advance(0.2);
    EXPECT_EQ(shownState(), QStringLiteral("available"));
    EXPECT_FALSE(child("dragCard")->isVisible());
    EXPECT_TRUE(child("continueButton")->isVisible());

    readiness = core::AccessibilityReadiness::unavailable;
    rt.advance(1);
    EXPECT_EQ(child("guideFooter")->property("text").toString(),
              QStringLiteral("请重新检查；若刚修改过权限而状态仍未更新，请保存设置后重新打开助手。"));

    QMetaObject::invokeMethod(guide().panel()->rootObject(), "continueRequested");
    EXPECT_EQ(guide().panel(), nullptr) << "the panel closes";
    EXPECT_EQ(mainWindowShown, 1);
    rt.advance(5);  // the re-reading ends with the panel

    // The next show builds a new panel that reads the state again.
    guide().show();
    ASSERT_TRUE(guide().panel());
    EXPECT_EQ(shownState(), QStringLiteral("unavailable"));
}

TEST_F(AccessibilityGuideTest, ClosingThePanelForgetsIt) {
    // The settings' accessibility group opens this guide.
    AccessibilityPermissionGroup::guideOpener()();
    QQuickView* panel = guide().panel();
    ASSERT_TRUE(panel);
    ASSERT_TRUE(zd::testing::qtWaitUntil([&] { return panel->isExposed(); }));
    panel->close();
    EXPECT_EQ(guide().panel(), nullptr);
    guide().show();
    EXPECT_NE(guide().panel(), nullptr);
}

}  // namespace
}  // namespace zd::controller
