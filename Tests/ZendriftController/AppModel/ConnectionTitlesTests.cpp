/*
 * Checks the wording that ConnectionTitles derives from a transition engine. The table tests
 * describe an engine state as an Arrangement, have arrange() force it into a fresh engine through
 * the test access, and compare title() or summary() with the expected text. The last test reaches
 * its states by running transitions instead, so the forced states are backed by ones the engine
 * produces itself. Each table row gets its own engine, so nothing carries over between rows.
 */
#include <gtest/gtest.h>

#include "ControllerCore/Engine/DemoBackend.hpp"
#include "Tests/ControllerCore/Engine/EngineHarness.hpp"
#include "Tests/Fixtures/Waits.hpp"
#include "ZendriftController/Model/AppModel/Presentation/ConnectionTitles.hpp"

namespace zd::controller {
namespace {

using namespace core;
using namespace core::test::links;
using core::test::BackendCall;
using core::test::EngineHarness;
using core::test::ScriptedBackend;
using Access = TransitionEngineTestAccess;

// The engine's state the titles are read from, arranged directly.
struct Arrangement {
    // The rows set these by designated initialisers, which must follow declaration order, so
    // moving a field breaks the tables.
    Phase phase = Phase::idle();
    ConnectionSnapshot snapshot;
    // Age in seconds given to the snapshot. At 16 a Mac snapshot no longer proves its mode, and
    // the title falls back to the phase.
    double age = 0;
    bool busy = false;
    bool refreshing = false;
    std::optional<ControllerFailure> failure = std::nullopt;
    // Goes to setFailure() together with the failure. The row with `lost` sets it, and its summary
    // keeps the failure's own text although a last request is recorded.
    bool failureFromObservation = false;
    std::optional<DriftMode> lastRequested = std::nullopt;
};

struct EngineTitles : EngineHarness {
    // The snapshot and its age go in when the engine is made; the rest is written past its normal
    // operations, so a state can be set up without a run that leads to it.
    std::unique_ptr<TransitionEngine> arrange(const Arrangement& a) {
        auto e = makeEngine(aged(a.snapshot, a.age));
        Access::setPhase(*e, a.phase);
        Access::setBusy(*e, a.busy, a.refreshing);
        Access::setFailure(*e, a.failure, a.failureFromObservation);
        Access::setLastRequested(*e, a.lastRequested);
        return e;
    }

    // Sidecar is down and the current Universal Control state unknown, yet it was seen connected
    // earlier. The negative offset puts that sighting in the past: 120 means two minutes ago.
    ConnectionSnapshot universalSeenConnected(double secondsAgo) const {
        auto s = ScriptedBackend::snapshot(LinkState::disconnected, LinkState::unknown, true, false);
        s.lastObservedUniversal = LinkState::connected;
        s.universalObservedAt = rt.wallNow().adding(-secondsAgo);
        return s;
    }
};

const auto ipadFailed = ControllerFailure::reported("NOT_VERIFIED", "iPad 模式尚未通过连接检查", "r");
const auto lost = ControllerFailure::reported("CONNECTION_LOST", "Mac 显示连接或布局已变化", "r");

// A switch under way or a sleep phase wins over the snapshot, while a mere refresh doesn't change
// the title. In the idle rows the snapshot decides. The failed row is 16 s old, past the 15 s for
// which a mode counts as proven, so the phase decides and the title asks for attention.
TEST_F(EngineTitles, ConnectionTitleFollowsOperationPhaseThenTheVerifiedMode) {
    const struct {
        Arrangement arrangement;
        std::string title;
    } cases[] = {
        {{.phase = Phase::switching(DriftMode::mac), .snapshot = mac, .busy = true}, "正在切换到Mac 模式"},
        {{.phase = Phase::ready(DriftMode::mac), .snapshot = mac, .refreshing = true}, "Mac 模式已核验"},
        {{.phase = Phase::sleepRequested(), .snapshot = mac}, "已发送睡眠请求"},
        {{.phase = Phase::sleeping(), .snapshot = mac}, "已收到系统睡眠通知"},
        {{.phase = Phase::idle(), .snapshot = ipad}, "iPad 模式已核验"},
        {{.phase = Phase::failed(), .snapshot = mac, .age = 16}, "需要处理"},
        {{.phase = Phase::idle(), .snapshot = universalSeenConnected(120)}, "iPad 键鼠控制 · 当前状态待核验"},
        {{.phase = Phase::idle(), .snapshot = sidecarDown}, "准备就绪"},
    };
    for (const auto& c : cases) EXPECT_EQ(ConnectionTitles::title(*arrange(c.arrangement)), c.title);
}

// A pause is added to a verified mode or a lost connection, but the switching and sleeping rows
// keep their plain titles. Age matters here too: a fresh Sidecar-down snapshot reads as
// disconnected, the same one at 20 s as still to be checked.
TEST_F(EngineTitles, PausedRecoveryVariants) {
    const struct {
        Arrangement arrangement;
        std::string title;
    } cases[] = {
        {{.phase = Phase::ready(DriftMode::mac), .snapshot = mac}, "Mac 模式已核验 · 自动恢复已暂停"},
        {{.phase = Phase::idle(), .snapshot = sidecarDown}, "已断开随航 · 自动恢复已暂停"},
        {{.phase = Phase::idle(), .snapshot = sidecarDown, .age = 20}, "自动恢复已暂停 · 当前连接待核验"},
        {{.phase = Phase::idle(), .snapshot = universalSeenConnected(120)}, "已断开随航 · 自动恢复已暂停"},
        {{.phase = Phase::switching(DriftMode::ipad), .snapshot = mac, .busy = true}, "正在切换到iPad 模式"},
        {{.phase = Phase::sleeping(), .snapshot = sidecarDown}, "已收到系统睡眠通知"},
    };
    for (const auto& c : cases) {
        auto e = arrange(c.arrangement);
        EXPECT_EQ(ConnectionTitles::title(*e, true), c.title);
        // Without a pause the two-argument form must give the same text as the short one for these
        // same states.
        EXPECT_EQ(ConnectionTitles::title(*e, false), ConnectionTitles::title(*e));
    }
}

// The failure is worded by context. With Mac mode verified and iPad mode requested, the summary
// says that this switch wasn't completed; without a recorded request it uses the failure's own
// text. With no verified mode that text leads, and during a new switch the old failure is left
// out.
TEST_F(EngineTitles, SummaryAppendsTheStandingFailure) {
    const struct {
        Arrangement arrangement;
        bool paused;
        std::string summary;
    } cases[] = {
        {{.phase = Phase::failed(), .snapshot = sidecarDown, .failure = ipadFailed}, false, "iPad 模式尚未通过连接检查"},
        {{.phase = Phase::failed(), .snapshot = sidecarDown, .failure = ipadFailed}, true,
         "iPad 模式尚未通过连接检查 · 自动恢复已暂停"},
        {{.phase = Phase::failed(), .snapshot = mac, .failure = ipadFailed, .lastRequested = DriftMode::ipad}, false,
         "Mac 模式已核验 · 本次iPad 模式未完成"},
        {{.phase = Phase::failed(), .snapshot = mac, .failure = ipadFailed}, false,
         "Mac 模式已核验 · iPad 模式尚未通过连接检查"},
        {{.phase = Phase::failed(),
          .snapshot = mac,
          .failure = lost,
          .failureFromObservation = true,
          .lastRequested = DriftMode::mac},
         true, "Mac 模式已核验 · 自动恢复已暂停 · Mac 显示连接或布局已变化"},
        {{.phase = Phase::ready(DriftMode::mac), .snapshot = mac}, false, "Mac 模式已核验"},
        {{.phase = Phase::switching(DriftMode::mac), .snapshot = sidecarDown, .busy = true, .failure = ipadFailed}, false,
         "正在切换到Mac 模式"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ConnectionTitles::summary(*arrange(c.arrangement), c.paused), c.summary);
}

// The titles through the engine's own runs: a switch under way, a stow with Sidecar down, and a
// day over the demo backend that ends in a rolled-back switch.
TEST_F(EngineTitles, FollowTheEnginesOwnRuns) {
    {
        // Holding preflight stops the transition midway, so the title can be read while the engine
        // is truly busy.
        auto hold = backend->hold(BackendCall::preflight);
        auto first = spawn(rt.executor(), rt.op(), [this](Op op) { return engine->transition(op, DriftMode::mac, false); });
        ASSERT_TRUE(zd::testing::advanceUntil(rt, [&] { return hold->reached(); }));
        EXPECT_EQ(ConnectionTitles::title(*engine), "正在切换到Mac 模式");
        hold->release();
        // Joined before the engine is replaced below, so the first run has ended by then.
        rt.run(first.join());
    }
    {
        engine = makeEngine();
        EXPECT_TRUE(rt.run(engine->transition(rt.op(), DriftMode::sleep, false)));
        EXPECT_EQ(ConnectionTitles::title(*engine), "已发送睡眠请求");
    }

    auto demo = std::make_shared<DemoBackend>(rt.clock());
    TransitionEngine day(demo, 1.2, {}, std::nullopt, rt.clock());
    EXPECT_TRUE(rt.run(day.transition(rt.op(), DriftMode::mac, false)));
    EXPECT_EQ(ConnectionTitles::title(day), "Mac 模式已核验");
    EXPECT_TRUE(rt.run(day.transition(rt.op(), DriftMode::ipad, false)));
    // Set after both switches succeeded, so the third one fails with iPad mode to fall back to.
    // The summary names the mode that still holds and the one that wasn't reached.
    demo->fault = DemoBackend::Fault::connect;
    EXPECT_FALSE(rt.run(day.transition(rt.op(), DriftMode::mac, false)));
    EXPECT_EQ(ConnectionTitles::summary(day, false), "iPad 模式已核验 · 本次Mac 模式未完成");
}

}  // namespace
}  // namespace zd::controller
