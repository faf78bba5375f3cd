/*
 * Checks when a process counts as the frontmost acceptance application, first on a real X desktop,
 * then with a simulated front application. The fixture points DISPLAY at its own server and enters
 * that server's namespace, and pattern windows then play the applications. The simulation test
 * clears DISPLAY instead and writes the front state into a store under ZENDRIFT_SIM_ROOT.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include "FrontProcessBridge/FrontProcess.hpp"
#include "SimWorld/SimStore.hpp"
#include "Support/SafeFile.hpp"
#include "Tests/Fixtures/ScopedEnv.hpp"
#include "Tests/Fixtures/ScreenSharingServer.hpp"
#include "VideoCore/InputAcceptanceTarget.hpp"

namespace zd::video {
namespace {

using zd::testing::PatternWindow;
using zd::testing::ScopedEnv;
using zd::testing::ScreenSharingServer;

// The desktop of the screen-sharing server; no simulation answers.
class InputAcceptanceTargetTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (server_.unavailable()) GTEST_SKIP() << ScreenSharingServer::whyUnavailable;
        ASSERT_TRUE(server_.running());
        display_.set(server_.display().c_str());
        inside_.emplace(server_.enter());
    }
    void TearDown() override { inside_.reset(); }

    ScreenSharingServer server_{{.width = 320, .height = 240}};
    files::TemporaryDirectory sim_ = files::TemporaryDirectory::create("zd-front-sim-");
    // Needs sim_ declared before it, as the path is read here; on destruction the override goes
    // before the folder.
    ScopedEnv simRoot_{"ZENDRIFT_SIM_ROOT", sim_.path().c_str()};
    ScopedEnv display_{"DISPLAY", nullptr};
    std::optional<ScreenSharingServer::Inside> inside_;
};

// The first two windows each meet one condition and miss the other: the right class but not
// active, active but another class. The target then meets both.
TEST_F(InputAcceptanceTargetTest, OnlyALiveFrontWindowOfTheAcceptanceApplication) {
    PatternWindow background(server_, {.windowClass = InputAcceptanceTarget::bundleIdentifier, .active = false});
    PatternWindow other(server_, {.windowClass = "org.example.other", .active = true});
    ASSERT_TRUE(background.ready() && other.ready());
    EXPECT_EQ(front::frontProcessID(), other.pid());
    EXPECT_EQ(front::bundleIdentifier(other.pid()), "org.example.other");
    EXPECT_FALSE(InputAcceptanceTarget::isFrontmost(other.pid())) << "front, but another application";
    EXPECT_FALSE(InputAcceptanceTarget::isFrontmost(background.pid())) << "the application, but behind";

    PatternWindow target(server_, {.windowClass = InputAcceptanceTarget::bundleIdentifier, .active = true});
    ASSERT_TRUE(target.ready());
    EXPECT_EQ(front::frontProcessID(), target.pid());
    EXPECT_TRUE(InputAcceptanceTarget::isFrontmost(target.pid()));
    EXPECT_FALSE(InputAcceptanceTarget::isFrontmost(background.pid()));
    EXPECT_FALSE(InputAcceptanceTarget::isFrontmost(std::nullopt));
    EXPECT_FALSE(InputAcceptanceTarget::isFrontmost(1));
    EXPECT_FALSE(InputAcceptanceTarget::isFrontmost(0));

    // Read before quit(), so the number of the ended process is still at hand for the check.
    const auto ended = target.pid();
    target.quit();
    EXPECT_FALSE(InputAcceptanceTarget::isFrontmost(ended));
    // The active window is gone: nothing in front, and no simulation either.
    EXPECT_EQ(front::frontProcessID(), -1);
}

// Without an X display the simulated front application answers.
TEST(FrontProcessSimulation, AnswersWithoutADisplay) {
    auto sim = files::TemporaryDirectory::create("zd-front-sim-");
    ScopedEnv simRoot("ZENDRIFT_SIM_ROOT", sim.path().c_str());
    ScopedEnv display("DISPLAY", nullptr);
    front::registerFrontApplicationService();
    // The store holds nothing yet, and an absent front application reads as -1.
    EXPECT_EQ(front::frontProcessID(), -1);
    const sim::SimStore store(sim.path());
    store.put(front::FrontApplicationState{::getpid(), std::string(InputAcceptanceTarget::bundleIdentifier)});
    EXPECT_EQ(front::frontProcessID(), ::getpid());
    EXPECT_TRUE(InputAcceptanceTarget::isFrontmost(::getpid()));
    // The stored state describes one process; the next number up has no identifier.
    EXPECT_FALSE(front::bundleIdentifier(::getpid() + 1));
    store.put(front::FrontApplicationState{::getpid(), std::string("org.example.other")});
    EXPECT_FALSE(InputAcceptanceTarget::isFrontmost(::getpid()));
    // A front process without an identifier matches on its number but still must not count as the
    // target.
    store.put(front::FrontApplicationState{::getpid(), std::nullopt});
    EXPECT_FALSE(InputAcceptanceTarget::isFrontmost(::getpid()));
}

}  // namespace
}  // namespace zd::video
