// The pairing panel and the setup view's visibility under a real window manager: the panel opens
// centred on the screen of the setup window and stays above ordinary windows; its close button,
// its bottom button and Escape each end the code once; regenerating opens a fresh panel; the
// periodic probe runs only while the view can be seen; removing the view ends the code.
#include <gtest/gtest.h>

#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <algorithm>

#include "Tests/ZendriftController/ConnectionSetup/PairingHarness.hpp"
#include "Tests/ZendriftController/Windows/WindowHarness.hpp"
#include "ZendriftController/Bridge/ConnectionSetupBridge.hpp"
#include "ZendriftController/Views/ConnectionSetupWindowProbe.hpp"
#include "ZendriftController/Views/PairingPanel.hpp"

namespace zd::controller::testing {
namespace {

using Monitor = zd::testing::WindowManagerDisplay::Monitor;

// Fixture that runs the pairing model against real windows. A test opens a setup window, calls
// showCode to get a code with its panel, then reaches that panel through panel() and inPanel().
// The panels are recorded as the wrapped factory makes them, because the model gives the tests no
// window to look at.
class PairingWindowTest : public PairingTest {
protected:
    void SetUp() override {
        ZD_REQUIRE_WINDOW_MANAGER();
        engine = std::make_unique<QQmlEngine>();
        engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
        // The factory and the wrapper share this source. It is filled inside the wrapper, on each
        // call, because the bridge does not exist yet when the wrapper is set up; it is made from
        // setup further down.
        auto source = std::make_shared<PairingPanel::Source>();
        panels = [this, source, factory = PairingPanel::factory(source)](std::weak_ptr<ConnectionSetup> model) {
            source->engine = engine.get();
            source->setup = bridge.get();
            auto panel = factory(std::move(model));
            if (auto* made = dynamic_cast<PairingPanel*>(panel.get())) madePanels.push_back(made->window());
            return panel;
        };
        meanwhile = [] { QTest::qWait(1); };
        scriptTools();
        writePairing();
        makeScripted();
        bridge = std::make_unique<ConnectionSetupBridge>(setup, rt.executor(), rt.clock());
        // The observer holds its own share of the count, so the number it writes to stays alive
        // however late it is called. Only a change to no code counts, not the arrival of one.
        ended = std::make_shared<int>(0);
        endings = setup->qrImage.observe([count = ended](const std::optional<QRImage>& code) {
            if (!code) ++*count;
        });
    }
    // The order matters: the view goes while its window still lives, and the bridge goes last,
    // after the wait for the panels, because the panel source and the probe hold plain pointers to
    // it. gtest also runs this after a SetUp that stopped early, hence the test of setup.
    void TearDown() override {
        view.reset();
        setupWindow.reset();
        if (setup) setup->hidePairing();
        zd::testing::qtWaitUntil([&] { return std::none_of(madePanels.begin(), madePanels.end(), [](const auto& w) { return !w.isNull(); }); });
        bridge.reset();
    }

    zd::testing::WindowManagerDisplay& display() { return WindowTestEnvironment::instance().display(); }

    // A plain window standing for the one that shows the setup view, with the view's probe.
    void openSetupWindow(const Monitor& on) {
        setupWindow = std::make_unique<QQuickWindow>();
        setupWindow->setTitle(QStringLiteral("setup"));
        setupWindow->setGeometry(on.x + 100, on.y + 100, 500, 400);
        auto* probe = new ConnectionSetupWindowProbe(setupWindow->contentItem());
        probe->setSetup(bridge.get());
        setupWindow->show();
        ASSERT_TRUE(zd::testing::qtWaitUntil([&] { return setupWindow->isExposed() && managed(setupWindow.get()); }));
    }
    // Looks the window up in the manager's own stacking list. Qt's isExposed alone does not tell
    // that the manager has taken the window on, and activation and stacking checks depend on that.
    bool managed(QWindow* window) {
        const auto order = display().stackingOrder();
        return std::find(order.begin(), order.end(), window->winId()) != order.end();
    }
    // A fresh code, then its window.
    void showCode() {
        // The code must be there before showPairing, so a failed preparation stops here with the
        // model's notice. The count of endings is cleared last, so a test counts from the moment
        // its panel is up, also when it calls this several times.
        runToEnd(setup->preparePairing(false));
        ASSERT_TRUE(setup->qrImage->has_value()) << *setup->notice;
        setup->showPairing();
        ASSERT_TRUE(zd::testing::qtWaitUntil([&] { return panel() && panel()->isExposed() && managed(panel()); }));
        *ended = 0;
    }
    // Null both before the first panel and once the newest one is destroyed, since a QPointer
    // clears itself. It does not fall back to an older panel, so waiting for !panel() waits for
    // the newest to go.
    QQuickWindow* panel() const { return madePanels.empty() ? nullptr : madePanels.back().data(); }
    QQuickItem* inPanel(const char* name) const {
        return panel() ? panel()->findChild<QQuickItem*>(QString::fromLatin1(name)) : nullptr;
    }
    void click(QQuickItem* item) {
        ASSERT_TRUE(item);
        // Scene coordinates are the window's own: an item 100 by 40 whose corner is at (20, 300)
        // is clicked at (70, 320). The click is made inside Qt, so Qt's modality rules still apply
        // to it but the manager's stacking does not.
        const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
        QTest::mouseClick(item->window(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
    }
    // Both halves must be gone: the invitation the model publishes and the issuer behind it, which
    // only the test peer can see.
    bool codeEnded() const { return !setup->invitation->has_value() && !ConnectionSetupTestPeer::hasPairingIssuer(*setup); }

    std::unique_ptr<QQmlEngine> engine;
    std::unique_ptr<ConnectionSetupBridge> bridge;
    std::unique_ptr<QQuickWindow> setupWindow;
    // Owns the QML root object. The window is just its visual parent and does not delete it.
    std::unique_ptr<QObject> view;
    std::vector<QPointer<QQuickWindow>> madePanels;
    std::shared_ptr<int> ended;
    Subscription endings;
};

// Both screens are tried with a new setup window and panel each time, so a panel that opened on
// one fixed screen would fail one of the rounds.
TEST_F(PairingWindowTest, ThePanelOpensCentredOnTheSetupWindowsScreenAboveOrdinaryWindows) {
    for (const Monitor& on : {WindowTestEnvironment::right, WindowTestEnvironment::left}) {
        SCOPED_TRACE(on.x == 0 ? "left screen" : "right screen");
        openSetupWindow(on);
        showCode();
        QScreen* screen = WindowTestEnvironment::screenAt(on);
        ASSERT_TRUE(screen);
        EXPECT_EQ(panel()->screen(), screen);
        const QRect expected = PairingPanel::placement(screen->availableGeometry());
        EXPECT_EQ(panel()->size(), expected.size());
        // The manager adds its frame around the content placed there.
        const QMargins frame = panel()->frameMargins();
        // Either side of the expected place is accepted, up to the frame plus one pixel: with a
        // frame 4 wide and 700 expected, x may be 695 to 705.
        EXPECT_LE(std::abs(panel()->x() - expected.x()), frame.left() + 1) << panel()->x();
        EXPECT_LE(std::abs(panel()->y() - expected.y()), frame.top() + 1) << panel()->y();
        EXPECT_EQ(panel()->title(), "Mac 配对码");
        EXPECT_EQ(panel()->transientParent(), nullptr) << "a dialog modal to another window leaves it usable";

        // Bringing the setup window forward leaves the panel above it.
        display().activate(setupWindow->winId());
        ASSERT_TRUE(zd::testing::qtWaitUntil([&] { return display().activeWindow() == setupWindow->winId(); }));
        // The manager may restack after it reports the active window, so it gets time to raise the
        // setup window before the order is read.
        QTest::qWait(100);
        EXPECT_TRUE(display().above(panel()->winId(), setupWindow->winId()));
        const auto state = display().windowState(panel()->winId());
        EXPECT_NE(std::find(state.begin(), state.end(), "_NET_WM_STATE_ABOVE"), state.end());

        setup->hidePairing();
        ASSERT_TRUE(zd::testing::qtWaitUntil([&] { return !panel(); }));
        setupWindow.reset();
    }
}

// Qt drops input to windows that a modal dialog blocks. A window-modal dialog blocks its transient
// parent and that window's ancestors; the panel has no transient parent, so its button must still
// work.
TEST_F(PairingWindowTest, ThePanelStaysUsableWhileAnotherWindowHasAModalDialog) {
    openSetupWindow(WindowTestEnvironment::left);
    showCode();
    QWindow dialog;
    dialog.setTransientParent(setupWindow.get());
    dialog.setModality(Qt::WindowModal);
    dialog.resize(300, 200);
    dialog.show();
    ASSERT_TRUE(zd::testing::qtWaitUntil([&] { return dialog.isExposed(); }));
    click(inPanel("endButton"));
    EXPECT_TRUE(zd::testing::qtWaitUntil([&] { return codeEnded(); }));
}

TEST_F(PairingWindowTest, TheCloseButtonTheBottomButtonAndEscapeEachEndTheCodeOnce) {
    openSetupWindow(WindowTestEnvironment::left);
    // Each way asks for panel() when it is pressed, not when the list is built, so it acts on the
    // panel made in its own round.
    const std::vector<std::pair<const char*, std::function<void()>>> ways = {
        {"close button", [&] { display().requestClose(panel()->winId()); }},
        {"bottom button", [&] { click(inPanel("endButton")); }},
        {"escape",
         [&] {
             display().activate(panel()->winId());
             ASSERT_TRUE(zd::testing::qtWaitUntil([&] { return QGuiApplication::focusWindow() == panel(); }));
             QTest::keyClick(panel(), Qt::Key_Escape);
         }},
    };
    for (const auto& [name, press] : ways) {
        SCOPED_TRACE(name);
        showCode();
        QPointer<QQuickWindow> shown = panel();
        press();
        EXPECT_TRUE(zd::testing::qtWaitUntil([&] { return codeEnded(); }));
        EXPECT_TRUE(zd::testing::qtWaitUntil([&] { return shown.isNull(); })) << "the panel goes with the code";
        // Time for a second ending to show itself, in Qt's events or the model's queue; without it
        // the count could be read too early.
        QTest::qWait(100);
        rt.runReady();
        EXPECT_EQ(*ended, 1) << "ended once";
        EXPECT_FALSE(*setup->pairingExpired);
    }
}

TEST_F(PairingWindowTest, RegeneratingOpensAFreshPanel) {
    openSetupWindow(WindowTestEnvironment::left);
    showCode();
    QPointer<QQuickWindow> first = panel();
    // Size and enlargement are both changed from their defaults, so that the checks at the end can
    // tell a fresh panel from the old one reused.
    first->setGeometry(first->x() + 30, first->y() + 30, 500, 600);
    ASSERT_TRUE(zd::testing::qtWaitUntil([&] { return first->width() == 500; }));
    click(inPanel("enlargeButton"));
    ASSERT_EQ(inPanel("enlargeButton")->property("text").toString(), "还原二维码大小");
    // Virtual time, so the code reaches the end of its lifetime without a real wait.
    rt.advance(ConnectionSetup::pairingLifetime);
    ASSERT_TRUE(*setup->pairingExpired);
    ASSERT_TRUE(zd::testing::qtWaitUntil([&] { return inPanel("regenerateExpired") && inPanel("regenerateExpired")->isVisible(); }));
    EXPECT_EQ(panel(), first.data()) << "expiry keeps the panel";

    click(inPanel("regenerateExpired"));
    // Regenerating needs the model's work as well as Qt's events, so this wait gives the model its
    // turns. Two recorded panels prove that a new window was made.
    zd::testing::requireUntil([&] { return madePanels.size() == 2 && panel() && panel()->isExposed(); }, modelTurn);
    EXPECT_TRUE(zd::testing::qtWaitUntil([&] { return first.isNull(); })) << "the old panel closed";
    EXPECT_TRUE(setup->invitation->has_value());
    EXPECT_FALSE(*setup->pairingExpired);
    const QRect expected = PairingPanel::placement(WindowTestEnvironment::screenAt(WindowTestEnvironment::left)->availableGeometry());
    EXPECT_EQ(panel()->size(), expected.size()) << "placed afresh";
    EXPECT_EQ(inPanel("enlargeButton")->property("text").toString(), "放大二维码") << "not enlarged";
}

// The whole setup view in a window, for its visibility rules.
class SetupViewWindowTest : public PairingWindowTest {
protected:
    void openView() {
        setupWindow = std::make_unique<QQuickWindow>();
        setupWindow->setGeometry(100, 100, 600, 700);
        QQmlComponent component(engine.get(), QUrl(QStringLiteral("qrc:/qt/qml/Zendrift/Views/ConnectionSetupView.qml")));
        QObject* made = component.createWithInitialProperties({{"setup", QVariant::fromValue<QObject*>(bridge.get())}});
        ASSERT_TRUE(made) << component.errorString().toStdString();
        auto* item = qobject_cast<QQuickItem*>(made);
        // Puts the item into the window's scene; view keeps the ownership.
        item->setParentItem(setupWindow->contentItem());
        item->setWidth(560);
        view.reset(made);
        setupWindow->show();
        ASSERT_TRUE(zd::testing::qtWaitUntil([&] { return setupWindow->isExposed() && managed(setupWindow.get()); }));
        display().activate(setupWindow->winId());
        ASSERT_TRUE(zd::testing::qtWaitUntil([] { return QGuiApplication::applicationState() == Qt::ApplicationActive; }));
        // Work queued by showing and activating runs now, so it does not slip into the counts a
        // test takes next.
        rt.runReady();
    }
    std::size_t probes() const { return runner.count(probeTool); }
    std::size_t refreshes() const { return runner.count("/usr/bin/fdesetup"); }
    // Virtual seconds pass while Qt's events are handled.
    void pass(double seconds) {
        // Small steps let Qt's events and the model's timers interleave: 4.1 seconds become 41
        // steps of 0.1, each with about a millisecond of real waiting.
        for (int i = 0; i < int(seconds * 10); ++i) {
            rt.advance(0.1);
            QTest::qWait(1);
        }
    }
};

TEST_F(SetupViewWindowTest, TheProbeRunsOnlyWhileTheViewCanBeSeen) {
    openView();
    EXPECT_EQ(bridge->sharingProbeWindow(), setupWindow.get());
    const auto shown = probes();
    pass(4.1);
    // In 4.1 seconds a 2 second period comes round twice, at 2 and 4; the extra tenth keeps the
    // second one off the edge.
    EXPECT_EQ(probes(), shown + 2) << "every 2 s while it can be seen";

    // Another application in front makes this one inactive.
    zd::testing::WindowManagerDisplay::ForeignWindow other(display());
    other.activate();
    ASSERT_TRUE(zd::testing::qtWaitUntil([] { return QGuiApplication::applicationState() != Qt::ApplicationActive; }));
    auto before = probes();
    pass(4.1);
    EXPECT_EQ(probes(), before) << "inactive";

    // Back in front while visible: one refresh at once, and the probes again.
    const auto refreshed = refreshes();
    display().activate(setupWindow->winId());
    ASSERT_TRUE(zd::testing::qtWaitUntil([] { return QGuiApplication::applicationState() == Qt::ApplicationActive; }));
    rt.runReady();
    EXPECT_EQ(refreshes(), refreshed + 1);
    before = probes();
    pass(2.1);
    // A lower bound: one full period fits into 2.1 seconds, and the exact phase after the refresh
    // is left open.
    EXPECT_GE(probes(), before + 1);

    // Minimised by the manager, then hidden: no probes.
    setupWindow->showMinimized();
    ASSERT_TRUE(zd::testing::qtWaitUntil([&] { return setupWindow->visibility() == QWindow::Minimized || !setupWindow->isExposed(); }));
    before = probes();
    pass(4.1);
    EXPECT_EQ(probes(), before) << "minimised";
    setupWindow->hide();
    pass(4.1);
    // The count is still the one taken after minimising, so this covers both spells, minimised and
    // hidden.
    EXPECT_EQ(probes(), before) << "hidden";
}

TEST_F(SetupViewWindowTest, RemovingTheViewEndsTheCodeAndClosesThePanel) {
    openView();
    showCode();
    QPointer<QQuickWindow> shown = panel();
    EXPECT_EQ(panel()->screen(), setupWindow->screen());
    view.reset();
    // Checked without a wait: the code must have ended by the time the view's destruction returns,
    // while the panel's window may take further turns of the event loop to go.
    EXPECT_TRUE(codeEnded());
    EXPECT_TRUE(zd::testing::qtWaitUntil([&] { return shown.isNull(); }));
    EXPECT_EQ(bridge->sharingProbeWindow(), nullptr) << "the probe went with the view";
}

}  // namespace
}  // namespace zd::controller::testing
