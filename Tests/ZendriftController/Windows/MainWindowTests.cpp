// The controller's main window under a real window manager. The built controller, on the suite's
// display with private folders: the close button, and Ctrl+W or Ctrl+Shift+W typed while the help
// window has the focus, hide the main window and journal it while the program keeps answering the
// control tool. The delegate in this process, on the same display (where the program's activation
// can be watched): a quit through Qt that nobody asked for is refused and hides the main window, a
// minimised main window comes back when the program turns active, and two show requests before a
// window registers make one window.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QQuickWindow>
#include <QTimer>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Support/Json.hpp"
#include "Tests/Fixtures/ChildProgram.hpp"
#include "Tests/Fixtures/ControllerProgramFolders.hpp"
#include "Tests/Fixtures/ProgramWindows.hpp"
#include "Tests/ZendriftController/Windows/WindowHarness.hpp"
#include "ZendriftController/App/Qt/ControllerAppDelegate.hpp"
#include "ZendriftController/App/Qt/ControllerScenes.hpp"
#include "ZendriftController/App/Qt/SingleInstance.hpp"
#include "Tests/Fixtures/Waits.hpp"

// Only key symbol numbers, after every Qt header.
#include <X11/keysym.h>

namespace zd::controller::testing {
namespace {

class ControllerUnderWindowManager : public ::testing::Test {
protected:
    void SetUp() override {
        ZD_REQUIRE_WINDOW_MANAGER();
        ASSERT_TRUE(windows.connected());
        // No sheet takes the keys.
        folders.writeFinishedDemo();
        // The tool from outside the bundle, so it starts no controller of its own.
        std::filesystem::create_directories(folders.path() / "bin");
        std::filesystem::create_symlink(ZD_CONTROL_TOOL, folders.path() / "bin" / "zendriftctl");
    }
    void TearDown() override {
        if (!controller) return;
        controller->signal(SIGTERM);
        EXPECT_EQ(controller->wait().status, 0);
    }

    std::map<std::string, std::string> environment() const { return folders.environment(); }
    std::filesystem::path storage() const { return folders.storage(); }
    // How often the journal holds the event with the detail.
    int journalled(const std::string& event, const std::string& detail) const {
        std::istringstream lines(folders.journal());
        int count = 0;
        for (std::string line; std::getline(lines, line);) {
            try {
                const auto entry = json::parse(line);
                count += entry.value("event", "") == event && entry.value("detail", "") == detail;
            } catch (const std::exception&) {
                // A line still being written.
            }
        }
        return count;
    }
    // What a wait does meanwhile: it reads what the controller writes, so its pipes never fill.
    const zd::testing::WaitTurn readingOutput = [this] {
        if (controller->finished()) return false;
        controller->readLines(1, std::chrono::milliseconds(20));
        return true;
    };
    bool answersTheTool() const {
        zd::testing::Program tool((folders.path() / "bin" / "zendriftctl").string(), {"status"}, environment());
        const auto answer = tool.wait();
        return answer.status == 0 && json::parse(answer.out).value("success", false);
    }
    // A second start hands over and ends; the first shows its main window again.
    void reopen() {
        zd::testing::Program second(ZD_CONTROLLER_PROGRAM, {"--demo"}, environment());
        EXPECT_EQ(second.wait().status, 0);
        ASSERT_TRUE(zd::testing::waitUntil([&] { return windows.shown(mainWindow); }, readingOutput));
    }
    // Makes the window the active one, as a pager does, until it has the focus: the program's own
    // activation of a window it has just shown can come after and take the focus back, and the
    // pager is used again.
    void focus(unsigned long window) {
        auto activated = std::chrono::steady_clock::time_point{};
        ASSERT_TRUE(zd::testing::waitUntil(
            [&] {
                if (windows.focus() == window) return true;
                if (std::chrono::steady_clock::now() - activated > std::chrono::seconds(1)) {
                    display().activate(window);
                    activated = std::chrono::steady_clock::now();
                }
                return false;
            },
            readingOutput))
            << windows.title(window);
    }
    void start() {
        controller = std::make_unique<zd::testing::Program>(ZD_CONTROLLER_PROGRAM, std::vector<std::string>{"--demo"},
                                                            environment());
        ASSERT_TRUE(zd::testing::waitUntil([&] { return std::filesystem::exists(storage() / SingleInstance::socketName); }, readingOutput))
            << controller->wait(std::chrono::seconds(1)).err;
        // The first window the controller shows is its main window.
        ASSERT_TRUE(zd::testing::waitUntil(
            [&] {
                const auto managed = windows.managedWindowsOf(controller->pid());
                return managed.size() == 1 && windows.shown(managed.front());
            },
            readingOutput));
        mainWindow = windows.managedWindowsOf(controller->pid()).front();
    }
    // "帮助" ▸ the help window, through its shortcut (Ctrl+?) typed into the main window.
    void openHelp() {
        focus(mainWindow);
        windows.stroke({XK_Control_L, XK_Shift_L}, XK_slash);
        ASSERT_TRUE(zd::testing::waitUntil(
            [&] {
                help = windows.windowTitled(controller->pid(), ControllerScenes::helpWindowTitle).value_or(0);
                return help && windows.shown(help);
            },
            readingOutput));
    }

    zd::testing::WindowManagerDisplay& display() { return WindowTestEnvironment::instance().display(); }

    zd::testing::ControllerProgramFolders folders{"xcb"};
    zd::testing::ProgramWindows windows;
    std::unique_ptr<zd::testing::Program> controller;
    unsigned long mainWindow = 0;
    unsigned long help = 0;
};

TEST_F(ControllerUnderWindowManager, TheCloseButtonAndCtrlWFromTheHelpWindowHideTheMainWindowWhileItAnswers) {
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string hidden = "activationPolicy=accessory";

    display().requestClose(mainWindow);
    ASSERT_TRUE(zd::testing::waitUntil([&] { return !windows.shown(mainWindow); }, readingOutput));
    EXPECT_TRUE(zd::testing::waitUntil([&] { return journalled("window.hide", hidden) == 1; }, readingOutput));
    EXPECT_TRUE(answersTheTool());
    EXPECT_FALSE(controller->finished());

    ASSERT_NO_FATAL_FAILURE(reopen());
    ASSERT_NO_FATAL_FAILURE(openHelp());
    int hides = 1;
    for (const auto& modifiers : std::vector<std::vector<unsigned long>>{{XK_Control_L}, {XK_Control_L, XK_Shift_L}}) {
        SCOPED_TRACE(modifiers.size() == 1 ? "Ctrl+W" : "Ctrl+Shift+W");
        ASSERT_TRUE(windows.shown(mainWindow));
        ASSERT_NO_FATAL_FAILURE(focus(help));
        windows.stroke(modifiers, XK_w);
        ++hides;
        ASSERT_TRUE(zd::testing::waitUntil([&] { return !windows.shown(mainWindow); }, readingOutput));
        EXPECT_TRUE(zd::testing::waitUntil([&] { return journalled("window.hide", hidden) == hides; }, readingOutput));
        // The help window stays, and the program with it.
        EXPECT_TRUE(windows.shown(help));
        EXPECT_TRUE(answersTheTool());
        ASSERT_NO_FATAL_FAILURE(reopen());
    }
    // W without Ctrl is typing.
    ASSERT_NO_FATAL_FAILURE(focus(help));
    windows.stroke({}, XK_w);
    EXPECT_TRUE(answersTheTool());
    EXPECT_TRUE(windows.shown(mainWindow));
}

// The delegate in this process over windows the window manager manages.
class MainWindowDelegate : public ::testing::Test {
protected:
    void SetUp() override {
        ZD_REQUIRE_WINDOW_MANAGER();
        ControllerAppDelegateFlags::explicitTerminationRequested = false;
        delegate = std::make_unique<ControllerAppDelegate>(
            [this](std::string_view e, std::string_view d) { lines.emplace_back(e, d); });
        delegate->finishLaunching();
    }
    void TearDown() override {
        windows.clear();
        delegate.reset();
        ControllerAppDelegateFlags::explicitTerminationRequested = false;
    }
    // A main window as the application makes one: named, shown, registered.
    QQuickWindow* makeMainWindow() {
        auto& made = windows.emplace_back(std::make_unique<QQuickWindow>());
        made->setObjectName(QStringLiteral("%1-%2").arg(QLatin1String(ControllerAppDelegate::mainWindowPrefix)).arg(windows.size()));
        made->resize(400, 300);
        made->show();
        delegate->registerWindow(made.get());
        return made.get();
    }
    bool managed(QWindow* window) {
        const auto order = WindowTestEnvironment::instance().display().stackingOrder();
        return std::find(order.begin(), order.end(), window->winId()) != order.end();
    }
    int journalled(const std::string& event) const {
        return int(std::count_if(lines.begin(), lines.end(), [&](const auto& l) { return l.first == event; }));
    }
    bool journalled(const std::string& event, const std::string& detail) const {
        return std::find(lines.begin(), lines.end(), std::pair(event, detail)) != lines.end();
    }

    std::unique_ptr<ControllerAppDelegate> delegate;
    std::vector<std::unique_ptr<QQuickWindow>> windows;
    std::vector<std::pair<std::string, std::string>> lines;
};

TEST_F(MainWindowDelegate, AQuitThroughQtThatNobodyAskedForIsRefusedAndHides) {
    QQuickWindow* window = makeMainWindow();
    ASSERT_TRUE(zd::testing::qtWaitUntil([&] { return window->isExposed() && managed(window); }));

    // Qt's own quit, inside the application's event loop: the loop must go on.
    bool ranOn = false;
    QTimer::singleShot(0, [] { QCoreApplication::quit(); });
    // Owned by the delegate, so that a loop that ended early leaves nothing behind for later tests.
    QTimer::singleShot(50, delegate.get(), [&] {
        ranOn = true;
        // Then the explicit route, which ends the loop.
        ControllerAppDelegate::requestExplicitTermination();
        delegate->terminate();
    });
    EXPECT_EQ(QCoreApplication::exec(), 0);
    EXPECT_TRUE(ranOn) << "the quit was not refused";
    EXPECT_TRUE(delegate->allowMainWindowClose());
    EXPECT_EQ(journalled("window.hide"), 1);
    EXPECT_FALSE(window->isVisible());
    EXPECT_TRUE(zd::testing::qtWaitUntil([&] { return !managed(window); }));
}

TEST_F(MainWindowDelegate, AMinimisedMainWindowComesBackWhenTheProgramTurnsActive) {
    QQuickWindow* window = makeMainWindow();
    QQuickWindow help;
    help.setObjectName(QStringLiteral("controller-help"));
    help.resize(300, 200);
    help.show();
    // Shown and drawn first: a minimise asked for before that goes unheard, and the first window
    // of a process is in the manager's list before it is.
    zd::testing::ProgramWindows x;
    ASSERT_TRUE(zd::testing::qtWaitUntil([&] {
        return managed(window) && managed(&help) && x.shown(window->winId()) && window->isExposed();
    }));

    // Minimised through the window manager, then another program's window takes the focus.
    x.minimise(window->winId());
    ASSERT_TRUE(zd::testing::qtWaitUntil([&] { return bool(window->windowStates() & Qt::WindowMinimized); }));
    zd::testing::WindowManagerDisplay::ForeignWindow other(WindowTestEnvironment::instance().display());
    other.activate();
    ASSERT_TRUE(zd::testing::qtWaitUntil([] { return QGuiApplication::applicationState() != Qt::ApplicationActive; }));
    ASSERT_TRUE(window->windowStates() & Qt::WindowMinimized);

    // The help window brings the program back to the front, and the main window with it.
    WindowTestEnvironment::instance().display().activate(help.winId());
    ASSERT_TRUE(zd::testing::qtWaitUntil([] { return QGuiApplication::applicationState() == Qt::ApplicationActive; }));
    EXPECT_TRUE(zd::testing::qtWaitUntil([&] { return !(window->windowStates() & Qt::WindowMinimized) && !x.minimised(window->winId()); }));
    EXPECT_TRUE(zd::testing::qtWaitUntil([&] { return x.shown(window->winId()); }));
    EXPECT_TRUE(journalled("window.activate", "minimized=true"));
    EXPECT_TRUE(journalled("window.restore", "wasMinimized=true; minimized=false; visible=true"));
}

TEST_F(MainWindowDelegate, AHiddenMainWindowComesBackWhereItWas) {
    QQuickWindow* window = makeMainWindow();
    zd::testing::ProgramWindows x;
    const auto at = [&] { return x.origin(window->winId()).value_or(std::pair(-1, -1)); };
    ASSERT_TRUE(zd::testing::qtWaitUntil([&] { return managed(window) && x.shown(window->winId()); }));
    // Moved away from where the platform first put it, as a person drags it.
    const std::pair place(310, 170);
    x.move(window->winId(), place.first, place.second);
    ASSERT_TRUE(zd::testing::qtWaitUntil([&] { return at() == place && window->position() == QPoint(place.first, place.second); }));

    delegate->hideMainWindow();
    ASSERT_TRUE(zd::testing::qtWaitUntil([&] { return !x.shown(window->winId()); }));
    ASSERT_TRUE(delegate->showMainWindow(true));
    ASSERT_TRUE(zd::testing::qtWaitUntil([&] { return x.shown(window->winId()); }));
    EXPECT_TRUE(zd::testing::qtWaitUntil([&] { return at() == place; })) << "shown again at " << at().first << "," << at().second;
}

TEST_F(MainWindowDelegate, TwoShowRequestsBeforeAWindowRegistersMakeOneWindow) {
    // As the application does: a new main window comes on a later turn.
    int requested = 0;
    delegate->setCreateMainWindow([&] {
        ++requested;
        QTimer::singleShot(0, [this] { makeMainWindow(); });
    });
    QQuickWindow* first = makeMainWindow();
    ASSERT_TRUE(zd::testing::qtWaitUntil([&] { return managed(first); }));
    // The window goes without asking; the next one is asked for twice before it registers.
    windows.clear();
    EXPECT_TRUE(delegate->showMainWindow(true));
    EXPECT_TRUE(delegate->showMainWindow(true));
    ASSERT_TRUE(zd::testing::qtWaitUntil([&] { return windows.size() == 1 && managed(windows.front().get()); }));
    QTest::qWait(200);
    EXPECT_EQ(requested, 1);
    EXPECT_EQ(windows.size(), 1u);
    EXPECT_EQ(journalled("window.create"), 1);
    // Shown, since it was asked for after the close.
    EXPECT_TRUE(windows.front()->isVisible());
    EXPECT_EQ(delegate->mainWindow(), windows.front().get());
}

}  // namespace
}  // namespace zd::controller::testing

