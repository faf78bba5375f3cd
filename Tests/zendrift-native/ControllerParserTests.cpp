/*
 * Connects one simulated iPad through the agent running in this process, then hands its inspect,
 * devices and layout replies to the controller's NativeReply parser. The commands build on each
 * other's world, so connect has to come first.
 */
#include <gtest/gtest.h>

#include "ControllerCore/Model/NativeReply.hpp"
#include "Tests/zendrift-native/Harness.hpp"

namespace zd::native::testing {
namespace {

constexpr const char* padID = "6B29FC40-CA47-1067-B31D-00DD010662DA";

// The controller reads what the agent writes: its parser is the other half of the reply line.
TEST_F(AgentTest, TheControllersParserReadsTheReplies) {
    edit([](sim::DisplayWorldState& w) {
        sim::SidecarDevice d;
        d.identifier = padID;
        d.model = "iPad13,4";
        // The slash leaves the agent escaped as \/ and must come back plain from the parser.
        d.name = "Anna/iPad";
        w.sidecar.devices = {d};
    });
    auto r = run({"connect", padID});
    ASSERT_EQ(r.status, 0);
    r = run({"inspect", padID});
    // A line with another prefix after the reply must not disturb parsing.
    auto reply = core::NativeReply::parse(r.out.at(0) + "ZENDRIFT_RECOVERY_WARNING ignored\n");
    const auto snapshot = reply.requireSnapshot();
    EXPECT_EQ(snapshot.sidecar, core::LinkState::connected);
    EXPECT_FALSE(snapshot.layoutReady);  // the spare display is missing
    EXPECT_FALSE(snapshot.virtualReady);

    r = run({"devices"});
    const auto devices = core::NativeReply::parse(r.out.at(0)).requireDevices();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].name, "Anna/iPad");

    r = run({"layout", padID});
    try {
        core::NativeReply::parse(r.out.at(0));
        // Reached only if parse returns; a reply with success false has to throw from parse
        // itself.
        ADD_FAILURE() << "a failure reply parsed as success";
    } catch (const core::ControllerFailure& failure) {
        EXPECT_EQ(failure.codeText(), "DISPLAY_NOT_READY");
        EXPECT_EQ(failure.message(), "iPad 或备用屏幕尚未就绪");
    }
}

}  // namespace
}  // namespace zd::native::testing
