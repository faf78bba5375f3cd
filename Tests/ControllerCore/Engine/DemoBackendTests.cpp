/*
 * Drives the demo backend directly, without an engine, and checks how its selected fault and its
 * public state shape the result of a call. A test sets the fault or the state by hand, runs
 * backend calls in virtual time and reads the state back. Both live in the fixture, which
 * GoogleTest builds anew for each test, so nothing carries over.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include "ControllerCore/Engine/DemoBackend.hpp"
#include "Tests/ControllerCore/AsyncOutcome.hpp"

namespace zd::core {
namespace {

using test::outcome;
using Fault = DemoBackend::Fault;

struct Demo : ::testing::Test {
    zd::test::VirtualRuntime rt;
    // Declared after rt because it is built from rt's clock; members are initialized in order of
    // declaration.
    DemoBackend demo{rt.clock()};

    ConnectionSnapshot inspect() { return rt.run(demo.inspect(rt.op(), true)); }
};

TEST_F(Demo, StartsWithBothLinksDownAndTheSpareDisplayReady) {
    EXPECT_EQ(demo.fault, Fault::none);
    EXPECT_EQ(demo.state, ConnectionSnapshot(LinkState::disconnected, LinkState::disconnected, true, false, rt.wallNow()));
}

TEST_F(Demo, FaultTextsAreTheRawValuesInPickerOrder) {
    std::vector<std::string_view> texts;
    for (auto f : allDemoFaults) texts.push_back(rawValue(f));
    EXPECT_EQ(texts, (std::vector<std::string_view>{"正常连接", "随航连接失败", "键鼠状态无法确认", "虚拟屏幕缺失"}));
    for (auto f : allDemoFaults) EXPECT_EQ(demoFaultFromRaw(rawValue(f)), f);
    // Only an exact match counts: the prefix "正常" and a valid text with a trailing space are both
    // turned down.
    for (const char* other : {"", "正常", "虚拟屏幕缺失 ", "none"}) EXPECT_FALSE(demoFaultFromRaw(other)) << other;
    std::unordered_set<Fault> distinct(allDemoFaults.begin(), allDemoFaults.end());
    EXPECT_EQ(distinct.size(), 4u);
}

TEST_F(Demo, ConnectFaultFailsOnlyConnectingAndLeavesTheStateAlone) {
    demo.fault = Fault::connect;
    // Set to true so that both halves show something: the failed connection must leave it alone,
    // and the later disconnection must clear it.
    demo.state.layoutReady = true;
    const auto before = demo.state;
    const auto failure = test::failureOf(rt, demo.setSidecar(rt.op(), true));
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->codeText(), "DEMO_TIMEOUT");
    EXPECT_EQ(failure->message(), "演示：iPad 没有响应随航连接");
    EXPECT_EQ(failure->remedy(), "解锁 iPad、检查数据线后重试。");
    EXPECT_EQ(demo.state, before);

    // The fault is still selected here; it affects connecting and not disconnecting.
    EXPECT_EQ(outcome(rt, demo.setSidecar(rt.op(), false)), "ok");
    EXPECT_EQ(demo.state.sidecar, LinkState::disconnected);
    EXPECT_FALSE(demo.state.layoutReady);
}

TEST_F(Demo, VirtualFaultFailsPreflightOfMacAndIPadModeOnly) {
    demo.fault = Fault::virtualScreen;
    // Cleared by hand so that prepareDisplay has something to change at the end: false here, true
    // afterwards.
    demo.state.virtualReady = false;
    EXPECT_EQ(outcome(rt, demo.preflight(rt.op(), DriftMode::sleep)), "ok");
    for (auto mode : {DriftMode::mac, DriftMode::ipad}) {
        const auto failure = test::failureOf(rt, demo.preflight(rt.op(), mode));
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->codeText(), "VIRTUAL_SCREEN_MISSING");
        EXPECT_EQ(failure->message(), "演示：备用虚拟屏幕不存在");
        EXPECT_EQ(failure->remedy(), "完成虚拟屏幕配置后重试。");
    }
    // Preparing the display still works under the fault.
    EXPECT_EQ(outcome(rt, demo.prepareDisplay(rt.op())), "ok");
    EXPECT_TRUE(demo.state.virtualReady);
}

TEST_F(Demo, UnverifiedFaultMakesEverySwitchOfUniversalControlUnknown) {
    demo.fault = Fault::unverified;
    for (bool on : {false, true}) {
        // Put back on each pass, because the first pass leaves the link unknown and the second
        // would then prove nothing.
        demo.state.universal = LinkState::connected;
        rt.run(demo.setUniversal(rt.op(), on));
        EXPECT_EQ(demo.state.universal, LinkState::unknown);
    }
    // Connecting Sidecar still sets Universal Control down.
    rt.run(demo.setSidecar(rt.op(), true));
    EXPECT_EQ(demo.state.universal, LinkState::disconnected);
    EXPECT_EQ(demo.state.sidecar, LinkState::connected);
}

TEST_F(Demo, LinksAndLayoutChangeAsTheEngineRequests) {
    rt.run(demo.configureLayout(rt.op()));
    EXPECT_TRUE(demo.state.layoutReady);  // whatever Sidecar is
    // Any request to change Sidecar drops the layout, so configureLayout has to come after the
    // connection, not before it.
    rt.run(demo.setSidecar(rt.op(), true));
    EXPECT_FALSE(demo.state.layoutReady);
    rt.run(demo.configureLayout(rt.op()));
    rt.run(demo.setSidecar(rt.op(), false));
    EXPECT_FALSE(demo.state.layoutReady);

    // Set directly to show that switching Universal Control in either direction does not
    // disconnect Sidecar here.
    demo.state.sidecar = LinkState::connected;
    rt.run(demo.setUniversal(rt.op(), true));
    EXPECT_EQ(demo.state.universal, LinkState::connected);
    EXPECT_EQ(demo.state.sidecar, LinkState::connected);
    rt.run(demo.setUniversal(rt.op(), false));
    EXPECT_EQ(demo.state.universal, LinkState::disconnected);
    // There is no state to compare; the call passes by returning without an exception.
    rt.run(demo.requestSleep(rt.op()));
}

TEST_F(Demo, EachInspectionStampsTheTimeAndChangesNothingElse) {
    auto before = demo.state;
    rt.advance(7);
    const auto seen = inspect();
    EXPECT_EQ(seen.checkedAt, rt.wallNow());
    // With the new time copied over, one comparison of whole snapshots covers the remaining
    // fields.
    before.checkedAt = seen.checkedAt;
    EXPECT_EQ(seen, before);
    EXPECT_EQ(demo.state, before);
}

TEST_F(Demo, SettleWaitsThreeTenthsOfASecondAndStopsOnCancellation) {
    const double start = rt.now();
    rt.run(demo.settle(rt.op()));
    EXPECT_NEAR(rt.now() - start, 0.3, 1e-9);

    auto task = spawn(rt.executor(), rt.op(), [this](Op op) { return demo.settle(op); });
    rt.advance(0.1);
    task.cancel();
    EXPECT_EQ(outcome(rt, task.join()), "CANCELLED");
    // 0.3 seconds from the first settle plus 0.1 before the cancellation make 0.4; the remaining
    // 0.2 of the second wait is not served.
    EXPECT_NEAR(rt.now() - start, 0.4, 1e-9);
}

}  // namespace
}  // namespace zd::core
