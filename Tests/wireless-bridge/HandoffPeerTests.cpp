/*
 * Drives one HandoffPeer at a time over loopback connections in virtual time. A test speaks as the
 * iPad with ipadSays, as the controller by writing its status file just before a tick, and as
 * screen sharing through the server's end of the relay. It then reads the outcome from the peer's
 * accessors, the messages sent back, the logged events and the lease on disk. Direct calls that
 * change the peer or its connections run inside queue->sync, the queue the peer was made with.
 */
#include "Tests/wireless-bridge/HandoffHarness.hpp"

namespace zd::wireless::testing {
namespace {

using HandoffPeerTest = HandoffTest;

TEST_F(HandoffPeerTest, SaysReadyAndFollowsTheIPadsMessages) {
    startPeer();
    // The time is copied from the event itself because it varies; the rest must match exactly, so
    // an extra field would fail too.
    EXPECT_EQ(events.last("handoff.control_ready"), (Json{{"event", "handoff.control_ready"},
                                                          {"time", events.last("handoff.control_ready")["time"]},
                                                          {"id", session.string()}}));
    // kinds() first settles the control connection, so the messages are in before fromBridge[0] is
    // read.
    ASSERT_FALSE(kinds().empty());
    // Absent fields are left out, never null.
    EXPECT_EQ(fromBridge[0], (Json{{"version", 1},
                                   {"id", session.string()},
                                   {"kind", "ready"},
                                   {"phase", "waiting"},
                                   {"bytesToIPad", 0},
                                   {"quietSeconds", 0.0},
                                   {"helperWakeVersion", 1}}));

    ipadSays(HandoffKind::ping);
    ipadSays(HandoffKind::streaming);
    EXPECT_TRUE(peer->streaming());
    // "paused" counts only while preparing.
    ipadSays(HandoffKind::paused);
    // The phase is still waiting here, so the message is ignored without closing the session.
    EXPECT_FALSE(peer->pauseAcknowledged());
    EXPECT_EQ(events.count("handoff.pause_ack"), 0u);

    // The second abort must change nothing: one fallback event and one resume in all, and the
    // session stays open.
    ipadSays(HandoffKind::abort);
    ipadSays(HandoffKind::abort);
    EXPECT_EQ(peer->phase(), HandoffPhase::fallback);
    EXPECT_EQ(events.count("handoff.fallback"), 1u);
    EXPECT_EQ(events.last("handoff.fallback")["reason"], "client_abort");
    EXPECT_EQ(countOf(HandoffKind::resume), 1u);
    EXPECT_EQ(lastOf(HandoffKind::resume)["reason"], "client_abort");
    EXPECT_FALSE(peer->ended());
}

TEST_F(HandoffPeerTest, ClosesOnWhatIsNotASignOfLifeOfItsSession) {
    const Uuid other = *Uuid::parse("99999999-2222-4333-8444-555555555555");
    const std::vector<std::pair<std::string, std::function<void()>>> cases = {
        {"another session's ping", [&] { ipadSays(HandoffKind::ping, other); }},
        {"a kind nobody knows", [&] { ipadSays("teleport"); }},
        {"a frame that does not decode", [&] { send(ipadControl, lengthPrefixed("{\"version\":2}")); settle(peer->control()); }},
        {"the control connection failing", [&] { queue->sync([&] { peer->control()->cancel(); }); }},
    };
    for (const auto& [name, cause] : cases) {
        SCOPED_TRACE(name);
        // Every case starts a fresh peer on the same fixture, so the close count and the events of
        // the previous one are cleared first.
        closes = 0;
        events.clear();
        startPeer();
        // A normal tick, ping included, comes before the cause, so it is the cause that ends the
        // session.
        tick();
        cause();
        EXPECT_TRUE(peer->ended());
        EXPECT_EQ(closes, 1);
        EXPECT_EQ(events.count("handoff.control_closed"), 1u);
        // The lease stays on disk after the end, but with each claim withdrawn, and the control
        // token is no longer registered.
        const auto closing = lease();
        ASSERT_TRUE(closing);
        EXPECT_FALSE(closing->eligible || closing->paused || closing->dataActive);
        EXPECT_FALSE(closing->retaining.has_value());
        EXPECT_FALSE(known(controlToken));
    }
}

TEST_F(HandoffPeerTest, EndsAtOnceWhenItsControlTokenIsGone) {
    auto [ipad, bridge] = establishedConnection(ipadSide);
    // The random token was never registered with the listener set, so the peer finds no identity
    // behind it.
    peer = HandoffPeer::make(session, bridge, deviceA(), queue, listenerSet(), Token{Uuid::random()}, false,
                             environment());
    peer->onClose = [this] { ++closes; };
    queue->sync([&] { peer->start(); });
    rt.advance(3);
    EXPECT_TRUE(peer->ended());
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(bridge->state(), ConnectionState::cancelled);
    // Such a session leaves no trace: it cancels its connection and reports the close, but logs no
    // event and writes no lease.
    EXPECT_EQ(events.size(), 0u);
    EXPECT_FALSE(lease());
}

TEST_F(HandoffPeerTest, AnswersAWakeRequestOnlyForASharingSession) {
    startPeer();
    // Saying "streaming" is not enough. Both early requests are answered with a refusal, and the
    // environment's wake function is not called until a data connection is attached.
    ipadSays(HandoffKind::wakeHelper);
    ipadSays(HandoffKind::streaming);
    ipadSays(HandoffKind::wakeHelper);
    EXPECT_EQ(countOf(HandoffKind::helperWakeResult), 2u);
    EXPECT_EQ(lastOf(HandoffKind::helperWakeResult)["reason"], "noSharingSession");
    EXPECT_EQ(wakeRequests, 0);
    EXPECT_EQ(events.count("handoff.helper_wake_requested"), 0u);

    attachData();
    ipadSays(HandoffKind::wakeHelper);
    EXPECT_EQ(events.count("handoff.helper_wake_requested"), 1u);
    // The wake answer comes from another thread, so wait for its event before counting replies.
    zd::testing::requireUntil(rt, [&] { return events.count("handoff.helper_wake_result") == 1; });
    EXPECT_EQ(events.last("handoff.helper_wake_result")["result"], "requested");
    EXPECT_EQ(countOf(HandoffKind::helperWakeResult), 3u);
    EXPECT_EQ(lastOf(HandoffKind::helperWakeResult)["reason"], "requested");
}

TEST_F(HandoffPeerTest, TakesOneDataConnectionAtATimeAndCountsBytesAcrossThem) {
    startPeer();
    auto first = attachData();
    ASSERT_TRUE(peer->relay());
    send(screenSide.back(), patterned(1000, 1));
    EXPECT_EQ(receive(first, 1000).size(), 1000u);
    // Once the relay's local end has read everything sent to it, the byte count is final.
    settle(peer->relay()->local());
    EXPECT_EQ(peer->bytes(), 1000u);

    // A second one while the first runs is turned away; the first goes on.
    Token secondToken;
    // The refused connection is closed and its token dropped, while the running relay keeps its
    // place.
    auto second = attachData(&secondToken);
    EXPECT_FALSE(known(secondToken));
    EXPECT_TRUE(receive(second, 1).empty());
    send(screenSide.back(), patterned(10, 2));
    EXPECT_EQ(receive(first, 10).size(), 10u);

    // Bytes towards the Mac leave the quiet time alone.
    rt.advance(3);
    send(first, bytesOf("input"));
    EXPECT_EQ(receive(screenSide.back(), 5), bytesOf("input"));
    tick();
    // The lease is written on the tick. Had the five input bytes restarted the quiet time, it
    // would be well under the three seconds advanced above.
    EXPECT_GE(lease()->quietSeconds, 3.0);

    // The iPad's end of stream finishes the relay but not the session, which can then take another
    // data connection.
    queue->sync([&] { first->sendFinal({}); });
    zd::testing::requireUntil(rt, [&] { return !peer->relay(); });
    // 1000 and 10 bytes went to the iPad; the five going the other way are not counted.
    EXPECT_EQ(events.last("handoff.data_closed")["bytesToIPad"], 1010);
    EXPECT_EQ(events.last("handoff.data_closed")["phase"], "waiting");

    auto third = attachData();
    send(screenSide.back(), patterned(500, 3));
    EXPECT_EQ(receive(third, 500).size(), 500u);
    settle(peer->relay()->local());
    // The total carries over to the new relay: 1010 + 500 = 1510.
    EXPECT_EQ(peer->bytes(), 1510u);

    // Not while the controller prepares Sidecar.
    queue->sync([&] { peer->relay()->finish("test_over"); });
    tick(ControllerSays{.phase = HandoffPhase::preparing});
    ASSERT_EQ(peer->phase(), HandoffPhase::preparing);
    Token lateToken;
    // attachData waits for a ready event only when the relay changed, so a refused connection
    // returns here without hanging.
    attachData(&lateToken);
    EXPECT_FALSE(peer->relay());
    EXPECT_FALSE(known(lateToken));
}

TEST_F(HandoffPeerTest, FinishesOnceInOrderWithTheClosingLease) {
    startPeer();
    ipadSays(HandoffKind::streaming);
    Token dataToken;
    attachData(&dataToken);
    send(screenSide.back(), patterned(700, 4));
    settle(peer->relay()->local());
    tick();
    // The lease must be eligible beforehand, or the cleared flags in the closing one would prove
    // nothing.
    ASSERT_TRUE(lease()->eligible);
    events.clear();
    // The second call finds the session already ended; the exact event list and the single close
    // below show that it adds nothing.
    queue->sync([&] {
        peer->finish();
        peer->finish();
    });
    EXPECT_EQ(events.names(), (std::vector<std::string>{"handoff_control_ended", "handoff.data_closed",
                                                        "handoff.control_closed"}));
    EXPECT_EQ(events.last("handoff.control_closed")["bytesToIPad"], 700);
    EXPECT_EQ(closes, 1);
    const auto closing = lease();
    ASSERT_TRUE(closing);
    EXPECT_EQ(closing->id, session);
    EXPECT_EQ(closing->bytesToIPad, 700u);
    EXPECT_EQ(closing->phase, HandoffPhase::waiting);
    EXPECT_FALSE(closing->eligible || closing->paused || closing->dataActive);
    EXPECT_EQ(closing->quietSeconds, 0);
    EXPECT_FALSE(closing->startupGeneration || closing->retaining);
    EXPECT_FALSE(known(controlToken) || known(dataToken));
    // No tick after the end.
    rt.advance(3);
    // Three more seconds leave the lease as it was, so a finished peer no longer writes over it.
    EXPECT_EQ(lease(), closing);
}

TEST_F(HandoffPeerTest, AStartupSessionRetainsInsteadOfClosingOnlyWhenEveryConditionHolds) {
    struct Case {
        const char* name;
        bool withRelay;
        ControllerSays says;
        bool retains;
    };
    // Each case after the first breaks one condition and keeps the others. controllerInstance
    // serves only as an id that differs from the session's, and an age of 6 dates the status six
    // seconds back.
    for (const auto& c : {Case{"all hold", true, {.phase = HandoffPhase::connecting}, true},
                          Case{"no data connection", false, {.phase = HandoffPhase::connecting}, false},
                          Case{"another session", true, {.phase = HandoffPhase::connecting, .id = controllerInstance}, false},
                          Case{"session not ready", true, {.phase = HandoffPhase::connecting, .sessionReady = false}, false},
                          Case{"stale status", true, {.phase = HandoffPhase::connecting, .age = 6}, false}}) {
        SCOPED_TRACE(c.name);
        closes = 0;
        events.clear();
        startPeer(true);
        ASSERT_EQ(peer->startupGeneration(), "initial");
        if (c.withRelay) attachData();
        toConnecting();
        // toConnecting needs a good status to reach the phase, so the case's own is written after
        // it. No tick follows: the peer decides on this file when the control connection is
        // cancelled.
        controllerSays(c.says);
        queue->sync([&] { peer->control()->cancel(); });
        EXPECT_EQ(peer->retaining(), c.retains);
        EXPECT_EQ(peer->ended(), !c.retains);
        EXPECT_EQ(events.count("handoff.local_session_retained"), c.retains ? 1u : 0u);
        // This ends a retained session and must be a no-op for one that has already closed, so the
        // count is 1 either way.
        queue->sync([&] { peer->finish(); });
        EXPECT_EQ(closes, 1);
    }
}

}  // namespace
}  // namespace zd::wireless::testing
