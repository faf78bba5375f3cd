// The failure reply and the fields every written reply carries, key by key.
#include <gtest/gtest.h>

#include <stdexcept>

#include "SimWorld/Accessibility.hpp"
#include "Tests/ZendriftController/ControlService/ControlServiceHarness.hpp"

namespace zd::controller::testing {
namespace {

// Checks which keys a reply holds and that their values agree with the model. Two tests send a
// status request that is 31 s old, so it is refused as stale and the reply shows the fields that
// come even when the command did not run. The third turns a plain exception into a reply and
// completes it by hand. keysOf lists an object's keys in iteration order, so one comparison
// catches an extra key as well as a lacking one.
std::vector<std::string> keysOf(const Json& j) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    return keys;
}

class Replies : public ControlServiceTest {};

TEST_F(Replies, AValidationFailureInDemoModeCarriesTheTailButNoAccessibility) {
    startDemo();
    // Accessibility is granted here, so the key's absence below comes from demo mode and not from
    // a lacking grant.
    store.put(sim::AccessibilityState{true, 0});
    shell->loginStatus = "requiresApproval";
    // Seventy events overrun the reply's limit of 60, so the oldest must be cut.
    for (int i = 0; i < 70; ++i) model->engine()->record("事件 " + std::to_string(i));

    const auto reply = serve(request("status", 31));
    EXPECT_EQ(keysOf(reply), (std::vector<std::string>{"busy", "demo", "displayHotKeyStatus", "events", "failure",
                                                        "loginItemStatus", "message", "snapshot", "success",
                                                        "wakeRecovery"}));
    EXPECT_EQ(reply["success"], false);
    EXPECT_EQ(reply["demo"], true);
    EXPECT_EQ(reply["message"], "命令已过期，未执行");
    EXPECT_EQ(reply["busy"], false);
    EXPECT_EQ(reply["failure"], (Json{{"code", "STALE_REQUEST"}, {"message", "命令已过期，未执行"}, {"remedy", "重新发起命令。"}}));
    EXPECT_EQ(json::decode<core::ConnectionSnapshot>(reply["snapshot"]), model->engine()->snapshot());
    EXPECT_EQ(json::decode<core::WakeRecoveryStatus>(reply["wakeRecovery"]), model->recovery().status());
    EXPECT_EQ(reply["loginItemStatus"], "requiresApproval");
    EXPECT_EQ(model->shell().loginItemStatus(), "requiresApproval") << "the model's own status follows the reply's";
    EXPECT_EQ(reply["displayHotKeyStatus"], model->shell().displayHotKeyStatus());
    // The newest 60, oldest first.
    const auto& events = reply["events"];
    ASSERT_EQ(events.size(), ControlService::replyEventLimit);
    const auto& held = model->engine()->events();
    // Were exactly 70 held, the reply would begin at index 70 - 60 = 10.
    EXPECT_EQ(events.front()["id"], held[held.size() - 60].id.string());
    EXPECT_EQ(events.back()["id"], held.back().id.string());
}

TEST_F(Replies, InRealModeTheAccessibilityStateIsAskedAtEveryReply) {
    startReal();
    // An empty authorized means the key must be absent, not false. observationKept tells whether
    // the connected state recorded before the reply is still there after it.
    struct Case {
        sim::AccessibilityState state;
        std::optional<bool> authorized;
        bool observationKept;
    };
    const std::vector<Case> cases{
        {{true, 0}, true, true},
        {{false, -25211}, false, false},
        {{false, -25200}, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state.probe);
        store.put(c.state);
        // Recorded anew in each round, because a reply that finds no authorization drops it.
        model->native().universal.observation.record(core::LinkState::connected, rt.wallNow());
        const auto reply = serve(request("status", 31));
        EXPECT_EQ(reply["demo"], false);
        if (c.authorized)
            EXPECT_EQ(reply["accessibilityAuthorized"], *c.authorized);
        else
            EXPECT_FALSE(reply.contains("accessibilityAuthorized"));
        EXPECT_EQ(model->native().universal.passiveState() == core::LinkState::connected, c.observationKept);
        // Holds only while the engine has at most 60 events; beyond that the reply would be cut.
        EXPECT_EQ(reply["events"].size(), model->engine()->events().size());
    }
}

TEST_F(Replies, AnErrorThatIsNoControllerFailureGivesOnlyItsText) {
    startDemo();
    // The two steps run in this order: the exception sets the outcome, then completion adds shared
    // fields such as wakeRecovery.
    auto reply = ControlService::failureReply(*model, std::make_exception_ptr(std::runtime_error("磁盘已满")));
    ControlService::completeReply(*model, reply);
    const auto j = json::encode(reply);
    EXPECT_EQ(j["success"], false);
    EXPECT_EQ(j["message"], "磁盘已满");
    EXPECT_FALSE(j.contains("failure"));
    for (const auto* key : {"connectionReport", "deviceReleased", "releasedCurrentSidecar", "sidecarTargets"})
        EXPECT_FALSE(j.contains(key)) << key;
    EXPECT_TRUE(j.contains("wakeRecovery"));
}

}  // namespace
}  // namespace zd::controller::testing
