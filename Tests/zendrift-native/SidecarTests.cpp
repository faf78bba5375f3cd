/*
 * Runs the Sidecar commands in this process and checks their replies, the displays they leave
 * behind and the virtual time they take. Listing and inspecting come first, then layout with its
 * check of the result, then connect and disconnect. Knobs in the world make a single platform step
 * fail, stall or finish late, and the difference between two readings of loop.now shows how long
 * the agent waited, with no real delay. A knob stays set until the world is replaced, which
 * several tests use for a second command.
 */
#include <gtest/gtest.h>

#include <thread>

#include "Tests/zendrift-native/Harness.hpp"

namespace zd::native::testing {
namespace {

constexpr const char* sidecarPadID = "6B29FC40-CA47-1067-B31D-00DD010662DA";
constexpr const char* otherID = "0F8FAD5B-D9CB-469F-A165-70867728950E";

sim::SidecarDevice iPad(const std::string& id = sidecarPadID) {
    sim::SidecarDevice d;
    d.identifier = id;
    d.model = "iPad13,4";
    d.name = "Anna 的 iPad";
    return d;
}

sim::DisplayEntry screen(std::uint32_t id, double x, double y, double w = 1920, double h = 1080) {
    sim::DisplayEntry d;
    d.id = id;
    d.x = x;
    d.y = y;
    d.width = w;
    d.height = h;
    d.vendor = 0x10AC;
    d.model = 0xD0E1;
    // Reusing the ID gives each screen a serial of its own.
    d.serial = id;
    return d;
}

sim::DisplayEntry spare(std::uint32_t id, double x) {
    auto d = screen(id, x, 0, 1280, 800);
    // These three values are what let the agent recognise the spare display. The entry has no
    // virtualDisplay data, and inspect still reports it as virtualID.
    d.vendor = spareVendor;
    d.model = spareModel;
    d.serial = spareSerial(::getuid());
    return d;
}

class SidecarTest : public AgentTest {
protected:
    // A screen at (-1920, 0) and the built-in one at the origin, the spare display and the
    // connected iPad's Sidecar display (id 20) at (1920, 0).
    void connectedWorld(bool withSpare = true) {
        edit([&](sim::DisplayWorldState& w) {
            // Starts from a fresh world, so knobs and displays from an earlier case are gone and a
            // test can call this again for each case.
            w = sim::DisplayWorldState::initial();
            w.displays = {screen(1, 0, 0), screen(2, -1920, 0), screen(20, 1920, 0, 1180, 820)};
            // 3100 is 1920 + 1180, directly to the right of the iPad's display.
            if (withSpare) w.displays.push_back(spare(30, 3100));
            auto d = iPad();
            d.connected = true;
            d.displayID = 20;
            w.sidecar.devices = {d};
            // Higher than the largest ID in use, 30, so a display added later cannot collide with
            // these.
            w.nextDisplayID = 40;
        });
    }
};

TEST_F(SidecarTest, DevicesListOnlyIPadsUpperCasedInTheManagersOrder) {
    edit([](sim::DisplayWorldState& w) {
        // The agent decides by model: this entry has a good identifier and a name but must not be
        // listed.
        auto mac = iPad(otherID);
        mac.model = "Mac14,2";
        auto lower = iPad("0f8fad5b-d9cb-469f-a165-70867728950f");
        lower.identifierKind = sim::IdentifierKind::string;
        lower.name = "A/B";
        auto unnamed = iPad("11111111-2222-3333-4444-555555555555");
        // A device without a name is still listed, with an empty string in its place.
        unnamed.name.reset();
        unnamed.connected = true;
        w.sidecar.devices = {mac, iPad(), lower, unnamed};
    });
    auto r = run({"devices", "ignored"});
    EXPECT_EQ(r.status, 0);
    ASSERT_EQ(r.out.size(), 1u);
    // Compared as text, because parsing would hide both the \/ escape and the order of the keys.
    EXPECT_EQ(r.out[0],
              "ZENDRIFT_NATIVE {\"devices\":[{\"id\":\"6B29FC40-CA47-1067-B31D-00DD010662DA\",\"name\":\"Anna 的 iPad\"},"
              "{\"id\":\"0F8FAD5B-D9CB-469F-A165-70867728950F\",\"name\":\"A\\/B\"},"
              "{\"id\":\"11111111-2222-3333-4444-555555555555\",\"name\":\"\"}],\"success\":true,\"version\":1}\n");
    r = run({"connected-devices"});
    EXPECT_EQ(r.reply(), json::parse(R"({"devices":[{"id":"11111111-2222-3333-4444-555555555555","name":""}],
                                         "success":true,"version":1})"));
}

TEST_F(SidecarTest, FrameworkFailuresNameWhatIsMissing) {
    struct Case {
        std::function<void(sim::DisplayWorldState&)> knob;
        std::vector<std::string> args;
        std::string code, message;
    };
    const std::vector<Case> cases = {
        {[](auto& w) { w.sidecar.manager = false; }, {"devices"}, "SIDECAR_UNAVAILABLE", "无法读取随航管理器"},
        {[](auto& w) { w.sidecar.missingMethods = {"sharedManager"}; },
         {"devices"},
         "NATIVE_API_UNAVAILABLE",
         "系统未提供可识别的 sharedManager 接口"},
        {[](auto& w) { w.sidecar.missingMethods = {"connectedDevices"}; },
         {"connected-devices"},
         "NATIVE_API_UNAVAILABLE",
         "系统未提供可识别的 connectedDevices 接口"},
        {[](auto& w) { w.sidecar.devices[0].missingMethods = {"name"}; },
         {"devices"},
         "NATIVE_API_UNAVAILABLE",
         "系统未提供可识别的 name 接口"},
        {[](auto& w) { w.sidecar.unreadableLists = {"devices"}; }, {"devices"}, "NATIVE_STATE_UNREADABLE",
         "随航状态返回值无法识别"},
        {[](auto& w) { w.sidecar.devices[0].identifierKind = sim::IdentifierKind::number; },
         {"devices"},
         "SIDECAR_ID_UNREADABLE",
         "无法识别随航设备标识"},
        {[](auto& w) {
             // The identifier is no UUID, and the command asks for a different device. It fails
             // all the same: an entry that cannot be read is an error and is not skipped.
             w.sidecar.devices[0].identifierKind = sim::IdentifierKind::string;
             w.sidecar.devices[0].identifier = "ipad-1";
             w.sidecar.devices[0].connected = true;
         },
         {"inspect", otherID},
         "SIDECAR_ID_UNREADABLE",
         "无法识别随航设备标识"},
    };
    for (const auto& c : cases) {
        // Each case gets a new world, so one broken interface cannot mask the next. The knob comes
        // last because several of them change devices[0], which has to exist by then.
        edit([&](sim::DisplayWorldState& w) {
            w = sim::DisplayWorldState::initial();
            w.sidecar.devices = {iPad()};
            c.knob(w);
        });
        const auto r = run(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.reply(), (Json{{"code", c.code}, {"message", c.message}, {"success", false}, {"version", 1}}))
            << c.message;
    }
}

TEST_F(SidecarTest, InspectReportsADisconnectedIPadWithoutFailing) {
    edit([](sim::DisplayWorldState& w) { w.sidecar.devices = {iPad()}; });
    // The argument is in lower case and the device's identifier in upper case; they must still
    // match, or the reply would be IPAD_NOT_AVAILABLE.
    const auto r = run({"inspect", "6b29fc40-ca47-1067-b31d-00dd010662da"});
    EXPECT_EQ(r.status, 0);
    ASSERT_EQ(r.out.size(), 1u);
    // Zero stands for no display in displayID and virtualID, and for no mirroring in mirrors.
    EXPECT_EQ(r.out[0],
              "ZENDRIFT_NATIVE {\"displayID\":0,\"displays\":[{\"height\":982,\"id\":1,\"main\":true,\"mirrors\":0,"
              "\"model\":41040,\"serial\":4251086178,\"vendor\":1552,\"width\":1512,\"x\":0,\"y\":0}],"
              "\"layoutReady\":false,\"sidecar\":\"disconnected\",\"success\":true,\"version\":1,\"virtualID\":0,"
              "\"virtualReady\":false}\n");
}

TEST_F(SidecarTest, InspectFindsTheTargetAndItsDisplay) {
    connectedWorld();
    auto r = run({"inspect", sidecarPadID});
    auto reply = r.reply();
    EXPECT_EQ(reply["sidecar"], "connected");
    EXPECT_EQ(reply["displayID"], 20);
    EXPECT_EQ(reply["virtualID"], 30);
    EXPECT_EQ(reply["virtualReady"], true);
    // Both displays are present, but the iPad is not main and the spare display does not mirror it
    // until layout has run.
    EXPECT_EQ(reply["layoutReady"], false);
    EXPECT_EQ(reply["displays"].size(), 4u);

    // Each case lists only the keys to compare, so failures and successes share one loop. Two
    // entries with the same identifier count as no usable target. A missing configuration just
    // gives display ID 0, while one that cannot be read is an error.
    const std::vector<std::pair<std::function<void(sim::DisplayWorldState&)>, Json>> cases = {
        {[](auto& w) { w.sidecar.devices[0].model = "Mac14,2"; },
         Json{{"code", "IPAD_NOT_AVAILABLE"}, {"message", "目标 iPad 不可用；请唤醒、解锁并检查连接"}}},
        {[](auto& w) { w.sidecar.devices.push_back(w.sidecar.devices[0]); },
         Json{{"code", "IPAD_NOT_AVAILABLE"}, {"message", "目标 iPad 不可用；请唤醒、解锁并检查连接"}}},
        {[](auto& w) { w.sidecar.missingMethods = {"configForDevice:"}; },
         Json{{"code", "SIDECAR_CONFIG_UNAVAILABLE"}, {"message", "无法读取随航显示器配置"}}},
        {[](auto& w) { w.sidecar.devices[0].config = sim::ConfigKind::unreadable; },
         Json{{"code", "SIDECAR_DISPLAY_UNREADABLE"}, {"message", "随航显示器编号不可识别"}}},
        {[](auto& w) { w.sidecar.devices[0].config = sim::ConfigKind::absent; }, Json{{"displayID", 0}}},
        // Listed only among the connected devices: still found.
        {[](auto& w) { w.sidecar.devices[0].listed = false; }, Json{{"displayID", 20}}},
    };
    for (const auto& [knob, expected] : cases) {
        connectedWorld();
        edit(knob);
        reply = run({"inspect", sidecarPadID, "without-spare"}).reply();
        for (auto it = expected.begin(); it != expected.end(); ++it) EXPECT_EQ(reply[it.key()], it.value()) << reply;
    }
}

TEST_F(SidecarTest, LayoutMakesTheIPadMainWithTheSpareMirroringIt) {
    connectedWorld();
    edit([](sim::DisplayWorldState& w) {
        auto mirror = screen(3, 0, 0, 1024, 768);
        mirror.mirrors = 1;  // keeps mirroring the built-in screen
        w.displays.push_back(mirror);
        // The iPad moves from x = 1920 to 0, so independent screens shift by -1920: 0.5 - 1920 =
        // -1919.5.
        w.displays[0].x = 0.5;  // truncation: -1919.5 becomes -1919
        w.displays[1].x = -1920.5;
    });
    const double before = loop.now();
    const auto r = run({"layout", sidecarPadID});
    EXPECT_EQ(r.status, 0) << r.out[0];
    const auto reply = r.reply();
    EXPECT_EQ(reply["layoutReady"], true);
    EXPECT_EQ(loop.now(), before);  // verified at once, no waiting

    const auto w = world();
    EXPECT_EQ(w.mainDisplay(), 20u);
    EXPECT_EQ(w.find(20)->x, 0);
    EXPECT_EQ(w.find(1)->x, -1919);
    // -1920.5 - 1920 = -3840.5, cut toward zero to -3840; rounding down would give -3841.
    EXPECT_EQ(w.find(2)->x, -3840);
    EXPECT_EQ(w.find(30)->mirrors, 20u);
    EXPECT_EQ(w.find(3)->mirrors, 1u);
    EXPECT_EQ(w.configuration.lastOption, 1);
    // The moves and the mirroring are committed in one configuration, so no half-arranged state is
    // ever applied in between.
    EXPECT_EQ(w.configuration.completed, 1u);
}

TEST_F(SidecarTest, LayoutNeedsAConnectedIPadAndTheSpareUnlessWithoutSpare) {
    // The spare display is missing here too, but the missing connection is reported first.
    edit([](sim::DisplayWorldState& w) { w.sidecar.devices = {iPad()}; });
    EXPECT_EQ(run({"layout", sidecarPadID}).reply()["code"], "SIDECAR_NOT_CONNECTED");

    connectedWorld(false);
    auto r = run({"layout", sidecarPadID});
    EXPECT_EQ(r.reply(), json::parse(R"({"code":"DISPLAY_NOT_READY","message":"iPad 或备用屏幕尚未就绪",
                                         "success":false,"version":1})"));
    r = run({"layout", sidecarPadID, "without-spare"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.reply()["layoutReady"], true);
    EXPECT_EQ(world().mainDisplay(), 20u);

    // The entry and the connection are still there; being offline alone makes the display not
    // ready. With without-spare the message names only the iPad.
    edit([](sim::DisplayWorldState& w) { w.find(20)->online = false; });
    EXPECT_EQ(run({"layout", sidecarPadID, "without-spare"}).reply()["message"], "iPad 尚未就绪");
}

TEST_F(SidecarTest, ARejectedStepCancelsAndLeavesTheDisplaysAsTheyWere) {
    // The four knobs stand for the steps of one configuration: begin, mirror, set the origin,
    // complete. An error in whichever step must give the same reply and undo the steps before it.
    for (auto knob : {&sim::ConfigurationKnobs::beginError, &sim::ConfigurationKnobs::mirrorError,
                      &sim::ConfigurationKnobs::originError, &sim::ConfigurationKnobs::completeError}) {
        connectedWorld();
        edit([&](sim::DisplayWorldState& w) { w.configuration.*knob = 1001; });
        // Taken after the knob is set and compared as a whole, so even one moved or mirrored
        // display would show.
        const auto before = world().displays;
        const auto r = run({"layout", sidecarPadID});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.reply(), json::parse(R"({"code":"LAYOUT_REJECTED","message":"macOS 未接受显示布局变更（1001）",
                                             "success":false,"version":1})"));
        EXPECT_EQ(world().displays, before);
    }
}

TEST_F(SidecarTest, LayoutIsVerifiedForFourSeconds) {
    connectedWorld();
    edit([](sim::DisplayWorldState& w) { w.configuration.applyDelay = 3; });
    // The change is accepted at once but shows only after 3 seconds, which is within the four. The
    // agent has to keep looking, and the margin of 0.21 covers the gap between two looks.
    double start = loop.now();
    auto r = run({"layout", sidecarPadID});
    EXPECT_EQ(r.status, 0);
    EXPECT_NEAR(loop.now() - start, 3, 0.21);

    connectedWorld();
    // Accepted but never applied: success from the platform is not enough, and the agent gives up
    // once the four seconds are over.
    edit([](sim::DisplayWorldState& w) { w.configuration.applies = false; });
    start = loop.now();
    r = run({"layout", sidecarPadID, "without-spare"});
    EXPECT_EQ(r.reply(), json::parse(R"({"code":"LAYOUT_NOT_VERIFIED","message":"显示布局尚未达到 iPad 主屏目标",
                                         "success":false,"version":1})"));
    EXPECT_NEAR(loop.now() - start, 4, 0.21);
    // The knob is still set. Without without-spare the goal includes the mirroring, so the message
    // names it as well.
    EXPECT_EQ(run({"layout", sidecarPadID}).reply()["message"], "显示布局尚未达到 iPad 主屏和备用屏幕镜像目标");
}

TEST_F(SidecarTest, ConnectWaitsForTheCompletionFromAnotherThreadAndVerifies) {
    edit([](sim::DisplayWorldState& w) {
        w.sidecar.devices = {iPad()};
        w.sidecar.connect.delay = 1.5;
    });
    const double start = loop.now();
    auto r = run({"connect", sidecarPadID});
    EXPECT_EQ(r.status, 0);
    auto reply = r.reply();
    EXPECT_EQ(reply["sidecar"], "connected");
    EXPECT_NE(reply["displayID"], 0);
    EXPECT_EQ(reply["displays"].size(), 2u);
    // The wait ends soon after the completion arrives at 1.5 seconds, long before the timeout.
    EXPECT_NEAR(loop.now() - start, 1.5, 0.11);
    ASSERT_FALSE(loop.workerThreads.empty());
    // The completion ran on another thread than the command, so its result has to cross threads to
    // reach the waiting agent.
    EXPECT_NE(loop.workerThreads.back(), std::this_thread::get_id());

    // Already there: nothing is asked of Sidecar.
    edit([](sim::DisplayWorldState& w) { w.sidecar.connect.outcome = sim::CompletionOutcome::never; });
    // A new request would now never complete and would run into the timeout. A clock that stands
    // still and an empty queue show that connect returned early.
    const double again = loop.now();
    r = run({"connect", sidecarPadID});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(loop.now(), again);
    EXPECT_EQ(loop.pending(), 0u);

    r = run({"disconnect", sidecarPadID});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.reply()["sidecar"], "disconnected");
    // The Sidecar display goes away with the connection, leaving the built-in screen.
    EXPECT_EQ(world().displays.size(), 1u);
    r = run({"disconnect", sidecarPadID});
    EXPECT_EQ(r.reply()["displayID"], 0);
}

TEST_F(SidecarTest, ConnectFailuresFollowTheCompletion) {
    sim::SidecarError refused{"设备已锁定", "SidecarErrorDomain", 9};
    struct Case {
        std::function<void(sim::ConnectionBehaviour&)> behaviour;
        std::string code, message;
        double waited;
        bool connectedAfter;
    };
    // The request completes after 0.1 seconds, and the state then has 5 seconds to follow: 0.1 + 5
    // = 5.1 when it never does, 0.1 + 2 = 2.1 when it is 2 seconds late. Without a completion the
    // wait is 20. The refused and the timed-out request still end connected, so a failure reply
    // does not prove that the connection stayed down.
    const std::vector<Case> cases = {
        {[&](auto& b) {
             b.outcome = sim::CompletionOutcome::error;
             b.error = refused;
         },
         "SIDECAR_REJECTED", "随航连接请求被系统拒绝：设备已锁定 (SidecarErrorDomain/9)", 0.1, true},
        {[](auto& b) { b.outcome = sim::CompletionOutcome::never; }, "SIDECAR_TIMEOUT",
         "随航响应超时；请先重新检查实际连接再重试", 20, true},
        {[](auto& b) { b.appliesState = false; }, "SIDECAR_NOT_VERIFIED", "随航回调完成，但连接状态尚未达到目标", 5.1,
         false},
        {[](auto& b) { b.stateDelay = 2; }, "", "", 2.1, true},
    };
    for (const auto& c : cases) {
        edit([&](sim::DisplayWorldState& w) {
            w = sim::DisplayWorldState::initial();
            w.sidecar.devices = {iPad()};
            w.sidecar.connect.delay = 0.1;
            c.behaviour(w.sidecar.connect);
        });
        const double start = loop.now();
        const auto r = run({"connect", sidecarPadID});
        if (c.code.empty()) {
            EXPECT_EQ(r.status, 0);
        } else {
            EXPECT_EQ(r.reply(), (Json{{"code", c.code}, {"message", c.message}, {"success", false}, {"version", 1}}));
        }
        EXPECT_NEAR(loop.now() - start, c.waited, 0.25) << c.code;
        loop.runFor(60);  // whatever is still on its way arrives
        EXPECT_EQ(world().sidecar.devices[0].connected, c.connectedAfter) << c.code;
    }

    edit([](sim::DisplayWorldState& w) {
        w = sim::DisplayWorldState::initial();
        w.sidecar.devices = {iPad()};
        w.sidecar.missingMethods = {"connectToDevice:completion:"};
    });
    EXPECT_EQ(run({"connect", sidecarPadID}).reply()["code"], "SIDECAR_API_UNAVAILABLE");
    // The connect method is still missing here, yet the unknown iPad is what gets reported: the
    // target is looked up before the method is needed.
    EXPECT_EQ(run({"connect", otherID}).reply()["code"], "IPAD_NOT_AVAILABLE");
}

}  // namespace
}  // namespace zd::native::testing
