#include "Shared/Links/BridgeStatus.hpp"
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

class RelayCoordinatorTest : public BridgeNetworkTest {
protected:
    void TearDown() override {
        if (coordinator) queue->sync([&] { coordinator->listeners()->stop(); });
        rt.runReady();
        coordinator.reset();
        BridgeNetworkTest::TearDown();
    }

    void startCoordinator() {
        folder.writeRegistry(shared::testing::registryWithShared(shared::testing::registryMacID,
                                                                 RegistryFolder::pairing().key, 2));
        coordinator = RelayCoordinator::make(queue, RegistryFolder::pairing(), folder.pairingURL(),
                                             shared::net::nullServiceDiscovery());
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
        const auto pairing = RegistryFolder::pairing();
        auto c = Connection::make(shared::net::Endpoint{"127.0.0.1", RelayCoordinator::legacyPort},
                                  WTS::parameters(pairing, shared::net::ServiceClass::bestEffort));
        clients.push_back(c);
        c->start(*queue);
        if (awaitReady) zd::testing::requireUntil(rt, [&] { return c->state() == ConnectionState::ready; });
        return c;
    }
    std::size_t relays() { return queue->sync([&] { return coordinator->relayCount(); }); }

    RegistryFolder folder;
    std::shared_ptr<RelayCoordinator> coordinator;
    std::vector<std::shared_ptr<Connection>> clients;
    int statusChanges = 0;
};

TEST_F(RelayCoordinatorTest, WritesTheSharedPairingListenersReadyEventInItsOwnFormAndTheRestUnchanged) {
    startCoordinator();
    const auto all = events.all();
    ASSERT_FALSE(all.empty());
    for (const auto& e : all) {
        if (e["event"] == "listener_ready") {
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
    EXPECT_EQ(statusChanges, int(all.size()));
}

TEST_F(RelayCoordinatorTest, RunsAtMostTwoRelaysAndTakesTheNextOnceOneEnds) {
    listenForScreenSharing();
    startCoordinator();
    auto first = sharedPairingClient();
    auto second = sharedPairingClient();
    zd::testing::requireUntil(rt, [&] { return screenSide.size() == 2 && events.count("rfb_relay_ready") == 2; });
    EXPECT_EQ(relays(), 2u);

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

    queue->sync([&] { first->sendFinal({}); });
    zd::testing::requireUntil(rt, [&] { return relays() == 1; });
    auto fourth = sharedPairingClient();
    zd::testing::requireUntil(rt, [&] { return relays() == 2 && screenSide.size() == 3; });
    EXPECT_EQ(events.count("relay_capacity_reached"), 1u);
}

TEST_F(RelayCoordinatorTest, PeersThatNeverFinishTheirHandshakeHoldNoRelay) {
    listenForScreenSharing();
    startCoordinator();
    std::vector<std::shared_ptr<Connection>> silent;
    for (std::size_t i = 0; i < shared::DeviceProofGate::handshakeLimit + 2; ++i) {
        silent.push_back(Connection::make(shared::net::Endpoint{"127.0.0.1", RelayCoordinator::legacyPort},
                                          shared::net::Parameters::plainTcp()));
        silent.back()->start(*queue);
    }
    zd::testing::requireUntil(rt, [&] {
        return queue->sync([&] { return coordinator->pendingHandshakes(); }) == shared::DeviceProofGate::handshakeLimit;
    });
    EXPECT_EQ(relays(), 0u);
    // Both relays are there for iPads with the key.
    sharedPairingClient();
    sharedPairingClient();
    zd::testing::requireUntil(rt, [&] { return events.count("rfb_relay_ready") == 2; });
    EXPECT_EQ(events.count("relay_capacity_reached"), 0u);
    // The silent ones go after their short time-out, long before a relay's set-up would.
    rt.advance(shared::DeviceProofGate::handshakeTimeout);
    EXPECT_EQ(queue->sync([&] { return coordinator->pendingHandshakes(); }), 0u);
    EXPECT_EQ(relays(), 2u);
    for (auto& c : silent) c->cancel();
}

TEST_F(RelayCoordinatorTest, TurnsAwayWithoutAnEventWhatItCannotRegister) {
    startCoordinator();
    events.clear();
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
    for (const auto& c : {Case{"no identity", "a000000000000001", std::nullopt},
                          Case{"an empty identity", "a000000000000001", ""},
                          Case{"a token the set does not know", std::nullopt, "a000000000000001"}}) {
        SCOPED_TRACE(c.name);
        auto connection = Connection::make(shared::net::Endpoint{"127.0.0.1", 9}, shared::net::Parameters::plainTcp());
        const Token token = registered(c.registeredAs);
        queue->sync([&] { coordinator->accept(connection, token, c.authenticated, false); });
        EXPECT_EQ(connection->state(), ConnectionState::cancelled);
        EXPECT_EQ(relays(), 0u);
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
    mutable int reads = 0;
};

PerDeviceListenerSet::Status::Listener listener(std::string state, int expected, int credentials) {
    return {std::move(state), expected, credentials};
}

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
        return BridgeStatusReporter::make(queue, directory, relay, handoff);
    }

    test::VirtualRuntime rt;
    std::shared_ptr<Queue> queue = rt.makeQueue("studio.halvek.zendrift.test-status");
    std::shared_ptr<FixedListeners> relay = std::make_shared<FixedListeners>();
    std::shared_ptr<FixedListeners> handoff = std::make_shared<FixedListeners>();
    files::TemporaryDirectory folder = files::TemporaryDirectory::create("zendrift-test-");
    EventLog events;
};

TEST_F(BridgeStatusReporterTest, ABurstOfChangesMakesOneWriteOfTheLastState) {
    auto r = reporter(folder.path());
    const auto wanted = relay->status;
    relay->status.legacy = listener("starting", 1, 1);
    queue->sync([&] {
        r->schedule();
        r->schedule();
        relay->status = wanted;
        r->schedule();
    });
    rt.runReady();
    EXPECT_EQ(relay->reads, 1);
    EXPECT_EQ(handoff->reads, 1);

    const auto written = shared::BridgeStatus::decode(zd::testing::contentOf(folder.path() / "bridge-status.json"));
    auto golden = shared::BridgeStatus::decode(
        zd::testing::contentOf(std::filesystem::path(ZD_FIXTURES_DIR) / "golden" / "bridge-status.json"));
    golden.pid = static_cast<std::int32_t>(::getpid());
    golden.updatedAt = rt.wallNow().iso8601();
    EXPECT_EQ(written, golden);
    EXPECT_EQ(events.size(), 0u);

    // The next change is the next write.
    queue->sync([&] { r->schedule(); });
    rt.runReady();
    EXPECT_EQ(relay->reads, 2);
}

TEST_F(BridgeStatusReporterTest, EveryChangeWithoutItsFolderReportsTheFailure) {
    auto r = reporter(folder.path() / "devices");
    for (int i = 0; i < 2; ++i) {
        queue->sync([&] { r->schedule(); });
        rt.runReady();
    }
    ASSERT_EQ(events.names(), (std::vector<std::string>{"bridge_status_write_failed", "bridge_status_write_failed"}));
    EXPECT_EQ(events.last("bridge_status_write_failed")["message"], "无线桥状态目录不存在。");
}

}  // namespace
}  // namespace zd::wireless::testing
