/*
 * Drives one relay at a time between a loopback client that plays the iPad and a connection that
 * plays the screen-sharing server, and checks the bytes passed, the counts, the events and the
 * reason for the end. The fixture opens the listener, wraps its side of the connection in a relay
 * and starts that on the queue. Tests then wait for awaitScreen() before they use the screen side,
 * and for awaitEnd() before they read the closing event. Time-outs, idle checks and samples are
 * reached by advancing the clock.
 */
#include <sys/socket.h>

#include "Tests/wireless-bridge/Harness.hpp"

namespace zd::wireless::testing {
namespace {

// Keeps the relay and the iPad's end of its connection as members, so that both outlive the helper
// that made them. closedCalls checks that an end is told once, whatever caused it.
class RelayTest : public BridgeNetworkTest {
protected:
    // Ends a relay the test left running before it is released. For one that has already ended,
    // finish() does nothing.
    void TearDown() override {
        if (relay) queue->sync([&] { relay->finish("test_over"); });
        relay.reset();
        BridgeNetworkTest::TearDown();
    }

    // A relay started on a connection of the iPad listener as the shared-pairing listener hands it
    // over (unstarted), or as the per-device listener does (already established).
    void startRelay(bool established = false, shared::net::Parameters client = tlsClient()) {
        listener = ipadListener(tlsServer());
        auto [client_, bridgeSide] = ipadConnection(listener, std::move(client));
        ipad = client_;
        if (established) {
            // startReady() is for a connection whose handshake is over, so the bridge side is
            // brought to ready first. In the other case the relay starts the connection itself.
            bridgeSide->start(*queue);
            zd::testing::requireUntil(rt, [&] { return bridgeSide->state() == ConnectionState::ready; });
        }
        relay = Relay::make(bridgeSide, queue);
        // Set before the start, so that an end during set-up is counted too.
        relay->closed = [this] { ++closedCalls; };
        queue->sync([&] { established ? relay->startReady() : relay->start(); });
    }
    // The relay's screen-sharing side has been accepted and is ready.
    void awaitScreen() {
        // The relay's own report is not enough: tests use screenSide[0] next, so the accepted
        // connection must be there as well.
        zd::testing::requireUntil(rt, [&] { return !screenSide.empty() && events.count("rfb_relay_ready") == 1; });
    }
    void awaitEnd() {
        zd::testing::requireUntil(rt, [&] { return relay->ended(); });
    }
    Json endEvent(std::string_view reason) const { return events.last(reason); }

    std::shared_ptr<Listener> listener;
    std::shared_ptr<Connection> ipad;
    std::shared_ptr<Relay> relay;
    int closedCalls = 0;
};

TEST_F(RelayTest, PassesBytesUnchangedBothWaysWithExactCounts) {
    listenForScreenSharing();
    startRelay();
    awaitScreen();
    ASSERT_EQ(events.count("wireless_tls_ready"), 1u);
    EXPECT_EQ(events.last("wireless_tls_ready")["interfaces"], Json::array({"lo"}));

    // The server speaks first; the signal comes before the send completes and the count after it.
    std::vector<std::string> order;
    relay->onServerBytes = [&] { order.push_back("server:" + std::to_string(relay->bytesToIPad())); };
    relay->onProgress = [&](std::int64_t toIPad, std::int64_t toMac) {
        order.push_back("progress:" + std::to_string(toIPad) + "/" + std::to_string(toMac));
    };
    const Data greeting = bytesOf("RFB 003.008\n");
    send(screenSide[0], greeting);
    EXPECT_EQ(receive(ipad, greeting.size()), greeting);
    zd::testing::requireUntil(rt, [&] { return order.size() == 2; });
    // The greeting is 12 bytes long. When its arrival is signalled the count is still 0, and it
    // becomes 12 once the send to the iPad has completed.
    EXPECT_EQ(order, (std::vector<std::string>{"server:0", "progress:12/0"}));
    // Both handlers refer to the local order vector and would add to it for each chunk of the
    // large transfers below.
    relay->onServerBytes = nullptr;
    relay->onProgress = nullptr;

    // Several megabytes in both directions at once, with 17 and 5 bytes over, so the data needs
    // many reads and does not end on a round size. Different patterns would reveal bytes that went
    // to the wrong side.
    const Data up = patterned(3 * 1024 * 1024 + 17, 1);
    const Data down = patterned(2 * 1024 * 1024 + 5, 2);
    send(ipad, up);
    send(screenSide[0], down);
    EXPECT_EQ(receive(screenSide[0], up.size()), up);
    EXPECT_EQ(receive(ipad, down.size()), down);
    // A count follows the completed send, so the receiver can hold the last bytes before the relay
    // has counted them.
    zd::testing::requireUntil(rt, [&] { return relay->bytesToMac() == std::int64_t(up.size()); });
    EXPECT_EQ(relay->bytesToIPad(), std::int64_t(greeting.size() + down.size()));

    // The iPad ends its stream: one event with both counts, one closed call.
    queue->sync([&] { ipad->sendFinal({}); });
    awaitEnd();
    const auto end = endEvent("stream_eof");
    ASSERT_FALSE(end.is_null()) << events.names().back();
    EXPECT_EQ(end["bytesToIPad"], greeting.size() + down.size());
    EXPECT_EQ(end["bytesToMac"], up.size());
    EXPECT_EQ(closedCalls, 1);
    // A second finish() with another reason must change nothing: no event under that name and no
    // second closed call.
    queue->sync([&] { relay->finish("again"); });
    EXPECT_EQ(events.count("again"), 0u);
    EXPECT_EQ(closedCalls, 1);
}

TEST_F(RelayTest, AnEstablishedConnectionReportsItsDataReadyAndRelays) {
    listenForScreenSharing();
    startRelay(true);
    const auto ready = events.last("handoff.data_ready");
    ASSERT_FALSE(ready.is_null());
    EXPECT_EQ(ready["id"], relay->id().string());
    EXPECT_EQ(ready["interfaces"], Json::array({"lo"}));
    awaitScreen();
    // The handshake was over before the relay got the connection, so handoff.data_ready takes the
    // place of this event.
    EXPECT_EQ(events.count("wireless_tls_ready"), 0u);
    send(ipad, bytesOf("hello"));
    EXPECT_EQ(receive(screenSide[0], 5), bytesOf("hello"));

    // The iPad connection ending by its own state (here: cancelled under the relay).
    queue->sync([&] { relay->wireless()->cancel(); });
    awaitEnd();
    EXPECT_EQ(events.last("wireless_stream_ended")["bytesToMac"], 5);
    EXPECT_EQ(closedCalls, 1);
}

// A client of TLS 1.2 with another pre-shared-key suite, which the listener also allows.
shared::net::Parameters suiteOnly(std::uint16_t suite, bool server) {
    // The server allows the usual suite and the other one, while the client offers just the other.
    // The handshake therefore succeeds, and it is left to the relay to turn the connection away.
    shared::net::TlsOptions tls;
    const auto c = credentialFor(1);
    tls.psks = {{c.identity, c.key}};
    tls.cipherSuites = server ? std::vector<std::uint16_t>{WTS::cipher, suite} : std::vector<std::uint16_t>{suite};
    return shared::net::Parameters::withTls(std::move(tls));
}

// Each case starts its own relay and brings about one end. The loop then checks that the reason's
// event came once and last, with both counts at 0 and one closed call.
TEST_F(RelayTest, EndsWithTheReasonOfItsCause) {
    struct Case {
        const char* name;
        std::function<void()> cause;
        std::string_view reason;
    };
    const std::vector<Case> cases = {
        {"another cipher suite",
         [this] {
             listener = ipadListener(suiteOnly(0x00A9, true));
             [[maybe_unused]] auto [ipad, bridgeSide] = ipadConnection(listener, suiteOnly(0x00A9, false));
             relay = Relay::make(bridgeSide, queue);
             relay->closed = [this] { ++closedCalls; };
             queue->sync([&] { relay->start(); });
         },
         RelayEnd::tlsRejected},
        {"an identity the listener does not know",
         [this] {
             // The key belongs to a credential the listener was not given, so the handshake fails
             // and the relay sees its iPad connection end before TLS is ready.
             const auto other = credentialFor(2);
             startRelay(false, WTS::clientParameters(other.identity, other.key, shared::net::ServiceClass::bestEffort));
         },
         RelayEnd::wirelessStreamEnded},
        {"screen sharing off",
         [this] {
             // Nobody listens on the screen-sharing side here. TLS becomes ready but the set-up
             // cannot finish, and the relay must still be open 0.1 s before the limit and end at
             // it.
             startRelay();
             zd::testing::requireUntil(rt, [&] { return events.count("wireless_tls_ready") == 1; });
             rt.advance(Relay::setupTimeout - 0.1);
             EXPECT_FALSE(relay->ended());
             rt.advance(0.1);
         },
         RelayEnd::setupTimeout},
        {"the server resets its connection",
         [this] {
             listenForScreenSharing();
             startRelay();
             awaitScreen();
             // A close with a zero linger time is a reset.
             queue->sync([&] {
                 const linger reset{1, 0};
                 ::setsockopt(screenSide[0]->socketDescriptor(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
                 screenSide[0]->cancel();
             });
         },
         RelayEnd::localStreamEnded},
        {"the server closes its stream",
         [this] {
             listenForScreenSharing();
             startRelay();
             awaitScreen();
             // An orderly end of the stream gives streamEOF, where the reset in the case before
             // gives localStreamEnded.
             queue->sync([&] { screenSide[0]->sendFinal({}); });
         },
         RelayEnd::streamEOF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        events.clear();
        closedCalls = 0;
        c.cause();
        awaitEnd();
        ASSERT_EQ(events.count(c.reason), 1u) << ::testing::PrintToString(events.names());
        EXPECT_EQ(events.names().back(), c.reason);
        EXPECT_EQ(events.last(c.reason)["bytesToIPad"], 0);
        EXPECT_EQ(events.last(c.reason)["bytesToMac"], 0);
        EXPECT_EQ(closedCalls, 1);
        queue->sync([&] { relay->finish("again"); });
        relay.reset();
        // The next case needs a clean start: the old screen connections and their listener go, so
        // that the port can be listened on again and screenSide[0] is the new relay's. runReady
        // lets the cancellations finish first.
        for (auto& s : screenSide) s->cancel();
        screenSide.clear();
        if (screenListener) screenListener->cancel();
        screenListener.reset();
        rt.runReady();
    }
}

TEST_F(RelayTest, RefusesAFirstChunkThatBeginsLikeADeviceProof) {
    listenForScreenSharing();
    // A first chunk is refused when it begins with "OVDP" or is itself a beginning of it, as "OV"
    // is, since the rest could still follow. "OVDX" differs at its fourth byte and passes.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"OVDP\x01rest-of-a-proof", true}, {"OVDP", true}, {"OV", true}, {"OVDX", false}, {"RFB 003.008\n", false}};
    for (const auto& [first, refused] : cases) {
        SCOPED_TRACE(first);
        events.clear();
        startRelay();
        awaitScreen();
        send(ipad, bytesOf(first));
        if (refused) {
            awaitEnd();
            EXPECT_EQ(events.names().back(), RelayEnd::duplicateProof);
            // The refused chunk must not have reached the screen-sharing server, not even in part.
            EXPECT_EQ(relay->bytesToMac(), 0);
        } else {
            // Each round adds one accepted connection to screenSide, so the current relay's is the
            // last.
            EXPECT_EQ(receive(screenSide.back(), first.size()), bytesOf(first));
            // Only the first chunk is examined.
            send(ipad, bytesOf("OVDP"));
            EXPECT_EQ(receive(screenSide.back(), 4), bytesOf("OVDP"));
            EXPECT_FALSE(relay->ended());
            queue->sync([&] { relay->finish("test_over"); });
        }
        relay.reset();
    }
}

TEST_F(RelayTest, EndsAfterThreeHundredSecondsWithoutASendAtTheNextCheck) {
    listenForScreenSharing();
    startRelay();
    awaitScreen();
    rt.advance(100);
    send(ipad, bytesOf("x"));
    EXPECT_EQ(receive(screenSide[0], 1), bytesOf("x"));
    // Last progress at 100 s: the checks at 30 s steps first see 300 s of quiet at 420 s.
    rt.advance(319.9);
    rt.runReady();
    EXPECT_FALSE(relay->ended());
    rt.advance(0.2);
    EXPECT_TRUE(relay->ended());
    EXPECT_EQ(events.names().back(), RelayEnd::idleTimeout);
    EXPECT_EQ(events.last("idle_timeout")["bytesToMac"], 1);
}

TEST_F(RelayTest, SamplesTheTransportTwelveTimesInTwoMinutes) {
    listenForScreenSharing();
    startRelay();
    awaitScreen();
    const Data down = patterned(200000, 3);
    send(screenSide[0], down);
    EXPECT_EQ(receive(ipad, down.size()), down);
    // Fourteen intervals are two more than there are samples, which shows that sampling stops
    // after the twelfth.
    for (int i = 0; i < 14; ++i) {
        rt.advance(Relay::sampleInterval);
        rt.runReady();
    }
    const auto all = events.all();
    std::vector<int> samples;
    for (const auto& e : all)
        if (e["event"] == "tcp_path_sample") samples.push_back(e["sample"].get<int>());
    EXPECT_EQ(samples, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));

    Json first;
    for (const auto& e : all)
        if (e["event"] == "tcp_path_sample" && e["sample"] == 1) first = e;
    EXPECT_NEAR(first["durationSeconds"].get<double>(), 10.0, 1e-6);
    EXPECT_GE(first["peakSendCompletionMilliseconds"].get<double>(), 0.0);
    ASSERT_EQ(first["paths"].size(), 1u);
    const auto path = first["paths"][0];
    EXPECT_EQ(path["interface"], "lo");
    // TLS adds its records to what the relay passed on.
    EXPECT_GE(path["sentBytes"].get<std::uint64_t>(), down.size());
    EXPECT_EQ(path["outOfOrderBytes"], 0);
    // A reading may be null, but a number has to be above zero.
    for (const char* key : {"smoothedRTTMilliseconds", "minimumRTTMilliseconds", "rttVarianceMilliseconds"})
        EXPECT_TRUE(path[key].is_null() || path[key].get<double>() > 0) << key;
    // A later window without traffic sends nothing.
    Json quiet;
    for (const auto& e : all)
        if (e["event"] == "tcp_path_sample" && e["sample"] == 5) quiet = e;
    // Sample 5 covers its own window alone. A running total would still show the bytes sent during
    // the first one.
    EXPECT_EQ(quiet["paths"][0]["sentBytes"], 0);
}

TEST_F(RelayTest, RetainsTheScreenSharingSideOnlyOnceNothingIsInFlightToTheIPad) {
    listenForScreenSharing();
    startRelay();
    awaitScreen();
    bool triedInFlight = false, retainedAfter = false;
    // This signal comes before the send to the iPad completes, so the frame is still on its way
    // and retaining has to be refused. Otherwise the iPad's connection would be closed with the
    // frame undelivered.
    relay->onServerBytes = [&] {
        relay->retainPausedLocal();
        triedInFlight = !relay->retainingLocal();
    };
    // Progress is told after the send has completed, so nothing is in flight and the same call now
    // succeeds. The early return keeps a later progress call from trying again.
    relay->onProgress = [&](std::int64_t, std::int64_t) {
        if (retainedAfter) return;
        relay->retainPausedLocal();
        retainedAfter = relay->retainingLocal();
    };
    send(screenSide[0], bytesOf("frame"));
    EXPECT_EQ(receive(ipad, 5), bytesOf("frame"));
    zd::testing::requireUntil(rt, [&] { return retainedAfter; });
    EXPECT_TRUE(triedInFlight);
    EXPECT_EQ(events.count("handoff.local_session_retained"), 1u);
    // Retaining gives up the iPad's connection and keeps just the screen-sharing one.
    zd::testing::requireUntil(rt, [&] { return relay->wireless()->state() == ConnectionState::cancelled; });

    // The screen-sharing side stays open and unread, also past the idle limit.
    send(screenSide[0], bytesOf("more"));
    rt.advance(Relay::idleLimit + 60);
    rt.runReady();
    EXPECT_FALSE(relay->ended());
    EXPECT_EQ(relay->local()->state(), ConnectionState::ready);
    // Still the 5 bytes of "frame": the 4 of "more" wait unread, and the idle limit does not end a
    // retained relay.
    EXPECT_EQ(relay->bytesToIPad(), 5);
    queue->sync([&] { relay->retainPausedLocal(); });
    EXPECT_EQ(events.count("handoff.local_session_retained"), 1u);

    // A retained relay still ends in the usual way, with its event, its counts and one closed
    // call, and this is what closes the kept screen-sharing connection.
    queue->sync([&] { relay->finish(RelayEnd::handoffCommitted); });
    EXPECT_EQ(events.last("handoff_committed")["bytesToIPad"], 5);
    EXPECT_EQ(closedCalls, 1);
    zd::testing::requireUntil(rt, [&] { return relay->local()->state() == ConnectionState::cancelled; });
}

}  // namespace
}  // namespace zd::wireless::testing
