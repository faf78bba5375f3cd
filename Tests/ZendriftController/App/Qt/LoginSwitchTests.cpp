// The automatic-connection group's login switch over the model and the shell's system half: the
// flip writes or removes the real autostart entry, and a switch that does not take effect leaves
// its message in the model's setup message with the status reached.
#include <gtest/gtest.h>

#include "SimWorld/LoginItem.hpp"
#include "Tests/ZendriftController/AppModel/AppModelHarness.hpp"
#include "ZendriftController/App/SystemAppShell.hpp"
#include "ZendriftController/Bridge/AppModelBridge.hpp"
#include "ZendriftController/Views/SettingsGroups.hpp"

namespace zd::controller::testing {
namespace {

// Puts a real SystemAppShell, whose autostart folder lies inside the test's own folder, under a
// fresh model and bridge, and flips the login switch through AutomaticConnectionSettings. A flip
// passes from the settings object through the bridge and the model to the shell, and takes effect
// once rt is advanced. The test then compares the entry on disk, the shell's reported status and
// the setup message.
class LoginSwitchTest : public AppModelTest {
protected:
    void SetUp() override {
        std::filesystem::create_directories(bundle / "Contents" / "MacOS");
        const auto program = bundle / "Contents" / "MacOS" / "zendrift-controller";
        files::writeFileAtomic(program, "#!/bin/sh\n");
        std::filesystem::permissions(program, std::filesystem::perms::owner_all);
        SystemAppShell::Options options;
        options.main = rt.executor();
        options.loginItem = platform::LoginItem({folder.path() / "autostart", "studio.halvek.zendrift.controller.prototype",
                                                 bundle, "Orvo 助手"});
        options.installHotKeys = [this](platform::GlobalHotKeys::Handler handler) {
            return platform::GlobalHotKeys::install(rt.executor(), rt.executor(), std::move(handler), std::string(":65002"));
        };
        shell = std::make_shared<SystemAppShell>(std::move(options));
        writeConfiguration(realConfiguration());
        auto e = environment();
        // The shell must be in the environment before the model is made, and the bridge is made
        // afterwards so that it holds this model.
        e.shell = shell;
        model = AppModel::make(std::move(e));
        bridge = std::make_unique<AppModelBridge>(model, rt.executor(), rt.clock());
        model->setup().openConfiguration(false);
        rt.runReady();
    }
    std::filesystem::path entry() const {
        // Built from the same folder and identifier as the LoginItem options in SetUp; change them
        // together.
        return folder.path() / "autostart" / "studio.halvek.zendrift.controller.prototype.desktop";
    }

    // Hides the base fixture's member of the same name, so the tests of this class see the system
    // shell.
    std::shared_ptr<SystemAppShell> shell;
    std::unique_ptr<AppModelBridge> bridge;
};

TEST_F(LoginSwitchTest, TheSwitchGoesThroughTheAutostartEntryAndReportsWhatDidNotTakeEffect) {
    AutomaticConnectionSettings rules;
    rules.setModel(bridge.get());
    EXPECT_EQ(model->shell().loginItemStatus(), "disabled");

    rules.switchLoginAtLaunch(true);
    rt.advance(1);
    EXPECT_TRUE(std::filesystem::exists(entry()));
    EXPECT_EQ(model->shell().loginItemStatus(), "enabled");
    EXPECT_TRUE(model->setup().setupMessage().empty());

    model->setup().closeConfiguration(false);
    EXPECT_TRUE(std::filesystem::exists(entry())) << "cancelling the sheet leaves the entry";

    // Changes the simulated login state, so that the next flip ends in requiresApproval. The
    // message must then carry that status in its brackets.
    store.put(sim::LoginItemState{2});
    rules.switchLoginAtLaunch(false);
    rt.advance(1);
    EXPECT_EQ(model->setup().setupMessage(), "登录启动设置尚未生效（requiresApproval）");
    EXPECT_EQ(model->shell().loginItemStatus(), "requiresApproval");
}

}  // namespace
}  // namespace zd::controller::testing
