// The app model's operations called from QML: each reaches the model, an asynchronous one ends on
// its handle with its result, a failure gives its text and a cancel ends quietly; the presenter
// plays the sounds the model names.
#include <gtest/gtest.h>

#include <QQmlContext>
#include <QQmlEngine>
#include <QQmlExpression>

#include "ControllerCore/Storage/ControllerStorage.hpp"
#include "Tests/ZendriftController/AppModel/AppModelSetupHarness.hpp"
#include "Tests/ZendriftController/Bridge/BridgeHarness.hpp"
#include "ZendriftController/Bridge/AppModelBridge.hpp"
#include "ZendriftController/Bridge/QmlPresenter.hpp"
#include "ZendriftController/Bridge/SystemSounds.hpp"

namespace zd::controller::testing {
namespace {

// A finished demo setup; with it on disk the mode actions are available right after open().
core::Configuration completeDemo() {
    core::Configuration c;
    c.demo = true;
    c.virtualDisplayID = "demo-virtual";
    c.setupComplete = true;
    return c;
}

// Drives the model the way QML does: open() starts it and puts the bridge into a QML engine as
// `app`, qml() evaluates one script there, and finish() runs an operation to its end in virtual
// time. Effects are then checked on the bridge, the model and the harness's shell and files.
class AppModelOperationsTest : public AppModelSetupTest {
protected:
    AppModelOperationsTest() { qtApplication(); }
    ~AppModelOperationsTest() override {
        // Left to member order the engine would go first. These resets drop the bridge before it,
        // and both before the base class's members.
        bridge.reset();
        engine.reset();
    }

    // A test that needs a saved configuration writes it before this call, because the model is
    // launched here.
    void open() {
        launch();
        rt.runReady();
        bridge = std::make_unique<AppModelBridge>(model, rt.executor(), rt.clock());
        engine = std::make_unique<QQmlEngine>();
        engine->rootContext()->setContextProperty(QStringLiteral("app"), bridge.get());
    }
    QVariant qml(const QString& script) {
        QQmlExpression expression(engine->rootContext(), nullptr, script);
        const QVariant result = expression.evaluate();
        EXPECT_FALSE(expression.hasError()) << script.toStdString() << ": " << expression.error().toString().toStdString();
        return result;
    }
    // Starts the operation from QML and lets virtual time pass until its handle is done.
    OperationHandle* finish(const QString& script) {
        // A script passed here must return the operation's handle, as callers use the pointer
        // directly.
        auto* handle = qobject_cast<OperationHandle*>(qml(script).value<QObject*>());
        EXPECT_NE(handle, nullptr) << script.toStdString();
        if (!handle) return nullptr;
        // Allows up to 1200 steps of 0.1 s, so 120 virtual seconds. Ready work runs before the
        // clock moves, so an operation that needs no time ends without any passing.
        for (int i = 0; i < 1200 && !handle->done(); ++i) {
            rt.runReady();
            if (!handle->done()) rt.advance(0.1);
        }
        EXPECT_TRUE(handle->done()) << script.toStdString();
        return handle;
    }
    // Compares whole event texts, so a longer event that merely contains the text doesn't count.
    bool hasEvent(const std::string& text) const {
        for (const auto& e : eventTexts())
            if (e == text) return true;
        return false;
    }

    std::unique_ptr<AppModelBridge> bridge;
    std::unique_ptr<QQmlEngine> engine;
};

TEST_F(AppModelOperationsTest, ModeAndRecoveryOperationsEndOnTheirHandles) {
    writeConfiguration(completeDemo());
    open();
    ASSERT_TRUE(bridge->modeActionsAvailable());

    auto* mac = finish(QStringLiteral("app.run('mac')"));
    EXPECT_TRUE(mac->error().isEmpty());
    EXPECT_FALSE(mac->cancelled());
    EXPECT_TRUE(mac->result().isNull());
    // The handle alone would only show that the call ended; the engine's own record proves that
    // the switch took place.
    EXPECT_EQ(model->engine()->lastSuccessful(), core::DriftMode::mac);

    finish(QStringLiteral("app.performShortcut('stop', '按钮')"));
    EXPECT_TRUE(hasEvent("按钮：停止恢复"));

    auto* disconnect = finish(QStringLiteral("app.disconnectInput()"));
    // This operation carries a value on its handle, unlike run(), whose result stays null on
    // success.
    EXPECT_EQ(disconnect->result(), QVariant(true));

    auto* diagnosis = finish(QStringLiteral("app.diagnose()"));
    EXPECT_TRUE(diagnosis->error().isEmpty());
    EXPECT_FALSE(bridge->connectionReport().isNull());

    // Failures give their text and no result.
    auto* test = finish(QStringLiteral("app.runRecoveryTest()"));
    EXPECT_EQ(test->error(), QStringLiteral("实机回滚测试需要真实设备配置"));
    EXPECT_TRUE(test->result().isNull());
    // An unknown name doesn't raise a script error: the call still returns a handle, which ends
    // with a text that names the bad argument.
    EXPECT_EQ(finish(QStringLiteral("app.run('tablet')"))->error(), QStringLiteral("未知的模式：tablet"));
    EXPECT_EQ(finish(QStringLiteral("app.performShortcut('pause', '按钮')"))->error(),
              QStringLiteral("未知的快捷操作：pause"));

    // The record repair does nothing in demo mode; it still ends.
    EXPECT_TRUE(finish(QStringLiteral("app.recoverDisplayRecord()"))->error().isEmpty());

    // A cancel ends quietly, with no error.
    auto* cancelled = finish(QStringLiteral("(function() { var h = app.run('ipad'); h.cancel(); return h; })()"));
    EXPECT_TRUE(cancelled->cancelled());
    EXPECT_TRUE(cancelled->error().isEmpty());

    // The lists the menus and cards draw from.
    EXPECT_EQ(qml(QStringLiteral("app.modes.map(function(m) { return m.mode + ' ' + m.title; }).join('|')")).toString(),
              QStringLiteral("mac Mac 模式|ipad iPad 模式|sleep 收起设备"));
    // Position counts as well as content: index 3 must be the iPad mode entry.
    EXPECT_EQ(qml(QStringLiteral("app.shortcuts[3].name + ' ' + app.shortcuts[3].keyHint + ' ' + app.shortcuts[3].title"))
                  .toString(),
              QStringLiteral("ipadMode ⌃⌥⌘P 进入 iPad 模式"));
}

// One long session whose order matters: a refused save, then a demo setup that is saved, reopened,
// closed, restarted and discarded, and last the save, login, export and quit operations. Later
// parts rely on the state that earlier ones leave behind.
TEST_F(AppModelOperationsTest, SheetSetupAndApplicationOperationsReachTheModel) {
    open();  // nothing saved yet: the wizard is shown over the fallback configuration (real devices)
    ASSERT_TRUE(bridge->showSetup());
    ASSERT_FALSE(bridge->settingsMode());

    // With the wizard open, recovery answers with the busy notice.
    qml(QStringLiteral("app.recoverConnection()"));
    EXPECT_EQ(bridge->userNoticeState().text, QString::fromUtf8(RecoveryActions::recoverBusyText.data()));

    // A read hint must show on the bridge and also be kept in the draft, once.
    qml(QStringLiteral("app.markSetupHintRead('connection-help')"));
    EXPECT_EQ(bridge->setupReadHints(), QStringList{QStringLiteral("connection-help")});
    ASSERT_TRUE(draft());
    EXPECT_EQ(draft()->readHints.count("connection-help"), 1u);

    // Switching the runtime also swaps the display id, demo-virtual for the demo and builtin for
    // real devices, so the two stay in step.
    qml(QStringLiteral("app.changeRuntime(true)"));
    EXPECT_TRUE(bridge->configuration().demo);
    EXPECT_EQ(bridge->configuration().virtualDisplayID, QStringLiteral("demo-virtual"));
    qml(QStringLiteral("app.changeRuntime(false)"));
    EXPECT_FALSE(bridge->configuration().demo);
    EXPECT_EQ(bridge->configuration().virtualDisplayID, QStringLiteral("builtin"));
    EXPECT_FALSE(bridge->setupBasics().isNull());
    // Not valid without an iPad: the save says why and nothing is written.
    EXPECT_EQ(qml(QStringLiteral("app.saveConfiguration()")).toString(), QStringLiteral("请选择 iPad 和虚拟屏幕"));
    EXPECT_FALSE(saved());
    // Back to the demo, whose discovery finds exactly one iPad with no real device involved.
    qml(QStringLiteral("app.changeRuntime(true)"));

    EXPECT_TRUE(finish(QStringLiteral("app.discover()"))->error().isEmpty());
    ASSERT_EQ(bridge->devices().size(), 1);
    qml(QStringLiteral("app.selectDevice(app.devices[0].id)"));
    EXPECT_EQ(bridge->configuration().deviceName, QStringLiteral("演示 iPad"));
    qml(QStringLiteral("app.readSetupBasics()"));
    EXPECT_FALSE(bridge->setupBasics().isNull());
    qml(QStringLiteral("app.setSetupMessage('检查失败：无法连接更新服务器')"));
    EXPECT_EQ(bridge->setupMessage(), QStringLiteral("检查失败：无法连接更新服务器"));

    // An empty string is the success answer, where the refused save gave its reason. Success
    // closes the wizard, writes the file, applies the configuration and removes the draft.
    EXPECT_EQ(qml(QStringLiteral("app.saveConfiguration()")).toString(), QString());
    EXPECT_FALSE(bridge->showSetup());
    ASSERT_TRUE(saved());
    EXPECT_EQ(*saved(), model->setup().configuration());
    EXPECT_EQ(bridge->appliedConfiguration().deviceName, QStringLiteral("演示 iPad"));
    EXPECT_FALSE(draft());

    // The argument asks for the display ratio review, and closing clears that flag again along
    // with the wizard.
    qml(QStringLiteral("app.openConfiguration(true)"));
    EXPECT_TRUE(bridge->showSetup());
    EXPECT_TRUE(bridge->reviewDisplayRatio());
    qml(QStringLiteral("app.closeConfiguration(false)"));
    EXPECT_FALSE(bridge->showSetup());
    EXPECT_FALSE(bridge->reviewDisplayRatio());

    // Restarting opens the wizard at step 0 with a new draft, although a saved configuration
    // exists. Discarding removes that draft and closes the wizard.
    qml(QStringLiteral("app.restartSetupWizard()"));
    EXPECT_TRUE(bridge->showSetup());
    EXPECT_EQ(bridge->setupStep(), 0);
    EXPECT_TRUE(draft());
    qml(QStringLiteral("app.discardSetupDraft()"));
    EXPECT_FALSE(bridge->showSetup());
    EXPECT_FALSE(draft());

    auto* save = finish(QStringLiteral("app.saveConfigurationApplyingSpareDisplayChange()"));
    EXPECT_EQ(save->result(), QVariant(true));
    EXPECT_TRUE(save->error().isEmpty());

    auto* login = finish(QStringLiteral("app.setLoginAtLaunch(true)"));
    EXPECT_TRUE(login->error().isEmpty());
    EXPECT_EQ(shell->loginChanges, std::vector<bool>{true});
    EXPECT_TRUE(hasEvent(std::string(Setup::loginEnabledText)));
    // The shell has recorded the request, but its status is set by hand here; the bridge shows it
    // after the refresh.
    shell->loginStatus = "enabled";
    qml(QStringLiteral("app.refreshLoginItemStatus(true)"));
    EXPECT_EQ(bridge->loginItemStatus(), QStringLiteral("enabled"));

    const auto report = folder.path() / "诊断.json";
    // The save panel's answer is prepared first, since the export needs its target path while it
    // runs.
    presenter->answerSavePanel(report);
    EXPECT_TRUE(finish(QStringLiteral("app.exportDiagnostics()"))->error().isEmpty());
    EXPECT_TRUE(std::filesystem::exists(report));

    // No sheet: the quit goes to the shell at once.
    qml(QStringLiteral("app.requestQuit()"));
    EXPECT_EQ(shell->terminations, 1);
}

// Follows a sound along two paths: the presenter hands its name to the installed player and emits
// it as a signal. The mapping from names to theme events is checked apart from that, directly on
// systemSoundEvent().
TEST(QmlPresenter, TheModelsSoundsArePlayedAsTheThemesEvents) {
    qtApplication();
    QmlPresenter presenter;
    std::vector<std::string> played;
    // Takes the place of real playback, so the test can compare the names and their order.
    presenter.setSoundPlayer([&](const std::string& name) { played.push_back(name); });
    QStringList announced;
    QObject::connect(&presenter, &QmlPresenter::soundRequested, [&](const QString& name) { announced.append(name); });
    // Called through the base interface, so the override is what gets tested.
    Presenter& asModel = presenter;
    asModel.playSound(std::string(SystemSound::glass));
    asModel.playSound(std::string(SystemSound::basso));
    EXPECT_EQ(played, (std::vector<std::string>{"Glass", "Basso"}));
    EXPECT_EQ(announced, (QStringList{QStringLiteral("Glass"), QStringLiteral("Basso")}));

    // Funk is none of the three named constants and falls back to bell, the same event as beep.
    const std::vector<std::pair<std::string_view, std::string_view>> events{
        {SystemSound::glass, "complete"}, {SystemSound::basso, "dialog-error"}, {SystemSound::beep, "bell"},
        {"Funk", "bell"}};
    for (const auto& [name, event] : events) EXPECT_EQ(systemSoundEvent(name), event) << name;
}

}  // namespace
}  // namespace zd::controller::testing
