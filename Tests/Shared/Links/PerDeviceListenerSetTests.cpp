/*
 * Runs a PerDeviceListenerSet against virtual loopback connections and a virtual clock, from
 * registry file to admitted connection. A test writes a registry into its folder, starts the set,
 * dials the legacy or the device listener, and changes the file to see what the set closes, keeps
 * or rebuilds. The set's callbacks append to lists in the fixture, and tests take the length of
 * events as a mark and compare the names that follow it. The set belongs to one queue, so calls to
 * it go through onQueue or queue->sync. Time moves only when a test advances it, which makes
 * retries, rate limits and sightings exact.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Shared/Companion/MacCatalog.hpp"
#include "Shared/Companion/MacConnectionCredential.hpp"
#include "Shared/Exchange/PairingRegistryManager.hpp"
#include "Shared/Links/PerDeviceListenerSet.hpp"
#include "Shared/Trust/DeviceProofGate.hpp"
#include "Tests/Shared/Net/VirtualLoopback.hpp"
#include "Tests/Shared/Pairing/RegistryFixtures.hpp"
#include "Tests/Shared/Pairing/RegistryStoreFixture.hpp"

namespace zd::shared {

// Calls the set's inner handlers directly, for moments that real dialling and file changes do not
// bring about on demand, such as an offer from a listener already replaced. The callers below do
// so on the set's queue.
struct PerDeviceListenerSetTestPeer {
    static std::shared_ptr<net::Listener> listener(PerDeviceListenerSet& set, bool device) {
        return set.slot(device ? PerDeviceListenerSet::Kind::device : PerDeviceListenerSet::Kind::legacy).listener;
    }
    // A connection as the listener's new-connection handler hands it over.
    static void offer(PerDeviceListenerSet& set, bool device, const std::shared_ptr<net::Listener>& listener,
                      std::shared_ptr<net::Connection> connection) {
        set.handleNewConnection(device ? PerDeviceListenerSet::Kind::device : PerDeviceListenerSet::Kind::legacy,
                                listener, std::move(connection));
    }
    // A change as the watcher delivers it.
    static void change(PerDeviceListenerSet& set, const PairingRegistry& old, const PairingRegistry& now) {
        set.registryChanged(old, now);
    }
};

namespace testing {
namespace {

namespace WTS = WirelessTransportSecurity;
using Peer = PerDeviceListenerSetTestPeer;
using Set = PerDeviceListenerSet;
using Token = PerDeviceConnections::Token;
using net::ServiceClass;

// Differs from registryMacID, the ID the set is told to expect, so a registry that carries it
// belongs to another Mac.
const std::string otherMacID = "fedcba9876543210";

// The record's ID is the Mac's ID and its key is the folder's shared pairing key, so a client of
// the shared pairing matches it.
PairedDevice legacyRecord() {
    return PairedDevice{registryMacID, RegistryFolder::pairing().key, std::string(PairingRegistry::migratedLegacyName),
                        std::nullopt,  Date::fromReference(690000000),  std::nullopt,
                        true,          true,                            std::nullopt,
                        std::nullopt};
}
// Two iPads and the legacy record.
PairingRegistry fullRegistry() {
    // Tests rely on this order: devices[0] and devices[1] are iPads 1 and 2, and back() is the
    // legacy record.
    auto r = registryWith(2);
    r.devices.push_back(legacyRecord());
    return r;
}

// Port 0 lets the listener take a free port. Tests ask the set for the real one after it is ready.
Set::ListenerConfiguration onLoopbackAnyPort() {
    return Set::ListenerConfiguration{
        .port = 0, .serviceType = "_orvo-video._tcp", .requiredLocalEndpoint = net::Endpoint{"127.0.0.1", 0}};
}

struct Event {
    std::string name;
    Json fields;
};

// Owns the registry folder, the set under test and what its callbacks reported. A test writes the
// registry and adjusts legacyConfiguration first, then calls startSet or startAndAwaitListeners.
class PerDeviceListenerSetTest : public VirtualLoopback {
protected:
    // Stops the set on its queue, then cancels both ends of the connections and runs what is still
    // pending while the fixture's lists exist, because the callbacks write to them. Only then is
    // the set released and the base torn down. set is null in tests that never filled it.
    void TearDown() override {
        if (set) queue->sync([&] { set->stop(); });
        for (auto& c : clients_) c->cancel();
        for (auto& c : served_) c->cancel();
        rt.runReady();
        set.reset();
        VirtualLoopback::TearDown();
    }

    Set::Settings settings() {
        // Builds a fresh copy at each call, so a changed legacyConfiguration counts only if it is
        // set beforehand. wallNow is different: the closure reads it at each use, so a test can
        // move the wall clock while the set lives.
        return Set::Settings{
            .queue = queue,
            .registryDirectory = folder.devices(),
            .legacyPairingURL = folder.pairingURL(),
            .serviceName = "video",
            .expectedMacID = registryMacID,
            .legacyListener = legacyConfiguration,
            .deviceListener = onLoopbackAnyPort(),
            .admissionLimit = 4,
            .admissionTimeout = 5,
            .now = [this] { return wallNow ? *wallNow : rt.wallNow(); },
            .onLegacyConnection =
                [this](std::shared_ptr<Connection> c, Token t) {
                    legacyConnections.push_back({c, t});
                    // Kept a second time for TearDown, which cancels the server ends even when a
                    // test has emptied or never read the other list.
                    served_.push_back(c);
                    // The owner starts what the legacy listener hands over.
                    c->start(*queue);
                },
            .onDeviceConnection =
                [this](std::shared_ptr<Connection> c, const std::string& id, Token t) {
                    // Unlike a legacy connection, this one is not started here: it has already run
                    // through the proof exchange when it is handed over.
                    deviceConnections.push_back({c, id, t});
                    served_.push_back(c);
                },
            .onEvent = [this](const std::string& name, const Json& fields) { events.push_back({name, fields}); },
            .onRegistryChange =
                [this](const std::optional<PairingRegistry>& old, const std::optional<PairingRegistry>& now) {
                    // Notes only whether there was a registry before and after, which is enough to
                    // tell a change from a loss.
                    changes.push_back({old.has_value(), now.has_value()});
                },
        };
    }

    template <class F>
    auto onQueue(F&& f) {
        return queue->sync(std::forward<F>(f));
    }
    // What the set's work so far handed to its owner, delivered.
    void deliverToOwner() { queue->sync([] {}); }

    void startSet() {
        set = Set::make(settings());
        // start has to run on the queue. The empty sync that follows lets callbacks queued by
        // start arrive, so events can be read right afterwards.
        queue->sync([&] { set->start(); });
        deliverToOwner();
    }
    void startAndAwaitListeners() {
        startSet();
        // Needs a registry with both a legacy record and at least one iPad; without either, that
        // listener stays closed and the wait cannot succeed.
        zd::testing::requireUntil(rt, [&] { return onQueue([&] { return set->legacyListenerIsReady() && set->deviceListenerIsReady(); }); });
    }

    std::vector<std::string> namesSince(std::size_t mark) const {
        // mark is a length of events taken earlier, so names that came before it are left out.
        std::vector<std::string> names;
        for (std::size_t i = mark; i < events.size(); ++i) names.push_back(events[i].name);
        return names;
    }
    // The fields of the first event of that name from the mark on.
    Json fieldsOf(const std::string& name, std::size_t mark = 0) const {
        for (std::size_t i = mark; i < events.size(); ++i)
            if (events[i].name == name) return events[i].fields;
        // A missing event marks the test as failed but lets it go on with an empty Json, so the
        // later comparisons still report.
        ADD_FAILURE() << "no event " << name;
        return {};
    }
    bool seen(const std::string& name, std::size_t mark = 0) const {
        for (std::size_t i = mark; i < events.size(); ++i)
            if (events[i].name == name) return true;
        return false;
    }
    void awaitEvent(const std::string& name, std::size_t mark) {
        zd::testing::requireUntil(rt, [&] { return seen(name, mark); });
    }

    // Client ends, started.
    std::shared_ptr<Connection> dial(net::Parameters parameters, net::Port port) {
        // Makes the connection and remembers it for TearDown but does not start it, so that a
        // caller can queue a proof first.
        auto c = Connection::make(net::Endpoint{"127.0.0.1", port}, std::move(parameters));
        clients_.push_back(c);
        return c;
    }
    // An iPad with its own credential that sends its proof once connected; returns its server end.
    std::shared_ptr<Connection> connectDevice(int n, const Data& key) {
        // The new server end is recognised by the list growing, so two devices must not be
        // connected at the same time through this helper.
        const auto before = deviceConnections.size();
        // The port is empty while the listener is closed, so the device listener has to be ready
        // before this is called.
        const auto port = *onQueue([&] { return set->deviceListenerPort(); });
        auto c = dial(WTS::clientParameters(deviceIDFor(n), key, ServiceClass::interactiveVideo), port);
        // Queued before the start, so the proof goes out as soon as the connection is up. The same
        // key serves for TLS and for the proof.
        DeviceProofAdmission::sendProof(c, deviceIDFor(n), key, [](bool) {});
        c->start(*queue);
        zd::testing::requireUntil(rt, [&] { return deviceConnections.size() > before; });
        EXPECT_EQ(deviceConnections.back().deviceID, deviceIDFor(n));
        return deviceConnections.back().connection;
    }
    std::shared_ptr<Connection> connectDevice(int n) { return connectDevice(n, keyFor(n)); }
    // A client of the shared pairing; returns its server end once both ends are ready.
    std::shared_ptr<Connection> connectLegacy(const Data& key = RegistryFolder::pairing().key) {
        const auto before = legacyConnections.size();
        const auto port = *onQueue([&] { return set->legacyListenerPort(); });
        auto c = started(dial(WTS::clientParameters(registryMacID, key, ServiceClass::interactiveVideo), port));
        // Waits for both ends, because the server may hand over its end before the client sees
        // itself as ready.
        zd::testing::requireUntil(rt, [&] { return legacyConnections.size() > before && reached(c, ConnectionState::ready); });
        return legacyConnections.back().first;
    }

    std::optional<std::string> identityOf(const Token& t) {
        return onQueue([&] { return set->identity(t); });
    }
    Set::Status status() {
        return onQueue([&] { return set->status(); });
    }

    // What onDeviceConnection handed over. The token leads back to the identity through identityOf
    // until the connection is closed or revoked.
    struct DeviceConnection {
        std::shared_ptr<Connection> connection;
        std::string deviceID;
        Token token;
    };

    RegistryFolder folder;
    // Change it before the set is made, as the settings take a copy.
    Set::ListenerConfiguration legacyConfiguration = onLoopbackAnyPort();
    // When empty, the set reads the runtime's wall clock; a value replaces it for the tests of
    // sightings.
    std::optional<Date> wallNow;
    std::shared_ptr<Set> set;
    std::vector<Event> events;
    std::vector<std::pair<bool, bool>> changes;
    std::vector<std::pair<std::shared_ptr<Connection>, Token>> legacyConnections;
    std::vector<DeviceConnection> deviceConnections;

private:
    std::vector<std::shared_ptr<Connection>> clients_;
    std::vector<std::shared_ptr<Connection>> served_;
};

// Follows one registry through start, admission and two removals. A removal must close the removed
// iPad's connection and rebuild the device listener, and leave the other iPad and the legacy side
// untouched.
TEST_F(PerDeviceListenerSetTest, FollowsTheRegistryManagersRemovalOfADevice) {
    folder.writeRegistry(fullRegistry());
    startSet();
    // The registry is applied twice at the start: once from the migration step, before the
    // listeners start, and once from the watcher's first look, which changes nothing and so starts
    // nothing more.
    EXPECT_EQ(namesSince(0), (std::vector<std::string>{"registry_migrated", "registry_applied", "listener_starting",
                                                       "listener_starting", "registry_applied"}));
    // Three records are two iPads and the legacy record. They split into one credential for the
    // legacy listener and two for the device listener, as the starting events show.
    EXPECT_EQ(events[0].fields, (Json{{"service", "video"}, {"records", 3}}));
    EXPECT_EQ(events[1].fields, (Json{{"service", "video"}, {"source", "migration"}, {"records", 3}}));
    EXPECT_EQ(events[2].fields, (Json{{"service", "video"}, {"kind", "legacy"}, {"credentials", 1}}));
    EXPECT_EQ(events[3].fields, (Json{{"service", "video"}, {"kind", "device"}, {"credentials", 2}}));
    EXPECT_EQ(events[4].fields, (Json{{"service", "video"}, {"source", "watcher"}, {"records", 3}}));
    zd::testing::requireUntil(rt, [&] { return seen("device_listener_ready"); });
    EXPECT_EQ(namesSince(5), (std::vector<std::string>{"listener_ready", "device_listener_ready"}));
    EXPECT_EQ(fieldsOf("device_listener_ready")["credentials"], 2);
    EXPECT_EQ(fieldsOf("listener_ready")["port"], *onQueue([&] { return set->legacyListenerPort(); }));
    // In a listener's status the first number is how many credentials the registry calls for and
    // the second how many the listener carries.
    EXPECT_EQ(status(), (Set::Status{Set::Status::Registry::ready, {"ready", 1, 1}, {"ready", 2, 2}}));

    const auto one = connectDevice(1);
    const auto two = connectDevice(2);
    const auto legacy = connectLegacy();
    EXPECT_EQ(identityOf(deviceConnections[0].token), deviceIDFor(1));
    EXPECT_EQ(identityOf(legacyConnections[0].second), registryMacID);
    EXPECT_EQ(fieldsOf("device_admitted")["deviceID"], deviceIDFor(1));
    // Each admission wrote its sighting.
    const auto sightings = folder.store().readAllSeen();
    EXPECT_EQ(sightings.count(deviceIDFor(1)) + sightings.count(deviceIDFor(2)), 2u);

    auto registryQueue = rt.makeQueue("studio.halvek.orvo.pairing-registry");
    // The manager has its own queue and no link to the set, so the set learns of the removal only
    // from the registry file.
    PairingRegistryManager manager(folder.devices(), folder.pairingURL(), registryQueue);
    const auto mark = events.size();
    registryQueue->sync([&] { manager.remove(deviceIDFor(1)); });
    zd::testing::requireUntil(rt, [&] { return seen("device_listener_ready", mark); });
    // The order matters: revoked connections close first, and the new listener starts only after
    // the old one is fully cancelled, since both cannot hold the same endpoint at once.
    EXPECT_EQ(namesSince(mark),
              (std::vector<std::string>{"registry_applied", "devices_revoked", "listener_rebuilding",
                                        "listener_cancelled", "listener_starting", "device_listener_ready"}));
    EXPECT_EQ(fieldsOf("registry_applied", mark), (Json{{"service", "video"}, {"source", "watcher"}, {"records", 2}}));
    EXPECT_EQ(fieldsOf("devices_revoked", mark)["count"], 1);
    EXPECT_EQ(fieldsOf("listener_rebuilding", mark)["kind"], "device");
    EXPECT_EQ(fieldsOf("listener_starting", mark), (Json{{"service", "video"}, {"kind", "device"}, {"credentials", 1}}));

    // Only iPad 1 lost its record. iPad 2 was admitted by the listener that was replaced, yet its
    // connection outlives it.
    EXPECT_EQ(one->state(), ConnectionState::cancelled);
    EXPECT_EQ(identityOf(deviceConnections[0].token), std::nullopt);
    EXPECT_EQ(two->state(), ConnectionState::ready);
    EXPECT_EQ(legacy->state(), ConnectionState::ready);
    // The legacy listener still counts its first start, so the rebuild did not touch it; the
    // device listener counts two.
    EXPECT_EQ(onQueue([&] { return set->legacyListenerStartCount(); }), 1);
    EXPECT_EQ(onQueue([&] { return set->deviceListenerStartCount(); }), 2);
    EXPECT_FALSE(onQueue([&] { return set->isAuthorized(deviceIDFor(1)); }));
    EXPECT_TRUE(onQueue([&] { return set->isAuthorized(registryMacID); }));

    // Removing the last iPad leaves the device listener closed.
    const auto last = events.size();
    registryQueue->sync([&] { manager.remove(deviceIDFor(2)); });
    zd::testing::requireUntil(rt, [&] { return seen("listener_cancelled", last); });
    EXPECT_EQ(two->state(), ConnectionState::cancelled);
    // With no iPad left there is no credential to listen with, so the slot goes idle instead of
    // starting a listener that nobody could open.
    EXPECT_EQ(onQueue([&] { return set->deviceListenerState(); }), Set::SlotState::idle);
    EXPECT_EQ(status().device, (Set::Status::Listener{"closed", 0, 0}));
    EXPECT_EQ(legacy->state(), ConnectionState::ready);
}

// A rebuild replaces the listener and drops connections still waiting for their proof, even those
// of an iPad whose key stayed the same. Connections already admitted close only if their own
// identity is revoked.
TEST_F(PerDeviceListenerSetTest, AKeyChangeRebuildsOnlyThatSlotAndCancelsPendingProofs) {
    auto registry = fullRegistry();
    folder.writeRegistry(registry);
    startAndAwaitListeners();
    const auto one = connectDevice(1);
    const auto two = connectDevice(2);
    // Kept so that the test can later offer a connection in the name of the listener that was
    // replaced.
    const auto oldDeviceListener = onQueue([&] { return Peer::listener(*set, true); });

    // A new name changes no credential.
    auto mark = events.size();
    registry.devices[0].name = "Renamed";
    folder.store().save(registry);
    zd::testing::requireUntil(rt, [&] { return seen("registry_applied", mark); });
    // Runs anything a needless rebuild would have queued, so that the single event below is the
    // complete list.
    rt.runReady();
    EXPECT_EQ(namesSince(mark), std::vector<std::string>{"registry_applied"});

    // Two iPads that finished TLS but have not sent their proofs yet.
    const auto port = *onQueue([&] { return set->deviceListenerPort(); });
    // Both use iPad 1's valid key, so TLS succeeds and each takes a place at the gate. Neither
    // sends a proof, so they are still waiting when the rebuild begins.
    auto silentA = started(dial(WTS::clientParameters(deviceIDFor(1), keyFor(1), ServiceClass::bestEffort), port));
    auto silentB = started(dial(WTS::clientParameters(deviceIDFor(1), keyFor(1), ServiceClass::bestEffort), port));
    zd::testing::requireUntil(rt, [&] { return reached(silentA, ConnectionState::ready) && reached(silentB, ConnectionState::ready); });

    mark = events.size();
    // devices[1] is iPad 2, so its connection is revoked while iPad 1 keeps the one already
    // admitted.
    registry.devices[1].key = keyFor(77);
    folder.store().save(registry);
    zd::testing::requireUntil(rt, [&] { return seen("device_listener_ready", mark); });
    // Two refusals of one reason: the first told at once, the second in the line at the second's end.
    EXPECT_EQ(namesSince(mark),
              (std::vector<std::string>{"registry_applied", "devices_revoked", "listener_rebuilding",
                                        "device_admission_rejected", "listener_cancelled", "listener_starting",
                                        "device_listener_ready"}));
    EXPECT_EQ(fieldsOf("device_admission_rejected", mark),
              (Json{{"service", "video"}, {"reason", "cancelled"}, {"message", "设备证明未通过，已断开连接"}}));
    const auto cancelled = events.size();
    rt.advance(Set::rejectionLineInterval);
    // Two refusals came in the same second. The first had its own line at once, so the closing
    // line carries the count of the one not yet told.
    EXPECT_EQ(namesSince(cancelled), std::vector<std::string>{"device_admission_rejected"});
    EXPECT_EQ(fieldsOf("device_admission_rejected", cancelled),
              (Json{{"service", "video"}, {"reason", "cancelled"}, {"message", "设备证明未通过，已断开连接"}, {"count", 1}}));
    EXPECT_EQ(two->state(), ConnectionState::cancelled);
    EXPECT_EQ(one->state(), ConnectionState::ready);
    EXPECT_EQ(onQueue([&] { return set->legacyListenerStartCount(); }), 1);
    EXPECT_EQ(onQueue([&] { return set->deviceListenerStartCount(); }), 2);

    // A late offer of the replaced listener goes nowhere, not even to the gate.
    auto late = Connection::make(net::Endpoint{"127.0.0.1", 1}, net::Parameters::plainTcp());
    mark = events.size();
    // The set compares the offering listener with the one in the slot. Without that check a
    // connection made under the old keys could enter after the rebuild.
    onQueue([&] { Peer::offer(*set, true, oldDeviceListener, late); });
    EXPECT_EQ(late->state(), ConnectionState::cancelled);
    rt.runReady();
    EXPECT_EQ(namesSince(mark), std::vector<std::string>{});

    // The rebuilt listener carries the new key, and the old one no longer opens it.
    connectDevice(2, keyFor(77));
    mark = events.size();
    auto stale = dial(WTS::clientParameters(deviceIDFor(2), keyFor(2), ServiceClass::bestEffort),
                      *onQueue([&] { return set->deviceListenerPort(); }));
    DeviceProofAdmission::sendProof(stale, deviceIDFor(2), keyFor(2), [](bool) {});
    stale->start(*queue);
    awaitEvent("device_admission_rejected", mark);
    // The old key fails in TLS, before the proof is read, hence a different reason from the
    // cancelled proofs above.
    EXPECT_EQ(fieldsOf("device_admission_rejected", mark)["reason"], "handshakeFailed");
    // The three are iPads 1 and 2 from the start and iPad 2 with its new key; the stale client
    // added none.
    EXPECT_EQ(deviceConnections.size(), 3u);
}

// However fast a peer without a key connects, each reason of refusal makes at most a line a second,
// and the lines' counts add up to the refusals.
TEST_F(PerDeviceListenerSetTest, RefusalsOfOneReasonAreToldAtMostOnceASecond) {
    folder.writeRegistry(fullRegistry());
    startAndAwaitListeners();
    const auto port = *onQueue([&] { return set->deviceListenerPort(); });
    int closed = 0;
    // Plain TCP that never says a word, from one address: past the gate's four places of that
    // address each is refused as it comes.
    const auto knock = [&](int n) {
        // The silent clients are held by the fixture, so the first four keep their places at the
        // gate.
        for (int i = 0; i < n; ++i) {
            auto c = started(dial(net::Parameters::plainTcp(), port));
            onQueue([&] {
                // The read ends without data, as complete or with an error once the server closes
                // the connection, and that is how a refusal is counted from the client's side.
                c->receive(1, 1, [&closed](net::Received r) {
                    if (!r.data || r.isComplete || r.error) ++closed;
                });
            });
        }
    };
    // Picks out the refusal lines from the mark on, so that other events do not disturb the
    // counts.
    const auto rejections = [&](std::size_t mark) {
        std::vector<Json> lines;
        for (std::size_t i = mark; i < events.size(); ++i)
            if (events[i].name == "device_admission_rejected") lines.push_back(events[i].fields);
        return lines;
    };
    // Without a count it is a line told at once; with a count it is the line that closes the
    // second.
    const auto line = [](const char* reason, std::optional<int> count = std::nullopt) {
        Json fields{{"service", "video"}, {"reason", reason}, {"message", "设备证明未通过，已断开连接"}};
        if (count) fields["count"] = *count;
        return fields;
    };

    auto mark = events.size();
    // Four of the 104 take the gate's places and 100 are refused. The first refusal is told at
    // once and the other 99 are only counted for now.
    knock(104);
    zd::testing::requireUntil(rt, [&] { return closed == 100; });
    rt.runReady();
    EXPECT_EQ(rejections(mark), std::vector<Json>{line("capacity")});
    // A refusal of another reason meanwhile is told at once.
    auto stale = dial(from("127.0.0.2", WTS::clientParameters(deviceIDFor(2), keyFor(9), ServiceClass::bestEffort)), port);
    stale->start(*queue);
    // The capacity line is the first event after the mark, so the wait begins one further on.
    awaitEvent("device_admission_rejected", mark + 1);
    EXPECT_EQ(rejections(mark), (std::vector<Json>{line("capacity"), line("handshakeFailed")}));

    mark = events.size();
    rt.advance(Set::rejectionLineInterval);
    // 100 refusals less the one already told leaves 99. The failed handshake happened once and was
    // told, so it gets no closing line.
    EXPECT_EQ(rejections(mark), std::vector<Json>{line("capacity", 99)});
    // A quiet second, then the next refusal is told at once again.
    rt.advance(1.5);
    EXPECT_EQ(rejections(mark).size(), 1u);
    mark = events.size();
    // The clock has moved 2.5 seconds against an admission timeout of 5, so the four silent
    // clients still hold their places and this one is refused too.
    knock(1);
    zd::testing::requireUntil(rt, [&] { return closed == 101; });
    rt.runReady();
    EXPECT_EQ(rejections(mark), std::vector<Json>{line("capacity")});

    // What was counted when the set stops is never told.
    knock(3);
    zd::testing::requireUntil(rt, [&] { return closed == 104; });
    mark = events.size();
    // The three last refusals fall in the second opened by the knock before them and are only
    // counted. Stopping drops that count along with its timer, so advancing the clock brings no
    // line.
    onQueue([&] { set->stop(); });
    rt.advance(2);
    EXPECT_EQ(namesSince(mark), std::vector<std::string>{});
}

// A registry of another Mac must close listeners and connections, including those the owner
// registered itself, and must never be written to. Once the right registry is back, the set
// recovers without a restart.
TEST_F(PerDeviceListenerSetTest, AnotherMacsRegistryClosesEverythingUntilItIsFixed) {
    const auto registry = fullRegistry();
    folder.writeRegistry(registry);
    startAndAwaitListeners();
    const auto device = connectDevice(1);
    const auto legacy = connectLegacy();
    std::vector<std::string> closedByOwner;
    // Stands for a connection that came by another road than the two listeners. The owner
    // registers it so that it closes along with the identity.
    const auto usb = onQueue([&] {
        return set->registerConnection(deviceIDFor(2), std::make_shared<int>(0),
                                       [&] { closedByOwner.push_back("usb"); });
    });

    auto foreign = registry;
    foreign.macID = otherMacID;
    // The legacy record's ID follows the Mac's ID, as in fullRegistry, so the foreign registry is
    // consistent in itself and differs only in its owner.
    foreign.devices.back().deviceID = otherMacID;
    folder.writeRegistry(foreign);
    const auto onDisk = zd::testing::contentOf(folder.registryPath());
    const auto mark = events.size();
    changes.clear();
    awaitEvent("registry_mac_mismatch", mark);
    EXPECT_EQ(fieldsOf("registry_mac_mismatch", mark),
              (Json{{"service", "video"},
                    {"source", "watcher"},
                    {"message", "配对登记表属于另一台 Mac，已关闭全部监听并断开连接；不会改动登记表。"}}));
    EXPECT_EQ(device->state(), ConnectionState::cancelled);
    EXPECT_EQ(legacy->state(), ConnectionState::cancelled);
    EXPECT_EQ(closedByOwner, std::vector<std::string>{"usb"});
    EXPECT_EQ(identityOf(usb), std::nullopt);
    // One change from a registry to none: to the owner, a foreign registry counts as no registry
    // at all.
    EXPECT_EQ(changes, (std::vector<std::pair<bool, bool>>{{true, false}}));
    EXPECT_EQ(status(), (Set::Status{Set::Status::Registry::macMismatch, {"closed", 0, 0}, {"closed", 0, 0}}));
    EXPECT_EQ(onQueue([&] { return set->currentRegistry(); }), std::nullopt);
    EXPECT_EQ(onQueue([&] { return set->legacyListenerPort(); }), std::nullopt);
    // Twice the two-second retry interval, long enough for a wrongly scheduled retry or a late
    // write to the file to show.
    rt.advance(4);
    EXPECT_EQ(zd::testing::contentOf(folder.registryPath()), onDisk);
    EXPECT_FALSE(seen("listener_starting", mark));

    const auto fixed = events.size();
    folder.store().save(registry);
    zd::testing::requireUntil(rt, [&] { return onQueue([&] { return set->legacyListenerIsReady() && set->deviceListenerIsReady(); }); });
    EXPECT_EQ(fieldsOf("registry_applied", fixed)["source"], "watcher");
    EXPECT_EQ(status().registry, Set::Status::Registry::ready);
    const auto again = connectDevice(1);
    connectLegacy();

    // A registry that disappears is a read problem: what was applied stays.
    const auto gone = events.size();
    // Differs from a foreign registry on purpose: a file that cannot be read says nothing about
    // who was revoked, so listeners and connections carry on with the last registry applied.
    fs::remove(folder.registryPath());
    awaitEvent("registry_read_issue", gone);
    EXPECT_EQ(fieldsOf("registry_read_issue", gone)["message"].get<std::string>().rfind("读取配对登记表失败：", 0), 0u);
    EXPECT_EQ(namesSince(gone), std::vector<std::string>{"registry_read_issue"});
    EXPECT_EQ(status(), (Set::Status{Set::Status::Registry::ready, {"ready", 1, 1}, {"ready", 2, 2}}));
    EXPECT_EQ(again->state(), ConnectionState::ready);
}

// Starts a separate set for each state of the folder and compares its events and first status. A
// registry file that was there beforehand must keep its bytes.
TEST_F(PerDeviceListenerSetTest, StartReportsEachRegistryState) {
    struct Case {
        const char* what;
        std::function<void(RegistryFolder&)> prepare;
        std::vector<std::string> events;
        Set::Status status;
    };
    PairingRegistry legacyOnly(registryMacID, {legacyRecord()});
    auto foreign = fullRegistry();
    foreign.macID = otherMacID;
    foreign.devices.back().deviceID = otherMacID;
    // Where the registry can be applied, registry_applied comes once from the migration step and
    // once from the watcher. A device listener never starts here, because no usable case holds an
    // iPad record.
    const std::vector<Case> cases = {
        {"only the legacy record",
         [&](RegistryFolder& f) { f.writeRegistry(legacyOnly); },
         {"registry_migrated", "registry_applied", "listener_starting", "registry_applied"},
         {Set::Status::Registry::ready, {"starting", 1, 1}, {"closed", 0, 0}}},
        {"no records", [](RegistryFolder& f) { f.writeRegistry(PairingRegistry(registryMacID)); },
         {"registry_migrated", "registry_applied", "registry_applied"},
         {Set::Status::Registry::empty, {"closed", 0, 0}, {"closed", 0, 0}}},
        {"imported from the shared pairing record", [](RegistryFolder&) {},
         {"registry_migrated", "registry_applied", "listener_starting", "registry_applied"},
         {Set::Status::Registry::ready, {"starting", 1, 1}, {"closed", 0, 0}}},
        {"neither registry nor shared pairing record", [](RegistryFolder& f) { fs::remove(f.pairingURL()); },
         {"registry_unavailable"},
         {Set::Status::Registry::unavailable, {"closed", 0, 0}, {"closed", 0, 0}}},
        {"another Mac's registry", [&](RegistryFolder& f) { f.writeRegistry(foreign); },
         {"registry_mac_mismatch", "registry_mac_mismatch"},
         {Set::Status::Registry::macMismatch, {"closed", 0, 0}, {"closed", 0, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new folder for each case, made from the start with a shared pairing record. prepare
        // adds a registry or removes that record.
        RegistryFolder f;
        c.prepare(f);
        // The import case starts without a registry file, so there are no earlier bytes to
        // compare.
        const bool hadRegistry = fs::exists(f.registryPath());
        const auto before = hadRegistry ? zd::testing::contentOf(f.registryPath()) : "";
        auto s = settings();
        s.registryDirectory = f.devices();
        s.legacyPairingURL = f.pairingURL();
        events.clear();
        auto one = Set::make(s);
        // The status is read in the same turn of the queue as the start, before a listener can
        // become ready, so the legacy listener is still starting.
        const auto status = queue->sync([&] {
            one->start();
            return one->status();
        });
        deliverToOwner();
        std::vector<std::string> names;
        for (const auto& e : events) names.push_back(e.name);
        EXPECT_EQ(names, c.events);
        EXPECT_EQ(status, c.status);
        if (hadRegistry) {
            EXPECT_EQ(zd::testing::contentOf(f.registryPath()), before);
        }
        if (c.events.front() == "registry_unavailable") {
            EXPECT_EQ(events[0].fields["message"].get<std::string>().rfind("配对登记表不可用：", 0), 0u);
        }
        if (c.events.front() == "registry_mac_mismatch") {
            EXPECT_EQ(events[0].fields["source"], "migration");
            EXPECT_EQ(events[1].fields["source"], "watcher");
        }
        // This set is not the fixture's, so TearDown would not stop it. It has to stop before its
        // folder goes away at the end of the loop body.
        queue->sync([&] { one->stop(); });
        rt.runReady();
    }
}

// A listener that cannot bind is tried again after two seconds, each time with the keys of that
// moment, while the device listener works on undisturbed.
TEST_F(PerDeviceListenerSetTest, ATakenPortIsRetriedEveryTwoSecondsUntilItFrees) {
    auto registry = fullRegistry();
    folder.writeRegistry(registry);
    // Holds the port the legacy listener is about to ask for, so that its first attempts fail.
    auto blocker = listen(net::Parameters::plainTcp(), [](std::shared_ptr<Connection> c) { c->cancel(); });
    const auto taken = *blocker->port();
    // Set before startSet, which copies the configuration into the set.
    legacyConfiguration.requiredLocalEndpoint = net::Endpoint{"127.0.0.1", taken};
    startSet();
    zd::testing::requireUntil(rt, [&] { return seen("listener_retry_scheduled") && seen("device_listener_ready"); });
    EXPECT_EQ(fieldsOf("listener_failed")["kind"], "legacy");
    const std::string message = fieldsOf("listener_failed")["message"];
    EXPECT_EQ(message.rfind("监听失败：", 0), 0u);
    EXPECT_TRUE(message.ends_with("，2 秒后重试")) << message;
    EXPECT_EQ(fieldsOf("listener_retry_scheduled"), (Json{{"service", "video"}, {"kind", "legacy"}, {"seconds", 2}}));
    // The registry calls for one credential, but no listener carries it while the port is taken.
    EXPECT_EQ(status().legacy, (Set::Status::Listener{"failed", 1, 0}));
    EXPECT_EQ(onQueue([&] { return set->legacyListenerStartCount(); }), 1);

    // At 1.9 seconds the start count is still 1. The next 0.1 completes the two seconds and brings
    // the second attempt.
    rt.advance(1.9);
    EXPECT_EQ(onQueue([&] { return set->legacyListenerStartCount(); }), 1);
    auto mark = events.size();
    rt.advance(0.1);
    zd::testing::requireUntil(rt, [&] { return seen("listener_retry_scheduled", mark); });
    EXPECT_EQ(namesSince(mark),
              (std::vector<std::string>{"listener_starting", "listener_failed", "listener_retry_scheduled"}));
    EXPECT_EQ(onQueue([&] { return set->legacyListenerStartCount(); }), 2);

    // A new key while waiting only changes what the next attempt builds.
    registry.devices.back().key = keyFor(500);
    mark = events.size();
    folder.store().save(registry);
    zd::testing::requireUntil(rt, [&] { return seen("registry_applied", mark); });
    // No listener_rebuilding here: there is no running listener to cancel, and the retry already
    // waiting will pick up the new key.
    EXPECT_EQ(namesSince(mark), (std::vector<std::string>{"registry_applied", "devices_revoked"}));
    EXPECT_EQ(status().legacy, (Set::Status::Listener{"failed", 1, 0}));

    blocker->cancel();
    // Lets the blocker's cancellation finish, so that the port is free before the next retry is
    // due.
    rt.runReady();
    mark = events.size();
    rt.advance(2);
    zd::testing::requireUntil(rt, [&] { return seen("listener_ready", mark); });
    EXPECT_EQ(namesSince(mark), (std::vector<std::string>{"listener_starting", "listener_ready"}));
    EXPECT_EQ(fieldsOf("listener_ready", mark)["port"], taken);
    // Two failed attempts and the one that succeeded; the change of key started none of its own.
    EXPECT_EQ(onQueue([&] { return set->legacyListenerStartCount(); }), 3);
    EXPECT_EQ(onQueue([&] { return set->deviceListenerStartCount(); }), 1);
    connectLegacy(keyFor(500));
}

// A retry scheduled before the mismatch falls due after it. It must not open a listener for a
// registry that no longer applies, even though the port is free by then.
TEST_F(PerDeviceListenerSetTest, ARetryDueAfterAMacMismatchDoesNothing) {
    auto registry = fullRegistry();
    folder.writeRegistry(registry);
    auto blocker = listen(net::Parameters::plainTcp(), [](std::shared_ptr<Connection> c) { c->cancel(); });
    legacyConfiguration.requiredLocalEndpoint = net::Endpoint{"127.0.0.1", *blocker->port()};
    startSet();
    zd::testing::requireUntil(rt, [&] { return seen("listener_retry_scheduled"); });

    auto foreign = registry;
    foreign.macID = otherMacID;
    foreign.devices.back().deviceID = otherMacID;
    const auto mark = events.size();
    folder.store().save(foreign);
    awaitEvent("registry_mac_mismatch", mark);
    blocker->cancel();
    // Past the two seconds of the retry, so the moment at which it would have run is covered.
    rt.advance(2.5);
    EXPECT_FALSE(seen("listener_starting", mark));
    EXPECT_EQ(onQueue([&] { return set->legacyListenerStartCount(); }), 1);
    EXPECT_EQ(status().legacy, (Set::Status::Listener{"closed", 0, 0}));
}

// A second change that arrives while the old listener is still being cancelled must not begin
// another rebuild. The listener started afterwards uses the latest records.
TEST_F(PerDeviceListenerSetTest, ChangesDuringARebuildEndInOneRebuildWithTheLastKeys) {
    const auto registry = fullRegistry();
    folder.writeRegistry(registry);
    startAndAwaitListeners();
    auto second = registry;
    second.devices[0].key = keyFor(61);
    auto third = second;
    // Removes iPad 2, so the last registry holds iPad 1 with its new key and the legacy record.
    third.devices.erase(third.devices.begin() + 1);
    const auto mark = events.size();
    // Both changes are delivered in one turn of the queue, so the cancellation begun by the first
    // cannot finish before the second arrives. The registry file itself stays as written.
    onQueue([&] {
        Peer::change(*set, registry, second);
        EXPECT_EQ(set->deviceListenerState(), Set::SlotState::cancelling);
        Peer::change(*set, second, third);
        // One credential is wanted, as iPad 1 is the only iPad left, while the listener being
        // cancelled still carries the two it was built with.
        EXPECT_EQ(set->status().device, (Set::Status::Listener{"cancelling", 1, 2}));
    });
    zd::testing::requireUntil(rt, [&] { return seen("device_listener_ready", mark); });
    // Two changes applied and two revocations, but a single listener_rebuilding and a single
    // start.
    EXPECT_EQ(namesSince(mark),
              (std::vector<std::string>{"registry_applied", "devices_revoked", "listener_rebuilding", "registry_applied",
                                        "devices_revoked", "listener_cancelled", "listener_starting",
                                        "device_listener_ready"}));
    EXPECT_EQ(fieldsOf("listener_starting", mark)["credentials"], 1);
    EXPECT_EQ(onQueue([&] { return set->deviceListenerStartCount(); }), 2);
    connectDevice(1, keyFor(61));
}

TEST_F(PerDeviceListenerSetTest, StopRunsItsContinuationOnceEverythingIsClosed) {
    folder.writeRegistry(fullRegistry());
    startAndAwaitListeners();
    const auto device = connectDevice(1);
    const auto legacy = connectLegacy();
    std::vector<std::string> order;
    const auto usb = onQueue([&] {
        return set->registerConnection(deviceIDFor(2), std::make_shared<int>(0), [&] { order.push_back("usb closed"); });
    });
    // Taken before the stop, so that the completion can look at the very listeners that were
    // running.
    const auto listeners = onQueue([&] { return std::vector{Peer::listener(*set, false), Peer::listener(*set, true)}; });
    const auto mark = events.size();

    onQueue([&] {
        // Connections close inside the call, while listeners need further turns of the queue to be
        // cancelled. The completion waits for them, so an owner can rely on the ports being given
        // up.
        set->stop([&] {
            order.push_back("completion");
            EXPECT_EQ(listeners[0]->state(), ListenerState::cancelled);
            EXPECT_EQ(listeners[1]->state(), ListenerState::cancelled);
        });
        order.push_back("stop returned");
    });
    // The completion is not in the list yet: it never ran inside this first stop.
    EXPECT_EQ(order, (std::vector<std::string>{"usb closed", "stop returned"}));
    EXPECT_EQ(device->state(), ConnectionState::cancelled);
    EXPECT_EQ(legacy->state(), ConnectionState::cancelled);
    zd::testing::requireUntil(rt, [&] { return order.size() == 3; });
    EXPECT_EQ(order.back(), "completion");

    onQueue([&] {
        EXPECT_TRUE(set->isStopped());
        EXPECT_FALSE(set->replaceCancel(usb, [] {}));
        EXPECT_EQ(set->currentRegistry(), std::nullopt);
        // Starting a stopped set has no effect, as the empty list of events at the end shows. An
        // owner that wants to go on needs a new set.
        set->start();
        // Stopped is final: a second stop runs its completion at once.
        set->stop([&] { order.push_back("again"); });
        EXPECT_EQ(order.back(), "again");
    });
    // Covers the retry interval and the rejection line, so a timer that survived the stop would
    // show up as an event.
    rt.advance(5);
    EXPECT_EQ(namesSince(mark), std::vector<std::string>{});
    EXPECT_EQ(status().registry, Set::Status::Registry::unavailable);
}

// With neither registry nor pairing record no listener exists to wait for. The completion still
// comes after stop has returned, so callers see the same order as with listeners.
TEST_F(PerDeviceListenerSetTest, StopWithoutListenersStillCompletesLater) {
    fs::remove(folder.pairingURL());
    startSet();
    bool done = false;
    onQueue([&] {
        set->stop([&] { done = true; });
        EXPECT_FALSE(done);
    });
    rt.runReady();
    EXPECT_TRUE(done);
}

// A date is stored only if it is at least 60 seconds past the one stored before. The set is made
// but not started, as recording needs no listeners.
TEST_F(PerDeviceListenerSetTest, SightingsAreWrittenAtMostOnceAMinute) {
    folder.writeRegistry(fullRegistry());
    set = Set::make(settings());
    const Date t0 = rt.wallNow();
    // Reads the date back from disk rather than from the set, and is empty if the iPad has no
    // entry.
    auto written = [&]() -> std::optional<Date> {
        const auto seen = folder.store().readAllSeen();
        const auto it = seen.find(deviceIDFor(1));
        return it == seen.end() ? std::nullopt : std::optional(it->second);
    };
    struct Step {
        double at;  // seconds after t0
        double expected;
    };
    // The first sighting stores 0. Those at 30 and 59.9 are too early, and 60 is stored. After the
    // clock goes back, 100 is 40 seconds past the stored 60 and 119.9 falls just short, so the
    // next date stored is 120.
    const std::vector<Step> steps = {
        {0, 0}, {30, 0}, {59.9, 0}, {60, 60},
        // The clock set back by an hour: nothing until it is 60 s past the stored date.
        {60 - 3600, 60}, {100, 60}, {119.9, 60}, {120, 120},
    };
    for (const auto& step : steps) {
        wallNow = t0.adding(step.at);
        onQueue([&] { set->recordSeen(deviceIDFor(1)); });
        EXPECT_EQ(written(), t0.adding(step.expected)) << "at " << step.at;
    }
    // Successful writes and skipped sightings report nothing to the owner.
    EXPECT_TRUE(events.empty());

    // A failed write is not remembered: every sighting tries again and says so.
    fs::remove(folder.devices() / "seen-video.json");
    fs::create_directory(folder.devices() / "seen-video.json");
    for (int i = 0; i < 2; ++i) {
        // The two sightings are one second apart. Had the first failure been remembered as a
        // write, the second would be skipped and only one event would follow.
        wallNow = t0.adding(500 + i);
        onQueue([&] { set->recordSeen(deviceIDFor(2)); });
    }
    deliverToOwner();
    ASSERT_EQ(events.size(), 2u);
    for (const auto& e : events) {
        EXPECT_EQ(e.name, "seen_write_failed");
        EXPECT_EQ(e.fields["deviceID"], deviceIDFor(2));
        EXPECT_EQ(e.fields["message"].get<std::string>().rfind("写入最近连接记录失败：", 0), 0u);
    }
}

TEST_F(PerDeviceListenerSetTest, LegacyConnectionsNeedTheLegacyRecordAndTheCurrentListener) {
    auto registry = fullRegistry();
    folder.writeRegistry(registry);
    startAndAwaitListeners();
    const auto oldLegacyListener = onQueue([&] { return Peer::listener(*set, false); });

    // The legacy record is the last one, so the iPads stay and only the legacy listener closes.
    registry.devices.pop_back();
    const auto mark = events.size();
    folder.store().save(registry);
    zd::testing::requireUntil(rt, [&] { return seen("listener_cancelled", mark); });
    EXPECT_EQ(onQueue([&] { return set->legacyIdentity(); }), std::nullopt);
    EXPECT_EQ(status().legacy, (Set::Status::Listener{"closed", 0, 0}));

    const auto quiet = events.size();
    // The old listener is no longer the current one. The empty pointer is tried as well, because a
    // closed slot must not take an offer merely for naming no listener.
    for (auto listener : {oldLegacyListener, std::shared_ptr<Listener>()}) {
        auto offered = Connection::make(net::Endpoint{"127.0.0.1", 1}, net::Parameters::plainTcp());
        onQueue([&] { Peer::offer(*set, false, listener, offered); });
        EXPECT_EQ(offered->state(), ConnectionState::cancelled);
    }
    EXPECT_TRUE(legacyConnections.empty());
    EXPECT_EQ(namesSince(quiet), std::vector<std::string>{});
}

// The admission event comes before the connection is handed over, so the owner can stop the set in
// between. The set has to look again after the event and must not pass the connection on.
TEST_F(PerDeviceListenerSetTest, AnOwnerThatStopsOnAdmissionGetsNoConnection) {
    folder.writeRegistry(fullRegistry());
    auto s = settings();
    s.onEvent = [this](const std::string& name, const Json& fields) {
        events.push_back({name, fields});
        // Runs inside the set's own callback, so stop must cope with being called in the middle of
        // an admission.
        if (name == "device_admitted") set->stop();
    };
    set = Set::make(s);
    queue->sync([&] { set->start(); });
    // Waits here by hand, because startAndAwaitListeners would make a set with the unchanged
    // settings.
    zd::testing::requireUntil(rt, [&] { return onQueue([&] { return set->deviceListenerIsReady(); }); });
    const auto port = *onQueue([&] { return set->deviceListenerPort(); });
    auto c = dial(WTS::clientParameters(deviceIDFor(1), keyFor(1), ServiceClass::bestEffort), port);
    DeviceProofAdmission::sendProof(c, deviceIDFor(1), keyFor(1), [](bool) {});
    c->start(*queue);
    zd::testing::requireUntil(rt, [&] { return seen("device_admitted"); });
    rt.runReady();
    EXPECT_TRUE(deviceConnections.empty());
    EXPECT_TRUE(onQueue([&] { return set->isStopped(); }));
}

// Settings that break the rules end the process when the set is made. Refused are a capital
// letter, an empty name and one of seventeen letters.
TEST_F(PerDeviceListenerSetTest, MisuseStopsTheProcess) {
    auto s = settings();
    s.serviceName = "Video";
    EXPECT_DEATH(Set::make(s), "service name");
    s.serviceName = "";
    EXPECT_DEATH(Set::make(s), "service name");
    s.serviceName = "abcdefghijklmnopq";
    EXPECT_DEATH(Set::make(s), "service name");
    set = Set::make(settings());
    // Called from the test's thread and not on the queue. Here the set itself is valid, so the
    // wrong queue is what ends the process.
    EXPECT_DEATH(set->status(), "owner's queue");
}

// Uses the credential types of the iPad's side in place of the helpers above, to show that both
// sides agree on identity, key and proof.
TEST_F(PerDeviceListenerSetTest, AdmitsAnIPadWhoseProofComesFromItsConnectionCredential) {
    folder.writeRegistry(fullRegistry());
    startAndAwaitListeners();

    // The iPad's catalogue record of this Mac, with the identity the Mac issued it.
    const KnownMac mac(WirelessPairing{registryMacID, keyFor(1)}, "Mac", "", "me", false, std::nullopt,
                       deviceIDFor(1));
    // The record names a device identity of its own, so this credential leads to the device
    // listener and calls for a proof.
    const MacConnectionCredential credential(mac);
    auto c = started(dial(credential.clientParameters(ServiceClass::interactiveVideo),
                          *onQueue([&] { return set->deviceListenerPort(); })));
    zd::testing::requireUntil(rt, [&] { return reached(c, ConnectionState::ready); });
    std::vector<bool> sent;
    auto sender = DeviceProofSender::make(credential);
    sender->send(c, [&](bool ok) { sent.push_back(ok); });
    // The same sender is asked twice, but the result below holds a single true: the proof goes out
    // once, and the second request is dropped without calling back.
    sender->send(c, [&](bool ok) { sent.push_back(ok); });
    zd::testing::requireUntil(rt, [&] { return !deviceConnections.empty() && !sent.empty(); });
    rt.runReady();
    EXPECT_EQ(sent, std::vector<bool>{true});
    EXPECT_EQ(deviceConnections[0].deviceID, deviceIDFor(1));
    EXPECT_EQ(c->state(), ConnectionState::ready);

    // The shared pairing's credential proves nothing further; the legacy listener takes it as it is.
    const MacConnectionCredential shared(
        KnownMac(WirelessPairing{registryMacID, RegistryFolder::pairing().key}, "Mac", "", "me", false));
    auto l = started(dial(shared.clientParameters(ServiceClass::interactiveVideo),
                          *onQueue([&] { return set->legacyListenerPort(); })));
    zd::testing::requireUntil(rt, [&] { return reached(l, ConnectionState::ready) && !legacyConnections.empty(); });
    sent.clear();
    DeviceProofSender::make(shared)->send(l, [&](bool ok) { sent.push_back(ok); });
    // Checked without waiting: with nothing to prove, the sender reports success before send
    // returns.
    EXPECT_EQ(sent, std::vector<bool>{true});
    // Still the one iPad from above, so the shared credential did not pass for a device of its
    // own.
    EXPECT_EQ(deviceConnections.size(), 1u);
}

}  // namespace
}  // namespace testing
}  // namespace zd::shared
