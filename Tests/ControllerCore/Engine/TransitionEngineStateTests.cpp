/*
 * Exercises the state that TransitionEngine publishes without running a transition: snapshot,
 * event log, observed mode and busy flags. The tests build engines on the harness's scripted
 * backend and reach internal steps through TransitionEngineTestAccess. Time comes from the virtual
 * clock: events are stamped with it, and a snapshot's age is judged against it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "EngineHarness.hpp"

namespace zd::core {
namespace {

using test::EngineHarness;
using test::ScriptedBackend;
using Access = TransitionEngineTestAccess;
using namespace test::links;

using EngineState = EngineHarness;

TEST_F(EngineState, StartsIdleWithTheUnknownSnapshotOrTheCarriedOne) {
    EXPECT_EQ(engine->phase(), Phase::idle());
    EXPECT_FALSE(engine->snapshotCarried());
    EXPECT_EQ(engine->snapshot(), ConnectionSnapshot::unknownAt(rt.wallNow()));
    EXPECT_TRUE(engine->events().empty());
    EXPECT_FALSE(engine->failure());
    EXPECT_FALSE(engine->isBusy());
    EXPECT_FALSE(engine->lastSuccessful());
    EXPECT_FALSE(engine->lastRequested());
    EXPECT_FALSE(engine->desired());
    EXPECT_EQ(Access::sleepRevision(*engine), 0);
    EXPECT_EQ(Access::sleepNotifications(*engine), 0);
    EXPECT_TRUE(sunk.empty());
    EXPECT_TRUE(backend->calls().empty());

    const auto carried = aged(mac, 3);
    auto withCarry = makeEngine(carried);
    EXPECT_EQ(withCarry->snapshot(), carried);
    EXPECT_TRUE(withCarry->snapshotCarried());
    // The same value is published back, so the flag goes down because a snapshot was published and
    // not because its content changed.
    Access::publish(*withCarry, carried);
    EXPECT_FALSE(withCarry->snapshotCarried());
    EXPECT_TRUE(backend->calls().empty());
}

TEST_F(EngineState, KeepsTheNewest200EventsAndFeedsTheSinkOncePerRecord) {
    int notifications = 0;
    auto subscription = engine->observeEvents([&](const std::vector<Event>&) { ++notifications; });
    std::vector<std::size_t> sizesSeenBySink;
    // Declared before it is assigned so that the sink can capture it by reference. The sink reads
    // it only during record, when the engine already exists.
    std::unique_ptr<TransitionEngine> counted;
    counted = std::make_unique<TransitionEngine>(
        backend, 1.2, [&](const std::string&) { sizesSeenBySink.push_back(counted->events().size()); }, std::nullopt,
        rt.clock());
    // 201 records exceed the cap of 200 by one, so a single trimming takes place and event 1 is
    // the one lost.
    for (int i = 1; i <= 201; ++i) {
        engine->record("event " + std::to_string(i));
        counted->record("event " + std::to_string(i));
    }
    ASSERT_EQ(engine->events().size(), 200u);
    EXPECT_EQ(engine->events().front().message, "event 2");
    EXPECT_EQ(engine->events().back().message, "event 201");
    EXPECT_EQ(engine->events().back().time, rt.wallNow());
    ASSERT_EQ(sunk.size(), 201u);
    EXPECT_EQ(sunk.front(), "event 1");
    // One notification per append, and one more for the trimming of the 201st.
    EXPECT_EQ(notifications, 202);
    // The sink runs after the append and before the trimming.
    ASSERT_EQ(sizesSeenBySink.size(), 201u);
    EXPECT_EQ(sizesSeenBySink[0], 1u);
    EXPECT_EQ(sizesSeenBySink[200], 201u);
    EXPECT_EQ(counted->events().size(), 200u);
}

TEST_F(EngineState, ObservedModeNeedsASnapshotCheckedWithinTheLast15Seconds) {
    struct Case {
        ConnectionSnapshot snapshot;
        double age;
        std::optional<DriftMode> expected;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Age 15 still counts and 15.001 does not. A check dated 1 second ahead of the clock is
    // accepted, 2 seconds ahead is not. NaN yields no mode, since range comparisons with it are
    // false. The last row is fresh but matches no mode.
    const Case cases[] = {
        {mac, 15, DriftMode::mac},
        {mac, 16, std::nullopt},
        {mac, 15.001, std::nullopt},
        {mac, -1, DriftMode::mac},
        {mac, -2, std::nullopt},
        {mac, nan, std::nullopt},
        {ipad, 0, DriftMode::ipad},
        {ScriptedBackend::snapshot(LinkState::connected, LinkState::unknown, true, false), 0, std::nullopt},
    };
    for (const auto& c : cases) {
        auto e = makeEngine(aged(c.snapshot, c.age));
        EXPECT_EQ(e->observedMode(), c.expected) << "age " << c.age;
    }
}

TEST_F(EngineState, ARefreshDoesNotShowAsAnOperation) {
    auto e = makeEngine(aged(mac, 0));
    // The second flag alone marks a refresh, which isBusy leaves out as well; the first marks an
    // operation.
    Access::setBusy(*e, false, true);
    EXPECT_FALSE(e->isBusy());
    EXPECT_FALSE(e->showsOperationProgress());
    Access::setBusy(*e, true, false);
    EXPECT_TRUE(e->showsOperationProgress());
}

TEST(EngineFailures, UnverifiedNamesTheModeWithOneRemedy) {
    const std::string remedy = "解锁 iPad，检查设备、权限和连接；可重试或恢复 Mac 模式。";
    // Only the message varies by mode. Code and remedy are shared, so a caller cannot tell the
    // modes apart by code.
    for (auto [mode, message] : {std::pair{DriftMode::mac, "Mac 模式尚未通过连接检查"},
                                 std::pair{DriftMode::ipad, "iPad 模式尚未通过连接检查"},
                                 std::pair{DriftMode::sleep, "收起设备尚未通过连接检查"}}) {
        const auto f = TransitionEngine::unverified(mode);
        EXPECT_EQ(f.codeText(), "NOT_VERIFIED");
        EXPECT_EQ(f.message(), message);
        EXPECT_EQ(f.remedy(), remedy);
    }
}

}  // namespace
}  // namespace zd::core
