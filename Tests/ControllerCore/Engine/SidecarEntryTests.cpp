/*
 * Covers the decisions around entering Sidecar: whether connecting is still permitted, how long to
 * wait for the iPad, which listed device is meant, what to resume after sleep, and whether the
 * virtual display needs work. The waiting tests run on a virtual clock, so times can be compared
 * exactly. EntryWait shares a ProbeScript with the probe coroutine: a test fills it before the run
 * and reads calls and deadlines from it afterwards. The routing, continuation and display tests
 * are tables of cases on plain calls.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ControllerCore/Engine/SidecarEntry.hpp"
#include "ControllerCore/Model/Failure.hpp"
#include "ControllerCore/Readiness/OperationBudget.hpp"
#include "Tests/ControllerCore/AsyncOutcome.hpp"

namespace zd::core {
namespace {

using test::outcome;
using zd::test::VirtualRuntime;

// Checks only after a one second sleep, so the veto is met inside a spawned child that is already
// under way.
Awaitable<void> checkPermissionLater(Op op) {
    co_await zd::sleep(op, 1.0);
    SidecarConnectionPermission::check(op);
}

TEST(SidecarConnectionPermission, AVetoIsACancellationNotAFailure) {
    VirtualRuntime rt;
    const Op plain = rt.op();
    // Without a validator there is nothing to ask: validate returns false, yet check lets the work
    // go on.
    EXPECT_FALSE(SidecarConnectionPermission::validate(plain));
    EXPECT_NO_THROW(SidecarConnectionPermission::check(plain));

    int asked = 0;
    bool allow = true;
    const Op guarded = plain.withValidator([&] {
        ++asked;
        return allow;
    });
    EXPECT_NO_THROW(SidecarConnectionPermission::check(guarded));
    allow = false;
    EXPECT_THROW(SidecarConnectionPermission::check(guarded), Cancelled);
    EXPECT_EQ(asked, 2);

    // Work started inside the binding sees the same veto.
    auto child = spawn(rt.executor(), guarded, [](Op op) { return checkPermissionLater(op); });
    EXPECT_EQ(outcome(rt, child.join()), "CANCELLED");
    EXPECT_EQ(asked, 3);

    // Cancellation is checked first; the callback is not consulted.
    guarded.cancel();
    EXPECT_THROW(SidecarConnectionPermission::check(guarded), Cancelled);
    EXPECT_EQ(asked, 3);
}

// A probe that answers from a script, one answer per call, and remembers what it saw.
struct ProbeScript {
    std::vector<WakeReadiness> answers;  // the last one repeats
    // When set, it is thrown in place of an answer, so answers may then stay empty.
    std::optional<ControllerFailure> failure;
    double callDuration = 0;
    int calls = 0;
    std::vector<std::optional<double>> deadlines;
};

Awaitable<WakeReadiness> scriptedProbe(Op op, std::shared_ptr<ProbeScript> script) {
    // Recorded before the sleep, so a call that is cut off still leaves its deadline behind.
    script->deadlines.push_back(op.deadline());
    const auto index = static_cast<std::size_t>(script->calls++);
    if (script->callDuration > 0) co_await OperationBudget::sleep(op, script->callDuration);
    if (script->failure) throw *script->failure;
    // With two answers, calls 0, 1, 2 and 3 pick indexes 0, 1, 1 and 1. answers must not be empty
    // here, since size() - 1 would wrap around.
    co_return script->answers[std::min(index, script->answers.size() - 1)];
}

// Members are initialised in declaration order, so rt has to come before start, which reads its
// clock.
struct EntryWait : ::testing::Test {
    VirtualRuntime rt;
    double start = rt.now();
    std::shared_ptr<ProbeScript> script = std::make_shared<ProbeScript>();
    std::vector<std::string> waitingTexts;

    // Not a coroutine itself: it passes on the Awaitable it gets. The report callback captures
    // this, so the fixture must outlive the wait.
    Awaitable<void> wait(Op op, double timeout = 25, double interval = 1) {
        auto probeScript = script;
        return SidecarEntryWait::wait(
            op, timeout, interval, [this](const std::string& text) { waitingTexts.push_back(text); },
            [probeScript](Op probeOp) { return scriptedProbe(probeOp, probeScript); });
    }
};

TEST_F(EntryWait, ReadyAtOnceNeitherReportsNorSleeps) {
    script->answers = {WakeReadiness::ready()};
    EXPECT_EQ(outcome(rt, wait(rt.op())), "ok");
    EXPECT_TRUE(waitingTexts.empty());
    EXPECT_EQ(rt.now(), start);
}

TEST_F(EntryWait, ReportsTheFirstWaitingTextOnceAndSucceedsWhenReady) {
    // Probes fall at 0, 1 and 2 seconds, so two pauses lead to start + 2. The second text differs
    // from the first and still goes unreported.
    script->answers = {WakeReadiness::waiting("一"), WakeReadiness::waiting("二"), WakeReadiness::ready()};
    EXPECT_EQ(outcome(rt, wait(rt.op())), "ok");
    EXPECT_EQ(waitingTexts, std::vector<std::string>{"一"});
    EXPECT_EQ(rt.now(), start + 2);
}

TEST_F(EntryWait, RunningOutOfItsOwnTimeIsConnectionNotReady) {
    script->answers = {WakeReadiness::waiting("一"), WakeReadiness::waiting("二")};
    const auto f = test::failureOf(rt, wait(rt.op()));
    ASSERT_TRUE(f);
    EXPECT_EQ(f->codeText(), "CONNECTION_NOT_READY");
    EXPECT_STREQ(f->what(), "系统暂未重新发现 iPad");
    EXPECT_EQ(f->remedy(), "共享画面仍可使用。保持 iPad 解锁并靠近，或接上数据线后重试进入随航。");
    EXPECT_EQ(rt.now(), start + 25);
    // Probes at 0, 1 and so on up to 24 seconds make 25; the pause after the last one ends at the
    // limit, where no further probe runs.
    EXPECT_EQ(script->calls, 25);
    EXPECT_EQ(waitingTexts, std::vector<std::string>{"一"});
    // The probe ran under the narrowed deadline.
    EXPECT_EQ(script->deadlines.front(), start + 25);
}

TEST_F(EntryWait, AShorterOuterDeadlineWinsAndALongerOneIsNarrowed) {
    script->answers = {WakeReadiness::waiting("一")};
    const Op shortOuter = rt.op().withDeadline(start + 10);
    EXPECT_EQ(outcome(rt, wait(shortOuter)), "CONNECTION_NOT_READY");
    EXPECT_EQ(rt.now(), start + 10);
    EXPECT_EQ(script->deadlines.front(), start + 10);

    // Cleared so that front() below belongs to the second wait. calls keeps counting, but the
    // single answer repeats at any index.
    script->deadlines.clear();
    const double now = rt.now();
    const Op longOuter = rt.op().withDeadline(now + 300);
    // With 2 second pauses inside a 5 second limit, the last pause has to be cut short: the wait
    // ends at 5 and not at 6.
    EXPECT_EQ(outcome(rt, wait(longOuter, 5, 2)), "CONNECTION_NOT_READY");
    EXPECT_EQ(rt.now(), now + 5);
    EXPECT_EQ(script->deadlines.front(), now + 5);
    // The outer binding is untouched afterwards.
    EXPECT_EQ(longOuter.deadline(), now + 300);
}

TEST_F(EntryWait, ProbeFailuresAreMappedOnlyForTimeouts) {
    script->failure = ControllerFailure(FailureCode::wakeRecoveryTimeout);
    EXPECT_EQ(outcome(rt, wait(rt.op())), "CONNECTION_NOT_READY");
    // A failure that is no timeout keeps its own code on the way out.
    script->failure = ControllerFailure::reported("NATIVE_BAD_RESPONSE", "m", "r");
    EXPECT_EQ(outcome(rt, wait(rt.op())), "NATIVE_BAD_RESPONSE");
}

TEST_F(EntryWait, ASlowProbeIsCutOffAtTheWaitsDeadline) {
    script->answers = {WakeReadiness::ready()};
    // The probe would answer ready after 60 seconds, but its sleep runs under the narrowed
    // deadline of 25, so that answer is not reached.
    script->callDuration = 60;
    EXPECT_EQ(outcome(rt, wait(rt.op())), "CONNECTION_NOT_READY");
    EXPECT_EQ(rt.now(), start + 25);
}

TEST_F(EntryWait, CancellationPassesThrough) {
    script->answers = {WakeReadiness::waiting("一")};
    auto task = spawn(rt.executor(), rt.op(), [this](Op op) { return wait(op); });
    // Stops between the probe at 3 seconds and the one due at 4, so the cancellation has to end a
    // pause.
    rt.advance(3.5);
    task.cancel();
    EXPECT_EQ(outcome(rt, task.join()), "CANCELLED");
    EXPECT_EQ(rt.now(), start + 3.5);
}

TEST(SidecarTargetRouting, ResolvesExactlyOneNamedUuidMatch) {
    const std::string upper = "A0B1C2D3-E4F5-4607-8899-AABBCCDDEEFF";
    const std::string lower = "a0b1c2d3-e4f5-4607-8899-aabbccddeeff";
    const std::string other = "11111111-2222-4333-8444-555555555555";
    const std::vector<Device> list{{lower, "iPad Pro"}, {other, "另一台"}, {"not-a-uuid", "坏"}};

    const Device found = SidecarTargetRouting::resolve(upper, list);
    EXPECT_EQ(found.id, lower);  // as listed, not as asked
    EXPECT_EQ(found.name, "iPad Pro");

    struct Case {
        std::string target;
        std::vector<Device> candidates;
        std::string code;
    };
    // The first five rows fail on the target's form: one character short, one too long, a G that
    // is no hex digit, 36 characters with the hyphens misplaced, and empty. The other four are
    // well formed but not listed, listed twice in different letter case, listed without a name, or
    // met by an empty list.
    const std::vector<Case> cases{
        {upper.substr(0, 35), list, "INVALID_TARGET"},
        {upper + "F", list, "INVALID_TARGET"},
        {"A0B1C2D3-E4F5-4607-8899-AABBCCDDEEFG", list, "INVALID_TARGET"},
        {"A0B1C2D3E4F5-4607-8899-AABBCCDDEEFF-", list, "INVALID_TARGET"},
        {"", list, "INVALID_TARGET"},
        {"22222222-2222-4333-8444-555555555555", list, "TARGET_UNAVAILABLE"},
        {upper, {{lower, "一"}, {upper, "二"}}, "TARGET_UNAVAILABLE"},
        {upper, {{lower, ""}}, "TARGET_UNAVAILABLE"},
        {upper, {}, "TARGET_UNAVAILABLE"},
    };
    for (const auto& c : cases) {
        try {
            SidecarTargetRouting::resolve(c.target, c.candidates);
            ADD_FAILURE() << c.target << " resolved";
        } catch (const ControllerFailure& f) {
            EXPECT_EQ(f.codeText(), c.code) << c.target;
        }
    }
    try {
        SidecarTargetRouting::resolve("x", list);
    } catch (const ControllerFailure& f) {
        EXPECT_STREQ(f.what(), "当前 iPad 的随航目标无效");
        EXPECT_EQ(f.remedy(), "在 iPad 中重新选择一次本机随航目标。");
    }
    try {
        SidecarTargetRouting::resolve(other, {});
    } catch (const ControllerFailure& f) {
        EXPECT_STREQ(f.what(), "Mac 暂未找到当前 iPad");
        EXPECT_EQ(f.remedy(), "请保持当前 iPad 解锁、两端 Wi-Fi 与蓝牙开启；可在 iPad 中重新选择本机目标。不会连接其他 iPad。");
    }
}

TEST(SleepRecoveryContinuation, CapturesWhatToRestoreAndWhenToResumeIt) {
    using M = DriftMode;
    using Opt = std::optional<DriftMode>;
    struct Case {
        bool active;
        Opt requested, lastSuccessful, saved;
        bool permitted;
        Opt mode;
        bool interrupted;
    };
    // An active request for iPad wins over both other sources and counts as interrupted. An active
    // request for sleep is passed over for the last successful mode, then for the saved one. When
    // inactive, the request is ignored. A last successful mode of sleep yields nothing and does
    // not fall back to the saved mode. Without permission nothing is captured.
    const std::vector<Case> cases{
        {true, M::ipad, M::mac, M::mac, true, M::ipad, true},
        {true, M::mac, M::ipad, std::nullopt, false, std::nullopt, false},
        {true, M::sleep, M::mac, M::ipad, true, M::mac, false},
        {true, M::sleep, std::nullopt, M::ipad, true, M::ipad, false},
        {false, M::ipad, std::nullopt, M::mac, true, M::mac, false},
        {false, std::nullopt, M::sleep, M::mac, true, std::nullopt, false},
        {false, std::nullopt, std::nullopt, std::nullopt, true, std::nullopt, false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        const SleepRecoveryContinuation k(c.active, c.requested, c.lastSuccessful, c.saved, c.permitted);
        EXPECT_EQ(k.mode, c.mode) << i;
        EXPECT_EQ(k.interrupted, c.interrupted) << i;
    }

    const SleepRecoveryContinuation interrupted(true, M::ipad, std::nullopt, std::nullopt, true);
    // An interrupted run resumes even when the first argument is false, but a false second
    // argument holds it back. The plain one below needs the first argument as well.
    EXPECT_EQ(interrupted.target(false, true), M::ipad);
    EXPECT_EQ(interrupted.target(true, false), std::nullopt);
    const SleepRecoveryContinuation plain(false, std::nullopt, M::mac, std::nullopt, true);
    EXPECT_EQ(plain.target(false, true), std::nullopt);
    EXPECT_EQ(plain.target(true, true), M::mac);
    const SleepRecoveryContinuation forbidden(true, M::mac, M::mac, M::mac, false);
    for (bool restore : {false, true}) EXPECT_EQ(forbidden.target(restore, true), std::nullopt);
}

TEST(VirtualDisplayPreparation, DecidesInOrder) {
    using namespace VirtualDisplayPreparation;
    const Size expected{2048, 1536};
    // Absence is decided before the size is looked at: 2048 by 1536 matches, and creation is still
    // asked for.
    EXPECT_EQ(decide(false, 2048, 1536, expected), Decision::needsCreation());
    EXPECT_EQ(decide(true, std::nullopt, 1536, expected), Decision::recordMissing());
    // Zero and negative sizes count as no record, like a missing value, and not as a mismatch.
    EXPECT_EQ(decide(true, 0, 1536, expected), Decision::recordMissing());
    EXPECT_EQ(decide(true, 2048, -1, expected), Decision::recordMissing());
    EXPECT_EQ(decide(true, 2048, 1536, expected), Decision::alreadyPrepared());
    const auto mismatch = decide(true, 1920, 1080, expected);
    EXPECT_EQ(mismatch, Decision::sizeMismatch({1920, 1080}));
    EXPECT_NE(mismatch, Decision::sizeMismatch({1920, 1200}));
    // The extra parentheses keep the comma inside the braces from splitting the macro argument.
    EXPECT_EQ(mismatch.reported(), (Size{1920, 1080}));
    EXPECT_EQ(Decision::alreadyPrepared().reported(), std::nullopt);
}

}  // namespace
}  // namespace zd::core
