// The iPad asks the video service to hand the screen to Sidecar and to release it again; the
// service asks a headless real-mode controller on the simulated world through the control tool of
// its bundle, and the answers come back to the iPad.
#include <signal.h>

#include "Tests/EndToEnd/Screen/ScreenSession.hpp"
#include "Tests/ZendriftController/ControlService/SimulatedWorld.hpp"
#include "Tests/ZendriftController/Harness.hpp"

namespace zd::endtoend::testing {
namespace {

using controller::testing::BundleTest;
using controller::testing::worldConfiguration;

class SidecarHandover : public WithScreen<BundleTest> {
protected:
    void SetUp() override {
        world.enter(*server_, systemRoot(), folder.path() / "sim");
        if (IsSkipped() || HasFatalFailure()) return;
        controller::testing::prepareSimulatedWorld(store, dataHome / "Zendrift Controller");
        // The video service and the control tool where the bundle keeps them; the controller a
        // start through the opener finds is a second instance, which leaves at once.
        const auto contents = bundle / "Contents";
        fs::create_directories(contents / "Resources" / "ConnectionServices");
        fs::copy_file(ZD_VIDEO_SERVICE, contents / "Resources" / "ConnectionServices" / "zendrift-video");
        fs::copy_file(ZD_CONTROL_TOOL, contents / "MacOS" / "zendriftctl");
        files::writeFileAtomic(contents / "MacOS" / "zendrift-controller", "#!/bin/sh\nexit 0\n");
        fs::permissions(contents / "MacOS" / "zendrift-controller", fs::perms::owner_all);

        const shared::WirelessPairing pairing{shared::testing::registryMacID, Data(32, 0x5A)};
        const auto wireless = systemRoot() / "Library" / "Application Support" / "Zendrift Wireless";
        files::ensureDirectory(wireless / "devices");
        files::writeFileAtomic(wireless / "pairing.json", pairing.encoded());
        files::writeFileAtomic(wireless / "devices" / "registry.json",
                               shared::testing::registryWithShared(pairing.id, pairing.key, 1).encoded());

        host.emplace(ZD_HEADLESS_CONTROLLER, std::vector<std::string>{}, std::map<std::string, std::string>{});
        ASSERT_NE(host->readLines(1).find("\"backend\":\"native\""), std::string::npos) << host->readLines(0);
        video.emplace((contents / "Resources" / "ConnectionServices" / "zendrift-video").string(), std::vector<std::string>{},
                      std::map<std::string, std::string>{});
        ASSERT_TRUE(waitForEvent(*video, "device_listener_ready")) << video->readLines(0);
    }
    void TearDown() override {
        ipad.reset();
        video.reset();
        if (host) {
            host->signal(SIGTERM);
            EXPECT_EQ(host->wait().status, 0);
        }
        host.reset();
        world.leave();
    }
    fs::path systemRoot() const { return folder.path() / "sys"; }
    bool sidecarConnected() const {
        for (const auto& d : store.get<sim::DisplayWorldState>().sidecar.devices)
            if (d.identifier == worldConfiguration().deviceID) return d.connected;
        return false;
    }
    shared::VideoControl asking(const char* kind) const {
        shared::VideoControl m(kind);
        m.sidecarTargetID = worldConfiguration().deviceID;
        return m;
    }

    zd::testing::ScopedEnv systemRoot_{"ZENDRIFT_SYSTEM_ROOT", (folder.path() / "sys").c_str()};
    zd::testing::ScopedEnv home_{"HOME", folder.path().c_str()};
    zd::testing::ScopedEnv config_{"XDG_CONFIG_HOME", (folder.path() / "config").c_str()};
    zd::testing::ScopedEnv software_{"ZENDRIFT_ALLOW_SOFTWARE_ENCODER", "1"};
    zd::testing::ScopedEnv display_{"DISPLAY", nullptr};
    ScreenWorld world;
    std::optional<Program> host;
    std::optional<Program> video;
    std::unique_ptr<FakeIPad> ipad;
};

TEST_F(SidecarHandover, TheIPadsEntryAndReleaseGoThroughTheControlToolToTheController) {
    const zd::testing::ScopedEnv display("DISPLAY", server_->display().c_str());
    const auto credential = shared::testing::deviceCredential(1);
    const auto endpoint = FakeIPad::find(world.discovery, credential, shared::MacConnectionService::video);
    ASSERT_TRUE(endpoint);
    ipad = dialMac(*endpoint, credential, {.username = server_->account()->user, .password = server_->account()->password});
    ASSERT_TRUE(ipad->waitFor(showsPattern)) << video->readLines(0);

    ipad->send(asking("enterSidecar"));
    ASSERT_TRUE(ipad->waitFor([](const Record& r) { return r.has("sidecarStarted") || r.has("sidecarFailed"); }, 120))
        << video->readLines(0);
    const auto entered = ipad->snapshot();
    EXPECT_TRUE(entered.has("sidecarPreparing"));
    ASSERT_TRUE(entered.has("sidecarStarted")) << entered.last("sidecarFailed")->reason.value_or("") << "\n"
                                               << video->readLines(0);
    EXPECT_TRUE(sidecarConnected());
    EXPECT_TRUE(waitForOutput(*video, [](const std::string& out) { return out.find("video sidecar=connected") != std::string::npos; }));

    ipad->send(asking("releaseDevice"));
    ASSERT_TRUE(ipad->waitFor([](const Record& r) { return r.has("deviceReleased") || r.has("releaseFailed"); }, 120))
        << video->readLines(0);
    ASSERT_TRUE(ipad->snapshot().has("deviceReleased")) << ipad->snapshot().last("releaseFailed")->reason.value_or("");
    EXPECT_FALSE(sidecarConnected());
    EXPECT_TRUE(waitForOutput(*video, [](const std::string& out) { return out.find("video release=confirmed") != std::string::npos; }));
}

}  // namespace
}  // namespace zd::endtoend::testing
