#pragma once

// A handoff session over real TLS loopback links in a private network, in virtual time: the iPad's
// control and data connections, the scripted screen-sharing server, the controller's status file
// written by the test, and a controller wake-up that answers from another thread.

#include <sys/ioctl.h>

#include <thread>

#include "Shared/Handoff/HandoffRecords.hpp"
#include "Shared/Handoff/MacControlOwnership.hpp"
#include "Support/ByteOrder.hpp"
#include "Support/SafeFile.hpp"
#include "Tests/Shared/Pairing/RegistryStoreFixture.hpp"
#include "Tests/wireless-bridge/Harness.hpp"
#include "wireless-bridge/Bridge/HandoffPeer.hpp"

namespace zd::wireless::testing {

using shared::HandoffControllerStatus;
using shared::HandoffLease;
using shared::HandoffPhase;
using shared::PerDeviceListenerSet;
using Token = PerDeviceListenerSet::Token;

inline const Uuid session = *Uuid::parse("0B7A1E2C-3D4F-4A5B-8C6D-7E8F9A0B1C2D");
inline const Uuid controllerInstance = *Uuid::parse("11111111-2222-4333-8444-555555555555");

// What the controller writes, as the tests vary it.
struct ControllerSays {
    HandoffPhase phase = HandoffPhase::waiting;
    std::optional<Uuid> id = session;
    bool sessionReady = true;
    bool displayReady = true;
    double age = 0;  // seconds; negative: dated ahead
    Uuid instance = controllerInstance;
    std::optional<shared::LauncherReadiness> launcher;
    std::optional<std::int64_t> offlineSwitchVersion;
};

class HandoffTest : public BridgeNetworkTest {
protected:
    void SetUp() override {
        BridgeNetworkTest::SetUp();
        if (IsSkipped()) return;
        folder.writeRegistry(shared::testing::registryWithShared(shared::testing::registryMacID,
                                                                 shared::testing::RegistryFolder::pairing().key, 2));
        listenForScreenSharing();
        ipadSide = ipadListener();
    }
    void TearDown() override {
        if (peer) queue->sync([&] { peer->finish(); });
        peer.reset();
        for (auto& t : wakers) t.join();
        BridgeNetworkTest::TearDown();
    }

    shared::HandoffStore store() const { return shared::HandoffStore(root.path() / "Zendrift Controller"); }
    shared::MacControlOwnershipStore ownership() const {
        return shared::MacControlOwnershipStore(root.path() / "Zendrift Controller" / "mac-control-ownership.json");
    }
    HandoffEnvironment environment() {
        return HandoffEnvironment{store(), ownership(), [this](HandoffEnvironment::WakeCompletion done) {
                                      ++wakeRequests;
                                      wakers.emplace_back([done = std::move(done), answer = wakeAnswer] { done(answer); });
                                  }};
    }

    // A listener set for the sessions' tokens; it never listens.
    const std::shared_ptr<PerDeviceListenerSet>& listenerSet() {
        if (!set)
            set = PerDeviceListenerSet::make(PerDeviceListenerSet::Settings{
                .queue = queue,
                .registryDirectory = folder.devices(),
                .legacyPairingURL = folder.pairingURL(),
                .serviceName = "handoff",
                .expectedMacID = shared::testing::registryMacID,
                .discovery = shared::net::nullServiceDiscovery(),
            });
        return set;
    }
    Token registered(const std::shared_ptr<Connection>& c, const std::string& deviceID = deviceA()) {
        return queue->sync([&] { return listenerSet()->registerConnection(deviceID, c, [c] { c->cancel(); }); });
    }
    bool known(const Token& t) {
        return queue->sync([&] { return listenerSet()->identity(t).has_value(); });
    }
    static std::string deviceA() { return shared::testing::deviceIDFor(1); }

    // A started session on a fresh control connection.
    void startPeer(bool startup = false) {
        auto [ipad, bridge] = establishedConnection(ipadSide);
        ipadControl = ipad;
        controlToken = registered(bridge);
        peer = HandoffPeer::make(session, bridge, deviceA(), queue, listenerSet(), controlToken, startup, environment());
        peer->onClose = [this] { ++closes; };
        fromBridge.clear();
        queue->sync([&] {
            peer->start();
            readFromBridge();
        });
        rt.runReady();
    }

    // A data connection given to the session; its iPad end.
    std::shared_ptr<Connection> attachData(Token* token = nullptr) {
        auto [ipad, bridge] = establishedConnection(ipadSide);
        const auto t = registered(bridge);
        if (token) *token = t;
        const auto before = events.count("rfb_relay_ready");
        const auto previous = peer->relay();
        queue->sync([&] { peer->attach(bridge, t); });
        if (peer->relay() != previous) zd::testing::requireUntil(rt, [&] { return events.count("rfb_relay_ready") > before; });
        return ipad;
    }

    void ipadSays(std::string_view kind, Uuid id = session) {
        send(ipadControl, HandoffWire::encode(HandoffMessage(id, std::string(kind))));
        settle(peer->control());
    }
    // Until the connection has read everything that reached its socket and nothing is left to run.
    void settle(const std::shared_ptr<Connection>& c) {
        zd::testing::requireUntil(rt, [&] {
            int unread = 0;
            const int fd = queue->sync([&] { return c->socketDescriptor(); });
            if (fd >= 0 && ::ioctl(fd, FIONREAD, &unread) != 0) unread = 0;
            return unread == 0 && rt.runReady() == 0;
        });
    }
    // The bridge's messages to the iPad, as raw JSON objects, read as they come.
    void readFromBridge() {
        ipadControl->receive(4, 4, [this, c = ipadControl](shared::net::Received header) {
            if (!header.data || header.data->size() != 4) return;
            const std::uint32_t n = readU32(header.data->data());
            c->receive(n, n, [this](shared::net::Received body) {
                if (!body.data) return;
                fromBridge.push_back(json::parse(std::string(body.data->begin(), body.data->end())));
                readFromBridge();
            });
        });
    }
    // The kinds of the messages that arrived, once everything sent has been read.
    std::vector<std::string> kinds() {
        settle(ipadControl);
        std::vector<std::string> out;
        for (const auto& m : fromBridge) out.push_back(m["kind"]);
        return out;
    }
    std::size_t countOf(std::string_view kind) {
        const auto k = kinds();
        return static_cast<std::size_t>(std::count(k.begin(), k.end(), kind));
    }
    Json lastOf(std::string_view kind) {
        settle(ipadControl);
        Json found;
        for (const auto& m : fromBridge)
            if (m["kind"] == kind) found = m;
        return found;
    }

    void controllerSays(const ControllerSays& says) {
        HandoffControllerStatus s;
        s.instance = says.instance;
        s.id = says.id;
        s.updatedAt = rt.wallNow().adding(-says.age);
        s.phase = says.phase;
        s.sessionReady = says.sessionReady;
        s.displayReady = says.displayReady;
        s.launcher = says.launcher;
        s.offlineSwitchVersion = says.offlineSwitchVersion;
        store().write(s);
    }
    void controllerGone() {
        std::error_code ignored;
        std::filesystem::remove(store().root() / "handoff-controller.json", ignored);
    }
    // One tick later, with the controller's status rewritten just before it and, while the session
    // reads, a sign of life from the iPad.
    void tick(const std::optional<ControllerSays>& says = std::nullopt, bool ping = true) {
        if (says) controllerSays(*says);
        if (ping && !peer->ended() && !peer->retaining()) ipadSays(HandoffKind::ping);
        rt.advance(HandoffPeer::tickPeriod);
        rt.runReady();
    }
    // The same status for that many ticks, the iPad pinging every fifth.
    void hold(const ControllerSays& says, int ticks) {
        for (int i = 0; i < ticks; ++i) tick(says, i % 5 == 0);
    }
    std::optional<HandoffLease> lease() const { return store().read<HandoffLease>(); }

    // The session's phase moved to preparing with the pause acknowledged, then on to connecting.
    void toConnecting() {
        tick(ControllerSays{.phase = HandoffPhase::preparing});
        ipadSays(HandoffKind::paused);
        ASSERT_TRUE(peer->pauseAcknowledged());
        tick(ControllerSays{.phase = HandoffPhase::connecting});
        ASSERT_EQ(peer->phase(), HandoffPhase::connecting);
    }

    shared::testing::RegistryFolder folder;
    files::TemporaryDirectory root = files::TemporaryDirectory::create("zendrift-test-");
    std::shared_ptr<Listener> ipadSide;
    std::shared_ptr<PerDeviceListenerSet> set;
    std::shared_ptr<Connection> ipadControl;
    Token controlToken;
    std::shared_ptr<HandoffPeer> peer;
    int closes = 0;
    int wakeRequests = 0;
    std::string wakeAnswer = "requested";
    std::vector<std::thread> wakers;
    std::vector<Json> fromBridge;
};

}  // namespace zd::wireless::testing
