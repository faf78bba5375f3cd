// The service against its peers: the control tool's own logic writing the spool (in virtual time,
// with the video service's argument lists and reply readings), and the real tool against the
// headless controller.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

#include "SimWorld/LoginItem.hpp"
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

// The login item as this desktop's autostart entry, switched through the real tool by a headless
// controller that runs the application's own shell.
TEST_F(ControlServiceTest, TheLoginCommandsSwitchTheAutostartEntry) {
    const std::string identifier = "studio.halvek.zendrift.controller.tooltest";
    files::writeFileAtomic(bundle / "Contents" / "Info.plist",
                           "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                           "<key>CFBundleIdentifier</key><string>" + identifier + "</string>"
                           "<key>CFBundleDisplayName</key><string>Orvo 助手</string></dict></plist>\n");
    // What the entry starts must be there for the item to count as found.
    const auto controller = bundle / "Contents" / "MacOS" / "zendrift-controller";
    std::ofstream(controller) << "#!/bin/sh\nexit 0\n";
    std::filesystem::permissions(controller, std::filesystem::perms::owner_all);
    auto c = realConfiguration();
    c.demo = true;
    writeConfiguration(c);
    const auto config = folder.path() / "config";
    const auto entry = config / "autostart" / (identifier + ".desktop");
    zd::testing::Program host(ZD_HEADLESS_CONTROLLER, {},
                              {{"ZENDRIFT_SYSTEM_ROOT", (folder.path() / "system").string()},
                               {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus"},
                               {"XDG_CONFIG_HOME", config.string()},
                               {"ZD_HEADLESS_SHELL", "system"}});
    ASSERT_NE(host.readLines(1).find("started"), std::string::npos);
    std::filesystem::create_directories(folder.path() / "bin");
    std::filesystem::create_symlink(ZD_CONTROL_TOOL, folder.path() / "bin" / "zendriftctl");
    const auto ask = [&](const std::string& word) {
        zd::testing::Program tool((folder.path() / "bin" / "zendriftctl").string(), {word}, {});
        const auto out = tool.wait();
        return json::parse(out.out.empty() ? std::string("{}") : out.out);
    };

    auto reply = ask("login-status");
    EXPECT_EQ(reply["message"], "登录启动设置：disabled");
    reply = ask("login-on");
    EXPECT_EQ(reply["success"], true) << reply.dump();
    EXPECT_EQ(reply["message"], "登录启动设置：enabled");
    EXPECT_TRUE(std::filesystem::is_regular_file(entry));
    EXPECT_EQ(ask("login-status")["loginItemStatus"], "enabled");
    reply = ask("login-off");
    EXPECT_EQ(reply["message"], "登录启动设置：disabled");
    EXPECT_FALSE(std::filesystem::exists(entry));

    // The user has yet to approve the item: written, but not in effect.
    store.put(sim::LoginItemState{2});
    reply = ask("login-on");
    EXPECT_EQ(reply["success"], false);
    EXPECT_EQ(reply["failure"]["code"], "LOGIN_ITEM_NOT_ENABLED");
    EXPECT_EQ(reply["message"], "登录启动设置尚未生效（requiresApproval）");
    EXPECT_EQ(reply["loginItemStatus"], "requiresApproval");
    EXPECT_EQ(ask("login-status")["message"], "登录启动设置：requiresApproval");

    host.signal(SIGTERM);
    EXPECT_EQ(host.wait().status, 0);
}

}  // namespace
}  // namespace zd::controller::testing
