/*
 * Starts the built agent as a process of its own for each command and checks its exit status,
 * output streams and reply line. State passes between these processes only through the simulated
 * store, so connect, layout and disconnect each act on what the one before left there.
 */
#include <gtest/gtest.h>

#include "Tests/zendrift-native/Process.hpp"

namespace zd::native::testing {
namespace {

constexpr const char* programPadID = "6B29FC40-CA47-1067-B31D-00DD010662DA";

TEST_F(ProgramTest, RepliesWithOneLineAndItsExitStatus) {
    auto r = agent({});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out,
              "ZENDRIFT_NATIVE {\"code\":\"BAD_COMMAND\",\"message\":\"内部命令或参数无效\",\"success\":false,\"version\":1}\n");
    EXPECT_EQ(r.err, "");
    // Surplus arguments to devices are ignored, not refused as a bad command.
    r = agent({"devices", "extra"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "ZENDRIFT_NATIVE {\"devices\":[],\"success\":true,\"version\":1}\n");
}

TEST_F(ProgramTest, ConnectsAndArrangesTheSimulatedWorld) {
    store.modify<sim::DisplayWorldState>([](sim::DisplayWorldState& w) {
        sim::SidecarDevice d;
        d.identifier = programPadID;
        d.model = "iPad8,1";
        d.name = "iPad";
        w.sidecar.devices = {d};
    });
    auto r = agent({"connect", programPadID});
    ASSERT_EQ(r.status, 0) << r.out;
    const auto padDisplay = replyOf(r.out)["displayID"].get<std::uint32_t>();
    EXPECT_NE(padDisplay, 0u);

    // This world has no spare display, so layout succeeds only with without-spare; the plain form
    // below fails although the iPad is already main.
    r = agent({"layout", programPadID, "without-spare"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(replyOf(r.out)["layoutReady"], true);
    EXPECT_EQ(store.get<sim::DisplayWorldState>().mainDisplay(), padDisplay);

    r = agent({"layout", programPadID});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(replyOf(r.out)["code"], "DISPLAY_NOT_READY");

    r = agent({"disconnect", programPadID});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(replyOf(r.out)["sidecar"], "disconnected");
}

}  // namespace
}  // namespace zd::native::testing
