/*
 * Steps one HandoffPeer through its ticks, one per second of test time, while the tests play both
 * the iPad, by messages, and the controller, by the status it leaves for the peer to read. A
 * session moves from waiting through preparing and connecting to confirmed, or drops to fallback
 * when a condition or time limit fails. Each tick is judged by the phase, the events, the messages
 * sent and the lease. RetentionTest covers start-up sessions that live on after the commit.
 */
#include "Tests/wireless-bridge/HandoffHarness.hpp"

namespace zd::wireless::testing {
namespace {

using HandoffTickTest = HandoffTest;

TEST_F(HandoffTickTest, ClosesAtTheFirstTickAfterTwelveSilentSeconds) {
    startPeer();
    // Silence is judged on ticks, so nothing happens between them: at 11.9 s the session still
    // stands, and the tick at 12.0 s ends it. Exactly twelve seconds is already too long.
    rt.advance(11.9);
    EXPECT_FALSE(peer->ended());
    rt.advance(0.1);
    EXPECT_TRUE(peer->ended());
    EXPECT_EQ(events.count("handoff.control_closed"), 1u);
}

TEST_F(HandoffTickTest, SendsThePauseOnceAndTimesOutAPauseThatStaysUnconfirmed) {
    startPeer();
    ipadSays(HandoffKind::streaming);
    tick(ControllerSays{.phase = HandoffPhase::preparing});
    ASSERT_EQ(peer->phase(), HandoffPhase::preparing);
    tick(ControllerSays{.phase = HandoffPhase::preparing});
    EXPECT_EQ(events.count("handoff.pause_requested"), 1u);
    EXPECT_EQ(countOf(HandoffKind::pause), 1u);
    // A confirmation skipping the connecting phase changes nothing...
    hold(ControllerSays{.phase = HandoffPhase::confirmed}, 14);
    EXPECT_EQ(peer->phase(), HandoffPhase::preparing);
    // ...until more than 15 s have passed since the pause was requested.
    tick(ControllerSays{.phase = HandoffPhase::confirmed});
    EXPECT_EQ(peer->phase(), HandoffPhase::fallback);
    EXPECT_EQ(events.last("handoff.fallback")["reason"], "pause_timeout");
}

TEST_F(HandoffTickTest, FollowsOnlyAFreshStatusOfItsOwnSession) {
    struct Case {
        const char* name;
        std::optional<ControllerSays> says;  // none: no status file
        HandoffPhase phase;
        const char* reason;
    };
    const Uuid other = *Uuid::parse("99999999-2222-4333-8444-555555555555");
    for (const auto& c : {
             Case{"another session", ControllerSays{.phase = HandoffPhase::preparing, .id = other}, HandoffPhase::fallback,
                  "controller_unavailable"},
             Case{"no session", ControllerSays{.phase = HandoffPhase::preparing, .id = std::nullopt},
                  HandoffPhase::fallback, "controller_unavailable"},
             Case{"six seconds old", ControllerSays{.phase = HandoffPhase::preparing, .age = 6}, HandoffPhase::fallback,
                  "controller_unavailable"},
             Case{"half a second ahead", ControllerSays{.phase = HandoffPhase::preparing, .age = -0.5},
                  HandoffPhase::preparing, nullptr},
             Case{"missing", std::nullopt, HandoffPhase::fallback, "controller_unavailable"},
             Case{"falling back", ControllerSays{.phase = HandoffPhase::fallback}, HandoffPhase::fallback,
                  "controller_fallback"},
         }) {
        SCOPED_TRACE(c.name);
        events.clear();
        startPeer();
        ipadSays(HandoffKind::streaming);
        // Each case first has to follow a good controller, since losing one matters only to a
        // session that already follows it, as the last block shows.
        tick(ControllerSays{.phase = HandoffPhase::preparing});
        ASSERT_EQ(peer->phase(), HandoffPhase::preparing);
        // Without a new status the file of the previous tick would stay behind and still be fresh,
        // so it has to be removed.
        if (!c.says) controllerGone();
        tick(c.says);
        EXPECT_EQ(peer->phase(), c.phase);
        if (c.reason) {
            EXPECT_EQ(events.last("handoff.fallback")["reason"], c.reason);
        }
        // The lease of that very tick shows it.
        EXPECT_EQ(lease()->phase, c.phase);
        EXPECT_EQ(lease()->eligible, c.phase != HandoffPhase::fallback);
        queue->sync([&] { peer->finish(); });
    }
    // A waiting session does not miss a controller it never followed.
    controllerGone();
    startPeer();
    tick();
    EXPECT_EQ(peer->phase(), HandoffPhase::waiting);
}

TEST_F(HandoffTickTest, CommitsOnlyAfterTwoQuietSeconds) {
    // The pause acknowledged half a second after a tick: 1.5 s of quiet when the confirmation comes.
    startPeer();
    // With this tick at 0 s, the pause is acknowledged at 0.5 s and the next ticks fall at 1 s and
    // 2 s. The confirmation thus finds 2.0 - 0.5 = 1.5 s of quiet and is refused.
    tick(ControllerSays{.phase = HandoffPhase::preparing});
    rt.advance(0.5);
    ipadSays(HandoffKind::paused);
    tick(ControllerSays{.phase = HandoffPhase::connecting});
    ASSERT_EQ(peer->phase(), HandoffPhase::connecting);
    tick(ControllerSays{.phase = HandoffPhase::confirmed});
    EXPECT_EQ(peer->phase(), HandoffPhase::fallback);
    EXPECT_EQ(events.last("handoff.fallback")["reason"], "invalid_confirmation");
    queue->sync([&] { peer->finish(); });

    // Acknowledged on a tick: 2.0 s of quiet, no data connection.
    events.clear();
    startPeer();
    // Here the quiet starts on a tick, so it measures 1.0 s when connecting begins and 2.0 s at
    // the confirmation. Exactly two seconds is enough to commit.
    toConnecting();
    EXPECT_EQ(events.last("handoff.sidecar_started")["bytesSincePauseRequest"], 0);
    EXPECT_EQ(events.last("handoff.sidecar_started")["quietSeconds"], 1.0);
    tick(ControllerSays{.phase = HandoffPhase::confirmed});
    EXPECT_EQ(peer->phase(), HandoffPhase::confirmed);
    EXPECT_EQ(countOf(HandoffKind::commit), 1u);
    const auto committed = events.last("handoff.committed");
    EXPECT_EQ(committed["elapsedSeconds"], 2.0);
    EXPECT_EQ(committed["quietSeconds"], 2.0);
    // A confirmed session stays confirmed without its controller.
    controllerGone();
    tick();
    EXPECT_EQ(peer->phase(), HandoffPhase::confirmed);
    queue->sync([&] { peer->finish(); });

    // Any other failed condition falls back at once.
    for (const auto& says : {ControllerSays{.phase = HandoffPhase::confirmed, .displayReady = false},
                             ControllerSays{.phase = HandoffPhase::confirmed, .sessionReady = false}}) {
        startPeer();
        toConnecting();
        tick(says);
        EXPECT_EQ(peer->phase(), HandoffPhase::fallback);
        queue->sync([&] { peer->finish(); });
    }
}

TEST_F(HandoffTickTest, ACommitEndsTheRelayOfAnOrdinarySession) {
    startPeer();
    attachData();
    toConnecting();
    tick(ControllerSays{.phase = HandoffPhase::confirmed});
    ASSERT_EQ(peer->phase(), HandoffPhase::confirmed);
    EXPECT_EQ(events.count("handoff_committed"), 1u);
    EXPECT_FALSE(peer->relay());
    EXPECT_FALSE(peer->retaining());
}

TEST_F(HandoffTickTest, TimesOutATakeoverAfterTwoMinutes) {
    startPeer();
    toConnecting();
    // The 119 ticks after connecting began leave the phase alone; the 120th ends the takeover.
    hold(ControllerSays{.phase = HandoffPhase::connecting}, 119);
    EXPECT_EQ(peer->phase(), HandoffPhase::connecting);
    tick(ControllerSays{.phase = HandoffPhase::connecting});
    EXPECT_EQ(peer->phase(), HandoffPhase::fallback);
    EXPECT_EQ(events.last("handoff.fallback")["reason"], "takeover_timeout");
}

TEST_F(HandoffTickTest, SendsItsStatusEverySecondTickAndItsTrafficEveryTenth) {
    const shared::LauncherReadiness launcher{true, true, false, true, true};
    startPeer();
    EXPECT_EQ(peer->tickCount(), 1);
    EXPECT_EQ(kinds(), std::vector<std::string>{"ready"});
    // The controller's readiness travels while its file is fresh, whichever session it follows.
    const ControllerSays says{.id = std::nullopt, .launcher = launcher, .offlineSwitchVersion = 7};
    // startPeer has already run tick 1, so 19 more reach tick 20. Status goes out on the even
    // ticks 2 to 20, ten times, and traffic is recorded on ticks 10 and 20.
    hold(says, 19);
    EXPECT_EQ(peer->tickCount(), 20);
    EXPECT_EQ(countOf(HandoffKind::status), 10u);
    EXPECT_EQ(lastOf(HandoffKind::status)["launcher"], launcher.toJson());
    EXPECT_EQ(lastOf(HandoffKind::status)["offlineSwitchVersion"], 7);
    EXPECT_EQ(events.count("handoff.traffic"), 2u);
    const auto traffic = events.last("handoff.traffic");
    EXPECT_EQ(traffic["phase"], "waiting");
    EXPECT_EQ(traffic["dataActive"], false);

    // The 6 is the age in seconds, which makes the file stale. Two ticks, 21 and 22, are needed
    // because only the even one sends a status.
    hold(ControllerSays{says.phase, says.id, true, true, 6, controllerInstance, launcher, 7}, 2);
    EXPECT_FALSE(lastOf(HandoffKind::status).contains("launcher"));
    EXPECT_FALSE(lastOf(HandoffKind::status).contains("offlineSwitchVersion"));
}

class RetentionTest : public HandoffTest {
protected:
    // A start-up session that reached the handover with its data connection and so retains.
    void commitStartupSession() {
        startPeer(true);
        // The data connection has to be attached before the handover: retaining needs both the
        // start-up kind and a running relay.
        ipadSays(HandoffKind::streaming);
        attachData();
        toConnecting();
        tick(confirmed);
        ASSERT_EQ(peer->phase(), HandoffPhase::confirmed);
        ASSERT_TRUE(peer->retaining());
    }
    const ControllerSays confirmed{.phase = HandoffPhase::confirmed};
};

TEST_F(RetentionTest, ACommittedStartupSessionKeepsTheScreenSharingSideAndItsLease) {
    commitStartupSession();
    EXPECT_EQ(countOf(HandoffKind::commit), 1u);
    EXPECT_EQ(events.count("handoff.local_session_retained"), 1u);
    EXPECT_EQ(peer->control()->state(), ConnectionState::ready);
    // The control connection outlives the commit itself but is closed by the end of the second
    // tick after it, without ending the session.
    tick(confirmed);
    tick(confirmed);
    EXPECT_EQ(peer->control()->state(), ConnectionState::cancelled);
    EXPECT_FALSE(peer->ended());

    // No ping needed, no status sent; the lease goes on every second.
    const auto before = fromBridge.size();
    // Twenty ticks are well past the twelve silent seconds that end an ordinary session, and would
    // have carried ten status messages.
    hold(confirmed, 20);
    EXPECT_FALSE(peer->ended());
    EXPECT_EQ(fromBridge.size(), before);
    const auto kept = lease();
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->retaining, true);
    EXPECT_EQ(kept->startupGeneration, "initial");
    EXPECT_EQ(kept->updatedAt, rt.wallNow());
    EXPECT_EQ(peer->relay()->local()->state(), ConnectionState::ready);
    // close() leaves a retaining session running, whereas finish() is what the other tests use to
    // end one.
    queue->sync([&] { peer->close(); });
    EXPECT_FALSE(peer->ended());
}

TEST_F(RetentionTest, EndsWithAClosingLeaseOnceARuleNoLongerHolds) {
    const std::string newGeneration = "2B9C1A0E-1111-4222-8333-444444444444";
    struct Case {
        const char* name;
        std::function<void()> change;
    };
    for (const auto& c : std::vector<Case>{
             {"another controller",
              [&] { controllerSays({.phase = HandoffPhase::confirmed, .instance = session}); }},
             {"the controller gone", [&] { controllerGone(); }},
             {"the display lost", [&] { controllerSays({.phase = HandoffPhase::confirmed, .displayReady = false}); }},
             {"ownership released",
              [&] {
                  // The controller reports a good status again after the ownership is saved, so
                  // the ownership record alone can end the session.
                  auto record = shared::MacControlOwnership::initial(rt.wallNow());
                  ownership().save(record.releasing(std::nullopt, rt.wallNow()));
                  controllerSays(confirmed);
              }},
             {"ownership under a new generation",
              [&] {
                  auto record = shared::MacControlOwnership::initial(rt.wallNow());
                  record.generation = newGeneration;
                  ownership().save(record);
                  controllerSays(confirmed);
              }},
         }) {
        SCOPED_TRACE(c.name);
        // The ownership cases save a record to disk; left there, it would spoil the start of the
        // next case.
        std::filesystem::remove(ownership().url());
        events.clear();
        closes = 0;
        commitStartupSession();
        hold(confirmed, 3);
        ASSERT_FALSE(peer->ended());
        c.change();
        // One tick is enough to notice the change. The last lease stays readable but no longer
        // claims retention or a generation, and both end events appear exactly once.
        rt.advance(HandoffPeer::tickPeriod);
        EXPECT_TRUE(peer->ended());
        EXPECT_EQ(closes, 1);
        const auto closing = lease();
        ASSERT_TRUE(closing);
        EXPECT_FALSE(closing->retaining.has_value());
        EXPECT_FALSE(closing->startupGeneration.has_value());
        EXPECT_EQ(events.count("handoff_control_ended"), 1u);
        EXPECT_EQ(events.count("handoff.control_closed"), 1u);
    }
}

}  // namespace
}  // namespace zd::wireless::testing
