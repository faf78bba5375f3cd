// The iPad asks the video service to hand the screen to Sidecar and to release it again; the
// service asks a headless real-mode controller on the simulated world through the control tool of
// its bundle, and the answers come back to the iPad.
#include "Tests/EndToEnd/Screen/ControllerHost.hpp"

namespace zd::endtoend::testing {
namespace {

// Drives a Sidecar entry and release from the iPad's side and checks each against the simulated
// world as well as the reply. SetUp brings up the controller host first and the video service
// after it, and goes no further once a step skips or fails. The test then connects a paired iPad,
// and its requests carry the same device ID that is looked up in the store afterwards. TearDown
// runs in the reverse order, iPad, service, then host.
class SidecarHandover : public ControllerHost {
protected:
    void SetUp() override {
        ControllerHost::SetUp();
        // A fatal assertion or skip inside the base only returns from the base, so it has to be
        // checked here before going on.
        if (IsSkipped() || HasFatalFailure()) return;
        startHost();
        if (HasFatalFailure()) return;
        video.emplace(videoProgram().string(), std::vector<std::string>{}, std::map<std::string, std::string>{});
        ASSERT_TRUE(waitForEvent(*video, "device_listener_ready")) << video->readLines(0);
    }
    void TearDown() override {
        // GoogleTest calls this even after SetUp stopped early; resetting an empty member does
        // nothing.
        ipad.reset();
        video.reset();
        ControllerHost::TearDown();
    }
    bool sidecarConnected() const {
        for (const auto& d : store.get<sim::DisplayWorldState>().sidecar.devices)
            if (d.identifier == worldConfiguration().deviceID) return d.connected;
        // A device missing from the store counts as not connected.
        return false;
    }
    shared::VideoControl asking(const char* kind) const {
        shared::VideoControl m(kind);
        m.sidecarTargetID = worldConfiguration().deviceID;
        return m;
    }

    std::optional<Program> video;
    std::unique_ptr<FakeIPad> ipad;
};

TEST_F(SidecarHandover, TheIPadsEntryAndReleaseGoThroughTheControlToolToTheController) {
    const zd::testing::ScopedEnv display("DISPLAY", server_->display().c_str());
    const auto credential = shared::testing::deviceCredential(1);
    const auto endpoint = FakeIPad::find(world.discovery, credential, shared::MacConnectionService::video);
    ASSERT_TRUE(endpoint);
    ipad = dialMac(*endpoint, credential, account());
    ASSERT_TRUE(ipad->waitFor(showsPattern)) << video->readLines(0);

    ipad->send(asking("enterSidecar"));
    // Waiting for either outcome lets a refusal end the wait at once instead of using up the 120
    // seconds.
    ASSERT_TRUE(ipad->waitFor([](const Record& r) { return r.has("sidecarStarted") || r.has("sidecarFailed"); }, 120))
        << video->readLines(0);
    const auto entered = ipad->snapshot();
    EXPECT_TRUE(entered.has("sidecarPreparing"));
    // The message is evaluated only on failure, when the wait above guarantees that a
    // sidecarFailed record exists to dereference.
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
