/*
 * Turns connections handed over by the listener set into relays. A shared-pairing connection first
 * goes through the handshake pool and returns with the identity the set gives for its token; a
 * per-device one goes straight to accept with its device ID. From then on the token ties both
 * sides together: cancelling it finishes the relay, and the relay's end unregisters it. Starting
 * and accepting must happen on the bridge's queue.
 */
#include "wireless-bridge/Bridge/RelayCoordinator.hpp"

#include "Shared/Links/PerDeviceWire.hpp"
#include "Support/Error.hpp"
#include "Support/Output.hpp"

namespace zd::wireless {

using shared::PerDeviceListenerSet;

std::shared_ptr<RelayCoordinator> RelayCoordinator::make(std::shared_ptr<Queue> queue, shared::WirelessPairing pairing,
                                                         std::filesystem::path pairingURL,
                                                         std::shared_ptr<shared::net::ServiceDiscovery> discovery) {
    auto made = std::shared_ptr<RelayCoordinator>(
        new RelayCoordinator(std::move(queue), std::move(pairing), std::move(pairingURL), std::move(discovery)));
    // Done here and not in the constructor, because the pool is given the coordinator's shared
    // pointer, which exists only after construction.
    made->handshakes_ = makeLegacyHandshakes(made, *made->queue_);
    return made;
}

RelayCoordinator::RelayCoordinator(std::shared_ptr<Queue> queue, shared::WirelessPairing pairing,
                                   std::filesystem::path pairingURL,
                                   std::shared_ptr<shared::net::ServiceDiscovery> discovery)
    : queue_(std::move(queue)),
      pairing_(std::move(pairing)),
      pairingURL_(std::move(pairingURL)),
      discovery_(std::move(discovery)) {}

// Needs a shared pointer to the coordinator to exist already, so the constructor must not call it.
const std::shared_ptr<PerDeviceListenerSet>& RelayCoordinator::listeners() {
    if (!listeners_)
        listeners_ = makeBridgeListenerSet(shared_from_this(), queue_, pairing_, pairingURL_,
                                           {"relay", legacyPort, shared::PerDeviceWire::relayPort,
                                            std::string(shared::WirelessPairing::serviceType)},
                                           discovery_);
    return listeners_;
}

void RelayCoordinator::legacyConnection(std::shared_ptr<shared::net::Connection> connection, const Token& token) {
    handshakes_->accept(std::move(connection), token);
}

void RelayCoordinator::legacyReady(std::shared_ptr<shared::net::Connection> connection, const Token& token) {
    // accept turns the connection away if this identity is missing or empty.
    accept(std::move(connection), token, listeners()->identity(token), false);
}

void RelayCoordinator::legacyDropped(const Token& token) { listeners()->unregister(token); }

void RelayCoordinator::deviceConnection(std::shared_ptr<shared::net::Connection> connection,
                                        const std::string& deviceID, const Token& token) {
    accept(std::move(connection), token, deviceID, true);
}

void RelayCoordinator::writeEvent(const std::string& name, const Json& fields) {
    // The given fields are dropped for this one event and replaced by a fixed set.
    if (isLegacyListenerReady(name, fields)) {
        output::writeEvent("listener_ready", {{"peerToPeerEnabled", true},
                                              {"tlsRequired", true},
                                              {"bridgeRevision", bridgeRevision},
                                              {"serviceClass", "bestEffort"}});
    } else {
        output::writeEvent(name, fields);
    }
}

void RelayCoordinator::start() {
    ZD_PRECONDITION(queue_->isCurrent(), "the relay coordinator is used off the bridge's queue");
    listeners()->start();
}

void RelayCoordinator::accept(std::shared_ptr<shared::net::Connection> connection, const Token& token,
                              const std::optional<std::string>& authenticatedDeviceID, bool ready) {
    ZD_PRECONDITION(queue_->isCurrent(), "the relay coordinator is used off the bridge's queue");
    const auto& set = listeners();
    // Checked before the new relay is added: with one relay running a second gets in, with two the
    // next connection is unregistered and cancelled.
    if (relays_.size() >= relayLimit) {
        output::writeEvent("relay_capacity_reached");
        set->unregister(token);
        connection->cancel();
        return;
    }
    if (!authenticatedDeviceID || authenticatedDeviceID->empty()) {
        set->unregister(token);
        connection->cancel();
        return;
    }
    auto relay = Relay::make(connection, queue_);
    const Uuid id = relay->id();
    // This entry keeps the relay alive; the callbacks below hold it weakly.
    relays_[id] = relay;
    std::weak_ptr<Relay> weakRelay = relay;
    // From here a cancel through the token ends the relay with a reason instead of just cutting
    // the connection. If the set refuses the swap, the relay is taken out again before it was
    // started.
    if (!set->replaceCancel(token, [weakRelay] {
            if (auto r = weakRelay.lock()) r->finish(RelayEnd::deviceRevoked);
        })) {
        relays_.erase(id);
        connection->cancel();
        return;
    }
    std::weak_ptr<RelayCoordinator> weak = weak_from_this();
    // Set before the start, so that an end during start-up also frees the place and the token.
    // listeners_ can be used directly, since accept has already made the set.
    relay->closed = [weak, weakRelay, id, token] {
        auto self = weak.lock();
        if (!self || !weakRelay.lock()) return;
        self->relays_.erase(id);
        self->listeners_->unregister(token);
    };
    if (ready) {
        relay->startReady();
    } else {
        relay->start();
    }
}

PerDeviceListenerSet::Status RelayCoordinator::listenerStatus() const {
    // Asking for the status does not create the set; until first use the answer is a default one.
    return listeners_ ? listeners_->status() : PerDeviceListenerSet::Status{};
}

std::shared_ptr<Relay> RelayCoordinator::relay(const Uuid& id) const {
    const auto it = relays_.find(id);
    return it == relays_.end() ? nullptr : it->second;
}

}  // namespace zd::wireless
