#pragma once

// What the bridge's two services (the relays and the handoff channel) share: each keeps a
// listener set whose status the bridge status file reports, built and reported the same way.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "Shared/Links/LegacyAdmission.hpp"
#include "Shared/Links/PerDeviceListenerSet.hpp"
#include "Shared/Net/ServiceDiscovery.hpp"
#include "Shared/Pairing/WirelessPairing.hpp"
#include "Support/Json.hpp"
#include "Support/Queue.hpp"

namespace zd::wireless {

// The bridge's revision, as its listener-ready event and its status file give it.
inline constexpr int bridgeRevision = 4;

class ListenerStatusSource {
public:
    virtual ~ListenerStatusSource() = default;
    // On the bridge's queue.
    virtual shared::PerDeviceListenerSet::Status listenerStatus() const = 0;
};

// A listener of the bridge: on every address, best effort, advertised under the name and type.
shared::PerDeviceListenerSet::ListenerConfiguration bridgeListener(shared::net::Port port, std::string bonjourName,
                                                                   std::string serviceType);

// The listener set's ready event of its shared-pairing listener, which each service writes in a
// form of its own; every other event of the set is written as the set gives it.
bool isLegacyListenerReady(const std::string& name, const Json& fields);

// False for the events that tell of one connection (its device proof checked or refused, its
// sighting not recorded): they change neither the registry nor a listener, and a peer without a
// key can cause them as often as it likes.
bool mayChangeListenerStatus(std::string_view name);

// The pool in which a service's shared-pairing connections wait for their TLS handshake, bounded
// per source as the per-device listener's proofs are: one that gets through goes to the
// service's legacyReady, the token of one that does not to its legacyDropped. Each callback holds
// the service weakly.
template <class Service>
std::shared_ptr<shared::LegacyAdmission> makeLegacyHandshakes(const std::shared_ptr<Service>& service, Queue& queue) {
    auto handshakes = shared::LegacyAdmission::make(queue, shared::PerDeviceListenerSet::defaultAdmissionLimit,
                                                    shared::PerDeviceListenerSet::defaultAdmissionTimeout);
    std::weak_ptr<Service> weak = service;
    handshakes->onReady = [weak](std::shared_ptr<shared::net::Connection> connection, shared::LegacyAdmission::Token token) {
        if (auto self = weak.lock()) {
            self->legacyReady(std::move(connection), token);
        } else {
            connection->cancel();
        }
    };
    handshakes->onDropped = [weak](shared::LegacyAdmission::Token token) {
        if (auto self = weak.lock()) self->legacyDropped(token);
    };
    return handshakes;
}

// How a service lays out its listener set.
struct BridgeListenerPlan {
    std::string serviceName;
    shared::net::Port legacyPort = 0;
    shared::net::Port devicePort = 0;
    std::string serviceType;
};

// A service's listener set, for the pairing record and its registry folder "devices" beside it,
// with the set's defaults. Hand-overs go to the service's legacyConnection and deviceConnection
// while it exists (else the connection is cancelled); every event goes to its writeEvent, and one
// that may change the set's status then to its statusDidChange. Each callback holds the service
// weakly.
template <class Service>
std::shared_ptr<shared::PerDeviceListenerSet> makeBridgeListenerSet(
    const std::shared_ptr<Service>& service, std::shared_ptr<Queue> queue, const shared::WirelessPairing& pairing,
    const std::filesystem::path& pairingURL, const BridgeListenerPlan& plan,
    std::shared_ptr<shared::net::ServiceDiscovery> discovery) {
    using shared::PerDeviceListenerSet;
    using Connection = shared::net::Connection;
    std::weak_ptr<Service> weak = service;
    return PerDeviceListenerSet::make(PerDeviceListenerSet::Settings{
        .queue = std::move(queue),
        .registryDirectory = pairingURL.parent_path() / "devices",
        .legacyPairingURL = pairingURL,
        .serviceName = plan.serviceName,
        .expectedMacID = pairing.id,
        .legacyListener = bridgeListener(plan.legacyPort, pairing.serviceName(), plan.serviceType),
        .deviceListener = bridgeListener(plan.devicePort, pairing.perDeviceServiceName(), plan.serviceType),
        .onLegacyConnection =
            [weak](std::shared_ptr<Connection> connection, PerDeviceListenerSet::Token token) {
                if (auto self = weak.lock()) {
                    self->legacyConnection(std::move(connection), token);
                } else {
                    connection->cancel();
                }
            },
        .onDeviceConnection =
            [weak](std::shared_ptr<Connection> connection, const std::string& deviceID, PerDeviceListenerSet::Token token) {
                if (auto self = weak.lock()) {
                    self->deviceConnection(std::move(connection), deviceID, token);
                } else {
                    connection->cancel();
                }
            },
        .onEvent =
            [weak](const std::string& name, const Json& fields) {
                Service::writeEvent(name, fields);
                if (!mayChangeListenerStatus(name)) return;
                auto self = weak.lock();
                if (self && self->statusDidChange) self->statusDidChange();
            },
        .discovery = std::move(discovery),
    });
}

}  // namespace zd::wireless
