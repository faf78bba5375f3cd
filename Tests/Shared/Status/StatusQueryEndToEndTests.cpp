/*
 * Runs the status client against the status server over loopback TCP, with both on one queue whose
 * clock the tests move by hand. A test starts the server with serving(), sends a query with ask(),
 * and lets answered() release the observation the server is waiting for. The server's observe
 * callback parks its completions in held, and the client's outcomes collect in results; both must
 * be empty before another query is answered. Because time is virtual, the age added by a round
 * trip can be checked to the decimal.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "Shared/Companion/ConnectionStatusClient.hpp"
#include "Shared/Status/ConnectionStatusServer.hpp"
#include "Support/SafeFile.hpp"
#include "Tests/Shared/Net/PrivateAvahi.hpp"
#include "Tests/Shared/Net/VirtualLoopback.hpp"
#include "Tests/Shared/Pairing/RegistryFixtures.hpp"

namespace zd::shared::testing {
namespace {

namespace fs = std::filesystem;
using Link = ConnectionObservation::Link;
using Result = std::optional<ConnectionObservation>;

const WirelessPairing sharedRecord{registryMacID, Data(32, 0x11)};

// Both ages are set, and the second is fixed at 4, so a test can see that each is moved forward by
// the round trip.
ConnectionObservation macSays(double age) {
    auto o = ConnectionObservation::make(Link::connected, true, age);
    o.macPreparation = ConnectionObservation::MacPreparation::configured;
    o.universal = Link::disconnected;
    o.universalAge = 4;
    o.connectedTargetIDs = std::vector<std::string>{"E621E1F8-C36C-495A-93FC-0C247A3E6E5F"};
    return o;
}

// The iPad's client against the Mac's status server, both on one hand-driven queue.
class StatusQuery : public VirtualLoopback {
protected:
    // The pairing file and the registry carry the same shared id and key. They are written before
    // serving() creates the server, which is pointed at the devices folder.
    void SetUp() override {
        files::ensureDirectory(folder.path() / "devices");
        files::writeFileAtomic(folder.path() / "pairing.json", sharedRecord.encoded());
        files::writeFileAtomic(folder.path() / "devices" / "registry.json",
                               registryWithShared(sharedRecord.id, sharedRecord.key, 2).encoded());
    }
    void TearDown() override {
        // The client is released on the queue it was started on, and before the server and the
        // base fixture go away.
        if (client) queue->sync([&] { client.reset(); });
        server.reset();
        VirtualLoopback::TearDown();
    }

    // Both listeners up; their ports.
    struct Ports {
        // Zero means not reported yet; serving() waits until both are non-zero.
        net::Port legacy = 0, device = 0;
    };
    Ports serving(std::shared_ptr<net::ServiceDiscovery> discovery = net::nullServiceDiscovery()) {
        ConnectionStatusServer::Options o;
        o.registryDirectory = folder.path() / "devices";
        // Port 0 lets the system pick a free port, so the real ones are known only from the ready
        // callbacks.
        o.requiredLocalEndpoint = net::Endpoint{"127.0.0.1", 0};
        // Must be read before discovery is moved into the options on the next line.
        o.advertise = discovery->isAvailable();
        o.discovery = std::move(discovery);
        o.queue = queue;
        // The observe callback answers nothing itself. It stores the completion, so a test decides
        // when the Mac replies and with what.
        server = std::make_unique<ConnectionStatusServer>(
            [this](ConnectionStatusServer::ObserveCompletion done) { held.push_back(std::move(done)); },
            queue->executor(), std::move(o));
        Ports ports;
        server->setOnReady([&ports](net::Port p) { ports.legacy = p; });
        server->setOnDeviceReady([&ports](net::Port p) { ports.device = p; });
        server->setEnabled(true);
        server->reconcile();
        zd::testing::requireUntil(rt, [&] { return ports.legacy && ports.device; });
        // The callbacks hold references to the local ports, so they are cleared before this
        // function returns.
        server->setOnReady({});
        server->setOnDeviceReady({});
        return ports;
    }
    // The Mac answers the next request with this observation after `delay` of virtual time.
    Result answered(double delay, ConnectionObservation observation) {
        // A leftover completion would satisfy this wait at once and the wrong query would be
        // answered. Calling held[0] doesn't remove it, so clear held and results between queries.
        zd::testing::requireUntil(rt, [&] { return held.size() == 1; });
        rt.advance(delay);
        held[0](std::move(observation));
        zd::testing::requireUntil(rt, [&] { return !results.empty(); });
        EXPECT_EQ(results.size(), 1u);
        return results.at(0);
    }

    void ask(std::shared_ptr<ConnectionStatusClient> c, std::optional<net::Endpoint> endpoint) {
        client = std::move(c);
        // A query that fails also adds an entry, a nullopt, so waiting for results to be non-empty
        // covers both outcomes.
        queue->sync([&] { client->start(endpoint, std::nullopt, [this](Result r) { results.push_back(std::move(r)); }); });
    }

    files::TemporaryDirectory folder = files::TemporaryDirectory::create("status-query-");
    std::unique_ptr<ConnectionStatusServer> server;
    std::vector<ConnectionStatusServer::ObserveCompletion> held;
    std::shared_ptr<ConnectionStatusClient> client;
    std::vector<Result> results;
};

TEST_F(StatusQuery, TheSharedPairingGetsTheMacsObservationAgedByTheRoundTrip) {
    const auto ports = serving();
    ask(ConnectionStatusClient::make(*queue, sharedRecord), net::Endpoint{"127.0.0.1", ports.legacy});
    // The Mac takes 0.6 s to produce its observation.
    const auto got = answered(0.6, macSays(0.25));
    ASSERT_TRUE(got);
    // 0.25 as observed plus 0.6 waiting gives 0.85; the other age goes from 4 to 4.6 in the same
    // way.
    EXPECT_NEAR(got->age, 0.85, 1e-9);
    EXPECT_NEAR(*got->universalAge, 4.6, 1e-9);
    auto expected = macSays(0.25);
    // The ages were checked above with a tolerance. Copying them over leaves the exact comparison
    // to prove that the remaining fields crossed unchanged.
    expected.age = got->age;
    expected.universalAge = got->universalAge;
    EXPECT_EQ(*got, expected);
}

TEST_F(StatusQuery, AnIPadWithItsOwnKeyProvesItselfAndGetsTheObservation) {
    const auto ports = serving();
    ask(ConnectionStatusClient::make(*queue, deviceCredential(2)), net::Endpoint{"127.0.0.1", ports.device});
    const auto got = answered(0.5, macSays(14));
    ASSERT_TRUE(got);
    EXPECT_NEAR(got->age, 14.5, 1e-9);

    // Too old once the round trip is added.
    queue->sync([&] { client.reset(); });
    held.clear();
    results.clear();
    ask(ConnectionStatusClient::make(*queue, deviceCredential(1)), net::Endpoint{"127.0.0.1", ports.device});
    // 14 + 1 = 15 is refused, while 14 + 0.5 = 14.5 was accepted above. The client then reports no
    // observation at all, although the Mac did answer.
    EXPECT_EQ(answered(1, macSays(14)), std::nullopt);
}

TEST_F(StatusQuery, PeersThatNeverStartTheirHandshakeKeepNoIPadFromItsAnswer) {
    const auto ports = serving();
    // More silent TCP peers of another address on each listener than its proof's or its
    // admission's places for one source.
    std::vector<std::shared_ptr<net::Connection>> silent;
    for (const net::Port port : {ports.legacy, ports.device})
        for (int i = 0; i < ConnectionStatusServer::deviceAdmissionLimit + 2; ++i)
            silent.push_back(started(Connection::make(net::Endpoint{"127.0.0.1", port},
                                                      from("127.0.0.2", net::Parameters::plainTcp()))));
    // All the silent peers have to be connected before the first query, or it could get in ahead
    // of them and prove nothing.
    zd::testing::requireUntil(rt, [&] { return std::all_of(silent.begin(), silent.end(), [&](const auto& c) { return reached(c, ConnectionState::ready); }); });
    rt.runReady();
    struct Case {
        const char* what;
        std::shared_ptr<ConnectionStatusClient> client;
        net::Port port;
    };
    for (const auto& c : {Case{"its own key and proof", ConnectionStatusClient::make(*queue, deviceCredential(2)), ports.device},
                          Case{"the shared pairing", ConnectionStatusClient::make(*queue, sharedRecord), ports.legacy}}) {
        SCOPED_TRACE(c.what);
        held.clear();
        results.clear();
        ask(c.client, net::Endpoint{"127.0.0.1", c.port});
        EXPECT_TRUE(answered(0.1, macSays(1)));
        queue->sync([&] { client.reset(); });
    }
    // They are held open until both queries are answered, since closing earlier would free the
    // places they occupy.
    for (auto& c : silent) c->cancel();
}

TEST_F(StatusQuery, ACredentialTheListenerDoesNotHoldGetsNothing) {
    const auto ports = serving();
    struct Case {
        const char* what;
        MacConnectionCredential credential;
        net::Port port;
    };
    // The first case has a known identity with a different key. The next two present a valid
    // credential to the other listener, and the last is absent from the registry.
    const Case cases[] = {
        {"another shared key", {sharedRecord.id, sharedRecord.id, Data(32, 0x22)}, ports.legacy},
        {"an iPad's key at the shared listener", deviceCredential(1), ports.legacy},
        {"the shared key at the per-iPad listener", {sharedRecord.id, sharedRecord.id, sharedRecord.key}, ports.device},
        {"an iPad the Mac does not know", deviceCredential(7), ports.device},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        results.clear();
        ask(ConnectionStatusClient::make(*queue, c.credential), net::Endpoint{"127.0.0.1", c.port});
        zd::testing::requireUntil(rt, [&] { return !results.empty(); });
        // Comparing the whole vector also checks that the client reports its failure exactly once.
        EXPECT_EQ(results, std::vector<Result>{std::nullopt});
    }
    // held isn't cleared in the loop, so this covers all four cases: none of them got as far as
    // making the server ask for an observation.
    EXPECT_TRUE(held.empty());
}

TEST_F(StatusQuery, FindsTheMacByItsBonjourNameThroughARealAvahiDaemon) {
    PrivateAvahi daemon;
    if (daemon.unavailable()) GTEST_SKIP() << PrivateAvahi::whyUnavailable;
    ASSERT_TRUE(daemon.running());
    auto discovery = net::systemServiceDiscovery();
    ASSERT_TRUE(discovery->isAvailable());
    // The ports are ignored here. An available discovery turns advertising on, and the clients
    // below are given no endpoint, so the name is their only way to the server.
    serving(discovery);

    // Each credential finds its own listener by name: "orvo-state-" or "orvo2-state-" and the Mac.
    for (const auto& credential : {MacConnectionCredential(sharedRecord.id, sharedRecord.id, sharedRecord.key), deviceCredential(2)}) {
        SCOPED_TRACE(credential.identity);
        held.clear();
        results.clear();
        ConnectionStatusClient::Environment env;
        env.discovery = discovery;
        ask(ConnectionStatusClient::make(*queue, credential, std::move(env)), std::nullopt);
        // With no delay nothing is added to the ages, so the answer must equal the observation
        // exactly.
        EXPECT_EQ(answered(0, macSays(1)), macSays(1));
        queue->sync([&] { client.reset(); });
    }
    // Withdrawn while the daemon still runs.
    queue->sync([&] { client.reset(); });
    // The daemon is local to this test and is gone by the time TearDown runs, so the server can't
    // be left for TearDown to destroy.
    server.reset();
}

}  // namespace
}  // namespace zd::shared::testing
