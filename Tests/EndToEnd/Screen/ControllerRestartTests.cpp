// The controller's connection setup runs the bundle's video service as its child: killed in the
// middle of a session, the service comes back after the first back-off delay (virtual time), and
// the iPad finds it and gets the screen again.
#include <signal.h>

#include "Tests/EndToEnd/Screen/ScreenSession.hpp"
#include "Tests/ZendriftController/ConnectionSetup/SetupHarness.hpp"
#include "Tests/Fixtures/Waits.hpp"

namespace zd::endtoend::testing {
namespace {

using controller::testing::SetupTest;

class ControllerRestart : public WithScreen<SetupTest> {
protected:
    void SetUp() override {
        world.enter(*server_, systemRootPath(), folder.path() / "sim");
        if (IsSkipped() || HasFatalFailure()) return;
        installService("zendrift-video", ZD_VIDEO_SERVICE);
        writeSharedPairing(pairingURL());
    }
    void TearDown() override {
        ipads.clear();
        // The model ends its child as it goes.
        endSetup();
        world.leave();
    }
    bool listening(std::size_t runs) { return videoLogListening(storageRoot() / "video" / "service.log", runs); }
    FakeIPad& sessionOfIPad() {
        ipads.push_back(findAndDialMac(world.discovery, shared::testing::deviceCredential(1),
                                       {.username = server_->account()->user, .password = server_->account()->password}));
        return *ipads.back();
    }
    std::map<fs::path, std::string> filesOnDisk() const {
        std::map<fs::path, std::string> out;
        for (const auto& entry : fs::recursive_directory_iterator(pairingURL().parent_path()))
            if (entry.is_regular_file()) out[entry.path()] = files::readFile(entry.path(), 1 << 20);
        return out;
    }

    ScreenWorld world;
    zd::testing::ScopedEnv display_{"DISPLAY", nullptr};
    zd::testing::ScopedEnv software_{"ZENDRIFT_ALLOW_SOFTWARE_ENCODER", "1"};
    zd::testing::ScopedEnv home_{"HOME", folder.path().c_str()};
    ChildWatcher watcher{rt.executor()};
    asio::executor_work_guard<asio::io_context::executor_type> mainWork = asio::make_work_guard(rt.context());
    std::vector<std::unique_ptr<FakeIPad>> ipads;
};

TEST_F(ControllerRestart, AKilledVideoServiceComesBackAfterTheFirstDelayAndServesTheIPadAgain) {
    const zd::testing::ScopedEnv display("DISPLAY", server_->display().c_str());
    makeSetup(watched(watcher));
    setup->startVideoService();
    ASSERT_TRUE(zd::testing::waitUntil(rt, [&] { return *setup->videoRunning; })) << *setup->videoNotice;
    ASSERT_TRUE(listening(1));
    auto& ipad = sessionOfIPad();
    ASSERT_TRUE(ipad.waitFor(showsPattern));
    const auto before = filesOnDisk();
    const auto first = setup->videoProcess()->pid();

    setup->videoProcess()->signal(SIGKILL);
    ASSERT_TRUE(zd::testing::waitUntil(rt, [&] { return !*setup->videoRunning; }));
    EXPECT_EQ(*setup->videoNotice, "视频服务意外停止，1 秒后自动恢复（1/3）。");
    EXPECT_TRUE(ipad.waitFor(closed));
    EXPECT_EQ(filesOnDisk(), before);

    // Not before the delay has passed; then a new child.
    rt.advance(0.99);
    EXPECT_FALSE(*setup->videoRunning);
    rt.advance(0.02);
    ASSERT_TRUE(*setup->videoRunning);
    EXPECT_NE(setup->videoProcess()->pid(), first);
    EXPECT_EQ(*setup->videoNotice, controller::ConnectionSetup::videoStartedText);
    ASSERT_TRUE(listening(2));
    auto& again = sessionOfIPad();
    EXPECT_TRUE(again.waitFor(showsPattern));
}

}  // namespace
}  // namespace zd::endtoend::testing
