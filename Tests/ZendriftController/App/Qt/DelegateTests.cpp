// The delegate: the main window hides instead of closing (the window manager's close, Ctrl+W and
// Ctrl+Shift+W from any window, a quit nobody asked for), comes back when asked or when the
// program turns active while it is minimised, and two requests before a window registers make one.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QKeyEvent>
#include <QWindow>

#include <memory>
#include <string>
#include <vector>

#include "Tests/ZendriftController/App/Qt/AppQtHarness.hpp"
#include "ZendriftController/App/Qt/ControllerAppDelegate.hpp"

namespace zd::controller::testing {
namespace {

class DelegateTest : public ::testing::Test {
protected:
    DelegateTest() {
        widgetsApplication();
        ControllerAppDelegateFlags::explicitTerminationRequested = false;
        delegate.exit = [this] { ++exits; };
        delegate.setCreateMainWindow([this] { ++creations; });
        delegate.finishLaunching();
    }
    ~DelegateTest() override {
        for (auto* w : windows) delete w;
    }
    QWindow* makeWindow(const QString& name) {
        auto* w = new QWindow;
        w->setObjectName(name);
        w->resize(320, 240);
        w->show();
        windows.push_back(w);
        return w;
    }
    bool journalled(const std::string& event, const std::string& detail) const {
        for (const auto& [e, d] : lines)
            if (e == event && d == detail) return true;
        return false;
    }
    void press(QWindow* target, Qt::KeyboardModifiers modifiers) {
        QKeyEvent override(QEvent::ShortcutOverride, Qt::Key_W, modifiers, QStringLiteral("w"));
        QCoreApplication::sendEvent(target, &override);
        QKeyEvent down(QEvent::KeyPress, Qt::Key_W, modifiers, QStringLiteral("w"));
        QCoreApplication::sendEvent(target, &down);
    }

    std::vector<std::pair<std::string, std::string>> lines;
    ControllerAppDelegate delegate{[this](std::string_view e, std::string_view d) { lines.emplace_back(e, d); }};
    std::vector<QWindow*> windows;
    int exits = 0;
    int creations = 0;
};

TEST_F(DelegateTest, TheMainWindowHidesInsteadOfClosing) {
    EXPECT_TRUE(journalled("window.lifecycle.ready", ""));
    QWindow* main = makeWindow(QStringLiteral("controller-AppWindow-1"));
    delegate.registerWindow(main);
    EXPECT_TRUE(journalled("window.register", "visible=true"));
    EXPECT_EQ(delegate.activationPolicy(), QStringLiteral("regular"));

    // The window manager's close button.
    QCloseEvent close;
    QCoreApplication::sendEvent(main, &close);
    EXPECT_FALSE(close.isAccepted());
    EXPECT_FALSE(main->isVisible());
    EXPECT_TRUE(journalled("window.hide", "activationPolicy=accessory"));
    EXPECT_EQ(delegate.activationPolicy(), QStringLiteral("accessory"));

    // Ctrl+W and Ctrl+Shift+W from the help window hide the main window, and the help window stays.
    QWindow* help = makeWindow(QStringLiteral("controller-help"));
    for (const auto modifiers : {Qt::KeyboardModifiers(Qt::ControlModifier), Qt::ControlModifier | Qt::ShiftModifier}) {
        ASSERT_TRUE(delegate.showMainWindow(true));
        EXPECT_TRUE(main->isVisible());
        press(help, modifiers);
        EXPECT_FALSE(main->isVisible());
        EXPECT_TRUE(help->isVisible());
    }
    // W alone is typing.
    delegate.showMainWindow(true);
    press(help, Qt::NoModifier);
    EXPECT_TRUE(main->isVisible());

    // A quit through Qt without the explicit flag is refused and hides.
    QEvent quit(QEvent::Quit);
    QCoreApplication::sendEvent(QCoreApplication::instance(), &quit);
    EXPECT_FALSE(main->isVisible());
    EXPECT_EQ(exits, 0);
    delegate.terminate();
    EXPECT_EQ(exits, 0);

    // The explicit route ends the program, and from then on the window may really close.
    delegate.requestExplicitTermination();
    delegate.terminate();
    EXPECT_EQ(exits, 1);
    EXPECT_TRUE(delegate.allowMainWindowClose());
    QCloseEvent late;
    QCoreApplication::sendEvent(main, &late);
    EXPECT_TRUE(late.isAccepted());
}

TEST_F(DelegateTest, AReopenOrActivationBringsTheWindowBackAndTwoRequestsMakeOneWindow) {
    // No window yet: two requests ask for one.
    EXPECT_TRUE(delegate.showMainWindow(true));
    EXPECT_TRUE(delegate.showMainWindow(true));
    EXPECT_EQ(creations, 1);
    QWindow* main = makeWindow(QStringLiteral("controller-AppWindow-1"));
    delegate.registerWindow(main);
    delegate.hideMainWindow();

    EXPECT_FALSE(delegate.handleReopen(false));
    EXPECT_TRUE(journalled("window.reopen", "visible=false"));
    EXPECT_TRUE(main->isVisible());
    EXPECT_TRUE(journalled("window.restore", "wasMinimized=false; minimized=false; visible=true"));

    main->showMinimized();
    if (!(main->windowStates() & Qt::WindowMinimized)) GTEST_SKIP() << "this platform does not minimise windows";
    delegate.applicationWillBecomeActive();
    EXPECT_TRUE(journalled("window.activate", "minimized=true"));
    EXPECT_FALSE(main->windowStates() & Qt::WindowMinimized);

    // A window that goes without asking: the next one is hidden as it registers, until asked for.
    delete main;
    windows.clear();
    QWindow* next = makeWindow(QStringLiteral("controller-AppWindow-2"));
    delegate.registerWindow(next);
    EXPECT_FALSE(next->isVisible());
    EXPECT_TRUE(delegate.showMainWindow(false));
    EXPECT_TRUE(next->isVisible());
}

TEST_F(DelegateTest, WithNoWindowAndNoWayToMakeOneTheShowSaysSo) {
    ControllerAppDelegate bare{[this](std::string_view e, std::string_view d) { lines.emplace_back(e, d); }};
    EXPECT_FALSE(bare.showMainWindow(true));
    EXPECT_TRUE(journalled("window.restore.missing", ""));
    EXPECT_TRUE(bare.handleReopen(false));
}

}  // namespace
}  // namespace zd::controller::testing
