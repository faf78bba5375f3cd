/*
 * Runs the connection status client against fake Macs on loopback sockets and checks which
 * endpoint it asks, when it switches or gives up, and which answers it accepts. The sockets are
 * real but time is virtual, so tests wait for socket events with requireUntil and move the clock
 * with advance or pass. StatusClient supplies the listeners and records the outcome in results,
 * startedAt and endedAt. Browsing adds a discovery whose results the test delivers by hand. Client
 * calls run on the queue, and an outcome of nullopt means that the query ended with nothing.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Shared/Companion/ConnectionStatusClient.hpp"
#include "Shared/Status/ConnectionStatusWire.hpp"
#include "Shared/Trust/DeviceProofGate.hpp"
#include "Support/ByteOrder.hpp"
#include "Tests/Shared/Net/VirtualLoopback.hpp"
#include "Tests/Shared/Pairing/RegistryFixtures.hpp"

namespace zd::shared::testing {
namespace {

namespace WTS = WirelessTransportSecurity;
namespace Wire = ConnectionStatusWire;
using net::ServiceClass;
using Link = ConnectionObservation::Link;
using Result = std::optional<ConnectionObservation>;

// Legacy listeners and legacy clients are both keyed from this one record, so their handshakes
// agree.
const WirelessPairing sharedPairing{registryMacID, keyFor(0)};

// Fixes everything but the ages, so a test can state its expected outcome as observed(1) and
// compare whole observations.
ConnectionObservation observed(double age, std::optional<double> universalAge = std::nullopt) {
    auto o = ConnectionObservation::make(Link::connected, true, age);
    o.macPreparation = ConnectionObservation::MacPreparation::configured;
    o.universal = Link::disconnected;
    o.universalAge = universalAge;
    o.connectedTargetIDs = std::vector<std::string>{"6F1A2B3C-0000-4000-8000-00000000000A"};
    return o;
}

Data rawFrame(const std::string& body) { return lengthPrefixed(body); }

// A status listener that speaks the wire and can be told to misbehave: what it answers to each
// request (nothing: it never answers), after how much virtual time, and whether it wants the device
// proof first.
struct FakeMac {
    // The default reply repeats the request's id, without which the client would reject it.
    // Returning nullopt leaves the connection open and unanswered.
    std::function<std::optional<Data>(const Wire::Request&)> answer = [](const Wire::Request& r) {
        return Wire::frame(Wire::Reply(r.id, observed(1)));
    };
    double delay = 0;
    std::vector<Wire::Request> requests;
    std::vector<std::string> proven;
    std::vector<double> acceptedAt;
    // The server ends of the connections, held here so that a test can watch them close and the
    // teardown can cancel them.
    std::vector<std::shared_ptr<Connection>> ends;
};

// A discovery that browses only what the test hands it.
class FakeDiscovery : public net::ServiceDiscovery {
public:
    struct Browsing : net::Browse {
        // The flag follows the lifetime of the returned browse object, so active turning false
        // shows that the client has let go of its browse.
        explicit Browsing(FakeDiscovery& d) : d(d) { d.active = true; }
        ~Browsing() override { d.active = false; }
        FakeDiscovery& d;
    };
    bool isAvailable() const override { return true; }
    std::unique_ptr<net::Advertisement> advertise(Queue&, net::ServiceName, net::Port,
                                                  net::AdvertisingHandler) override {
        ADD_FAILURE() << "the client advertises nothing";
        return nullptr;
    }
    std::unique_ptr<net::Browse> browse(Queue&, std::string type, std::string domain, net::BrowseResultsHandler r,
                                        net::BrowserStateHandler s) override {
        browsed.push_back(type + " " + domain);
        // The handlers stay stored after the browse has ended, which allows a test to deliver a
        // result too late.
        results = std::move(r);
        state = std::move(s);
        return std::make_unique<Browsing>(*this);
    }
    std::vector<std::string> browsed;
    bool active = false;
    net::BrowseResultsHandler results;
    net::BrowserStateHandler state;
};

// An empty endpoint list stands for a service that was seen but not yet resolved.
net::BrowseResult found(std::string name, std::vector<net::Endpoint> endpoints) {
    return net::BrowseResult{{std::move(name), std::string(Wire::serviceType)}, "lo", std::move(endpoints)};
}

class StatusClient : public VirtualLoopback {
protected:
    void TearDown() override {
        // The client is released on its own queue, and first, so that it does not react to the
        // server connections being cancelled below.
        if (client) queue->sync([&] { client.reset(); });
        gate.reset();
        for (auto* mac : {&legacyMac, &deviceMac, &otherMac})
            for (auto& c : mac->ends) c->cancel();
        for (auto& c : hanging) c->cancel();
        VirtualLoopback::TearDown();
    }

    void serve(FakeMac& mac, std::shared_ptr<Connection> c) {
        mac.ends.push_back(c);
        // The callback holds the connection itself, which keeps it alive until the request has
        // arrived or failed.
        Wire::receive<Wire::Request>(c, [this, &mac, c](std::optional<Wire::Request> request) {
            if (!request) return c->cancel();
            mac.requests.push_back(*request);
            auto bytes = mac.answer(*request);
            if (!bytes) return;
            // The delay runs on virtual time: with 0.6 the reply stays back until the test has
            // advanced the clock that far.
            queue->after(mac.delay, [c, bytes = std::move(*bytes)] { c->send(bytes); });
        });
    }
    // Keyed with the shared pairing record.
    net::Endpoint legacyStatus(FakeMac& mac) {
        auto l = listen(WTS::serverParameters({CredentialPair{sharedPairing.id, sharedPairing.key}},
                                              ServiceClass::bestEffort),
                        [this, &mac](std::shared_ptr<Connection> c) {
                            // Recorded when the TCP connection is taken, before the handshake, so
                            // a connection whose handshake fails counts as well.
                            mac.acceptedAt.push_back(rt.now());
                            c->start(*queue);
                            serve(mac, std::move(c));
                        });
        return {"127.0.0.1", *l->port()};
    }
    // Keyed with each iPad's own key; serves only after the device proof.
    net::Endpoint deviceStatus(FakeMac& mac) {
        // The gate takes over accepted connections and hands one to serve after the proof,
        // together with the proven device ID. A failed proof therefore leaves both proven and
        // requests empty.
        gate = DeviceProofGate::make(
            *queue, 8, 5, [] { return std::optional(registryWith(2)); },
            [this, &mac](std::shared_ptr<Connection> c, const std::string& id) {
                mac.proven.push_back(id);
                serve(mac, std::move(c));
            });
        auto l = listen(WTS::serverParameters(registryWith(2).validatedCredentials(), ServiceClass::bestEffort),
                        [this, &mac](std::shared_ptr<Connection> c) {
                            mac.acceptedAt.push_back(rt.now());
                            gate->accept(std::move(c));
                        });
        return {"127.0.0.1", *l->port()};
    }
    // Takes the TCP connection and never says a word: no secure link ever comes.
    net::Endpoint silent(std::vector<double>& acceptedAt) {
        auto l = listen(net::Parameters::plainTcp(), [this, &acceptedAt](std::shared_ptr<Connection> c) {
            acceptedAt.push_back(rt.now());
            c->start(*queue);
            // Held so that the silence lasts: the connection stays open from this side until the
            // teardown.
            hanging.push_back(std::move(c));
        });
        return {"127.0.0.1", *l->port()};
    }
    // Nothing listens there: connecting is refused.
    net::Endpoint refusing() {
        // Listening for a moment yields a port number that was free, which is then given up again.
        auto l = listen(net::Parameters::plainTcp(), [](std::shared_ptr<Connection> c) { c->cancel(); });
        const net::Endpoint e{"127.0.0.1", *l->port()};
        l->cancel();
        // Waits for the listener to be really gone; a client that connects earlier might still be
        // accepted.
        zd::testing::requireUntil(rt, [&] { return l->state() == ListenerState::cancelled; });
        return e;
    }

    void start(std::shared_ptr<ConnectionStatusClient> c, std::optional<net::Endpoint> endpoint,
               std::optional<net::Endpoint> fallback) {
        client = std::move(c);
        // Taken before the client starts, so a query that needs no virtual time ends with endedAt
        // exactly equal to it.
        startedAt = rt.now();
        queue->sync([&] {
            client->start(endpoint, fallback, [this](Result r) {
                // The client has already stopped when its caller hears from it.
                EXPECT_TRUE(queue->isCurrent());
                // Appended rather than assigned, so that a second call of the completion would
                // show up in the count.
                results.push_back(std::move(r));
                endedAt = rt.now();
            });
        });
    }
    std::shared_ptr<ConnectionStatusClient> legacyClient(ConnectionStatusClient::Environment env = {}) {
        return ConnectionStatusClient::make(*queue, sharedPairing, std::move(env));
    }
    void awaitResult() { zd::testing::requireUntil(rt, [&] { return !results.empty(); }); }
    // Nothing until `seconds` after the start, then the query ends with nothing right then.
    void expectNothingAt(double seconds) {
        // Stops a hundredth of a second short of the deadline, counted from the start of the
        // query. After a switch at 2 s, expectNothingAt(8) passes 5.99 s, finds no result, and
        // then lets the last 0.01 s go by.
        pass(seconds - (rt.now() - startedAt) - 0.01);
        EXPECT_TRUE(results.empty());
        rt.advance(0.01);
        awaitResult();
        EXPECT_EQ(results, std::vector<Result>{std::nullopt});
        EXPECT_DOUBLE_EQ(endedAt - startedAt, seconds);
    }
    // Reads what the peer still sends until it closes.
    void awaitClosedByPeer(const std::shared_ptr<Connection>& c) {
        bool closed = false;
        // Calls itself again after each piece of data, such as handshake bytes, and stops when a
        // receive brings no data, the end of the stream or an error.
        std::function<void()> next = [&] {
            c->receive(1, 65536, [&](net::Received r) {
                if (!r.data || r.isComplete || r.error) {
                    closed = true;
                } else {
                    next();
                }
            });
        };
        queue->sync(next);
        zd::testing::requireUntil(rt, [&] { return closed; });
    }
    // Lets virtual time pass in small steps, so that real sockets can answer in between.
    void pass(double seconds) {
        // One large advance would fire the timers before any socket had a chance to answer.
        // pass(10) moves 0.1 s at a time and runs the ready work five times after each step.
        for (int i = 0; i < 100; ++i) {
            rt.advance(seconds / 100);
            for (int j = 0; j < 5; ++j) rt.runReady();
        }
    }

    FakeMac legacyMac, deviceMac, otherMac;
    std::shared_ptr<DeviceProofGate> gate;
    std::vector<std::shared_ptr<Connection>> hanging;
    std::shared_ptr<ConnectionStatusClient> client;
    std::vector<Result> results;
    // The start value of -1 cannot equal a start time, so a completion that was not called is not
    // mistaken for an immediate one.
    double startedAt = 0, endedAt = -1;
};

TEST_F(StatusClient, ALegacyQueryAsksOnceAndRaisesTheAgesByTheRoundTrip) {
    const auto endpoint = legacyStatus(legacyMac);
    legacyMac.delay = 0.6;
    legacyMac.answer = [](const Wire::Request& r) { return Wire::frame(Wire::Reply(r.id, observed(10, 3))); };
    start(legacyClient(), endpoint, std::nullopt);
    // The reply's timer is set when the request arrives. Advancing the clock before that would not
    // count towards the delay, and the reply would stay away.
    zd::testing::requireUntil(rt, [&] { return !legacyMac.requests.empty(); });
    rt.advance(0.6);
    awaitResult();

    ASSERT_EQ(legacyMac.requests.size(), 1u);
    EXPECT_EQ(legacyMac.requests[0].version, 1);
    EXPECT_EQ(legacyMac.requests[0].kind, "status");
    EXPECT_EQ(legacyMac.requests[0].id, client->id());
    ASSERT_EQ(results.size(), 1u);
    ASSERT_TRUE(results[0]);
    auto expected = observed(10.6, 3.6);
    // Uptime is around 1000 s, so the difference carries its rounding.
    EXPECT_NEAR(results[0]->age, 10.6, 1e-9);
    EXPECT_NEAR(*results[0]->universalAge, 3.6, 1e-9);
    // The ages were compared with a tolerance above, so they are copied over to let the remaining
    // fields be compared exactly.
    expected.age = results[0]->age;
    expected.universalAge = results[0]->universalAge;
    EXPECT_EQ(*results[0], expected);

    // Used once: a second start asks nobody and calls nothing.
    queue->sync([&] { client->start(endpoint, std::nullopt, [](Result) { ADD_FAILURE(); }); });
    pass(10);
    EXPECT_EQ(legacyMac.acceptedAt.size(), 1u);
    EXPECT_EQ(results.size(), 1u);
}

TEST_F(StatusClient, AReplyTooOldOnceTheRoundTripIsAddedGivesNothing) {
    const auto endpoint = legacyStatus(legacyMac);
    legacyMac.delay = 0.6;
    // The age comes to 14.5 + 0.6 = 15.1 s and is refused, whereas the 10.6 s of the previous test
    // is accepted.
    legacyMac.answer = [](const Wire::Request& r) { return Wire::frame(Wire::Reply(r.id, observed(14.5))); };
    start(legacyClient(), endpoint, std::nullopt);
    zd::testing::requireUntil(rt, [&] { return !legacyMac.requests.empty(); });
    rt.advance(0.6);
    awaitResult();
    EXPECT_EQ(results, std::vector<Result>{std::nullopt});
}

TEST_F(StatusClient, APerDeviceQuerySendsTheDeviceProofBeforeItsRequest) {
    const auto endpoint = deviceStatus(deviceMac);
    deviceMac.answer = [](const Wire::Request& r) { return Wire::frame(Wire::Reply(r.id, observed(2))); };
    start(ConnectionStatusClient::make(*queue, deviceCredential(2)), endpoint, std::nullopt);
    awaitResult();
    EXPECT_EQ(deviceMac.proven, std::vector<std::string>{deviceIDFor(2)});
    ASSERT_EQ(results.size(), 1u);
    // No virtual time passes during the exchange, so nothing is added to the age and the
    // comparison can be exact.
    EXPECT_EQ(results[0], observed(2));
    EXPECT_EQ(endedAt, startedAt);
}

TEST_F(StatusClient, RepliesThatAreNotForThisRequestEndTheQueryWithNothingAtOnce) {
    struct Case {
        const char* what;
        std::function<std::optional<Data>(const Wire::Request&)> answer;
    };
    const Case cases[] = {
        {"another id", [](const Wire::Request&) { return Wire::frame(Wire::Reply(Uuid::random(), observed(1))); }},
        {"version 2", [](const Wire::Request& r) { return Wire::frame(Wire::Reply(2, r.id, observed(1))); }},
        {"an age no number can hold",
         [](const Wire::Request& r) {
             // Written as text because 1e999 lies beyond the range of a double and so cannot be
             // put into an observation for the normal encoder.
             return rawFrame(R"({"version":1,"id":")" + r.id.string() +
                             R"(","observation":{"sidecar":"connected","layoutReady":true,"age":1e999}})");
         }},
        {"a negative age", [](const Wire::Request& r) { return Wire::frame(Wire::Reply(r.id, observed(-1))); }},
        {"not a reply", [](const Wire::Request&) { return rawFrame(R"({"version":1})"); }},
        {"an empty frame", [](const Wire::Request&) { return Data{0, 0, 0, 0}; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeMac mac;
        mac.answer = c.answer;
        FakeMac fallbackMac;
        const auto endpoint = legacyStatus(mac);
        const auto fallback = legacyStatus(fallbackMac);
        results.clear();
        start(legacyClient(), endpoint, fallback);
        awaitResult();
        EXPECT_EQ(results, std::vector<Result>{std::nullopt});
        // The clock has not moved, so the answer itself ended the query and not a time-out.
        EXPECT_EQ(endedAt, startedAt);
        // A bad answer is no reason to ask elsewhere.
        pass(3);
        // Three seconds reach past the 2 s switch, so a switch timer left running would have
        // contacted the fallback by now.
        EXPECT_TRUE(fallbackMac.acceptedAt.empty());
        // These Macs are local to the loop and unknown to TearDown, so their connections are
        // cancelled here.
        for (auto& e : mac.ends) e->cancel();
        queue->sync([&] { client.reset(); });
    }
}

TEST_F(StatusClient, ASessionOutsideTheProfileIsRefusedWithoutTryingTheFallback) {
    const CredentialPair pair{sharedPairing.id, sharedPairing.key};
    std::vector<std::shared_ptr<Connection>> served;
    auto other = listen(otherSuite(pair), [&](std::shared_ptr<Connection> c) {
        c->start(*queue);
        served.push_back(c);
    });
    const auto fallback = legacyStatus(legacyMac);
    ConnectionStatusClient::Environment env;
    // Client and listener take the same parameters for the same pair, so the refusal does not come
    // from the two ends disagreeing.
    env.parameters = [pair](const MacConnectionCredential&) { return otherSuite(pair); };
    start(legacyClient(std::move(env)), net::Endpoint{"127.0.0.1", *other->port()}, fallback);
    awaitResult();
    EXPECT_EQ(results, std::vector<Result>{std::nullopt});
    EXPECT_EQ(endedAt, startedAt);
    pass(3);
    EXPECT_TRUE(legacyMac.acceptedAt.empty());
    for (auto& c : served) c->cancel();
}

TEST_F(StatusClient, WithoutASecureLinkItSwitchesToTheFallbackAtTwoSecondsAndGivesUpAtEight) {
    std::vector<double> primary, secondary;
    const auto endpoint = silent(primary);
    const auto fallback = silent(secondary);
    start(legacyClient(), endpoint, fallback);
    // The clock stays still until the connection is up, so that the 2 s run out while waiting for
    // the secure link and not for TCP.
    zd::testing::requireUntil(rt, [&] { return primary.size() == 1; });
    pass(1.99);
    EXPECT_TRUE(secondary.empty());
    rt.advance(0.01);
    zd::testing::requireUntil(rt, [&] { return secondary.size() == 1; });
    EXPECT_DOUBLE_EQ(secondary[0] - startedAt, 2);
    // The first connection was given up.
    awaitClosedByPeer(hanging.at(0));

    // The 8 s count from the start of the query; counted from the switch, the end would come at 10
    // s.
    expectNothingAt(8);
    // Switched once only.
    EXPECT_EQ(primary.size(), 1u);
    EXPECT_EQ(secondary.size(), 1u);
}

TEST_F(StatusClient, TheFallbackAnswersAfterTheSwitch) {
    std::vector<double> primary;
    const auto endpoint = silent(primary);
    const auto fallback = legacyStatus(legacyMac);
    start(legacyClient(), endpoint, fallback);
    zd::testing::requireUntil(rt, [&] { return primary.size() == 1; });
    rt.advance(2);
    awaitResult();
    // The age is still 1: the two seconds lost on the silent endpoint are not part of the round
    // trip to the one that answered.
    EXPECT_EQ(results, std::vector<Result>{observed(1)});
    EXPECT_DOUBLE_EQ(endedAt - startedAt, 2);
}

TEST_F(StatusClient, APrimaryWithoutFallbackThatIsNotSecureWithinTwoSecondsEndsThen) {
    std::vector<double> primary;
    start(legacyClient(), silent(primary), std::nullopt);
    zd::testing::requireUntil(rt, [&] { return primary.size() == 1; });
    // With nowhere left to switch to, the 2 s limit ends the query instead of the 8 s one.
    expectNothingAt(2);
}

TEST_F(StatusClient, ARefusedPrimaryGoesToTheFallbackAtOnce) {
    const auto fallback = legacyStatus(legacyMac);
    start(legacyClient(), refusing(), fallback);
    awaitResult();
    EXPECT_EQ(results, std::vector<Result>{observed(1)});
    // A refusal is acted on when it arrives, without waiting for the 2 s to run out.
    EXPECT_EQ(endedAt, startedAt);
}

TEST_F(StatusClient, TheSameEndpointTwiceIsOneWayOnly) {
    // Refused: over at once.
    const auto closed = refusing();
    start(legacyClient(), closed, closed);
    awaitResult();
    EXPECT_EQ(results, std::vector<Result>{std::nullopt});
    EXPECT_EQ(endedAt, startedAt);

    // Silent: no switch at 2 s, only the time-out at 8 s.
    results.clear();
    std::vector<double> accepted;
    const auto quiet = silent(accepted);
    start(legacyClient(), quiet, quiet);
    zd::testing::requireUntil(rt, [&] { return accepted.size() == 1; });
    // Naming the endpoint twice is not the same as giving no fallback: that ends at 2 s, while
    // here the first connection is kept and waited for until 8 s.
    expectNothingAt(8);
    EXPECT_EQ(accepted.size(), 1u);
}

TEST_F(StatusClient, ADamagedStoredCredentialEndsTheQueryWithNothing) {
    const auto legacyEndpoint = legacyStatus(legacyMac);
    const auto deviceEndpoint = deviceStatus(deviceMac);
    struct Case {
        const char* what;
        MacConnectionCredential credential;
        net::Endpoint endpoint;
    };
    const Case cases[] = {
        {"identity in capitals", {registryMacID, "0123456789ABCDEF", keyFor(0)}, legacyEndpoint},
        {"short key", {registryMacID, registryMacID, Data(31, 1)}, legacyEndpoint},
        {"no identity", {registryMacID, "", keyFor(0)}, legacyEndpoint},
        // The link comes up, but no proof can be made from this device ID.
        {"malformed device ID", {registryMacID, deviceIDFor(2), keyFor(2), "not-a-device-id"}, deviceEndpoint},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        results.clear();
        bool calledInside = false;
        // Goes around the fixture's start because the test has to look at the results while it is
        // still inside the queue block.
        client = ConnectionStatusClient::make(*queue, c.credential);
        startedAt = rt.now();
        queue->sync([&] {
            client->start(c.endpoint, std::nullopt, [&](Result r) {
                results.push_back(std::move(r));
                endedAt = rt.now();
            });
            // Read before the block leaves the queue, so a completion posted for later cannot have
            // run yet. Callers may rely on start returning first, even when the credential fails
            // at once.
            calledInside = !results.empty();
        });
        EXPECT_FALSE(calledInside) << "the completion ran inside start";
        awaitResult();
        EXPECT_EQ(results, std::vector<Result>{std::nullopt});
        EXPECT_EQ(endedAt, startedAt);
    }
    // The first three credentials fail before any connection is made. The fourth does connect, but
    // its proof is not accepted and its request goes unserved.
    EXPECT_EQ(legacyMac.acceptedAt.size(), 0u);
    EXPECT_TRUE(deviceMac.proven.empty());
    EXPECT_TRUE(deviceMac.requests.empty());
}

// Fixture for clients that are given no endpoint and have to find one through the fake discovery.
// The fixture keeps its own reference to that discovery, so a test can still inspect it after the
// client has stopped.
class Browsing : public StatusClient {
protected:
    std::shared_ptr<ConnectionStatusClient> browsingClient(MacConnectionCredential credential) {
        ConnectionStatusClient::Environment env;
        env.discovery = discovery;
        return ConnectionStatusClient::make(*queue, std::move(credential), std::move(env));
    }
    void deliver(std::vector<net::BrowseResult> list) {
        // Needs a client that has already started browsing, as the handler is stored by browse.
        queue->sync([&] { discovery->results(list); });
    }
    std::shared_ptr<FakeDiscovery> discovery = std::make_shared<FakeDiscovery>();
};

TEST_F(Browsing, ConnectsToTheResultNamedForThisMacAndItsKindOfCredential) {
    const auto device = deviceStatus(deviceMac);
    const auto legacy = legacyStatus(legacyMac);
    start(browsingClient(deviceCredential(2)), std::nullopt, std::nullopt);
    // The service type and the domain, joined by a space in the fake.
    EXPECT_EQ(discovery->browsed, std::vector<std::string>{"_orvo-state._tcp local."});
    EXPECT_TRUE(discovery->active);
    deliver({
        found("orvo-state-" + registryMacID, {legacy}),    // the shared pairing's listener
        found("orvo2-state-fedcba9876543210", {legacy}),   // another Mac
        found("orvo2-state-" + registryMacID, {}),         // not resolved yet
    });
    // Long enough for a wrong connection to show, yet short of the 2 s at which browsing ends.
    pass(0.5);
    EXPECT_TRUE(legacyMac.acceptedAt.empty());
    EXPECT_TRUE(deviceMac.acceptedAt.empty());
    deliver({found("orvo2-state-" + registryMacID, {device})});
    awaitResult();
    EXPECT_EQ(results, std::vector<Result>{observed(1)});
    EXPECT_EQ(deviceMac.proven, std::vector<std::string>{deviceIDFor(2)});
    // The browse is dropped once its result has been used.
    EXPECT_FALSE(discovery->active);
}

TEST_F(Browsing, BrowsesForTwoSecondsThenTakesTheFallbackAndIgnoresLateResults) {
    const auto fallback = legacyStatus(legacyMac);
    std::vector<double> browsedTo;
    const auto late = silent(browsedTo);
    // Without a device ID this is the shared kind of credential. The late result below carries the
    // matching name, so it must be ignored for its lateness alone.
    start(browsingClient(MacConnectionCredential(sharedPairing.id, sharedPairing.id, sharedPairing.key)), std::nullopt,
          fallback);
    // Copied while the browse is running, to be called after the client has dropped it.
    auto lateHandler = discovery->results;
    legacyMac.answer = [](const Wire::Request&) { return std::nullopt; };  // keeps the query open
    pass(1.99);
    EXPECT_TRUE(legacyMac.acceptedAt.empty());
    rt.advance(0.01);
    zd::testing::requireUntil(rt, [&] { return legacyMac.requests.size() == 1; });
    EXPECT_DOUBLE_EQ(legacyMac.acceptedAt.at(0) - startedAt, 2);
    EXPECT_FALSE(discovery->active);
    // A result that was already on its way when the browse stopped.
    queue->sync([&] { lateHandler({found("orvo-state-" + registryMacID, {late})}); });
    pass(1);
    EXPECT_TRUE(browsedTo.empty());
}

TEST_F(Browsing, AFailedBrowserSwitchesToTheFallbackAtOnce) {
    const auto fallback = legacyStatus(legacyMac);
    start(browsingClient(deviceCredential(1)), std::nullopt, fallback);
    queue->sync([&] { discovery->state(net::BrowserState::failed, "no daemon"); });
    // A per-device credential at a shared-pairing listener: the handshake fails, and so the query.
    awaitResult();
    EXPECT_EQ(results, std::vector<Result>{std::nullopt});
    // The count includes this connection because it is made before the handshake is attempted.
    EXPECT_EQ(legacyMac.acceptedAt.size(), 1u);
    // The failure led to the fallback at the start time itself; the 2 s of browsing were cut
    // short.
    EXPECT_EQ(legacyMac.acceptedAt[0], startedAt);
    EXPECT_FALSE(discovery->active);
}

TEST_F(Browsing, CancelledOrDroppedItGoesSilent) {
    start(browsingClient(deviceCredential(1)), std::nullopt, std::nullopt);
    EXPECT_TRUE(discovery->active);
    queue->sync([&] {
        // Cancelling twice must be harmless, and neither call may run the completion.
        client->cancel();
        client->cancel();
    });
    EXPECT_FALSE(discovery->active);
    // Ten seconds cover both the 2 s and the 8 s limit, so a timer that survived the cancel would
    // be noticed.
    pass(10);
    EXPECT_TRUE(results.empty());

    // Dropped by its owner in the middle of a query: its connection closes, nothing is called.
    legacyMac.answer = [](const Wire::Request&) { return std::nullopt; };
    start(legacyClient(), legacyStatus(legacyMac), std::nullopt);
    zd::testing::requireUntil(rt, [&] { return legacyMac.requests.size() == 1; });
    // Dropped while the request is unanswered, so the connection and its timers are still in use
    // at that moment.
    queue->sync([&] { client.reset(); });
    awaitClosedByPeer(legacyMac.ends.at(0));
    pass(10);
    EXPECT_TRUE(results.empty());
}

}  // namespace
}  // namespace zd::shared::testing
