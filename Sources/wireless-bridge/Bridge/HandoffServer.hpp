#pragma once

// The bridge's end of the handoff control channel: the listener set "handoff" (the shared-pairing
// listener on 51990 and the per-device listener on 52090, advertised as "_zendrift-hf._tcp"), the
// hello of every connection within 10 s, and the one current handoff session, to which "data"
// hellos of the same session and device are attached. A connection waits for its hello only
// once it holds a key: a shared-pairing one after its TLS handshake, which it waits for in a pool
// of its own, a per-device one after its device proof.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "Shared/Links/PerDeviceListenerSet.hpp"
#include "Shared/Net/ServiceDiscovery.hpp"
#include "Shared/Pairing/WirelessPairing.hpp"
#include "Support/Queue.hpp"
#include "Support/Uuid.hpp"
#include "wireless-bridge/Bridge/HandoffPeer.hpp"
#include "wireless-bridge/Bridge/HandoffWire.hpp"
#include "wireless-bridge/Bridge/BridgeService.hpp"

namespace zd::wireless {

class HandoffServer : public ListenerStatusSource, public std::enable_shared_from_this<HandoffServer> {
public:
    using Token = shared::PerDeviceConnections::Token;
    using Connection = shared::net::Connection;

    static constexpr std::size_t legacyPendingLimit = 4;
    static constexpr std::size_t pendingLimit = 8;
    static constexpr double helloTimeout = 10;

    // `discovery` advertises the listeners; the system's when empty.
    static std::shared_ptr<HandoffServer> make(shared::WirelessPairing pairing, std::filesystem::path pairingURL,
                                               std::shared_ptr<Queue> queue, HandoffEnvironment environment,
                                               std::shared_ptr<shared::net::ServiceDiscovery> discovery = {});

    // On the queue: builds the listener set if needed and starts it.
    void start();

    shared::PerDeviceListenerSet::Status listenerStatus() const override;
    // Called after every event of the listener set that may change its status.
    std::function<void()> statusDidChange;

    // The listener set's two hand-overs: a connection of the shared-pairing listener, unstarted,
    // and one of the per-device listener, admitted by its device proof.
    void legacyConnection(std::shared_ptr<Connection> connection, const Token& token);
    void deviceConnection(std::shared_ptr<Connection> connection, const std::string& deviceID, const Token& token);
    // A shared-pairing connection through its handshake, and the token of one that did not get
    // through.
    void legacyReady(std::shared_ptr<Connection> connection, const Token& token);
    void legacyDropped(const Token& token);
    std::size_t pendingHandshakes() const { return handshakes_->pendingCount(); }

    // Writes an event of the listener set.
    static void writeEvent(const std::string& name, const Json& fields);

    const std::shared_ptr<shared::PerDeviceListenerSet>& listenerSet();
    const std::shared_ptr<HandoffPeer>& peer() const { return peer_; }
    std::size_t pendingCount() const { return pending_.size(); }

private:
    struct Incoming {
        Uuid key;
        std::shared_ptr<Connection> stream;
        std::string deviceID;
        Token registration;
        bool isLegacy = false;
        TimerHandle timeout;
    };

    HandoffServer(shared::WirelessPairing pairing, std::filesystem::path pairingURL, std::shared_ptr<Queue> queue,
                  HandoffEnvironment environment, std::shared_ptr<shared::net::ServiceDiscovery> discovery);

    void reject(const std::shared_ptr<Connection>& connection, const Token& token);
    void registerPending(const std::shared_ptr<Incoming>& entry);
    void discard(const std::shared_ptr<Incoming>& entry);
    void readHello(const std::shared_ptr<Incoming>& entry);
    void handle(const HandoffMessage& hello, const std::shared_ptr<Connection>& stream, const std::string& deviceID,
                const Token& token);
    std::shared_ptr<Queue> queue_;
    shared::WirelessPairing pairing_;
    std::filesystem::path pairingURL_;
    HandoffEnvironment environment_;
    std::shared_ptr<shared::net::ServiceDiscovery> discovery_;
    std::shared_ptr<HandoffPeer> peer_;
    std::map<Uuid, std::shared_ptr<Incoming>> pending_;
    std::shared_ptr<shared::PerDeviceListenerSet> listenerSet_;
    std::shared_ptr<shared::LegacyAdmission> handshakes_;
};

}  // namespace zd::wireless
