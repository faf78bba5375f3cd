// The dashboard's QML over the model and the demo backend, offscreen: the column bounds at narrow
// and wide windows, a click on an empty part of a card, the sidebar while a switch runs, both
// colour schemes, a changed shell colour, and snapshots of its main states for review.
#include <gtest/gtest.h>

#include <QDir>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>

#include "Tests/Fixtures/ZendriftQmlPlugins.hpp"
#include "ControllerCore/Engine/DemoBackend.hpp"
#include "Design/OrvoEnvironment.hpp"
#include "Design/OrvoShellColor.hpp"
#include "Design/OrvoTextStyles.hpp"
#include "Tests/Fixtures/ui-snapshot/UiHarness.hpp"
#include "Tests/ZendriftController/Bridge/DashboardHarness.hpp"

// The font database keeps fontconfig's patterns for the process's life, and this suite's
// application object is never destroyed.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace zd::controller::testing {
namespace {

// The software scene graph, before any window of the suite exists.
const bool dashboardViewOffscreen = (zd::ui::defaultToOffscreen(), true);

// Fixture that loads the QML view into a real window over the bridge from DashboardTest. A test
// calls startWith() first, because show() hands that bridge to the view, and then reads items by
// object name. The destructor takes the view down while the base's bridge still lives.
class DashboardViewTest : public DashboardTest {
protected:
    DashboardViewTest() {
        // A function-local static runs the preparation once per process, at the first fixture. The
        // comma expression merely gives the call a value to store.
        static const bool prepared = (zd::ui::prepareApplication(), true);
        (void)prepared;
        // The environment object is shared by the whole process, so a colour scheme left by one
        // test would otherwise reach the next.
        OrvoEnvironment::instance().reset();
    }
    ~DashboardViewTest() override {
        // The view was given a visual parent but no owner, so it is detached and deleted by hand.
        // It has to go before the engine whose context its bindings use.
        if (root) root->setParentItem(nullptr);
        delete root;
        // The scene graph lets go of the removed items' textures on its next frame, and a window
        // deleted before then takes them with it unfreed.
        if (window && window->isExposed()) (void)window->grabWindow();
        window.reset();
        engine.reset();
        // Objects marked with deleteLater() wait for an event loop, which no longer runs here, so
        // their deletion is forced before the environment is reset.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        OrvoEnvironment::instance().reset();
    }

    // Returns void because the ASSERT macros leave the function they stand in with a plain return.
    void show(int width, int height = 900) {
        engine = std::make_unique<QQmlEngine>();
        zd::ui::prepareEngine(*engine);
        QQmlComponent component(engine.get());
        // The QML is given as text. The URL merely serves as the base for relative names and error
        // messages, so no such file has to exist.
        component.setData("import QtQuick\nimport Zendrift.Views\nDashboardView {}\n",
                          QUrl::fromLocalFile(QDir::temp().filePath(QStringLiteral("DashboardViewTest.qml"))));
        ASSERT_FALSE(component.isError()) << component.errorString().toStdString();
        // Creation is split in two so that "app" is set before completeCreate() runs the
        // completion handlers. With a plain create() the view would finish once without its model.
        QObject* made = component.beginCreate(engine->rootContext());
        root = qobject_cast<QQuickItem*>(made);
        ASSERT_TRUE(root);
        root->setProperty("app", QVariant::fromValue<QObject*>(bridge.get()));
        component.completeCreate();
        window = std::make_unique<QQuickWindow>();
        root->setParentItem(window->contentItem());
        resize(width, height);
        window->show();
        // Exposure comes from the platform through real events, so it is waited for. grabWindow()
        // needs a window that can render.
        ASSERT_TRUE(zd::testing::qtWaitUntil([&] { return window->isExposed(); }));
        settle();
    }
    // The root item is not tied to the window's size, so both are set. Resizing the window alone
    // would leave the layout at its old width.
    void resize(int width, int height = 900) {
        window->resize(width, height);
        root->setSize(QSizeF(width, height));
        settle();
    }
    // The clock moves first and the events follow, so whatever the step posts, such as a layout
    // update, is delivered within the same call.
    void settle() {
        zd::ui::TestClock::instance().advance(1200);
        QCoreApplication::processEvents();
    }
    // Visual children too: a repeater's delegates are no QObject children of the view.
    static QQuickItem* find(QQuickItem* item, const QString& name) {
        // Depth first, the item itself included, and the first match wins. A name used twice
        // therefore needs a search from a nearer ancestor. The result is null when nothing
        // matches.
        if (item->objectName() == name) return item;
        for (QQuickItem* c : item->childItems())
            if (QQuickItem* found = find(c, name)) return found;
        return nullptr;
    }
    // Searches from the root at each call and keeps nothing, so a caller gets the present item
    // even after delegates were made again. Pointers from earlier calls may be stale by then.
    QQuickItem* child(const char* name) const { return find(root, QString::fromLatin1(name)); }
    QImage picture() {
        settle();
        return window->grabWindow();
    }
    // Writes the picture and compares it with nothing. A failed write counts as a test failure but
    // lets the remaining snapshots go on.
    void save(const QImage& image, const QString& name) {
        const QString dir = QStringLiteral(ZD_DASHBOARD_SNAPSHOT_DIR);
        QDir().mkpath(dir);
        EXPECT_TRUE(image.save(dir + "/" + name + ".png")) << name.toStdString();
    }
    QColor pixelAt(QQuickItem* item, QPointF local) {
        // The picture is taken before the point is mapped, since settling may still move the item.
        const QImage image = picture();
        const QPointF p = item->mapToScene(local);
        // The grabbed image is in device pixels while the scene uses logical ones. A scene x of
        // 260.5 reads column 260 at a ratio of 1 and column 521 at a ratio of 2.
        return image.pixelColor(int(p.x() * image.devicePixelRatio()), int(p.y() * image.devicePixelRatio()));
    }

    std::unique_ptr<QQmlEngine> engine;
    std::unique_ptr<QQuickWindow> window;
    // Owned by the fixture: the destructor deletes it. The window's content item is just its
    // visual parent.
    QQuickItem* root = nullptr;
};

TEST_F(DashboardViewTest, TheSidebarAndTheDetailColumnKeepTheirBoundsAtNarrowAndWideWindows) {
    startWith(demoConfiguration());
    show(820);
    auto* sidebar = child("sidebar");
    auto* column = child("detailColumn");
    auto* detail = child("detail");
    ASSERT_TRUE(sidebar && column && detail);
    // The order matters: the view first grows and then shrinks below its starting width, so a
    // column that keeps a stale wide size would fail at 640.
    for (const int width : {820, 1600, 640}) {
        resize(width);
        EXPECT_GE(sidebar->width(), 220) << width;
        EXPECT_LE(sidebar->width(), 300) << width;
        // The column and 56 of margin fit in 1000, with half a pixel for rounding, so the column
        // itself is at most 944.5 wide.
        EXPECT_LE(column->width() + 56, 1000.5) << width;
        // Centred in the column.
        const double left = column->mapToItem(detail, QPointF(0, 0)).x();
        // Both margins are measured in the detail pane. With a pane of 1300 and a column of 944
        // starting at 178, the right margin is 1300 - (178 + 944) = 178, equal to the left one.
        const double right = detail->width() - (left + column->width());
        EXPECT_NEAR(left, right + (detail->width() > 1000 ? 0 : 0), 1.5) << width;
    }
    EXPECT_TRUE(child("detailScrollBar")->isVisible());
}

TEST_F(DashboardViewTest, AClickOnAnEmptyPartOfACardRunsItsSwitchAndTheSidebarWaitsExceptExport) {
    startWith(demoConfiguration());
    show(1100);
    auto* card = child("modeCard-mac");
    ASSERT_TRUE(card);
    // Near the lower right corner, away from every text.
    const QPointF empty = card->mapToScene(QPointF(card->width() - 30, card->height() - 12));
    ASSERT_TRUE(card->isEnabled());
    // A click outside the window would reach no item, and the test would then fail for a reason
    // unrelated to the card.
    ASSERT_LT(empty.y(), window->height()) << "the card is in view";
    // While the switch runs (checked and pictured as soon as the engine reports it busy).
    bool sawWorking = false;
    QImage working[2];
    auto* rules = qobject_cast<Dashboard*>(root->property("rules").value<QObject*>());
    ASSERT_TRUE(rules);
    // The last of the rules' announcements in a change; the view's bindings have run by then.
    QObject::connect(rules, &Dashboard::busyControlsEnabledChanged, [&] {
        // Skips announcements made while the controls are enabled, after the state was already
        // seen, or before the engine shows progress. The body can run again until one announcement
        // finds every condition met.
        if (rules->busyControlsEnabled() || sawWorking || !model->engine()->showsOperationProgress()) return;
        // All of these must hold in the same instant. Export is the one control in the list that
        // has to stay enabled.
        sawWorking = !child("modeCard-mac")->isEnabled() && !child("sidebarSettings")->isEnabled() &&
                     !child("sidebarGuide")->isEnabled() && child("sidebarExport")->isEnabled() &&
                     !child("faultPicker")->isEnabled() && !child("toolbarSettings")->isEnabled() &&
                     child("statusProgress")->isVisible();
        for (const bool dark : {false, true}) {
            OrvoEnvironment::instance().setColorScheme(dark ? OrvoEnvironment::Dark : OrvoEnvironment::Light);
            // Grabs directly instead of through picture(), whose settle() would move the clock and
            // process events in the middle of the signal. The bool serves as index: 0 is light, 1
            // is dark.
            working[dark] = window->grabWindow();
        }
        OrvoEnvironment::instance().setColorScheme(OrvoEnvironment::Light);
    });
    QTest::mouseClick(window.get(), Qt::LeftButton, Qt::NoModifier, empty.toPoint());
    // Waits for a request as well as for idleness, because the engine is also idle before the
    // click's switch has begun. The limit is 480 steps of 0.25, or 120 of virtual time.
    for (int i = 0; i < 480 && (!model->engine()->lastRequested() || model->engine()->isBusy()); ++i) rt.advance(0.25);
    QCoreApplication::processEvents();
    EXPECT_EQ(model->engine()->lastRequested(), core::DriftMode::mac) << "the click ran the card's switch";
    EXPECT_TRUE(sawWorking) << "cards, sidebar, picker and toolbar wait while it runs; export does not";
    // If the busy state was never seen, both images are still null and these saves fail too.
    save(working[0], QStringLiteral("dashboard-working-light"));
    save(working[1], QStringLiteral("dashboard-working-dark"));
    // The cards' delegates are made again with each change of the list.
    card = child("modeCard-mac");
    EXPECT_TRUE(card->isEnabled());
    // An outline with an alpha above zero is visible, which marks the card of the mode now in use.
    EXPECT_NE(find(card, QStringLiteral("cardOutline"))->property("strokeColor").value<QColor>().alpha(), 0);
    EXPECT_TRUE(child("sidebarSettings")->isEnabled());
}

TEST_F(DashboardViewTest, BothColumnsFollowTheColourSchemeAndTheShellColourRecolours) {
    startWith(demoConfiguration());
    show(1100);
    auto* sidebar = child("sidebar");
    auto* detail = child("detail");
    EXPECT_EQ(sidebar->property("color").value<QColor>(), OrvoSoftPalette::background(OrvoEnvironment::Light));
    EXPECT_EQ(detail->property("color").value<QColor>(), OrvoSoftPalette::background(OrvoEnvironment::Light));
    OrvoEnvironment::instance().setColorScheme(OrvoEnvironment::Dark);
    EXPECT_EQ(sidebar->property("color").value<QColor>(), OrvoSoftPalette::background(OrvoEnvironment::Dark));
    EXPECT_EQ(detail->property("color").value<QColor>(), OrvoSoftPalette::background(OrvoEnvironment::Dark));
    OrvoEnvironment::instance().setColorScheme(OrvoEnvironment::Light);
    // The divider between them is the ink faintly over the page in either scheme; the test's
    // window behind the view is white.
    for (const auto scheme : {OrvoEnvironment::Light, OrvoEnvironment::Dark}) {
        OrvoEnvironment::instance().setColorScheme(scheme);
        const QColor page = OrvoSoftPalette::background(scheme), ink = OrvoSoftPalette::ink(scheme);
        // Half a pixel beyond the sidebar's right edge lands inside the first pixel column after
        // it, where the divider is drawn.
        const QColor line = pixelAt(sidebar, QPointF(sidebar->width() + 0.5, 400));
        // Ink at 12 percent over the page: a channel of 1.0 under ink of 0.0 gives 0.88. The
        // tolerance of 0.02 is about 5 of 255 steps.
        const auto over = [](double a, double b) { return 0.88 * a + 0.12 * b; };
        EXPECT_NEAR(line.redF(), over(page.redF(), ink.redF()), 0.02) << scheme;
        EXPECT_NEAR(line.greenF(), over(page.greenF(), ink.greenF()), 0.02) << scheme;
        EXPECT_NEAR(line.blueF(), over(page.blueF(), ink.blueF()), 0.02) << scheme;
    }
    OrvoEnvironment::instance().setColorScheme(OrvoEnvironment::Light);

    EXPECT_EQ(root->property("teal").value<QColor>(), colorFromRgb(0x397FBB));
    defaults.set("orvoShellColor", "orange");
    // Read straight after the setting is written, with no settle() between, so the change has to
    // arrive synchronously. The property keeps its name whatever colour it carries.
    EXPECT_EQ(root->property("teal").value<QColor>(), colorFromRgb(0xC78148));
    save(picture(), QStringLiteral("dashboard-orange-light"));
}

// The main window's default size less its menu bar.
constexpr int defaultWidth = 960;
constexpr int defaultHeight = 720 - 30;

TEST_F(DashboardViewTest, TheModeCardsLieWhollyInsideTheDefaultWindow) {
    startWith(demoConfiguration());
    show(defaultWidth, defaultHeight);
    auto* scroll = child("detailScroll");
    ASSERT_TRUE(scroll);
    // The view and the cards are both mapped to scene coordinates, as rectangles from different
    // parents could not be compared otherwise. A card that touches the view's edge still counts as
    // contained.
    const QRectF view = scroll->mapRectToScene(QRectF(0, 0, scroll->width(), scroll->height()));
    for (const char* mode : {"mac", "ipad", "sleep"}) {
        auto* card = child((std::string("modeCard-") + mode).c_str());
        ASSERT_TRUE(card) << mode;
        const QRectF bounds = card->mapRectToScene(QRectF(0, 0, card->width(), card->height()));
        EXPECT_TRUE(view.contains(bounds)) << mode << ": the card ends at " << bounds.bottom() << ", the view at "
                                           << view.bottom();
        // The subtitle, the card's last line, is inside the card.
        auto* subtitle = find(card, QStringLiteral("modeSubtitle"));
        ASSERT_TRUE(subtitle) << mode;
        const QRectF line = subtitle->mapRectToScene(QRectF(0, 0, subtitle->width(), subtitle->height()));
        EXPECT_TRUE(bounds.contains(line)) << mode;
    }
}

TEST_F(DashboardViewTest, TheFailureRowsButtonsStandInOneLineTheFirstTimeTheCardAppears) {
    startWith(demoConfiguration());
    show(defaultWidth, defaultHeight);
    ASSERT_FALSE(child("failure")->isVisible());
    dashboard->setFault(QStringLiteral("随航连接失败"));
    // The run is carried to its end, and the failure is then looked for in the engine. The fault
    // has to be set beforehand for the run to meet it.
    ASSERT_TRUE(finish(dashboard->run(QStringLiteral("mac"))));
    ASSERT_TRUE(model->engine()->failure());
    // One frame, as a person sees the card first.
    (void)picture();
    // A null rectangle marks the first item, which has no neighbour to compare with.
    QRectF previous;
    for (const char* name : {"failureFirstAction", "failureRestore", "openDisplaySettings", "failureCode"}) {
        auto* item = child(name);
        ASSERT_TRUE(item && item->isVisible()) << name;
        const QRectF r = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
        EXPECT_GT(r.width(), 0) << name;
        if (!previous.isNull()) {
            // If the item before ends at 120, this one must start at 120 or later. Centres are
            // compared rather than tops, since buttons and the code may differ in height.
            EXPECT_GE(r.left(), previous.right()) << name << " overlaps the item before it";
            EXPECT_NEAR(r.center().y(), previous.center().y(), 1.0) << name << " is not in line with the item before it";
        }
        previous = r;
    }
    auto* card = child("failure");
    const QRectF cardBounds = card->mapRectToScene(QRectF(0, 0, card->width(), card->height()));
    // After the loop the variable holds the last item, "failureCode", the rightmost of the row.
    EXPECT_TRUE(cardBounds.contains(previous)) << "the code lies inside the card";
}

TEST_F(DashboardViewTest, TheRecoveryPanelsDetailsAreACaptionInTheSecondaryColour) {
    startWith(demoConfiguration());
    show(defaultWidth, defaultHeight);
    own(dashboard->performShortcut(QStringLiteral("restore")));
    // Runs what is ready without moving virtual time, so the panel is looked at while the
    // shortcut's task may still be waiting.
    rt.runReady();
    settle();
    ASSERT_TRUE(child("wakeRecovery")->isVisible());
    // The search starts at this disclosure, so a title of the same name elsewhere in the view
    // cannot be picked up.
    auto* title = find(child("recoveryDetails"), QStringLiteral("disclosureTitle"));
    ASSERT_TRUE(title);
    EXPECT_EQ(title->property("text").toString(), QStringLiteral("恢复详情"));
    const QFont font = title->property("font").value<QFont>();
    EXPECT_EQ(font.pixelSize(), OrvoTextStyles::pointSize(OrvoTextStyles::Caption, OrvoEnvironment::Large));
    EXPECT_EQ(title->property("color").value<QColor>(), OrvoSystemColors::secondary(OrvoEnvironment::Light));
}

TEST_F(DashboardViewTest, SnapshotsOfIdleConnectedAndFailedStates) {
    startWith(demoConfiguration());
    show(1100, 1400);
    // Saves one state twice, with "-light" and "-dark" added to its name, and returns to light so
    // that the next state starts from the same scheme.
    auto shoot = [&](const QString& name) {
        for (const bool dark : {false, true}) {
            OrvoEnvironment::instance().setColorScheme(dark ? OrvoEnvironment::Dark : OrvoEnvironment::Light);
            save(picture(), name + (dark ? "-dark" : "-light"));
        }
        OrvoEnvironment::instance().setColorScheme(OrvoEnvironment::Light);
    };
    shoot(QStringLiteral("dashboard-idle"));
    ASSERT_TRUE(finish(dashboard->run(QStringLiteral("mac"))));
    shoot(QStringLiteral("dashboard-connected"));
    // Set after the first run, so the connected pictures are free of it and the failure arises
    // while leaving Mac mode for iPad mode.
    dashboard->setFault(QStringLiteral("虚拟屏幕缺失"));
    ASSERT_TRUE(finish(dashboard->run(QStringLiteral("ipad"))));
    ASSERT_TRUE(model->engine()->failure());
    // Open the details and the log, as a person reading the failure would.
    child("details")->setProperty("expanded", true);
    child("eventLog")->setProperty("expanded", true);
    shoot(QStringLiteral("dashboard-failed"));
}

}  // namespace
}  // namespace zd::controller::testing
