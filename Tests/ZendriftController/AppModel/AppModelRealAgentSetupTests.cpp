// Discovery and switching the spare display off through the real agent over the simulated display
// world, on the real clock.
#include <signal.h>

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <chrono>
#include <thread>

#include "ControllerCore/Storage/ConfigurationStore.hpp"
#include "ControllerCore/Storage/ControllerStorage.hpp"
#include "SimWorld/DisplayWorld.hpp"
#include "SimWorld/Session.hpp"
#include "Tests/Fixtures/Configurations.hpp"
#include "Tests/ZendriftController/Harness.hpp"
#include "ZendriftController/Model/AppModel/AppModel.hpp"
#include "Tests/Fixtures/Waits.hpp"

namespace zd::controller {
namespace {

// Runs AppModel against a real agent process, so work completes on the io_context in real time and
// not by advancing a simulated clock. The simulated session and display world live in the store,
// which both the tests and the agent's side of the world go through; tests change the world there
// and read the outcome back.
class AppModelRealAgent : public testing::BundleTest {
protected:
    AppModelRealAgent() {
        store.put(sim::SessionState{});
        // Two devices are offered, an iPad and a Mac, so that discovery has something to leave
        // out.
        store.modify<sim::DisplayWorldState>([](sim::DisplayWorldState& w) {
            sim::SidecarDevice ipad;
            ipad.identifier = zd::testing::realConfiguration().deviceID;
            ipad.model = "iPad13,4";
            ipad.name = "书房的 iPad";
            w.sidecar.devices.push_back(ipad);
            sim::SidecarDevice mac;
            mac.identifier = "0F1E2D3C-4B5A-4968-8776-655443322110";
            mac.model = "MacBookPro18,1";
            mac.name = "笔记本";
            w.sidecar.devices.push_back(mac);
        });
    }
    ~AppModelRealAgent() override {
        // The model stays null if a test ends before launch(). Otherwise the serving agent is told
        // to end and waited for, so that its process does not outlive the test.
        if (!model) return;
        if (const auto& serving = model->native().displayProcess()) {
            serving->signal(SIGTERM);
            zd::testing::waitUntil([&] { return !serving->isRunning(); });
        }
    }

    void launch(const core::Configuration& configuration) {
        // The file is written before the model is made, so the model starts from this
        // configuration.
        core::ControllerStorage::write(configuration, root / "configuration.json");
        AppModelEnvironment e;
        e.executor = io.get_executor();
        e.arguments = {"zendrift-controller"};
        e.storageRoot = root;
        e.journal = journal.sink();
        e.native = system(io.get_executor());
        e.native.storageRoot = [r = root] { return r; };
        e.native.sessionReady = [] { return std::optional<bool>(true); };
        e.sessionReady = e.native.sessionReady;
        model = AppModel::make(std::move(e));
    }
    template <class T>
    T run(Awaitable<T> work) {
        return runUntilComplete(io, std::move(work));
    }
    // A spare display whose serving agent ended is gone, whether or not the world noticed yet.
    bool spareDisplayShown() const {
        // The copy is pruned and then dropped; the stored world stays as it is, so looking never
        // alters what the test observes.
        auto world = store.get<sim::DisplayWorldState>();
        world.pruneOrphans();
        for (const auto& d : world.displays)
            if (d.virtualDisplay && d.online) return true;
        return false;
    }
    std::optional<core::Configuration> saved() const { return core::ConfigurationStore{root / "configuration.json"}.load(); }
    // A completed setup with its spare display running, and the settings sheet switching it off.
    core::Configuration switchOffWhileServing() {
        auto c = zd::testing::realConfiguration();
        c.setupComplete = true;
        launch(c);
        // Has to complete before the edit, because switching off is only interesting while an
        // agent is really serving the display.
        run(model->native().prepareDisplay(Op()));
        EXPECT_TRUE(spareDisplayShown());
        model->setup().openConfiguration(false);
        auto edited = model->setup().configuration();
        edited.spareDisplayEnabled = false;
        // Changes the sheet's configuration only. The file keeps what launch() wrote until the
        // caller runs the save, which is what lets the tests tell edit and saved state apart.
        model->setup().setConfiguration(edited);
        return edited;
    }

    // Declared before the model and so destroyed after it, because the model was given this
    // context's executor.
    asio::io_context io;
    std::filesystem::path root = dataHome / "Zendrift Controller";
    std::shared_ptr<AppModel> model;
};

TEST_F(AppModelRealAgent, DiscoveryListsTheIPadsAndSelectsTheOnlyOne) {
    auto c = zd::testing::realConfiguration();
    // With the chosen iPad blanked, the id and name checked below can only come from the
    // discovery.
    c.deviceID = "";
    c.deviceName = "";
    launch(c);
    ASSERT_TRUE(model->setup().showSetup());
    run(model->setup().discover(Op()));
    EXPECT_EQ(model->setup().setupMessage(), "");
    // One of the two simulated devices remains: the Mac is filtered out, and a single remaining
    // iPad is selected without asking.
    ASSERT_EQ(model->setup().devices().size(), 1u);
    EXPECT_EQ(model->setup().configuration().deviceID, zd::testing::realConfiguration().deviceID);
    EXPECT_EQ(model->setup().configuration().deviceName, "书房的 iPad");
    EXPECT_EQ(model->setup().configuration().virtualDisplayID, "builtin");
    EXPECT_EQ(model->setup().draft().setupDraft()->configuration, model->setup().configuration());
}

TEST_F(AppModelRealAgent, SwitchingTheSpareDisplayOffStopsItThenSaves) {
    const auto edited = switchOffWhileServing();

    // Success means that the display was stopped and the edit saved; the file has to equal the
    // edited configuration as a whole.
    EXPECT_TRUE(run(model->setup().saveConfigurationApplyingSpareDisplayChange(Op())));
    EXPECT_FALSE(spareDisplayShown());
    EXPECT_EQ(saved(), edited);
    EXPECT_EQ(model->userNoticeState(), (UserNoticeState{"已关闭备用屏幕", UserNoticeSeverity::normal}));
}

TEST_F(AppModelRealAgent, WithoutAnotherScreenNothingIsSavedAndTheEditTurnsItBackOn) {
    auto unchanged = switchOffWhileServing();
    // Turns the returned edit back into what launch() wrote, where the setting was absent and not
    // false. The file has to keep that absent value, while the edit in the sheet becomes an
    // explicit true.
    unchanged.spareDisplayEnabled = std::nullopt;
    store.modify<sim::DisplayWorldState>([](sim::DisplayWorldState& w) {
        // Takes the other screens offline, which leaves the spare display as the only one with a
        // picture.
        for (auto& d : w.displays)
            if (!d.virtualDisplay) d.online = false;
    });

    EXPECT_FALSE(run(model->setup().saveConfigurationApplyingSpareDisplayChange(Op())));
    EXPECT_TRUE(spareDisplayShown());
    EXPECT_EQ(saved(), unchanged);
    EXPECT_EQ(model->setup().configuration().spareDisplayEnabled, true);
    EXPECT_TRUE(model->setup().showSetup());
    EXPECT_EQ(model->userNoticeState(),
              (UserNoticeState{"当前没有其他屏幕，关闭后 Mac 可能没有画面", UserNoticeSeverity::attention}));
}

}  // namespace
}  // namespace zd::controller
