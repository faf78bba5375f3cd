/*
 * Runs the relay coordinator over loopback connections, and the status reporter against listener
 * states that the test sets by hand. The coordinator tests start it on its queue, wait until both
 * listeners are ready, connect clients and judge the outcome by the recorded events and the relay
 * count. The reporter tests open no listener: they edit plain status values, ask for a write, move
 * the clock past the coalescing delay and read the file back. Both reach queue-bound objects
 * through queue->sync and let timers fire with rt.advance instead of sleeping.
 */
#include "Shared/Links/BridgeStatus.hpp"
#include "Shared/Links/PerDeviceWire.hpp"
#include "Support/SafeFile.hpp"
#include "Tests/Fixtures/FileChecks.hpp"
#include "Tests/Shared/Pairing/RegistryStoreFixture.hpp"
#include "Tests/wireless-bridge/Harness.hpp"
#include "wireless-bridge/Bridge/BridgeStatusReporter.hpp"
#include "wireless-bridge/Bridge/RelayCoordinator.hpp"

namespace zd::wireless::testing {
namespace {

using shared::PerDeviceListenerSet;
using shared::testing::RegistryFolder;
using Token = RelayCoordinator::Token;

// Holds one coordinator together with the folder its registry lives in and the clients a test
// opens. Nothing is started in a set-up step, so a test calls startCoordinator itself, after
// listenForScreenSharing when it needs relays that get through to a screen.
class RelayCoordinatorTest : public BridgeNetworkTest {
protected:
    // The listeners stop on the queue, and runReady drains what that leaves pending while the
    // coordinator still exists; releasing it earlier would let those turns run without it. The
    // null check covers a test that ended before it made a coordinator.
    void TearDown() override {
        if (coordinator) queue->sync([&] { coordinator->listeners()->stop(); });
        rt.runReady();
        coordinator.reset();
        BridgeNetworkTest::TearDown();
    }

    // The registry is written before the coordinator is made, so the keys are on disk whenever it
    // first reads them. The call returns once both listeners are ready, which lets a test connect
    // to either fixed port at once.
    void startCoordinator() {
        folder.writeRegistry(shared::testing::registryWithShared(shared::testing::registryMacID,
                                                                 RegistryFolder::pairing().key, 2));
        coordinator = RelayCoordinator::make(queue, RegistryFolder::pairing(), folder.pairingURL(),
                                             shared::net::nullServiceDiscovery());
        // Set before start(), because the listeners' first events already count: the first test
        // expects as many status changes as there are events.
        coordinator->statusDidChange = [this] { ++statusChanges; };
        queue->sync([&] { coordinator->start(); });
        zd::testing::requireUntil(rt, [&] {
            return queue->sync([&] {
                return coordinator->listeners()->legacyListenerIsReady() &&
                       coordinator->listeners()->deviceListenerIsReady();
            });
        });
    }

    // A client of the shared-pairing listener on its fixed port, connected through TLS.
    std::shared_ptr<Connection> sharedPairingClient(bool awaitReady = true) {
        // With awaitReady false the call returns right after the start. That is for a client the
        // bridge is going to turn away, where a wait for the ready state could miss it or never
        // end.
        const auto pairing = RegistryFolder::pairing();
        auto c = Connection::make(shared::net::Endpoint{"127.0.0.1", RelayCoordinator::legacyPort},
                                  WTS::parameters(pairing, shared::net::ServiceClass::bestEffort));
        // The fixture keeps a reference too, so a test may ignore the returned client and its
        // connection still stays open until the end.
        clients.push_back(c);
        c->start(*queue);
        if (awaitReady) zd::testing::requireUntil(rt, [&] { return c->state() == ConnectionState::ready; });
        return c;
    }
    std::size_t relays() { return queue->sync([&] { return coordinator->relayCount(); }); }

    RegistryFolder folder;
    std::shared_ptr<RelayCoordinator> coordinator;
    std::vector<std::shared_ptr<Connection>> clients;
    // Raised by the coordinator's callback on the queue. Tests compare it with the number of
    // events, or with an earlier reading.
    int statusChanges = 0;
};

TEST_F(RelayCoordinatorTest, WritesTheSharedPairingListenersReadyEventInItsOwnFormAndTheRestUnchanged) {
    startCoordinator();
    const auto all = events.all();
    ASSERT_FALSE(all.empty());
    for (const auto& e : all) {
        if (e["event"] == "listener_ready") {
            // The whole object is compared, so an additional field such as "service" would fail as
            // well. The time cannot be known beforehand and is taken from the event itself.
            EXPECT_EQ(e, (Json{{"event", "listener_ready"},
                               {"time", e["time"]},
                               {"peerToPeerEnabled", true},
                               {"tlsRequired", true},
                               {"bridgeRevision", 4},
                               {"serviceClass", "bestEffort"}}));
        } else {
            EXPECT_EQ(e["service"], "relay") << e.dump();
        }
    }
    EXPECT_EQ(events.count("listener_ready"), 1u);
    const auto device = events.last("device_listener_ready");
    EXPECT_EQ(device["kind"], "device");
    EXPECT_EQ(device["port"], 52089);
    EXPECT_EQ(device["credentials"], 2);
    // One status change for each event: a listener event that asked for no write, or for two,
    // would break the equality.
    EXPECT_EQ(statusChanges, int(all.size()));
}

TEST_F(RelayCoordinatorTest, PeersWithoutAKeyAskForNoStatusWrite) {
    startCoordinator();
    rt.runReady();
    // Read after runReady, so that a callback still waiting from the start is not blamed on the
    // refused peers.
    const int before = statusChanges;
    events.clear();
    // Each one refused at its device proof, one after the other within a second.
    for (std::size_t i = 1; i <= 20; ++i) {
        auto peer = Connection::make(shared::net::Endpoint{"127.0.0.1", shared::PerDeviceWire::relayPort},
                                     shared::net::Parameters::plainTcp());
        clients.push_back(peer);
        peer->start(*queue);
        zd::testing::requireUntil(rt, [&] { return peer->state() == ConnectionState::ready; });
        // Plain HTTP text is no device proof, so the bridge refuses the peer as soon as it looks
        // at these bytes.
        send(peer, bytesOf("GET / HTTP/1.1\r\n\r\n"));
        // Closed by the bridge.
        EXPECT_LT(receive(peer, 4096).size(), 4096u);
        peer->cancel();
    }
    rt.advance(PerDeviceListenerSet::rejectionLineInterval);
    // Told in two lines: the first refusal at once, the others at the end of its second.
    EXPECT_EQ(events.refusals(), 20u);
    EXPECT_EQ(events.count("device_admission_rejected"), 2u);
    EXPECT_EQ(statusChanges, before);
}

TEST_F(RelayCoordinatorTest, RunsAtMostTwoRelaysAndTakesTheNextOnceOneEnds) {
    listenForScreenSharing();
    startCoordinator();
    auto first = sharedPairingClient();
    auto second = sharedPairingClient();
    // Both conditions are needed: the screen side has accepted two connections, and both relays
    // have reported themselves ready. From here the two slots are taken.
    zd::testing::requireUntil(rt, [&] { return screenSide.size() == 2 && events.count("rfb_relay_ready") == 2; });
    EXPECT_EQ(relays(), 2u);

    // Cleared so that the list of names below can show the refusal as the sole event, with no
    // relay started or ended for the third client.
    events.clear();
    // Turned away once its handshake showed it holds the key.
    auto third = sharedPairingClient(false);
    zd::testing::requireUntil(rt, [&] { return events.count("relay_capacity_reached") == 1; });
    EXPECT_EQ(relays(), 2u);
    EXPECT_EQ(events.names(), std::vector<std::string>{"relay_capacity_reached"});

    // The two relays still carry bytes.
    send(first, bytesOf("one"));
    send(second, bytesOf("two"));
    EXPECT_EQ(receive(screenSide[0], 3).size(), 3u);
    EXPECT_EQ(receive(screenSide[1], 3).size(), 3u);

    // An empty final send ends the first client's stream. Its relay then ends and gives its slot
    // back, which is what the fourth client needs.
    queue->sync([&] { first->sendFinal({}); });
    zd::testing::requireUntil(rt, [&] { return relays() == 1; });
    auto fourth = sharedPairingClient();
    // Connections of ended relays stay in screenSide, so the fourth client brings it to 3 while
    // the relay count returns to 2.
    zd::testing::requireUntil(rt, [&] { return relays() == 2 && screenSide.size() == 3; });
    EXPECT_EQ(events.count("relay_capacity_reached"), 1u);
}

TEST_F(RelayCoordinatorTest, PeersThatNeverFinishTheirHandshakeHoldNoRelay) {
    listenForScreenSharing();
    startCoordinator();
    // More from another address than the pool gives one source: its oldest give way.
    const std::size_t pool = shared::PerDeviceListenerSet::defaultAdmissionLimit;
    std::vector<std::shared_ptr<Connection>> silent;
    for (std::size_t i = 0; i < pool + 2; ++i) {
        silent.push_back(Connection::make(shared::net::Endpoint{"127.0.0.1", RelayCoordinator::legacyPort},
                                          shared::testing::from("127.0.0.2", shared::net::Parameters::plainTcp())));
        silent.back()->start(*queue);
    }
    // Of pool + 2 attempts exactly pool stay pending, because each one over the limit pushes out
    // the oldest.
    zd::testing::requireUntil(rt, [&] {
        return queue->sync([&] { return coordinator->pendingHandshakes(); }) == pool;
    });
    // A slot is taken after the handshake, not when a peer connects. If pending peers counted, two
    // silent ones could block both relays.
    EXPECT_EQ(relays(), 0u);
    // Both relays are there for iPads with the key.
    sharedPairingClient();
    sharedPairingClient();
    zd::testing::requireUntil(rt, [&] { return events.count("rfb_relay_ready") == 2; });
    EXPECT_EQ(events.count("relay_capacity_reached"), 0u);
    // The silent ones go after their short time-out, long before a relay's set-up would.
    rt.advance(shared::PerDeviceListenerSet::defaultAdmissionTimeout);
    EXPECT_EQ(queue->sync([&] { return coordinator->pendingHandshakes(); }), 0u);
    EXPECT_EQ(relays(), 2u);
    for (auto& c : silent) c->cancel();
}

TEST_F(RelayCoordinatorTest, TurnsAwayWithoutAnEventWhatItCannotRegister) {
    startCoordinator();
    events.clear();
    // Gives a token that the set has issued for the identity, or a random one it has never seen.
    // The registered object is a dummy int and the callback is empty, since just the token matters
    // here.
    const auto registered = [&](std::optional<std::string> id) {
        return queue->sync([&] {
            return id ? coordinator->listeners()->registerConnection(*id, std::make_shared<int>(0), [] {})
                      : Token{Uuid::random()};
        });
    };
    struct Case {
        const char* name;
        std::optional<std::string> registeredAs;  // none: a token the set never issued
        std::optional<std::string> authenticated;
    };
    // The first two cases have a registered token but no usable identity; the third has an
    // identity but an unknown token. Both halves must hold before a relay is made.
    for (const auto& c : {Case{"no identity", "a000000000000001", std::nullopt},
                          Case{"an empty identity", "a000000000000001", ""},
                          Case{"a token the set does not know", std::nullopt, "a000000000000001"}}) {
        SCOPED_TRACE(c.name);
        // The test never starts this connection, so the cancelled state checked below can come
        // from accept() alone.
        auto connection = Connection::make(shared::net::Endpoint{"127.0.0.1", 9}, shared::net::Parameters::plainTcp());
        const Token token = registered(c.registeredAs);
        queue->sync([&] { coordinator->accept(connection, token, c.authenticated, false); });
        EXPECT_EQ(connection->state(), ConnectionState::cancelled);
        EXPECT_EQ(relays(), 0u);
        // A refusal also has to drop the registration. Otherwise the set would go on listing a
        // connection that is already closed.
        EXPECT_FALSE(queue->sync([&] { return coordinator->listeners()->identity(token).has_value(); }));
    }
    EXPECT_EQ(events.size(), 0u);
}

TEST_F(RelayCoordinatorTest, EndsARelayWhoseDeviceIsRevokedAndFreesItsSlot) {
    listenForScreenSharing();
    startCoordinator();
    auto client = sharedPairingClient();
    zd::testing::requireUntil(rt, [&] { return events.count("rfb_relay_ready") == 1; });
    send(client, bytesOf("abc"));
    EXPECT_EQ(receive(screenSide[0], 3), bytesOf("abc"));
    // The shared-pairing client is registered under the Mac's own ID, so disconnecting that ID
    // reaches its relay. The checks that follow do not wait: the relay has ended and freed its
    // slot before disconnect returns. The 3 bytes are those of "abc".
    queue->sync([&] { coordinator->listeners()->connections().disconnect({shared::testing::registryMacID}); });
    EXPECT_EQ(events.last("device_revoked")["bytesToMac"], 3);
    EXPECT_EQ(relays(), 0u);
}

// Listener states set by the test.
class FixedListeners final : public ListenerStatusSource {
public:
    PerDeviceListenerSet::Status listenerStatus() const override {
        ++reads;
        return status;
    }
    PerDeviceListenerSet::Status status;
    // Counts how often the state is fetched, which shows that a burst of asks reads it once. It is
    // mutable because listenerStatus() is const.
    mutable int reads = 0;
};

PerDeviceListenerSet::Status::Listener listener(std::string state, int expected, int credentials) {
    return {std::move(state), expected, credentials};
}

// Gives the reporter two sources, relay and handoff, and two queues: one it is called on and one
// for the blocking file work. Both run on the virtual runtime unless a test puts another files
// queue in place before it calls reporter().
class BridgeStatusReporterTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The golden file's states.
        relay->status.registry = PerDeviceListenerSet::Status::Registry::ready;
        relay->status.legacy = listener("failed", 1, 0);
        relay->status.device = listener("starting", 2, 1);
        handoff->status.registry = PerDeviceListenerSet::Status::Registry::empty;
        handoff->status.legacy = listener("ready", 1, 1);
        handoff->status.device = listener("ready", 2, 2);
    }
    std::shared_ptr<BridgeStatusReporter> reporter(const std::filesystem::path& directory) {
        return BridgeStatusReporter::make(queue, files, directory, relay, handoff);
    }
    // Counts writes that were begun, not files that arrived: it is already 1 while the file is
    // still missing, and it goes up for a write that fails.
    std::size_t writes(const std::shared_ptr<BridgeStatusReporter>& r) {
        return queue->sync([&] { return r->writeCount(); });
    }
    void ask(const std::shared_ptr<BridgeStatusReporter>& r) {
        queue->sync([&] { r->schedule(); });
    }
    std::filesystem::path statusFile() const { return folder.path() / "bridge-status.json"; }
    shared::BridgeStatus written() const { return shared::BridgeStatus::decode(zd::testing::contentOf(statusFile())); }

    test::VirtualRuntime rt;
    // A pool for blocking work that runs only when a test says.
    asio::io_context pool;
    std::shared_ptr<Queue> queue = rt.makeQueue("studio.halvek.zendrift.test-status");
    std::shared_ptr<Queue> files = rt.makeQueue("studio.halvek.zendrift.test-status-files");
    std::shared_ptr<FixedListeners> relay = std::make_shared<FixedListeners>();
    std::shared_ptr<FixedListeners> handoff = std::make_shared<FixedListeners>();
    files::TemporaryDirectory folder = files::TemporaryDirectory::create("zendrift-test-");
    EventLog events;
};

TEST_F(BridgeStatusReporterTest, ABurstOfChangesMakesOneWriteOfTheLastState) {
    auto r = reporter(folder.path());
    // The first two asks find another state than the one wanted at the end. The file can match the
    // golden one only if the state is read when the write is due, not when it is asked for.
    const auto wanted = relay->status;
    relay->status.legacy = listener("starting", 1, 1);
    // A listener set's events come in turns of their own, spread over a moment.
    ask(r);
    rt.advance(0.2);
    ask(r);
    relay->status = wanted;
    rt.advance(0.2);
    ask(r);
    rt.runReady();
    EXPECT_FALSE(std::filesystem::exists(statusFile()));
    // Three asks, at 0, 0.2 and 0.4 s, have not read the state even once.
    EXPECT_EQ(relay->reads, 0);

    rt.advance(BridgeStatusReporter::coalescingDelay);
    EXPECT_EQ(writes(r), 1u);
    EXPECT_EQ(relay->reads, 1);
    EXPECT_EQ(handoff->reads, 1);
    auto golden = shared::BridgeStatus::decode(
        zd::testing::contentOf(std::filesystem::path(ZD_FIXTURES_DIR) / "golden" / "bridge-status.json"));
    // The process ID and the time belong to this run, so they are filled in; all else must equal
    // the golden file.
    golden.pid = static_cast<std::int32_t>(::getpid());
    golden.updatedAt = rt.wallNow().iso8601();
    EXPECT_EQ(written(), golden);
    EXPECT_EQ(events.size(), 0u);
}

TEST_F(BridgeStatusReporterTest, WritesOnlyWhenTheListenersStateChanged) {
    auto r = reporter(folder.path());
    ask(r);
    rt.advance(BridgeStatusReporter::coalescingDelay);
    ASSERT_EQ(writes(r), 1u);
    const auto first = zd::testing::contentOf(statusFile());

    // Asks that find the state as it was written write nothing, however many and however late.
    for (int i = 0; i < 50; ++i) {
        ask(r);
        rt.advance(BridgeStatusReporter::coalescingDelay + 3);
    }
    EXPECT_EQ(writes(r), 1u);
    // Equal content also shows that the passing of time is not a change: a rewrite would have
    // carried a later updatedAt.
    EXPECT_EQ(zd::testing::contentOf(statusFile()), first);

    struct Change {
        const char* what;
        std::function<void()> apply;
    };
    // One change for each part of the state that has to cause a write, spread over both sources so
    // that neither can be left out of the comparison.
    const std::vector<Change> changes{
        {"registry state", [&] { relay->status.registry = PerDeviceListenerSet::Status::Registry::macMismatch; }},
        {"a listener's state", [&] { handoff->status.device.state = "cancelling"; }},
        {"expected keys", [&] { relay->status.device.expected = 3; }},
        {"credentials", [&] { handoff->status.legacy.credentials = 0; }},
    };
    std::size_t expected = 1;
    for (const auto& change : changes) {
        SCOPED_TRACE(change.what);
        change.apply();
        ask(r);
        rt.advance(BridgeStatusReporter::coalescingDelay);
        // The count starts at 1 for the first write and rises by one with each change, up to 5.
        EXPECT_EQ(writes(r), ++expected);
        // The time is that of the write, not of an earlier ask.
        const auto status = written();
        EXPECT_EQ(status.updatedAt, rt.wallNow().iso8601());
        // The file has one registry state, and it is the relay's. The handoff source is set to
        // another value in SetUp, so a mix-up would show.
        EXPECT_EQ(status.registry, std::string(shared::name(relay->status.registry)));
        EXPECT_EQ(status.services.at("relay"), bridgeStatusService(relay->status));
        EXPECT_EQ(status.services.at("handoff"), bridgeStatusService(handoff->status));
    }
}

TEST_F(BridgeStatusReporterTest, WritesOffTheQueueAndAsksDuringAWriteMakeOneMore) {
    // Must be replaced before reporter() is called, since that hands over the queue as it is then.
    // Work on the new queue waits until the test polls the pool.
    files = std::make_shared<Queue>("studio.halvek.zendrift.test-status-files", pool.get_executor(), rt.clock());
    auto r = reporter(folder.path());
    ask(r);
    rt.advance(BridgeStatusReporter::coalescingDelay);
    // Handed to the pool; the bridge's queue goes on without waiting for it.
    EXPECT_EQ(writes(r), 1u);
    EXPECT_FALSE(std::filesystem::exists(statusFile()));

    // The state changes while the first write is still waiting. That write must keep the state it
    // was begun with, so the file says "starting" first and "ready" after the second write.
    relay->status.device = listener("ready", 2, 2);
    for (int i = 0; i < 5; ++i) {
        ask(r);
        rt.advance(BridgeStatusReporter::coalescingDelay);
    }
    // Five asks, each given its full delay, begin no second write while the first is unfinished;
    // they are remembered as one.
    EXPECT_EQ(writes(r), 1u);

    EXPECT_EQ(pool.poll(), 1u);
    EXPECT_EQ(written().services.at("relay").device.state, "starting");
    // Back on the queue, the asks that waited make one write of the state now.
    rt.runReady();
    rt.advance(BridgeStatusReporter::coalescingDelay);
    EXPECT_EQ(writes(r), 2u);
    // An io_context that has run out of work is stopped, and poll() would then run nothing until
    // it is restarted.
    pool.restart();
    EXPECT_EQ(pool.poll(), 1u);
    EXPECT_EQ(written().services.at("relay").device.state, "ready");
    rt.advance(BridgeStatusReporter::coalescingDelay);
    EXPECT_EQ(writes(r), 2u);
    EXPECT_EQ(pool.poll(), 0u);
}

TEST_F(BridgeStatusReporterTest, EveryChangeWithoutItsFolderReportsTheFailure) {
    const auto devices = folder.path() / "devices";
    auto r = reporter(devices);
    // The state is the same in both rounds and is still tried twice, so a failed write is not
    // remembered as the last one written. The reporter does not create the folder itself either.
    for (int i = 0; i < 2; ++i) {
        ask(r);
        rt.advance(BridgeStatusReporter::coalescingDelay);
    }
    ASSERT_EQ(events.names(), (std::vector<std::string>{"bridge_status_write_failed", "bridge_status_write_failed"}));
    EXPECT_EQ(events.last("bridge_status_write_failed")["message"], "无线桥状态目录不存在。");

    // A failed write is tried again at the next change, once the folder is there.
    files::ensureDirectory(devices);
    ask(r);
    rt.advance(BridgeStatusReporter::coalescingDelay);
    // Two failed writes and this one make 3, and the successful one adds no event.
    EXPECT_EQ(writes(r), 3u);
    EXPECT_TRUE(std::filesystem::exists(devices / "bridge-status.json"));
    EXPECT_EQ(events.size(), 2u);
}

}  // namespace
}  // namespace zd::wireless::testing
