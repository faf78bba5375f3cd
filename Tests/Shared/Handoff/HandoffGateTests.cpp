/*
 * Drives HandoffGate through its phases: waiting, preparing, connecting, confirmed and fallback.
 * Leases and times are passed in, and two clocks are involved: wall time decides whether a lease
 * is fresh, while uptime measures the deadlines. permitStartup adopts a lease and moves on to
 * connecting; markRecoveryStarted followed by observe then settles whether the takeover is
 * confirmed or falls back. The helpers reach each phase through these same calls, so the tests
 * start from states the gate can really be in.
 */
#include <gtest/gtest.h>

#include "Shared/Handoff/HandoffGate.hpp"

namespace zd::shared {
namespace {

using P = HandoffPhase;

const Date wall{800'000'000};
const Uuid handoff = *Uuid::parse("11111111-2222-4333-8444-555555555555");
const Uuid otherHandoff = *Uuid::parse("66666666-2222-4333-8444-555555555555");
constexpr double T = 1000;  // uptime of adoption

// A lease as the bridge writes it, dated `age` seconds before the reader's wall clock.
HandoffLease gateLease(bool paused = false, double quiet = 0, double age = 0, Uuid id = handoff) {
    HandoffLease l;
    l.id = id;
    // A negative age dates the lease ahead of the reader: -1.5 gives wall + 1.5 s.
    l.updatedAt = wall.adding(-age);
    l.eligible = true;
    l.paused = paused;
    l.quietSeconds = quiet;
    l.phase = P::preparing;
    return l;
}

// The lease is neither paused nor quiet, so it is adopted but start-up is held back. The 15 s
// allowed for preparing count from T.
HandoffGate preparingGate() {
    HandoffGate gate;
    EXPECT_FALSE(gate.permitStartup(gateLease(), true, T, wall));
    EXPECT_EQ(gate.phase(), P::preparing);
    return gate;
}

// Paused with 3 s of quiet passes the 2 s threshold, so adoption and connecting happen in one call
// and the 120 s recovery limit counts from `at`.
HandoffGate connectingGate(double at = T) {
    HandoffGate gate;
    EXPECT_TRUE(gate.permitStartup(gateLease(true, 3), true, at, wall));
    EXPECT_EQ(gate.phase(), P::connecting);
    return gate;
}

// Confirmed at uptime `at`.
HandoffGate confirmedGate(double at) {
    // Connecting 30 s earlier keeps the confirmation well inside the 120 s limit. The recovery
    // must be marked as started before observe, which otherwise leaves a connecting gate as it is.
    auto gate = connectingGate(at - 30);
    gate.markRecoveryStarted();
    gate.observe(false, true, true, true, at);
    EXPECT_EQ(gate.phase(), P::confirmed);
    return gate;
}

TEST(HandoffGate, StartupWithoutAHandoffGoesAhead) {
    HandoffGate gate;
    EXPECT_TRUE(gate.permitStartup(std::nullopt, true, T, wall));
    EXPECT_EQ(gate.phase(), P::waiting);
    EXPECT_EQ(gate.id(), std::nullopt);
    // A stale or ineligible lease is no handoff either, in either direction of the wall clock.
    auto ineligible = gateLease();
    ineligible.eligible = false;
    // Fresh means at most 5 s old and at most 1 s ahead, so 5.5 and -1.5 fall just outside. The
    // same gate is used throughout, which also shows that a rejected lease leaves no trace in it.
    for (const auto& l : {gateLease(false, 0, 5.5), gateLease(false, 0, -1.5), ineligible}) {
        EXPECT_TRUE(gate.permitStartup(l, true, T, wall));
        EXPECT_EQ(gate.phase(), P::waiting);
    }
    // Not one start-up while the session is not ready.
    EXPECT_FALSE(gate.permitStartup(std::nullopt, false, T, wall));
    EXPECT_EQ(gate, HandoffGate());
}

TEST(HandoffGate, AdoptionThenConnectingWithinFifteenSeconds) {
    {
        auto gate = preparingGate();
        EXPECT_EQ(gate.id(), handoff);
        // 1.99 s of quiet is just short of the required 2 s; the gate keeps preparing and may be
        // asked again.
        EXPECT_FALSE(gate.permitStartup(gateLease(true, 1.99), true, T + 5, wall));
        EXPECT_EQ(gate.phase(), P::preparing);
        EXPECT_FALSE(gate.permitStartup(gateLease(false, 9), true, T + 6, wall));  // quiet but not paused
        EXPECT_EQ(gate.phase(), P::preparing);
        EXPECT_TRUE(gate.permitStartup(gateLease(true, 2.0), true, T + 14.9, wall));
        EXPECT_EQ(gate.phase(), P::connecting);
        // Once connecting, a start-up keeps being permitted.
        EXPECT_TRUE(gate.permitStartup(gateLease(true, 2.0), true, T + 20, wall));
    }
    {
        auto gate = preparingGate();
        // The lease itself would do, paused and quiet for 2 s, but exactly 15.0 s after adoption
        // is already too late.
        EXPECT_FALSE(gate.permitStartup(gateLease(true, 2.0), true, T + 15.0, wall));
        EXPECT_EQ(gate.phase(), P::fallback);
    }
    {
        // Already paused and quiet: adopted and connecting in one call.
        HandoffGate gate;
        EXPECT_TRUE(gate.permitStartup(gateLease(true, 3), true, T, wall));
        EXPECT_EQ(gate.phase(), P::connecting);
        EXPECT_EQ(gate.id(), handoff);
    }
}

TEST(HandoffGate, PreparingFallsBackWithoutItsLease) {
    struct Case {
        std::string what;
        std::optional<HandoffLease> lease;
    };
    auto ineligible = gateLease();
    ineligible.eligible = false;
    const std::vector<Case> cases{
        {"no lease", std::nullopt},
        {"5.5 s old", gateLease(true, 3, 5.5)},
        {"1.5 s ahead", gateLease(true, 3, -1.5)},
        {"ineligible", ineligible},
        {"another handoff", gateLease(true, 3, 0, otherHandoff)},
    };
    for (const auto& c : cases) {
        auto gate = preparingGate();
        // One second after adoption the deadline is far off, so it is the lease alone that causes
        // the fallback.
        EXPECT_FALSE(gate.permitStartup(c.lease, true, T + 1, wall)) << c.what;
        EXPECT_EQ(gate.phase(), P::fallback) << c.what;
        // A perfectly good lease for the original handoff can't bring the gate back.
        EXPECT_FALSE(gate.permitStartup(gateLease(true, 3), true, T + 2, wall)) << c.what;  // final
        EXPECT_EQ(gate.phase(), P::fallback) << c.what;

        // The same through reconcile alone, from connecting too.
        for (auto g : {preparingGate(), connectingGate()}) {
            // No uptime is passed here: only the lease is judged, so the outcome can't depend on a
            // deadline.
            EXPECT_FALSE(g.permitAutomaticRecovery(c.lease, wall)) << c.what;
            EXPECT_EQ(g.phase(), P::fallback) << c.what;
        }
    }
    // The ends of the freshness window keep the handoff.
    for (double age : {5.0, -1.0}) {
        // Both limits are inclusive: exactly 5 s old and exactly 1 s ahead still count as fresh.
        auto gate = connectingGate();
        EXPECT_TRUE(gate.permitAutomaticRecovery(gateLease(true, 3, age), wall)) << age;
        EXPECT_EQ(gate.phase(), P::connecting);
    }
}

TEST(HandoffGate, SessionNotReadyChangesNothingNotEvenByReconciling) {
    auto gate = preparingGate();
    const auto before = gate;
    // A lease 30 s old would end the handoff if it were looked at. The gate stays equal to its
    // earlier copy, so the ready flag has to be tested before the lease is reconciled.
    EXPECT_FALSE(gate.permitStartup(gateLease(false, 0, 30), false, T + 1, wall));
    EXPECT_EQ(gate, before);
    EXPECT_EQ(gate.phase(), P::preparing);
}

TEST(HandoffGate, AFreshFallbackLeaseWinsInEveryPhase) {
    // The lease names another handoff and is ineligible, either of which would normally disqualify
    // it. Its fallback phase takes precedence, and the gate takes over its id too.
    auto fallbackLease = gateLease(false, 0, 0, otherHandoff);
    fallbackLease.phase = P::fallback;
    fallbackLease.eligible = false;
    std::vector<HandoffGate> gates{HandoffGate(), preparingGate(), connectingGate(), confirmedGate(T + 100)};
    for (size_t i = 0; i < gates.size(); ++i) {
        gates[i].reconcile(fallbackLease, wall);
        EXPECT_EQ(gates[i].phase(), P::fallback) << i;
        EXPECT_EQ(gates[i].id(), otherHandoff) << i;
    }
    // A stale one does not move a gate without a handoff, or a confirmed one.
    auto stale = fallbackLease;
    stale.updatedAt = wall.adding(-6);
    HandoffGate idle;
    EXPECT_TRUE(idle.permitAutomaticRecovery(stale, wall));
    EXPECT_EQ(idle.phase(), P::waiting);
    auto confirmed = confirmedGate(T + 100);
    // Once confirmed, the gate needs no lease at all, whereas a preparing or connecting gate falls
    // back without one.
    EXPECT_TRUE(confirmed.permitAutomaticRecovery(std::nullopt, wall));
    EXPECT_EQ(confirmed.phase(), P::confirmed);
}

TEST(HandoffGate, ConnectingResolvesWhenTheRecoveryEnds) {
    {
        // No recovery started yet: nothing changes.
        auto gate = connectingGate();
        gate.observe(false, true, true, true, T + 10);
        EXPECT_EQ(gate.phase(), P::connecting);
        gate.markRecoveryStarted();
        // The first argument says that the recovery is still running; while it is true, the three
        // false results after it don't count.
        gate.observe(true, false, false, false, T + 11);  // still running
        EXPECT_EQ(gate.phase(), P::connecting);
        gate.observe(false, true, true, true, T + 119.9);
        EXPECT_EQ(gate.phase(), P::confirmed);
        EXPECT_TRUE(gate.monitoring(T + 119.9));  // confirmed in this call, first checked in the next
    }
    {
        auto gate = connectingGate();
        gate.markRecoveryStarted();
        // The recovery succeeded in every respect, yet at exactly 120.0 s after connecting it is
        // too late; 119.9 s above was still in time.
        gate.observe(false, true, true, true, T + 120.0);
        EXPECT_EQ(gate.phase(), P::fallback);
    }
    // Each pass clears one of the three results: pass 0 the second argument, pass 1 the third,
    // pass 2 the fourth. A single false one is enough to fall back once the recovery has ended.
    for (int failing = 0; failing < 3; ++failing) {
        auto gate = connectingGate();
        gate.markRecoveryStarted();
        gate.observe(false, failing != 0, failing != 1, failing != 2, T + 10);
        EXPECT_EQ(gate.phase(), P::fallback) << failing;
    }
    {
        // A recovery started outside connecting does not count.
        auto gate = preparingGate();
        // Ignored because the gate is still preparing. If the mark were kept, the observe at T + 2
        // would confirm the handoff.
        gate.markRecoveryStarted();
        ASSERT_TRUE(gate.permitStartup(gateLease(true, 2), true, T + 1, wall));
        gate.observe(false, true, true, true, T + 2);
        EXPECT_EQ(gate.phase(), P::connecting);
    }
}

TEST(HandoffGate, ConfirmedTakeoverIsWatchedForThreeMinutes) {
    const double C = T + 50;
    {
        auto gate = confirmedGate(C);
        EXPECT_TRUE(gate.monitoring(C));
        EXPECT_TRUE(gate.monitoring(C + 179.9));
        // The window includes its start but not its end: 179.9 s is watched, 180 s is not.
        EXPECT_FALSE(gate.monitoring(C + 180));
        // The failing run starts here. At C + 12.9 it has lasted 2.9 s and is tolerated; at C + 13
        // it reaches 3 s and the gate falls back.
        gate.observe(false, true, false, true, C + 10);
        gate.observe(false, true, false, true, C + 12.9);
        EXPECT_EQ(gate.phase(), P::confirmed);
        gate.observe(false, true, false, true, C + 13);
        EXPECT_EQ(gate.phase(), P::fallback);
        EXPECT_FALSE(gate.monitoring(C + 14));
    }
    {
        // Ready again clears the run; a new run starts its own 3 s.
        auto gate = confirmedGate(C);
        gate.observe(false, true, false, true, C + 10);
        // One good observation forgets the run begun at C + 10. The next starts at C + 12.5, so C
        // + 15.4 is only 2.9 s into it, although 5.4 s have passed since the first failure.
        gate.observe(false, true, true, true, C + 12);
        gate.observe(false, true, true, false, C + 12.5);
        gate.observe(false, true, true, false, C + 15.4);
        EXPECT_EQ(gate.phase(), P::confirmed);
        gate.observe(false, true, true, false, C + 15.5);
        EXPECT_EQ(gate.phase(), P::fallback);
    }
    {
        // After the window nothing is watched any more.
        auto gate = confirmedGate(C);
        // These failures span 20 s, far over the 3 s tolerated inside the window.
        gate.observe(false, true, false, false, C + 180);
        gate.observe(false, true, false, false, C + 200);
        EXPECT_EQ(gate.phase(), P::confirmed);
    }
}

TEST(HandoffGate, ObserveWithoutAHandoffDoesNothing) {
    HandoffGate gate;
    // Tries all flags false and then all true, so neither a failure nor a success leaves any state
    // in a waiting gate.
    for (bool flag : {false, true}) gate.observe(flag, flag, flag, flag, T);
    EXPECT_EQ(gate, HandoffGate());
    gate.markRecoveryStarted();
    EXPECT_EQ(gate, HandoffGate());
    EXPECT_FALSE(gate.monitoring(T));
}

}  // namespace
}  // namespace zd::shared
