// The connection setup view's rules in virtual time: the periodic screen-sharing probe runs only
// while the view can be seen, becoming active while visible refreshes once, and removing the view
// ends a shown pairing code.
#include <gtest/gtest.h>

#include <QQuickWindow>

#include "Tests/ZendriftController/Bridge/BridgeHarness.hpp"
#include "Tests/ZendriftController/ConnectionSetup/SetupHarness.hpp"
#include "ZendriftController/Bridge/ConnectionSetupBridge.hpp"
#include "ZendriftController/Views/ConnectionSetupViewController.hpp"

namespace zd::controller::testing {
namespace {

class SetupViewRulesTest : public SetupTest {
protected:
    // The application state is read through a hook so that the tests can choose it, while the
    // window is a real one. Waiting for its exposure matters because the periodic probe depends on
    // the view being visible.
    SetupViewRulesTest() {
        qtApplication();
        makeSetup();
        bridge = std::make_unique<ConnectionSetupBridge>(setup, rt.executor(), rt.clock());
        ConnectionSetupViewController::applicationState() = [this] { return state; };
        window = std::make_unique<QQuickWindow>();
        window->resize(200, 200);
        window->show();
        zd::testing::qtWaitUntil([&] { return window->isExposed(); });
    }
    // The rules use the bridge and the hook, so they go first. The hook captures this fixture and
    // must be replaced before the fixture is gone, and the bridge is dropped before the window it
    // refers to.
    ~SetupViewRulesTest() override {
        rules.reset();
        ConnectionSetupViewController::applicationState() = [] { return QGuiApplication::applicationState(); };
        bridge.reset();
        window.reset();
    }

    void showView() {
        rules = std::make_unique<ConnectionSetupViewController>();
        rules->setSetup(bridge.get());
        // Set directly on the bridge, in place of a window probe item, and before completion so
        // that the view has its window from the start.
        bridge->setSharingProbeWindow(window.get());
        rules->componentComplete();
    }
    std::size_t probes() const { return runner.count("/usr/bin/nc"); }

    Qt::ApplicationState state = Qt::ApplicationActive;
    // Made once the application object exists.
    std::unique_ptr<QQuickWindow> window;
    std::unique_ptr<ConnectionSetupBridge> bridge;
    std::unique_ptr<ConnectionSetupViewController> rules;
};

TEST_F(SetupViewRulesTest, TheProbeRunsEveryTwoSecondsOnlyWhileTheViewCanBeSeen) {
    showView();
    rt.runReady();
    const auto afterShow = probes();  // the one full refresh probes once
    rt.advance(1.9);
    EXPECT_EQ(probes(), afterShow) << "the first periodic probe waits 2 s";
    rt.advance(0.2);
    EXPECT_EQ(probes(), afterShow + 1);
    rt.advance(2);
    EXPECT_EQ(probes(), afterShow + 2);

    state = Qt::ApplicationInactive;
    rt.advance(6);
    EXPECT_EQ(probes(), afterShow + 2) << "an inactive application is not probed for";
    // The application is made active again first, so that the minimised window alone has to hold
    // the probe back.
    state = Qt::ApplicationActive;
    window->showMinimized();
    rt.advance(6);
    EXPECT_EQ(probes(), afterShow + 2) << "a minimised window hides the view";
    window->hide();
    rt.advance(6);
    EXPECT_EQ(probes(), afterShow + 2) << "a hidden window hides the view";
    window->showNormal();
    // Exposure comes from the window system in real time, so it is awaited before virtual time
    // moves on.
    zd::testing::qtWaitUntil([&] { return window->isExposed(); });
    rt.advance(2.1);
    EXPECT_EQ(probes(), afterShow + 3);

    // Ten more seconds would bring five probes if the loop outlived its view.
    rules.reset();
    rt.advance(10);
    EXPECT_EQ(probes(), afterShow + 3) << "the loop ends with the view";
}

TEST_F(SetupViewRulesTest, BecomingActiveWhileVisibleRefreshesOnce) {
    showView();
    rt.runReady();
    // This tool runs once in a full refresh, so its count tells a refresh apart from the periodic
    // probe.
    const auto refreshes = runner.count("/usr/bin/fdesetup");
    // The signal is emitted by hand, as the platform would do it. Becoming inactive emits the same
    // signal, and that one must not refresh.
    Q_EMIT qGuiApp->applicationStateChanged(Qt::ApplicationActive);
    rt.runReady();
    EXPECT_EQ(runner.count("/usr/bin/fdesetup"), refreshes + 1);
    state = Qt::ApplicationInactive;
    Q_EMIT qGuiApp->applicationStateChanged(Qt::ApplicationInactive);
    rt.runReady();
    EXPECT_EQ(runner.count("/usr/bin/fdesetup"), refreshes + 1);
}

// "设置屏幕共享" opens the Sharing pane; where nothing on this desktop shows it, the setup's notice
// says how to serve screen sharing instead.
TEST_F(SetupViewRulesTest, TheSharingSettingsOrANoticeThatSaysWhatToDo) {
    showView();
    rt.runReady();
    std::vector<std::string> asked;
    bool shown = true;
    // The opener is static and the replacement captures locals of this test, so the old one is
    // kept and put back at the end.
    const auto before = ConnectionSetupViewController::urlOpener();
    ConnectionSetupViewController::urlOpener() = [&](std::string_view url) {
        asked.emplace_back(url);
        return shown;
    };
    // Starts from an empty notice, so the first check shows that a pane which opened leaves it
    // untouched.
    setup->notice = "";
    rules->openSharingSettings();
    EXPECT_EQ(setup->notice.get(), "");
    shown = false;
    rules->openSharingSettings();
    EXPECT_EQ(setup->notice.get(), ConnectionSetupViewController::sharingSettingsUnavailable);
    EXPECT_NE(setup->notice.get().find("127.0.0.1:5900"), std::string::npos);
    // The failed attempt asked for the same pane as the first: the notice follows a real try and
    // does not replace it.
    EXPECT_EQ(asked, std::vector<std::string>(2, std::string(ConnectionSetupViewController::sharingSettingsURL)));
    ConnectionSetupViewController::urlOpener() = before;
}

}  // namespace
}  // namespace zd::controller::testing
