// The main loop's longest stall while the dashboard redraws through a burst of engine changes
// (events recorded and snapshots refreshed by the demo backend, each followed by a frame), against
// the same burst on a bare window that loads the same QML modules but shows no dashboard. Printed
// as the ratio of the longest stalls and as the stall itself in microseconds.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtQml/qqmlextensionplugin.h>

#include <memory>

#include "ControllerCore/Storage/ControllerStorage.hpp"
#include "Support/SafeFile.hpp"
#include "Support/VirtualRuntime.hpp"
#include "Tests/Fixtures/ui-snapshot/UiHarness.hpp"
#include "ZendriftController/Bridge/AppModelBridge.hpp"
#include "bench/BaselineRatio.hpp"

// A step changes the demo engine, drains the Qt events and grabs the window, so its time covers
// the change and its picture together. Both benchmarks run the same steps through burstOfChanges
// on a fresh DemoController; they differ only in the QML root item it loads. The model gets its
// executor and clock from the virtual runtime, while the steps are timed by a real elapsed timer.
// The application object has to exist before the window and QML engine, so burstOfChanges asks for
// it first.
Q_IMPORT_QML_PLUGIN(Zendrift_DesignPlugin)
Q_IMPORT_QML_PLUGIN(Zendrift_ViewsPlugin)

namespace {

using namespace zd;

constexpr int burst = 40;

QGuiApplication& dashboardApplication() {
    // Made on the first call and never deleted, since Qt allows one application object per process
    // and both benchmarks share it.
    static QGuiApplication* app = [] {
        ui::defaultToOffscreen();
        // Static because QGuiApplication keeps referring to argc and argv after this lambda has
        // returned.
        static int argc = 1;
        static char name[] = "bench_dashboard";
        static char* argv[] = {name, nullptr};
        auto* made = new QGuiApplication(argc, argv);
        controller::registerQmlTypes();
        ui::prepareApplication();
        return made;
    }();
    return *app;
}

struct DemoController {
    explicit DemoController(bool dashboard) {
        core::Configuration c;
        c.demo = true;
        c.deviceName = "客厅 iPad";
        c.virtualDisplayID = "demo-virtual";
        c.setupComplete = true;
        core::ControllerStorage::write(c, folder.path() / "configuration.json");
        controller::AppModelEnvironment e;
        e.executor = rt.executor();
        e.clock = rt.clock();
        e.storageRoot = folder.path();
        e.journal = [](std::string_view, std::string_view) {};
        e.defaults = &defaults;
        e.native = controller::NativeSystem::standard(rt.executor(), rt.executor());
        e.native.journal = e.journal;
        // The path is captured by value, so the closure holds no reference to this object.
        e.native.storageRoot = [p = folder.path()] { return p; };
        e.sessionReady = [] { return std::optional<bool>(true); };
        model = controller::AppModel::make(std::move(e));
        model->heartbeat().setRequestPass({});
        bridge = std::make_unique<controller::AppModelBridge>(model, rt.executor(), rt.clock());

        engine = std::make_unique<QQmlEngine>();
        ui::prepareEngine(*engine);
        QQmlComponent component(engine.get());
        // The bare window imports the same modules.
        component.setData(dashboard ? "import QtQuick\nimport Zendrift.Views\nDashboardView {}\n"
                                    : "import QtQuick\nimport Zendrift.Design\nimport Zendrift.Views\nItem {}\n",
                          QUrl::fromLocalFile(QDir::temp().filePath(QStringLiteral("DashboardBench.qml"))));
        // Creation is split in two so that app is set before the dashboard's bindings are first
        // evaluated; completeCreate then finishes it.
        root.reset(qobject_cast<QQuickItem*>(component.beginCreate(engine->rootContext())));
        if (dashboard) root->setProperty("app", QVariant::fromValue<QObject*>(bridge.get()));
        component.completeCreate();
        window.resize(1100, 900);
        // This sets the visual parent only; root still owns the item.
        root->setParentItem(window.contentItem());
        root->setSize(QSizeF(1100, 900));
        window.show();
        frame();
    }
    ~DemoController() {
        // The order matters: the item leaves the window and dies before its engine, and the bridge
        // outlives the QML that points to it. Work still queued runs last, while the folder and
        // defaults exist.
        root->setParentItem(nullptr);
        root.reset();
        engine.reset();
        bridge.reset();
        model.reset();
        rt.runReady();
    }
    void frame() {
        QCoreApplication::processEvents();
        (void)window.grabWindow();
    }
    // One change of the engine's published state and the frame that shows it; its duration.
    double step(int i) {
        QElapsedTimer t;
        t.start();
        if (i % 2 == 0) {
            // Even steps record an event, odd ones refresh the snapshot: 20 of each in a burst of
            // 40.
            model->engine()->record("演示事件 " + std::to_string(i));
        } else {
            auto engine = model->engine();
            rt.run(refresh(engine, model->op()));
        }
        frame();
        return double(t.nsecsElapsed()) / 1000.0;
    }
    // The parameters are taken by value, so the coroutine's frame keeps the engine alive across
    // suspensions.
    static Awaitable<void> refresh(std::shared_ptr<core::TransitionEngine> engine, Op op) {
        co_await engine->refresh(op, false);
    }

    // Declared before defaults, whose initialiser uses its path, and so destroyed after it.
    files::TemporaryDirectory folder = files::TemporaryDirectory::create("dashboard-bench-");
    UserDefaults defaults{folder.path() / "defaults.json"};
    test::VirtualRuntime rt;
    std::shared_ptr<controller::AppModel> model;
    std::unique_ptr<controller::AppModelBridge> bridge;
    std::unique_ptr<QQmlEngine> engine;
    std::unique_ptr<QQuickItem> root;
    QQuickWindow window;
};

void burstOfChanges(benchmark::State& state, bool dashboard) {
    dashboardApplication();
    DemoController controller(dashboard);
    for (int i = 0; i < 8; ++i) controller.step(i);  // warm-up
    double longest = 0;
    for (auto _ : state) {
        double worst = 0, total = 0;
        for (int i = 0; i < burst; ++i) {
            const double us = controller.step(i);
            worst = std::max(worst, us);
            total += us;
        }
        longest = std::max(longest, worst);
        // The iteration's time is its worst step, not the sum: steps of 900, 4000 and 1200 us
        // report 0.004 s. The reported time averages these worsts, while the counter keeps their
        // maximum: 3000 four times and 8000 once give 4000 and 8000.
        state.SetIterationTime(worst / 1e6);
        benchmark::DoNotOptimize(total);
    }
    state.counters["longest_stall_us"] = longest;
}

}  // namespace

static void DashboardBurst(benchmark::State& state) { burstOfChanges(state, true); }
static void BareWindowBurst(benchmark::State& state) { burstOfChanges(state, false); }
BENCHMARK(DashboardBurst)->UseManualTime()->Iterations(5)->Unit(benchmark::kMicrosecond);
BENCHMARK(BareWindowBurst)->UseManualTime()->Iterations(5)->Unit(benchmark::kMicrosecond);

ZD_BENCHMARK_MAIN_WITH_RATIOS({{"DashboardBurst", "BareWindowBurst"}},
                              {{"DashboardBurst", "longest_stall_us"}, {"BareWindowBurst", "longest_stall_us"}})
