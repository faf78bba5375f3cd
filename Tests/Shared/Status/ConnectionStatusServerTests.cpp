/*
 * Runs the status server against real files and loopback connections, with a clock the tests
 * advance themselves. The server reads the shared pairing record and the registry, opens one
 * listener for the shared pairing and one for individually paired iPads, and answers each accepted
 * request with an observation fetched through a callback. Tests rewrite the files, call reconcile,
 * setEnabled or stop, then watch the reported ports and the replies. Server and clients share one
 * queue, so a test must keep running it for anything to happen.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "Shared/Status/ConnectionStatusServer.hpp"
#include "Shared/Status/ConnectionStatusWire.hpp"
#include "Shared/Trust/DeviceProofGate.hpp"
#include "Support/SafeFile.hpp"
#include "Tests/Shared/Net/VirtualLoopback.hpp"
#include "Tests/Shared/Pairing/RegistryFixtures.hpp"

namespace zd::shared::testing {
namespace {

namespace fs = std::filesystem;
namespace WTS = WirelessTransportSecurity;
namespace Wire = ConnectionStatusWire;
using Observation = ConnectionObservation;

// The pairing written before each test and used by clients by default. Tests that renew the key
// keep the id, so the key alone makes the difference.
const WirelessPairing record{registryMacID, Data(32, 0x11)};

// The registry that goes with a shared pairing record: its legacy record and iPads 1 to count.
PairingRegistry registryFor(const WirelessPairing& shared, int count) {
    // The shared pairing's record has to carry the same id and key as the pairing file, so tests
    // that renew the key and expect service again rewrite both files.
    auto r = registryWith(count);
    r.devices.push_back(PairedDevice{shared.id, shared.key, std::string(PairingRegistry::migratedLegacyName),
                                     std::nullopt, Date::fromReference(690000000), std::nullopt, true, true,
                                     std::nullopt, std::nullopt});
    return r;
}

std::size_t openDescriptors() {
    // The directory iterator holds a descriptor of its own and counts it too. That adds the same
    // to each call, so two results can be compared, but the number alone is one too high.
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

Observation sampleObservation() {
    // A fixed value, so a reply can be compared as a whole and told apart from the differing
    // observation of the double completion test.
    auto o = Observation::make(Observation::Link::connected, true, 0.25);
    o.macPreparation = Observation::MacPreparation::configured;
    o.connectedTargetIDs = std::vector<std::string>{"E621E1F8-C36C-495A-93FC-0C247A3E6E5F"};
    return o;
}

// One status query from the iPad's side: connect, send the bytes, await one reply frame.
struct Query {
    std::shared_ptr<Connection> connection;
    // Becomes true when the wait for a reply ends, with or without one. Finished without a reply
    // therefore means the server closed the connection, which is what the refusal tests look for.
    bool finished = false;
    std::optional<Wire::Reply> reply;
};

// Records what is advertised; every advertisement stays published.
class RecordingDiscovery : public net::ServiceDiscovery {
public:
    struct Published {
        net::ServiceName service;
        net::Port port;
    };
    bool isAvailable() const override { return true; }
    std::unique_ptr<net::Advertisement> advertise(Queue&, net::ServiceName service, net::Port port,
                                                  net::AdvertisingHandler) override {
        // Keeps the name and port and hands back a bare advertisement, so nothing reaches the
        // network and the test can compare the ports afterwards.
        published.push_back({std::move(service), port});
        return std::make_unique<net::Advertisement>();
    }
    std::unique_ptr<net::Browse> browse(Queue&, std::string, std::string, net::BrowseResultsHandler,
                                        net::BrowserStateHandler) override {
        return nullptr;
    }
    std::vector<Published> published;
};

// Holds the folder, the server and its clients for one test. Callbacks push into the members
// below, and tests wait on those through the runtime, so a test has to clear or count earlier
// entries before it waits for new ones.
class StatusServerTest : public VirtualLoopback {
protected:
    // The connections being served, counted on the server's queue.
    std::size_t clients() {
        // The count belongs to the server's queue; reading it from there avoids a race with
        // connections coming and going.
        return server->queue().sync([&] { return server->clientCount(); });
    }

    void SetUp() override {
        // The registry file is written into this directory, so it has to exist first. Tests start
        // with one paired iPad, number 1.
        files::ensureDirectory(devices());
        writeRecord(record);
        writeRegistry(registryFor(record, 1));
    }
    void TearDown() override {
        // The server goes first, while the queue it runs on still exists, and the base class takes
        // down the loopback last.
        server.reset();
        for (auto& c : connections) c->cancel();
        VirtualLoopback::TearDown();
    }

    fs::path devices() const { return folder.path() / "devices"; }
    fs::path pairingFile() const { return folder.path() / "pairing.json"; }
    void writeRecord(const WirelessPairing& pairing) { files::writeFileAtomic(pairingFile(), pairing.encoded()); }
    void writeRegistry(const PairingRegistry& r) { files::writeFileAtomic(devices() / "registry.json", r.encoded()); }

    ConnectionStatusServer::Options options() {
        ConnectionStatusServer::Options o;
        o.registryDirectory = devices();
        // Port 0 lets the system choose, so tests do not collide with each other or with a running
        // server. The chosen ports arrive through the ready callbacks.
        o.requiredLocalEndpoint = net::Endpoint{"127.0.0.1", 0};
        o.discovery = net::nullServiceDiscovery();
        o.queue = queue;
        return o;
    }

    void makeServer(ConnectionStatusServer::Options o) {
        server = std::make_unique<ConnectionStatusServer>(
            [this](ConnectionStatusServer::ObserveCompletion done) {
                ++observed;
                // Holding the completion leaves the request pending and its client in place, until
                // the test calls it or the server gives up on the client.
                if (holdObservations)
                    held.push_back(std::move(done));
                else
                    done(sampleObservation());
            },
            queue->executor(), std::move(o));
        server->setOnReady([this](net::Port p) { readyPorts.push_back(p); });
        server->setOnDeviceReady([this](net::Port p) { deviceReadyPorts.push_back(p); });
    }

    // Enabled and reconciled as the owner does at start-up; the shared-pairing port once ready.
    net::Port serving(std::optional<ConnectionStatusServer::Options> o = std::nullopt) {
        makeServer(o ? std::move(*o) : options());
        server->setEnabled(true);
        server->reconcile();
        // Waits for the shared listener alone. The per-iPad port may come later, so tests that
        // need it wait for deviceReadyPorts themselves.
        zd::testing::requireUntil(rt, [&] { return !readyPorts.empty(); });
        return readyPorts.back();
    }

    // Runs what is ready until the queue has been idle for a while.
    void settle() {
        // Takes twenty idle rounds in a row, with a real millisecond between them for the sockets
        // to deliver; any work starts the count again. Used before asserting that something did
        // not happen, where there is no event to wait for. The test clock is not advanced, so
        // deadlines are not reached here.
        for (int idle = 0; idle < 20;) {
            if (rt.runReady() == 0) {
                ++idle;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            } else {
                idle = 0;
            }
        }
    }

    std::shared_ptr<Query> ask(net::Port port, std::optional<Data> frame,
                               net::Parameters parameters = WTS::parameters(record, net::ServiceClass::bestEffort),
                               const std::string& source = "127.0.0.1") {
        // Shared with the receive handler, which may run after the calling test has dropped its
        // own reference.
        auto q = std::make_shared<Query>();
        q->connection = Connection::make(net::Endpoint{"127.0.0.1", port}, from(source, std::move(parameters)));
        connections.push_back(q->connection);
        // Sets everything up in one step on the queue, so the connection cannot make progress
        // before the receive handler is in place.
        queue->sync([&] {
            started(q->connection);
            // Without a frame the client connects and stays silent, which leaves the server
            // waiting for a request.
            if (frame) q->connection->send(*frame);
            Wire::receive<Wire::Reply>(q->connection, [q](std::optional<Wire::Reply> r) {
                q->finished = true;
                q->reply = std::move(r);
            });
        });
        return q;
    }
    // On the per-iPad listener: the device proof first, then the request.
    std::shared_ptr<Query> askAsDevice(net::Port port, int device, const Uuid& id,
                                       const std::string& source = "127.0.0.1") {
        auto q = std::make_shared<Query>();
        q->connection = Connection::make(net::Endpoint{"127.0.0.1", port},
                                         from(source, WTS::clientParameters(deviceIDFor(device), keyFor(device),
                                                                            net::ServiceClass::bestEffort)));
        connections.push_back(q->connection);
        queue->sync([&] {
            // The request goes out once the proof has been sent, and a failed proof ends the query
            // at once, since no reply can follow.
            DeviceProofAdmission::sendProof(q->connection, deviceIDFor(device), keyFor(device), [q, id](bool sent) {
                if (!sent) {
                    q->finished = true;
                    return;
                }
                Wire::send(Wire::Request(id), q->connection);
                Wire::receive<Wire::Reply>(q->connection, [q](std::optional<Wire::Reply> r) {
                    q->finished = true;
                    q->reply = std::move(r);
                });
            });
            // Started after the proof has been set up, so its handlers are in place when the
            // connection becomes ready.
            q->connection->start(*queue);
        });
        return q;
    }
    std::shared_ptr<Query> askStatus(net::Port port, const Uuid& id, const std::string& source = "127.0.0.1") {
        return ask(port, Wire::frame(Wire::Request(id)), WTS::parameters(record, net::ServiceClass::bestEffort), source);
    }
    void await(const std::shared_ptr<Query>& q) {
        zd::testing::requireUntil(rt, [&] { return q->finished; });
    }
    // Answered, or never connected because nothing listens.
    void awaitEnd(const std::shared_ptr<Query>& q) {
        // With no listener the client goes on waiting to connect and its receive handler may not
        // fire, so waiting for finished alone could hang the test.
        zd::testing::requireUntil(rt, [&] { return q->finished || q->connection->state() == ConnectionState::waiting; });
    }

    files::TemporaryDirectory folder = files::TemporaryDirectory::create("status-server-");
    std::unique_ptr<ConnectionStatusServer> server;
    std::vector<net::Port> readyPorts, deviceReadyPorts;
    int observed = 0;
    bool holdObservations = false;
    // Completions in the order the requests arrived. They stay here after being called, so an
    // index keeps pointing at the same request and can be called a second time.
    std::vector<ConnectionStatusServer::ObserveCompletion> held;
    // Keeps clients alive, even those whose query a test discards, and lets TearDown cancel them.
    std::vector<std::shared_ptr<Connection>> connections;
};

TEST_F(StatusServerTest, ReportsItsPortAndAnswersAQueryWithTheSameID) {
    const auto port = serving();
    EXPECT_NE(port, 0);
    const Uuid id = Uuid::random();
    auto q = askStatus(port, id);
    await(q);
    ASSERT_TRUE(q->reply.has_value());
    EXPECT_EQ(q->reply->version, 1);
    EXPECT_EQ(q->reply->id, id);
    EXPECT_EQ(q->reply->observation, sampleObservation());
    // One query costs one observation; the server does not fetch them ahead of a request.
    EXPECT_EQ(observed, 1);
    // The place is given back after the reply without the client having to close first.
    zd::testing::requireUntil(rt, [&] { return clients() == 0; });
}

TEST_F(StatusServerTest, ANewServerListensNowhereUntilEnabled) {
    makeServer(options());
    server->setEnabled(false);
    // The record is valid and reconcile is called, so being disabled is what keeps the server from
    // listening.
    server->reconcile();
    settle();
    EXPECT_TRUE(readyPorts.empty());
    // Enabling builds the listener by itself, with no second reconcile.
    server->setEnabled(true);
    zd::testing::requireUntil(rt, [&] { return !readyPorts.empty(); });
}

TEST_F(StatusServerTest, ARecordThatIsNotAValidRegularFileWithinItsLimitMeansNoListener) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> make;
    };
    // The last two would stall a careless reader: /dev/zero never ends, and opening a FIFO for
    // reading waits for a writer. The check on the file's type has to come before any reading, or
    // the test would hang instead of fail.
    const std::vector<Case> cases = {
        {"missing", [](const fs::path&) {}},
        {"4097 bytes",
         [](const fs::path& p) {
             // Spaces go in before the last character to reach 4097 bytes exactly, so the content
             // is still a good record and size is the reason for the refusal.
             auto body = record.encoded();
             body.insert(body.size() - 1, std::string(4097 - body.size(), ' '));
             ASSERT_EQ(body.size(), 4097u);
             files::writeFileAtomic(p, body);
         }},
        {"a 31-byte key", [](const fs::path& p) { files::writeFileAtomic(p, WirelessPairing{record.id, Data(31, 1)}.encoded()); }},
        {"not JSON", [](const fs::path& p) { files::writeFileAtomic(p, "{\"id\":"); }},
        {"a link to a good record",
         [](const fs::path& p) {
             // The target is a good record in the same folder, so the link itself is what rules it
             // out.
             files::writeFileAtomic(p.parent_path() / "real.json", record.encoded());
             fs::create_symlink(p.parent_path() / "real.json", p);
         }},
        {"a link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
        {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Removes a link and not its target; real.json goes too, so each case starts from the same
        // folder.
        fs::remove(pairingFile());
        fs::remove(folder.path() / "real.json");
        c.make(pairingFile());
        readyPorts.clear();
        makeServer(options());
        server->setEnabled(true);
        server->reconcile();
        // Nothing signals that a listener was not made, so the queue is run until idle before
        // looking.
        settle();
        EXPECT_TRUE(readyPorts.empty());
        server.reset();
    }
}

TEST_F(StatusServerTest, ClosesWithoutAReplyForEveryRequestItMustNotAnswer) {
    const auto port = serving();
    // Starts from a valid request and changes one field, so the refusal can have no other cause.
    Json otherKind = Wire::Request(Uuid::random()).toJson();
    otherKind["kind"] = "state";
    Json noKind = Wire::Request(Uuid::random()).toJson();
    noKind.erase("kind");
    // The length prefix is four bytes, highest first: 0x08 0x01 is 8 × 256 + 1 = 2049. The last
    // two frames have no body, so the server must refuse on the length alone instead of waiting
    // for more.
    const std::vector<std::pair<const char*, Data>> cases = {
        {"kind other than status", *Wire::frameBody(otherKind)},
        {"version 2", *Wire::frame(Wire::Request(2, "status", Uuid::random()))},
        {"no kind", *Wire::frameBody(noKind)},
        {"a zero length", Data{0, 0, 0, 0}},
        {"a length of 2049", Data{0, 0, 0x08, 0x01}},
    };
    for (const auto& [what, frame] : cases) {
        SCOPED_TRACE(what);
        auto q = ask(port, frame);
        await(q);
        EXPECT_FALSE(q->reply.has_value());
    }
    // A refused request must not reach the observation callback at all.
    EXPECT_EQ(observed, 0);
    zd::testing::requireUntil(rt, [&] { return clients() == 0; });
}

TEST_F(StatusServerTest, RefusesAClientOutsideTheTransportProfile) {
    const auto port = serving();
    // The id and key are right and the version is the only thing off: 0x0304 is TLS 1.3, and
    // 0x1301 one of its cipher suites.
    net::TlsOptions tls13;
    tls13.psks = {{record.id, record.key}};
    tls13.minVersion = tls13.maxVersion = 0x0304;
    tls13.cipherSuites = {0x1301};
    auto q = ask(port, Wire::frame(Wire::Request(Uuid::random())), net::Parameters::withTls(tls13));
    await(q);
    EXPECT_FALSE(q->reply.has_value());
    EXPECT_NE(q->connection->state(), ConnectionState::ready);

    // The opposite case: the proper parameters and a known id, but another key, so the handshake
    // cannot succeed.
    auto wrongKey = ask(port, Wire::frame(Wire::Request(Uuid::random())),
                        WTS::clientParameters(record.id, Data(32, 0x22), net::ServiceClass::bestEffort));
    await(wrongKey);
    EXPECT_FALSE(wrongKey->reply.has_value());
    EXPECT_EQ(observed, 0);
}

TEST_F(StatusServerTest, ServesFourAtOnceAndRefusesAFifthUntilOneIsDone) {
    // Set before any request arrives, so the four requests stay open and keep their places.
    holdObservations = true;
    const auto port = serving();
    std::vector<std::pair<Uuid, std::shared_ptr<Query>>> four;
    for (int i = 0; i < 4; ++i) {
        const Uuid id = Uuid::random();
        four.emplace_back(id, askStatus(port, id));
    }
    // All four must be held before the fifth connects; otherwise it could take a free place and be
    // answered.
    zd::testing::requireUntil(rt, [&] { return held.size() == 4; });
    auto fifth = askStatus(port, Uuid::random());
    await(fifth);
    EXPECT_FALSE(fifth->reply.has_value());
    // On the per-iPad listener the proof passes and serving refuses it.
    zd::testing::requireUntil(rt, [&] { return !deviceReadyPorts.empty(); });
    // Comes from the same address as the other four, so the limit is shared by the two listeners
    // and not counted for each.
    auto fifthDevice = askAsDevice(deviceReadyPorts.back(), 1, Uuid::random());
    await(fifthDevice);
    EXPECT_FALSE(fifthDevice->reply.has_value());
    // Neither refused client caused an observation.
    EXPECT_EQ(observed, 4);

    held[0](sampleObservation());
    await(four[0].second);
    ASSERT_TRUE(four[0].second->reply.has_value());
    EXPECT_EQ(four[0].second->reply->id, four[0].first);
    // A reply can reach the client before the server lets go of its place, so the sixth waits for
    // the count to drop to 3.
    zd::testing::requireUntil(rt, [&] { return clients() == 3; });

    auto sixth = askStatus(port, Uuid::random());
    zd::testing::requireUntil(rt, [&] { return held.size() == 5; });
    // Starts at 1 because the first completion has been used. The fifth entry belongs to the sixth
    // client, as the refused ones left none.
    for (std::size_t i = 1; i < held.size(); ++i) held[i](sampleObservation());
    await(sixth);
    EXPECT_TRUE(sixth->reply.has_value());
    // The ids show that each reply went to its own request, though all were pending together.
    for (auto& [id, q] : four) {
        await(q);
        ASSERT_TRUE(q->reply.has_value());
        EXPECT_EQ(q->reply->id, id);
    }
}

TEST_F(StatusServerTest, EachAddressHasFourPlacesOfItsOwn) {
    holdObservations = true;
    // Written before the server starts, so device 2 is known to the per-iPad listener from the
    // beginning.
    writeRegistry(registryFor(record, 2));
    const auto port = serving();
    zd::testing::requireUntil(rt, [&] { return !deviceReadyPorts.empty(); });
    const auto devicePort = deviceReadyPorts.back();
    for (int i = 0; i < 4; ++i) askStatus(port, Uuid::random(), "127.0.0.2");
    zd::testing::requireUntil(rt, [&] { return held.size() == 4; });
    auto fifth = askStatus(port, Uuid::random(), "127.0.0.2");
    await(fifth);
    EXPECT_FALSE(fifth->reply.has_value());

    // Other iPads, each on an address of its own, on either listener.
    const Uuid shared = Uuid::random(), own = Uuid::random();
    auto other = askStatus(port, shared, "127.0.0.3");
    auto device = askAsDevice(devicePort, 2, own, "127.0.0.4");
    // Four plus two: a full address does not hold back other addresses, and six clients are open
    // at the same time.
    zd::testing::requireUntil(rt, [&] { return held.size() == 6; });
    for (auto& done : held) done(sampleObservation());
    await(other);
    await(device);
    ASSERT_TRUE(other->reply.has_value());
    EXPECT_EQ(other->reply->id, shared);
    ASSERT_TRUE(device->reply.has_value());
    EXPECT_EQ(device->reply->id, own);
}

TEST_F(StatusServerTest, ClosesAClientEightSecondsAfterItsAcceptance) {
    holdObservations = true;
    const auto port = serving();
    // The two clients are stuck at different stages, one without a request and one waiting for its
    // observation. The same limit has to end both.
    auto silent = ask(port, std::nullopt);
    auto waiting = askStatus(port, Uuid::random());
    zd::testing::requireUntil(rt, [&] { return held.size() == 1 && clients() == 2; });

    // Just short of the limit both are still there; another 0.2 makes 8.1 seconds and ends them.
    // The clock is the test's own, so this takes no real eight seconds.
    rt.advance(7.9);
    settle();
    EXPECT_FALSE(silent->finished);
    EXPECT_FALSE(waiting->finished);
    EXPECT_EQ(clients(), 2u);

    rt.advance(0.2);
    await(silent);
    await(waiting);
    EXPECT_FALSE(silent->reply.has_value());
    EXPECT_FALSE(waiting->reply.has_value());
    EXPECT_EQ(clients(), 0u);

    // The observation that comes too late is dropped, and so is a second call of one completion.
    held[0](sampleObservation());
    held[0](sampleObservation());
    settle();
    EXPECT_EQ(clients(), 0u);
}

TEST_F(StatusServerTest, ACompletionCalledTwiceSendsOneReply) {
    holdObservations = true;
    const auto port = serving();
    const Uuid id = Uuid::random();
    auto q = askStatus(port, id);
    zd::testing::requireUntil(rt, [&] { return held.size() == 1; });
    held[0](sampleObservation());
    // Differs from the first observation, so the reply shows which of the two calls was used.
    held[0](Observation::make(Observation::Link::disconnected, false, 9));
    await(q);
    ASSERT_TRUE(q->reply.has_value());
    EXPECT_EQ(q->reply->observation, sampleObservation());
    // Nothing follows the one frame.
    std::optional<net::Received> after;
    // The handler writes to a local variable, so the test has to wait for it before leaving the
    // scope.
    queue->sync([&] { q->connection->receive(1, 1, [&](net::Received r) { after = std::move(r); }); });
    zd::testing::requireUntil(rt, [&] { return after.has_value(); });
    // The end of the stream may show as no data or as empty data; one byte would mean a second
    // frame.
    EXPECT_FALSE(after->data.has_value() && !after->data->empty());
}

TEST_F(StatusServerTest, ARecordReplacedWhileARequestIsPendingGetsNoReply) {
    holdObservations = true;
    const auto port = serving();
    auto q = askStatus(port, Uuid::random());
    zd::testing::requireUntil(rt, [&] { return held.size() == 1; });
    // The file is replaced without a reconcile, so the server has to notice for itself that the
    // pairing it accepted the client under no longer holds.
    writeRecord(WirelessPairing{record.id, Data(32, 0x33)});
    held[0](sampleObservation());
    await(q);
    EXPECT_FALSE(q->reply.has_value());
}

TEST_F(StatusServerTest, ANewKeyRebuildsTheListenersAtTheNextReconcileOnTheSamePort) {
    // A fixed port on 127.0.0.1, so the rebuilt listener must take the same port back.
    net::Port fixed = 0;
    {
        // Borrows a free port from the system and gives it back. Settling lets the close finish,
        // so the server can bind the port next.
        auto probe = listen(WTS::serverParameters({{record.id, record.key}}, net::ServiceClass::bestEffort),
                            [](std::shared_ptr<Connection> c) { c->cancel(); });
        fixed = *probe->port();
        probe->cancel();
        settle();
    }
    // Without iPads there is no per-iPad listener to compete for the endpoint.
    writeRegistry(registryFor(record, 0));
    auto o = options();
    o.requiredLocalEndpoint = net::Endpoint{"127.0.0.1", fixed};
    holdObservations = true;
    const auto port = serving(o);
    EXPECT_EQ(port, fixed);
    // Left open across both reconciles: the first must not disturb it, the second must close it.
    auto pending = askStatus(port, Uuid::random());
    zd::testing::requireUntil(rt, [&] { return held.size() == 1; });

    // The same id and key rewritten change nothing.
    writeRecord(record);
    server->reconcile();
    settle();
    // No second ready callback and the client still connected: an unchanged id and key do not
    // cause a rebuild.
    EXPECT_EQ(readyPorts.size(), 1u);
    EXPECT_EQ(clients(), 1u);

    const WirelessPairing renewed{record.id, Data(32, 0x44)};
    // Both files carry the new key before reconcile is called, so the rebuild does not find a
    // registry and a record that disagree.
    writeRegistry(registryFor(renewed, 0));
    writeRecord(renewed);
    server->reconcile();
    // The tear-down closes the pending client, though its observation was never delivered.
    await(pending);
    EXPECT_FALSE(pending->reply.has_value());
    zd::testing::requireUntil(rt, [&] { return readyPorts.size() == 2; });
    // The old listener has to release the port before the new one binds it, so tear-down and
    // rebuild must not overlap.
    EXPECT_EQ(readyPorts[1], fixed);

    holdObservations = false;
    // Uses the old key on the same port, so the rebuilt listener itself must turn it away.
    auto old = askStatus(port, Uuid::random());
    awaitEnd(old);
    EXPECT_FALSE(old->reply.has_value());
    const Uuid id = Uuid::random();
    auto fresh = ask(port, Wire::frame(Wire::Request(id)), WTS::parameters(renewed, net::ServiceClass::bestEffort));
    await(fresh);
    ASSERT_TRUE(fresh->reply.has_value());
    EXPECT_EQ(fresh->reply->id, id);
}

TEST_F(StatusServerTest, ARemovedRecordTearsDownAndAReturningOneServesAgain) {
    const auto port = serving();
    fs::remove(pairingFile());
    // A missing record is noticed at reconcile and closes the listener, while the server stays
    // enabled.
    server->reconcile();
    settle();
    auto refused = askStatus(port, Uuid::random());
    awaitEnd(refused);
    EXPECT_FALSE(refused->reply.has_value());

    writeRecord(record);
    server->reconcile(net::anyPort);
    // The return of the record is enough, with no new setEnabled. The port may differ, so the new
    // client uses the second one reported.
    zd::testing::requireUntil(rt, [&] { return readyPorts.size() == 2; });
    auto q = askStatus(readyPorts[1], Uuid::random());
    await(q);
    EXPECT_TRUE(q->reply.has_value());
}

TEST_F(StatusServerTest, StopAndDisableLeaveItIdleUntilEnabledAgain) {
    const auto port = serving();
    server->stop();
    settle();
    auto refused = askStatus(port, Uuid::random());
    awaitEnd(refused);
    EXPECT_FALSE(refused->reply.has_value());

    // Stopping is not final: enabling builds a listener again from the record on disk.
    server->setEnabled(true);
    zd::testing::requireUntil(rt, [&] { return readyPorts.size() == 2; });
    server->setEnabled(false);
    settle();
    auto again = askStatus(readyPorts[1], Uuid::random());
    awaitEnd(again);
    EXPECT_FALSE(again->reply.has_value());
}

TEST_F(StatusServerTest, AThousandQueriesLeaveNoDescriptorOrClientBehind) {
    const auto port = serving();
    auto query = [&] {
        const Uuid id = Uuid::random();
        auto q = askStatus(port, id);
        await(q);
        const bool answered = q->reply && q->reply->id == id;
        // Cancelled on the queue and then dropped from the fixture's list, which would otherwise
        // keep a thousand connections and make the descriptor count meaningless.
        queue->sync([&] { q->connection->cancel(); });
        connections.pop_back();
        return answered;
    };
    // One query before the baseline, so that anything opened on first use is already counted in
    // it.
    ASSERT_TRUE(query());
    zd::testing::requireUntil(rt, [&] { return clients() == 0; });
    settle();
    const auto before = openDescriptors();
    int answered = 0;
    for (int i = 0; i < 1000; ++i) answered += query() ? 1 : 0;
    EXPECT_EQ(answered, 1000);
    // Clients must be gone and the queue idle before counting, or a descriptor about to close
    // would look like a leak.
    zd::testing::requireUntil(rt, [&] { return clients() == 0; });
    settle();
    EXPECT_EQ(openDescriptors(), before);
}

TEST_F(StatusServerTest, AnswersAPairedIPadOnItsOwnListenerAfterItsProof) {
    serving();
    zd::testing::requireUntil(rt, [&] { return !deviceReadyPorts.empty(); });
    const auto port = deviceReadyPorts.back();
    // The two listeners are separate, each with a port of its own.
    EXPECT_NE(port, readyPorts.back());
    const Uuid id = Uuid::random();
    auto q = askAsDevice(port, 1, id);
    await(q);
    ASSERT_TRUE(q->reply.has_value());
    EXPECT_EQ(q->reply->id, id);
    EXPECT_EQ(q->reply->observation, sampleObservation());

    // A device not in the registry never gets past the listener.
    auto stranger = askAsDevice(port, 2, Uuid::random());
    // The handshake may fail before the proof step, and then the proof handler need not set
    // finished. The end of the connection is accepted as well.
    zd::testing::requireUntil(rt, [&] { return stranger->finished || stranger->connection->state() == ConnectionState::failed ||
                           stranger->connection->state() == ConnectionState::cancelled; });
    EXPECT_FALSE(stranger->reply.has_value());
    // Only device 1 led to an observation.
    EXPECT_EQ(observed, 1);
}

TEST_F(StatusServerTest, AnIPadRemovedWhileItsObservationIsMadeGetsNoReply) {
    holdObservations = true;
    writeRegistry(registryFor(record, 2));
    serving();
    zd::testing::requireUntil(rt, [&] { return !deviceReadyPorts.empty(); });
    auto removed = askAsDevice(deviceReadyPorts.back(), 1, Uuid::random());
    auto kept = askAsDevice(deviceReadyPorts.back(), 2, Uuid::random());
    zd::testing::requireUntil(rt, [&] { return held.size() == 2; });

    auto without = registryFor(record, 2);
    std::erase_if(without.devices, [](const PairedDevice& d) { return d.deviceID == deviceIDFor(1); });
    // The test just rewrites the file. The server has to find out and close the removed iPad's
    // connection without a reconcile and before its observation arrives.
    writeRegistry(without);
    await(removed);
    EXPECT_FALSE(removed->reply.has_value());
    // The iPad still in the registry keeps its connection; the change is not answered by closing
    // everyone.
    EXPECT_EQ(clients(), 1u);

    // Also completes the request of the removed iPad, whose client is gone by now; that late call
    // must do no harm.
    for (auto& done : held) done(sampleObservation());
    await(kept);
    EXPECT_TRUE(kept->reply.has_value());
}

TEST_F(StatusServerTest, TheAnyPortGivenBeforeTheBuildMovesTheDevicePortAlong) {
    // Without a required endpoint the ports decide; the any-port value lets the system choose both.
    auto o = options();
    o.requiredLocalEndpoint.reset();
    makeServer(o);
    // Called while the server is still disabled, so the port value has to be remembered until
    // setEnabled builds the listeners.
    server->reconcile(net::anyPort);
    server->setEnabled(true);
    zd::testing::requireUntil(rt, [&] { return !readyPorts.empty() && !deviceReadyPorts.empty(); });
    EXPECT_NE(readyPorts.back(), ConnectionStatusServer::defaultLegacyPort);
    EXPECT_NE(deviceReadyPorts.back(), ConnectionStatusServer::defaultDevicePort);
    EXPECT_NE(readyPorts.back(), 0);
    EXPECT_NE(deviceReadyPorts.back(), 0);
}

TEST_F(StatusServerTest, AdvertisesBothInstanceNamesOnlyWhenAsked) {
    // The round without advertising checks that listening and advertising are independent: both
    // ports become ready, yet nothing is published.
    for (const bool advertise : {true, false}) {
        SCOPED_TRACE(advertise);
        auto discovery = std::make_shared<RecordingDiscovery>();
        auto o = options();
        o.discovery = discovery;
        o.advertise = advertise;
        // Cleared so that the waits below see the ports of this round's server and not those of
        // the last.
        readyPorts.clear();
        deviceReadyPorts.clear();
        serving(o);
        zd::testing::requireUntil(rt, [&] { return !deviceReadyPorts.empty(); });
        settle();
        if (!advertise) {
            EXPECT_TRUE(discovery->published.empty());
        } else {
            // One entry per listener under the same service type. The names differ in their prefix
            // and end with the pairing's id, which is how each is matched to its port.
            ASSERT_EQ(discovery->published.size(), 2u);
            std::map<std::string, net::Port> ports;
            for (const auto& p : discovery->published) {
                EXPECT_EQ(p.service.type, "_orvo-state._tcp");
                ports[p.service.name] = p.port;
            }
            EXPECT_EQ(ports["orvo-state-" + record.id], readyPorts.back());
            EXPECT_EQ(ports["orvo2-state-" + record.id], deviceReadyPorts.back());
        }
        server.reset();
    }
}

TEST_F(StatusServerTest, ChangesDuringATearDownGiveOneRebuildWithTheNewestRecordAndAStopGivesNone) {
    serving();
    // The same id with two new keys, so the key a client succeeds with tells which record the
    // rebuild used.
    const WirelessPairing second{record.id, Data(32, 0x55)}, third{record.id, Data(32, 0x66)};
    // Both reconciles are queued before the first tear-down can complete.
    writeRegistry(registryFor(second, 1));
    writeRecord(second);
    server->reconcile();
    queue->sync([&] {
        writeRegistry(registryFor(third, 1));
        writeRecord(third);
    });
    server->reconcile();
    // The second listener must be the one with the third key. Settling afterwards shows that the
    // two reconciles did not lead to a further rebuild.
    zd::testing::requireUntil(rt, [&] { return readyPorts.size() == 2; });
    settle();
    EXPECT_EQ(readyPorts.size(), 2u);
    const Uuid id = Uuid::random();
    // Would fail if the rebuild had used the record as it was when the first reconcile was called.
    auto q = ask(readyPorts.back(), Wire::frame(Wire::Request(id)), WTS::parameters(third, net::ServiceClass::bestEffort));
    await(q);
    ASSERT_TRUE(q->reply.has_value());
    EXPECT_EQ(q->reply->id, id);

    // A stop right behind the reconcile leaves the rebuild nothing to build.
    writeRegistry(registryFor(record, 1));
    writeRecord(record);
    server->reconcile();
    server->stop();
    settle();
    // Still two: the stop overtakes the rebuild that the reconcile had asked for.
    EXPECT_EQ(readyPorts.size(), 2u);
    server->setEnabled(true);
    // The cancelled rebuild leaves the server usable, and enabling it brings the third listener.
    zd::testing::requireUntil(rt, [&] { return readyPorts.size() == 3; });
}

}  // namespace
}  // namespace zd::shared::testing
