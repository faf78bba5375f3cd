// The model over the shell's system half: the login item in a private autostart folder, hot keys
// on a display that is not there, the termination request.
#include <gtest/gtest.h>

#include "SimWorld/LoginItem.hpp"
#include "Tests/ZendriftController/AppModel/AppModelHarness.hpp"
#include "ZendriftController/App/ExplicitTermination.hpp"
#include "ZendriftController/App/SystemAppShell.hpp"

namespace zd::controller::testing {
namespace {

// Puts the real SystemAppShell under the model, with its outside effects turned to private
// folders, virtual time and a counter.
class SystemShellTest : public AppModelTest {
protected:
    // Takes the harness's environment, swaps its shell and builds the model from it. The fixture
    // keeps a share of the shell, so tests can look past the model at the hot keys.
    void startWithSystemShell() {
        std::filesystem::create_directories(bundle / "Contents" / "MacOS");
        SystemAppShell::Options options;
        options.main = rt.executor();
        options.loginItem = platform::LoginItem({folder.path() / "autostart", "studio.halvek.zendrift.controller.prototype",
                                                 bundle, "Orvo 助手"});
        // Both executors are the virtual one, and the display is named outright, so the DISPLAY of
        // the machine running the test plays no part.
        options.installHotKeys = [this](platform::GlobalHotKeys::Handler handler) {
            return platform::GlobalHotKeys::install(rt.executor(), rt.executor(), std::move(handler), std::string(":65001"));
        };
        // Counts the request instead of ending the test process.
        options.terminate = [this] { ++terminations; };
        systemShell = std::make_shared<SystemAppShell>(std::move(options));
        auto e = environment();
        e.shell = systemShell;
        model = AppModel::make(std::move(e));
        rt.runReady();
    }
    // Call it after startWithSystemShell, which makes the folder. The owner's permissions include
    // execution, which the plain write does not promise.
    void makeControllerRunnable() {
        const auto program = bundle / "Contents" / "MacOS" / "zendrift-controller";
        files::writeFileAtomic(program, "#!/bin/sh\n");
        std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    }

    std::shared_ptr<SystemAppShell> systemShell;
    int terminations = 0;
};

TEST_F(SystemShellTest, TheModelSwitchesTheRealLoginItemAndPublishesTheStatusReached) {
    writeConfiguration(realConfiguration());
    startWithSystemShell();
    makeControllerRunnable();
    EXPECT_EQ(model->shell().loginItemStatus(), "disabled");

    rt.run(model->setup().setLoginAtLaunch(rt.op(), true));
    EXPECT_EQ(model->shell().loginItemStatus(), "enabled");
    EXPECT_TRUE(std::filesystem::exists(folder.path() / "autostart" / "studio.halvek.zendrift.controller.prototype.desktop"));

    // Forces the state that reads as requiresApproval, so switching off cannot reach "disabled"
    // and the setter has to throw.
    store.put(sim::LoginItemState{2});
    try {
        rt.run(model->setup().setLoginAtLaunch(rt.op(), false));
        ADD_FAILURE() << "no failure";
    } catch (const core::ControllerFailure& f) {
        EXPECT_EQ(f.message(), "登录启动设置尚未生效（requiresApproval）");
    }
    // The failure still publishes the status found and clears the busy flag.
    EXPECT_EQ(model->shell().loginItemStatus(), "requiresApproval");
    EXPECT_FALSE(model->shell().loginItemBusy());
}

TEST_F(SystemShellTest, HotKeysWithoutADisplayReportTheirFailureAndTheQuitIsExplicit) {
    writeConfiguration(realConfiguration());
    startWithSystemShell();
    EXPECT_NE(model->shell().displayHotKeyStatus().find("⌃⌥⌘R 恢复 Mac 画面：注册失败（-9868），请使用按钮"), std::string::npos)
        << model->shell().displayHotKeyStatus();
    // The hot key object exists even though none of its keys was registered.
    ASSERT_TRUE(systemShell->displayHotKey());
    EXPECT_EQ(systemShell->displayHotKey()->keyCount(), 0u);

    // The flag is static and outlives a test: cleared first so an old true cannot pass, and
    // cleared again for later tests.
    ControllerAppDelegateFlags::explicitTerminationRequested = false;
    model->setup().requestQuit();
    EXPECT_EQ(terminations, 1);
    EXPECT_TRUE(ControllerAppDelegateFlags::explicitTerminationRequested);
    ControllerAppDelegateFlags::explicitTerminationRequested = false;
}

}  // namespace
}  // namespace zd::controller::testing
