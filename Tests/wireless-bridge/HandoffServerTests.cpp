/*
 * Runs a HandoffServer on loopback connections and a clock that the tests advance by hand. The
 * fixture starts the server on its queue and waits until both listeners are ready. Tests then hand
 * it registered connections directly, or dial the shared-pairing port where the listener's
 * handshake matters. A hello makes a waiting connection part of a session or gets it cancelled;
 * the outcome is read from connection states, registration tokens, the current peer and the
 * recorded events.
 */
#include "Tests/wireless-bridge/HandoffHarness.hpp"
#include "wireless-bridge/Bridge/HandoffServer.hpp"

namespace zd::wireless::testing {
namespace {

using shared::testing::RegistryFolder;

class HandoffServerTest : public HandoffTest {
protected:
    void SetUp() override {
        HandoffTest::SetUp();
        // A skip in the base SetUp only returns from that function. TearDown runs after a skip
        // too, hence its null check on server.
        if (IsSkipped()) return;
        server = HandoffServer::make(RegistryFolder::pairing(), folder.pairingURL(), queue, environment(),
                                     shared::net::nullServiceDiscovery());
        // Set before start, so that events of the starting listeners are counted too; the first
        // test compares this count with all events.
        server->statusDidChange = [this] { ++statusChanges; };
        queue->sync([&] { server->start(); });
        zd::testing::requireUntil(rt, [&] {
            return queue->sync([&] {
                return server->listenerSet()->legacyListenerIsReady() && server->listenerSet()->deviceListenerIsReady();
            });
        });
    }
    // Works from the inside out: the session finishes and the listeners stop on the queue, then
    // the fixture drops its own peer reference and pending work runs while the server still
    // exists. The server and the base fixture go last.
    void TearDown() override {
        if (server) {
            queue->sync([&] {
                if (server->peer()) server->peer()->finish();
                server->listenerSet()->stop();
            });
        }
        peer.reset();
        rt.runReady();
        server.reset();
        HandoffTest::TearDown();
    }

    Token registeredWithServer(const std::shared_ptr<Connection>& c, const std::string& deviceID) {
        return queue->sync([&] { return server->listenerSet()->registerConnection(deviceID, c, [c] { c->cancel(); }); });
    }
    bool knownToServer(const Token& t) {
        return queue->sync([&] { return server->listenerSet()->identity(t).has_value(); });
    }

    struct Offered {
        std::shared_ptr<Connection> ipad;
        std::shared_ptr<Connection> bridge;
        Token token;
    };
    // A connection the per-device listener admitted for the device, with the hello it sends.
    Offered offer(const std::string& deviceID, std::optional<std::string_view> kind, Uuid id = session) {
        // The token comes from the registration, so that has to precede deviceConnection. A null
        // kind sends nothing and leaves the connection waiting for its hello; otherwise settle
        // runs first, so callers can check the outcome at once.
        auto [ipad, bridge] = establishedConnection(ipadSide);
        const auto token = registeredWithServer(bridge, deviceID);
        queue->sync([&] { server->deviceConnection(bridge, deviceID, token); });
        if (kind) {
            send(ipad, HandoffWire::encode(HandoffMessage(id, std::string(*kind))));
            settle(bridge);
        }
        return {ipad, bridge, token};
    }
    // Both halves count: the server must have closed its end, and the listener set must have
    // dropped the token, or a refused connection would keep its registration.
    bool rejected(const Offered& o) { return o.bridge->state() == ConnectionState::cancelled && !knownToServer(o.token); }

    // An iPad with the shared pairing's key on its listener, through its handshake and with its
    // session opened by a "control" hello; its end.
    std::shared_ptr<Connection> sharedPairingSession() {
        // Dials the real port instead of calling the server, so the connection passes the
        // handshake pool before its hello is read.
        auto ipad = Connection::make(shared::net::Endpoint{"127.0.0.1", HandoffWire::legacyPort},
                                     WTS::parameters(RegistryFolder::pairing(), shared::net::ServiceClass::bestEffort));
        ipad->start(*queue);
        zd::testing::requireUntil(rt, [&] { return ipad->state() == ConnectionState::ready; });
        send(ipad, HandoffWire::encode(HandoffMessage(session, "control")));
        zd::testing::requireUntil(rt, [&] { return server->peer() != nullptr; });
        EXPECT_EQ(server->peer()->deviceID(), shared::testing::registryMacID);
        return ipad;
    }

    // An unstarted connection that will never be answered.
    static std::shared_ptr<Connection> unanswered() {
        return Connection::make(shared::net::Endpoint{"127.0.0.1", 1},
                                WTS::parameters(RegistryFolder::pairing(), shared::net::ServiceClass::bestEffort));
    }

    std::shared_ptr<HandoffServer> server;
    int statusChanges = 0;
};

TEST_F(HandoffServerTest, WritesItsOwnReadyEventForTheSharedPairingListenerAndTheRestUnchanged) {
    const auto all = events.all();
    for (const auto& e : all) {
        EXPECT_NE(e["event"], "listener_ready");
        if (e["event"] == "handoff.listener_ready") {
            // Comparing the whole object rules out extra keys, even the service that the other
            // events must carry. The time is copied from the event itself, so its value is not
            // checked.
            EXPECT_EQ(e, (Json{{"event", "handoff.listener_ready"}, {"time", e["time"]}, {"protocol", 1}}));
        } else {
            EXPECT_EQ(e["service"], "handoff") << e.dump();
        }
    }
    EXPECT_EQ(events.count("handoff.listener_ready"), 1u);
    EXPECT_EQ(events.last("device_listener_ready")["port"], 52090);
    EXPECT_EQ(statusChanges, int(all.size()));
    EXPECT_EQ(queue->sync([&] { return server->listenerStatus(); }).legacy.state, "ready");
}

TEST_F(HandoffServerTest, LimitsTheConnectionsWaitingForTheirHelloPerListener) {
    const auto mac = shared::testing::registryMacID;
    std::vector<std::pair<std::shared_ptr<Connection>, Token>> device, legacy;
    const auto offerDevice = [&] {
        auto c = unanswered();
        const auto t = registeredWithServer(c, deviceA());
        queue->sync([&] { server->deviceConnection(c, deviceA(), t); });
        device.emplace_back(c, t);
    };
    // Through its handshake, as the pool of handshakes hands it on.
    std::vector<std::shared_ptr<Connection>> legacyIPads;
    const auto offerLegacy = [&] {
        auto [ipad, bridge] = establishedConnection(ipadSide);
        legacyIPads.push_back(ipad);
        const auto t = registeredWithServer(bridge, mac);
        queue->sync([&] { server->legacyReady(bridge, t); });
        legacy.emplace_back(bridge, t);
    };
    // Eight device connections may wait and the ninth is cancelled. Four shared-pairing ones still
    // get in after that, 8 + 4 = 12, and the fifth is cancelled; counted against the device limit,
    // none would.
    for (int i = 0; i < 9; ++i) offerDevice();
    EXPECT_EQ(server->pendingCount(), 8u);
    EXPECT_EQ(device.back().first->state(), ConnectionState::cancelled);
    EXPECT_FALSE(knownToServer(device.back().second));
    for (int i = 0; i < 5; ++i) offerLegacy();
    rt.runReady();
    EXPECT_EQ(server->pendingCount(), 12u);
    EXPECT_EQ(legacy.back().first->state(), ConnectionState::cancelled);
    // A device connection is judged by all that wait; the shared-pairing one by its own kind.
    offerDevice();
    EXPECT_EQ(device.back().first->state(), ConnectionState::cancelled);

    // A shared-pairing connection without a registered identity.
    auto stranger = unanswered();
    queue->sync([&] { server->legacyConnection(stranger, Token{Uuid::random()}); });
    EXPECT_EQ(stranger->state(), ConnectionState::cancelled);

    // Ten seconds later none of them waits any more.
    rt.advance(HandoffServer::helloTimeout - 0.1);
    EXPECT_EQ(server->pendingCount(), 12u);
    rt.advance(0.1);
    EXPECT_EQ(server->pendingCount(), 0u);
    for (const auto& [c, t] : device) EXPECT_FALSE(knownToServer(t));
    for (const auto& [c, t] : legacy) EXPECT_FALSE(knownToServer(t));
    EXPECT_EQ(events.count("handoff.control_ready"), 0u);
}

TEST_F(HandoffServerTest, SharedPairingConnectionsWaitForTheirHandshakeInAPoolOfTheirOwn) {
    // More silent peers of another address than the pool gives one source: its oldest give way,
    // and none waits for a hello.
    std::vector<std::shared_ptr<Connection>> silent;
    const std::size_t pool = shared::PerDeviceListenerSet::defaultAdmissionLimit;
    const std::size_t silentCount = pool + 3;
    for (std::size_t i = 0; i < silentCount; ++i) {
        silent.push_back(Connection::make(shared::net::Endpoint{"127.0.0.1", HandoffWire::legacyPort},
                                          shared::testing::from("127.0.0.2", shared::net::Parameters::plainTcp())));
        silent.back()->start(*queue);
    }
    // The count rests at the pool size although three more connect, as the oldest are pushed out.
    // pendingCount stays 0 because it covers only connections waiting for a hello.
    zd::testing::requireUntil(rt, [&] { return queue->sync([&] { return server->pendingHandshakes(); }) == pool; });
    EXPECT_EQ(server->pendingCount(), 0u);

    // The iPad with the shared key gets its session all the same.
    auto ipad = sharedPairingSession();

    // The silent ones are gone after their own, short time-out.
    rt.advance(shared::PerDeviceListenerSet::defaultAdmissionTimeout);
    EXPECT_EQ(queue->sync([&] { return server->pendingHandshakes(); }), 0u);
    EXPECT_TRUE(server->peer());
    queue->sync([&] { ipad->cancel(); });
    for (auto& c : silent) c->cancel();
}

TEST_F(HandoffServerTest, ALateHelloFindsItsConnectionGone) {
    auto waiting = offer(deviceA(), std::nullopt);
    rt.advance(HandoffServer::helloTimeout);
    EXPECT_TRUE(rejected(waiting));
    queue->sync([&] { waiting.ipad->send(HandoffWire::encode(HandoffMessage(session, "control"))); });
    rt.runReady();
    EXPECT_FALSE(server->peer());
}

TEST_F(HandoffServerTest, RoutesEachHelloToItsSession) {
    auto control = offer(deviceA(), HandoffKind::control);
    ASSERT_TRUE(server->peer());
    EXPECT_EQ(server->peer()->id(), session);
    EXPECT_EQ(events.count("handoff.control_ready"), 1u);

    const Uuid other = *Uuid::parse("99999999-2222-4333-8444-555555555555");
    const auto deviceB = shared::testing::deviceIDFor(2);
    // A data hello joins only if both its session ID and its device match the running session. The
    // first line has another ID, the second and fourth another device, and the third a kind the
    // server does not know.
    EXPECT_TRUE(rejected(offer(deviceA(), HandoffKind::data, other)));
    EXPECT_TRUE(rejected(offer(deviceB, HandoffKind::data)));
    EXPECT_TRUE(rejected(offer(deviceA(), "teleport")));
    EXPECT_TRUE(rejected(offer(shared::testing::deviceIDFor(9), HandoffKind::data)));
    // A session that runs and does not retain keeps its place.
    EXPECT_TRUE(rejected(offer(deviceB, HandoffKind::control, other)));
    EXPECT_EQ(server->peer()->id(), session);
    EXPECT_FALSE(server->peer()->relay());

    auto data = offer(deviceA(), HandoffKind::data);
    EXPECT_FALSE(rejected(data));
    zd::testing::requireUntil(rt, [&] { return events.count("rfb_relay_ready") == 1; });
    EXPECT_TRUE(server->peer()->relay());

    // Once the session finishes the server forgets it.
    queue->sync([&] { control.ipad->cancel(); });
    zd::testing::requireUntil(rt, [&] { return !server->peer(); });
    EXPECT_EQ(events.count("handoff.control_closed"), 1u);
}

TEST_F(HandoffServerTest, TakesAHelloOnTheSharedPairingListenerAfterItsHandshake) {
    auto ipad = sharedPairingSession();
    queue->sync([&] { ipad->cancel(); });
}

TEST_F(HandoffServerTest, ANewHelloReplacesARetainingSession) {
    auto control = offer(deviceA(), HandoffKind::startup);
    // The harness helpers used below work on the fixture's peer and ipadControl, so both are
    // pointed at the session the server made.
    peer = server->peer();
    ipadControl = control.ipad;
    ASSERT_TRUE(peer && peer->startupGeneration());
    queue->sync([&] { readFromBridge(); });
    ipadSays(HandoffKind::streaming);
    offer(deviceA(), HandoffKind::data);
    zd::testing::requireUntil(rt, [&] { return peer->relay() && events.count("rfb_relay_ready") == 1; });
    toConnecting();
    tick(ControllerSays{.phase = HandoffPhase::confirmed});
    ASSERT_TRUE(peer->retaining());
    const auto old = peer;

    const Uuid next = *Uuid::parse("99999999-2222-4333-8444-555555555555");
    // A retaining session gives way to a new control hello, unlike the running one in
    // RoutesEachHelloToItsSession. The ID in the close event shows which of the two sessions
    // ended.
    auto newcomer = offer(deviceA(), HandoffKind::control, next);
    EXPECT_FALSE(rejected(newcomer));
    EXPECT_TRUE(old->ended());
    EXPECT_EQ(events.last("handoff.control_closed")["id"], session.string());
    ASSERT_TRUE(server->peer());
    EXPECT_EQ(server->peer()->id(), next);
    peer = server->peer();
}

}  // namespace
}  // namespace zd::wireless::testing
