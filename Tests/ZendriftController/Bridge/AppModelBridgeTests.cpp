// The app model's and the engine's adapters: every NOTIFY follows its value, computed and
// time-bound ones included; edits from QML replace the whole value once; gadget copies are copies.
#include <gtest/gtest.h>

#include <QJSValue>
#include <QQmlExpression>
#include <QQmlContext>
#include <QQmlEngine>

#include "ControllerCore/Engine/DemoBackend.hpp"
#include "ControllerCore/Storage/SetupDraft.hpp"
#include "Tests/Fixtures/ScriptedBackend.hpp"
#include "Tests/ZendriftController/AppModel/AppModelHarness.hpp"
#include "Tests/ZendriftController/Bridge/BridgeHarness.hpp"
#include "ZendriftController/Bridge/AppModelBridge.hpp"

namespace zd::controller::testing {
namespace {

// Runs a bridge over a real engine and the demo backend in virtual time. The bridge is declared
// last because it is built from the engine, and so it also goes away first.
class EngineBridgeTest : public ::testing::Test {
protected:
    EngineBridgeTest() { qtApplication(); }

    zd::test::VirtualRuntime rt;
    std::shared_ptr<core::DemoBackend> demo = std::make_shared<core::DemoBackend>(rt.clock());
    std::shared_ptr<core::TransitionEngine> engine =
        std::make_shared<core::TransitionEngine>(demo, 0.1, [](const std::string&) {}, std::nullopt, rt.clock());
    TransitionEngineBridge bridge{engine, rt.executor(), rt.clock()};
};

TEST_F(EngineBridgeTest, EveryValueNotifiesAndTheVerifiedModeLapsesAtItsBound) {
    // The check() calls split the run into named stages, so a value out of step with its signal is
    // reported against the stage where it happened.
    PropertyWatch watch(&bridge);
    EXPECT_TRUE(bridge.observedMode().isNull());

    rt.run(transitionHolding(engine, rt.op(), core::DriftMode::mac));
    watch.check("switch to Mac mode");
    EXPECT_EQ(bridge.observedMode().toString(), QStringLiteral("mac"));
    EXPECT_EQ(bridge.phase().kind, QStringLiteral("ready"));
    EXPECT_FALSE(bridge.events().isEmpty());

    // Baselines taken once the switch is done; the checks past the bound compare with them.
    const auto snapshots = watch.count("snapshot");
    const auto modes = watch.count("observedMode");
    // Still proven at 15 s, lapsed just after, with no new snapshot.
    rt.advance(core::TransitionEngine::observedModeMaximumAge - 0.01);
    watch.check("just before the bound");
    EXPECT_EQ(bridge.observedMode().toString(), QStringLiteral("mac"));
    // Crosses the bound by 0.09 s. No new snapshot arrives, so the bridge must announce the lapse
    // by itself and once: the mode count rises by one while the snapshot count stands still.
    rt.advance(0.1);
    watch.check("past the bound");
    EXPECT_TRUE(bridge.observedMode().isNull());
    EXPECT_EQ(watch.count("snapshot"), snapshots);
    EXPECT_EQ(watch.count("observedMode"), modes + 1);

    // Recorded through the bridge and read back as the last entry, so new events are appended at
    // the end.
    bridge.record(QStringLiteral("按钮：恢复 Mac 画面"));
    watch.check("an event");
    EXPECT_EQ(bridge.events().last().value<EventGadget>().message, QStringLiteral("按钮：恢复 Mac 画面"));

    // The fault makes this switch fail after one that succeeded, which takes the watched values
    // through the failure path too.
    demo->fault = core::DemoBackend::Fault::connect;
    rt.run(transitionHolding(engine, rt.op(), core::DriftMode::mac));
    watch.check("a failed switch");
}

TEST_F(EngineBridgeTest, ARefreshThatChangesNothingAnnouncesNothing) {
    rt.run(transitionHolding(engine, rt.op(), core::DriftMode::mac));
    // Work left over from the switch runs before the watch exists; otherwise its signals could be
    // counted as the refresh's.
    rt.runReady();
    PropertyWatch watch(&bridge);
    // The heartbeat's refresh over the demo: busy and done within one turn.
    rt.run(refreshHolding(engine, rt.op()));
    rt.runReady();
    watch.check("a refresh");
    // Busy goes up and down inside one turn, so neither step may surface as a signal.
    EXPECT_EQ(watch.count("isBusy"), 0);
    EXPECT_EQ(watch.count("phase"), 0);
}

TEST(EngineBridge, KeyboardVerificationBeginsWhenItsObservationIsNoLongerAhead) {
    qtApplication();
    zd::test::VirtualRuntime rt;
    auto backend = std::make_shared<core::test::ScriptedBackend>(rt.clock());
    auto engine = std::make_shared<core::TransitionEngine>(backend, 0.1, [](const std::string&) {}, std::nullopt,
                                                           rt.clock());
    TransitionEngineBridge bridge(engine, rt.executor(), rt.clock());
    PropertyWatch watch(&bridge);
    // Sidecar ended and Universal Control seen connected 5 s ahead of the clock (the wall clock
    // was set back): the verification hint waits until that lies at most 1 s ahead.
    auto snapshot = core::ConnectionSnapshot(core::LinkState::disconnected, core::LinkState::unknown, true, false,
                                             rt.wallNow());
    snapshot.lastObservedUniversal = core::LinkState::connected;
    // Starts 5 s ahead. After the 4.1 s below it lies 0.9 s ahead, inside the 1 s allowance, so
    // the hint turns on by the clock alone, without another inspection.
    snapshot.universalObservedAt = rt.wallNow().adding(5);
    backend->script(core::test::BackendCall::inspect, core::test::Reply::with(snapshot));
    rt.run(refreshHolding(engine, rt.op()));
    watch.check("published");
    EXPECT_FALSE(bridge.universalNeedsVerification());
    rt.advance(4.1);
    watch.check("observation 0.9 s ahead");
    EXPECT_TRUE(bridge.universalNeedsVerification());
}

// Changes come in through the model's setters, the engine and the bridge itself. A check after
// nearly every step shows which one left a property behind its signal.
TEST_F(AppModelTest, TheAdapterFollowsTheModelAndItsEdits) {
    qtApplication();
    start();
    AppModelBridge bridge(model, rt.executor(), rt.clock());
    PropertyWatch watch(&bridge);
    // No configuration was written, so the model opens with the wizard, which the later steps
    // close and show again.
    ASSERT_TRUE(bridge.showSetup());

    model->setup().draft().setSetupStep(1);
    watch.check("setup step");
    model->setup().setSettingsMode(true);
    watch.check("settings mode");
    model->setup().setShowSetup(false);
    watch.check("setup closed");
    model->setup().setSetupBusy(true);
    watch.check("busy");
    model->setup().setSetupBusy(false);
    model->setup().setShowSetup(true);
    model->setup().setSettingsMode(false);
    watch.check("wizard shown again");
    // The fault is chosen by its displayed text; the model's demo backend must end up with the
    // matching enum value.
    bridge.setDemoFault(QStringLiteral("随航连接失败"));
    watch.check("demo fault");
    EXPECT_EQ(model->demo()->fault, core::DemoBackend::Fault::connect);
    model->engine()->record("按钮：停止恢复");
    watch.check("engine event");
    // Nothing is edited here: 30 s pass, and values computed from the clock must still agree with
    // their signals.
    rt.advance(30);
    watch.check("time passes");
}

TEST_F(AppModelTest, AQmlEditWritesTheWholeValueOnceAndAGadgetCopyIsACopy) {
    qtApplication();
    start();  // no configuration: the wizard is shown, so an edit writes the draft
    AppModelBridge bridge(model, rt.executor(), rt.clock());
    int configurationChanges = 0;
    auto counting = model->observe([&](AppModelProperty property) {
        // The comparison adds 1 for a configuration notice and 0 for other properties.
        configurationChanges += property == AppModelProperty::configuration;
    });

    QQmlEngine engine;
    engine.rootContext()->setContextProperty(QStringLiteral("app"), &bridge);
    // A script error is recorded as a test failure with its text. A script that returns nothing
    // gives an empty list instead of an undefined value.
    auto evaluate = [&](const QString& script) {
        QQmlExpression expression(engine.rootContext(), nullptr, script);
        const QVariant result = expression.evaluate();
        EXPECT_FALSE(expression.hasError()) << expression.error().toString().toStdString();
        return result.value<QJSValue>().isUndefined() ? QVariantList() : result.toList();
    };
    // Edits a copy and a value read from the property, and writes neither back. The copy keeps its
    // new name, while app.configuration read afresh still has the model's.
    const QVariantList copyResult = evaluate(QStringLiteral(
        "(function() { var c = app.configurationCopy(); c.deviceName = '书房 iPad'; c.aspectWidth = 16;"
        " var r = app.configuration; r.deviceName = '卧室 iPad';"
        " return [c.deviceName, app.configuration.deviceName]; })()"));
    ASSERT_EQ(copyResult.size(), 2);
    EXPECT_EQ(copyResult[0].toString(), QStringLiteral("书房 iPad"));
    EXPECT_EQ(copyResult[1].toString(), QString::fromStdString(model->setup().configuration().deviceName));
    // Neither edit may reach the model, so there is no notice and no draft file.
    EXPECT_EQ(configurationChanges, 0);
    EXPECT_FALSE(readRaw("setup-draft.json"));

    // Four fields change in the copy but setConfiguration() runs once, so one notice is expected;
    // a notice per field would give four.
    evaluate(QStringLiteral(
        "(function() { var c = app.configurationCopy(); c.deviceName = '书房 iPad'; c.aspectWidth = 16; c.aspectHeight = 10;"
        " c.maintainConnection = true; app.setConfiguration(c); })()"));
    EXPECT_EQ(configurationChanges, 1);
    EXPECT_EQ(model->setup().configuration().deviceName, "书房 iPad");
    EXPECT_EQ(model->setup().configuration().aspectWidth, 16);
    EXPECT_EQ(model->setup().configuration().maintainConnection, true);
    // Loaded from disk through a new store, which proves that the edit was saved and not just held
    // in memory.
    const auto saved = core::SetupDraftStore{file("setup-draft.json")}.load();
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->configuration, model->setup().configuration());
}

}  // namespace
}  // namespace zd::controller::testing
