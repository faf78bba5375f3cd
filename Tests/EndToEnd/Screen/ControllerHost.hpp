#pragma once

// The screen session beside a headless real-mode controller on the simulated world: a bundle of
// its own with the video service and the control tool where the bundle keeps them (the controller
// a start through the opener finds is a second instance, which leaves at once), the shared pairing
// and one paired iPad in the system root, and the controller's storage, configuration and home
// under the test's folder.

#include <signal.h>

#include "Tests/EndToEnd/Screen/ScreenSession.hpp"
#include "Tests/ZendriftController/ControlService/SimulatedWorld.hpp"
#include "Tests/ZendriftController/Harness.hpp"

namespace zd::endtoend::testing {

using controller::testing::BundleTest;
using controller::testing::worldConfiguration;

class ControllerHost : public WithScreen<BundleTest> {
protected:
    void SetUp() override {
        world.enter(*server_, systemRoot(), folder.path() / "sim");
        if (IsSkipped() || HasFatalFailure()) return;
        controller::testing::prepareSimulatedWorld(store, storageRoot());
        const auto contents = bundle / "Contents";
        fs::create_directories(contents / "Resources" / "ConnectionServices");
        fs::copy_file(ZD_VIDEO_SERVICE, videoProgram());
        fs::copy_file(ZD_CONTROL_TOOL, contents / "MacOS" / "zendriftctl");
        files::writeFileAtomic(contents / "MacOS" / "zendrift-controller", "#!/bin/sh\nexit 0\n");
        fs::permissions(contents / "MacOS" / "zendrift-controller", fs::perms::owner_all);

        writeSharedPairing(pairingURL());
    }
    void TearDown() override {
        stopHost();
        world.leave();
    }

    // The controller, until it has said how it started (in real mode).
    void startHost() {
        host.emplace(ZD_HEADLESS_CONTROLLER, std::vector<std::string>{}, std::map<std::string, std::string>{});
        ASSERT_NE(host->readLines(1).find("\"backend\":\"native\""), std::string::npos) << host->readLines(0);
    }
    void stopHost() {
        if (!host) return;
        host->signal(SIGTERM);
        EXPECT_EQ(host->wait().status, 0);
        host.reset();
    }

    fs::path systemRoot() const { return folder.path() / "sys"; }
    fs::path storageRoot() const { return dataHome / "Zendrift Controller"; }
    fs::path pairingURL() const { return systemRoot() / "Library" / "Application Support" / "Zendrift Wireless" / "pairing.json"; }
    fs::path videoProgram() const { return bundle / "Contents" / "Resources" / "ConnectionServices" / "zendrift-video"; }
    FakeIPad::Options account() const { return {.username = server_->account()->user, .password = server_->account()->password}; }

    zd::testing::ScopedEnv systemRoot_{"ZENDRIFT_SYSTEM_ROOT", (folder.path() / "sys").c_str()};
    zd::testing::ScopedEnv home_{"HOME", folder.path().c_str()};
    zd::testing::ScopedEnv config_{"XDG_CONFIG_HOME", (folder.path() / "config").c_str()};
    zd::testing::ScopedEnv software_{"ZENDRIFT_ALLOW_SOFTWARE_ENCODER", "1"};
    zd::testing::ScopedEnv display_{"DISPLAY", nullptr};
    ScreenWorld world;
    std::optional<Program> host;
};

}  // namespace zd::endtoend::testing
