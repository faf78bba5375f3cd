#pragma once

// The bridge's relay service: the listener set "relay" (the shared-pairing listener on 51989 and
// the per-device listener on 52089, both advertised as "_zendrift-p2p._tcp"), at most two relays
// at a time, and the listener set's events as event lines, the shared-pairing listener's ready
// event in the bridge's own form. A connection takes a relay's place only once it holds a key:
// a shared-pairing one after its TLS handshake, which it waits for in a pool of its own, a
// per-device one after its device proof.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "Shared/Links/LegacyAdmission.hpp"
#include "Shared/Links/PerDeviceListenerSet.hpp"
#include "Shared/Net/ServiceDiscovery.hpp"
#include "Shared/Pairing/WirelessPairing.hpp"
#include "Support/Queue.hpp"
#include "Support/Uuid.hpp"
#include "wireless-bridge/Bridge/BridgeService.hpp"
#include "wireless-bridge/Bridge/Relay.hpp"

namespace zd::wireless {

class RelayCoordinator : public ListenerStatusSource, public std::enable_shared_from_this<RelayCoordinator> {
public:
    using Token = shared::PerDeviceConnections::Token;

    static constexpr shared::net::Port legacyPort = 51989;
    static constexpr std::size_t relayLimit = 2;

    // `discovery` advertises the listeners; the system's when empty.
    static std::shared_ptr<RelayCoordinator> make(std::shared_ptr<Queue> queue, shared::WirelessPairing pairing,
                                                  std::filesystem::path pairingURL,
                                                  std::shared_ptr<shared::net::ServiceDiscovery> discovery = {});

    // On the queue: makes the listener set if needed and starts it.
    void start();
    // On the queue: a connection the listener set handed over, under its token, with the identity
    // it was admitted under; `ready` when the per-device listener already established it.
    void accept(std::shared_ptr<shared::net::Connection> connection, const Token& token,
                const std::optional<std::string>& authenticatedDeviceID, bool ready);

    // The listener set's two hand-overs: a connection of the shared-pairing listener, unstarted,
    // which waits for its handshake first, and one of the per-device listener, admitted by its
    // device proof.
    void legacyConnection(std::shared_ptr<shared::net::Connection> connection, const Token& token);
    void deviceConnection(std::shared_ptr<shared::net::Connection> connection, const std::string& deviceID,
                          const Token& token);
    // A shared-pairing connection through its handshake, and the token of one that did not get
    // through.
    void legacyReady(std::shared_ptr<shared::net::Connection> connection, const Token& token);
    void legacyDropped(const Token& token);
    std::size_t pendingHandshakes() const { return handshakes_->pendingCount(); }
    // Writes an event of the listener set.
    static void writeEvent(const std::string& name, const Json& fields);

    shared::PerDeviceListenerSet::Status listenerStatus() const override;
    // Made on first use, then kept.
    const std::shared_ptr<shared::PerDeviceListenerSet>& listeners();
    std::size_t relayCount() const { return relays_.size(); }
    std::shared_ptr<Relay> relay(const Uuid& id) const;

    // Called after every event of the listener set that may change its status.
    std::function<void()> statusDidChange;

private:
    RelayCoordinator(std::shared_ptr<Queue> queue, shared::WirelessPairing pairing, std::filesystem::path pairingURL,
                     std::shared_ptr<shared::net::ServiceDiscovery> discovery);
    std::shared_ptr<Queue> queue_;
    shared::WirelessPairing pairing_;
    std::filesystem::path pairingURL_;
    std::shared_ptr<shared::net::ServiceDiscovery> discovery_;
    std::map<Uuid, std::shared_ptr<Relay>> relays_;
    std::shared_ptr<shared::PerDeviceListenerSet> listeners_;
    std::shared_ptr<shared::LegacyAdmission> handshakes_;
};

}  // namespace zd::wireless
