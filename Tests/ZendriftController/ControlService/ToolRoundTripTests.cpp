// The service against its peers: the control tool's own logic writing the spool (in virtual time,
// with the video service's argument lists and reply readings), and the real tool against the
// headless controller.
#include <gtest/gtest.h>

#include <csignal>

#include "Tests/Fixtures/ChildProgram.hpp"
#include "Tests/ZendriftController/ControlService/ControlServiceHarness.hpp"
#include "VideoCore/VideoSidecarBridge.hpp"
#include "zendriftctl/ControlCLI.hpp"

namespace zd::controller::testing {
namespace {

class VideoServiceCalls : public ControlServiceTest {
protected:
    void SetUp() override {
        startReal();
        writeOwnership(false);
        ControlService::install(*model);
        runner.reply("inspect", inspectReply(core::LinkState::disconnected, 1, false));
    }
    // What the tool prints for the words, the spool served by the model's heartbeat.
    video::SidecarToolReply ask(std::vector<std::string> words) {
        ctl::ControlCLI::Settings settings;
        // Outside any bundle, so the tool starts no controller.
        settings.arguments = {(folder.path() / "bin" / "zendriftctl").string()};
        settings.arguments.insert(settings.arguments.end(), words.begin(), words.end());
        settings.currentDirectory = folder.path();
        const auto outcome = rt.run(ctl::ControlCLI::run(rt.op(), settings));
        return video::sidecar_reply::parse(outcome.output);
    }
};

TEST_F(VideoServiceCalls, TheBridgeAcceptsTheReleaseAndTargetReplies) {
    const std::string other = Uuid::random().string();
    runner.reply("devices", devicesReply({{testDeviceID, "客厅 iPad"}, {other, "书房 iPad"}}));
    const auto targets = video::sidecar_reply::targets(ask({"sidecar-targets"}));
    ASSERT_TRUE(targets.targets) << targets.reason;
    ASSERT_EQ(targets.targets->size(), 2u);
    EXPECT_EQ((*targets.targets)[1].id, other);

    // Another iPad that has left this Mac's Sidecar: free, and not this Mac's current one.
    auto request = video::VideoSidecarBridge::releaseRequest("initial", other);
    ASSERT_FALSE(request.arguments.empty()) << request.failure;
    auto released = video::sidecar_reply::release(ask(request.arguments));
    EXPECT_TRUE(released.released);
    EXPECT_FALSE(released.releasedCurrentSidecar);

    // The configured iPad: released here.
    request = video::VideoSidecarBridge::releaseRequest("initial", testDeviceID);
    released = video::sidecar_reply::release(ask(request.arguments));
    EXPECT_TRUE(released.released) << released.reason;
    EXPECT_TRUE(released.releasedCurrentSidecar);

    // A generation from before that release no longer matches anything.
    request = video::VideoSidecarBridge::releaseRequest(Uuid::random().string(), testDeviceID);
    released = video::sidecar_reply::release(ask(request.arguments));
    EXPECT_FALSE(released.released);
    EXPECT_EQ(released.reason, "OWNERSHIP_NOT_READY");
}

TEST_F(ControlServiceTest, TheRealToolIsAnsweredByTheHeadlessController) {
    auto c = realConfiguration();
    writeConfiguration(c);
    zd::testing::Program host(ZD_HEADLESS_CONTROLLER, {"--demo"},
                              {{"ZENDRIFT_SYSTEM_ROOT", (folder.path() / "system").string()},
                               {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus"}});
    ASSERT_NE(host.readLines(1).find("started"), std::string::npos);
    // Outside the bundle, so the tool does not try to start a controller of its own.
    std::filesystem::create_directories(folder.path() / "bin");
    std::filesystem::create_symlink(ZD_CONTROL_TOOL, folder.path() / "bin" / "zendriftctl");
    zd::testing::Program tool((folder.path() / "bin" / "zendriftctl").string(), {"status"}, {});
    const auto out = tool.wait();
    EXPECT_EQ(out.status, 0) << out.err;
    const auto reply = json::parse(out.out);
    EXPECT_EQ(reply["success"], true);
    EXPECT_EQ(reply["demo"], true);
    EXPECT_TRUE(reply.contains("wakeRecovery"));
    EXPECT_TRUE(std::filesystem::is_empty(requests()));
    EXPECT_TRUE(std::filesystem::is_empty(responses()));
    host.signal(SIGTERM);
    EXPECT_EQ(host.wait().status, 0);
}

}  // namespace
}  // namespace zd::controller::testing
