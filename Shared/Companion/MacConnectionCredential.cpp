/*
 * Turns one catalogue entry into the values a connection needs, and sends the proof that follows
 * the handshake. Whether a device ID is present drives the choice: it moves service names and
 * ports together to their per-device forms, while the service types stay the same. Names are built
 * from macID but TLS uses identity and key, so the two identifiers are not interchangeable.
 * DeviceProofSender guards its two flags with one lock, so one call starts the work and one result
 * is delivered.
 */
#include "Shared/Companion/MacConnectionCredential.hpp"

#include "Shared/Companion/MacCatalog.hpp"
#include "Shared/Links/PerDeviceWire.hpp"
#include "Shared/Pairing/PairingText.hpp"
#include "Shared/Pairing/WirelessPairing.hpp"
#include "Shared/Status/ConnectionStatusWire.hpp"
#include "Shared/Trust/DeviceProofGate.hpp"
#include "Shared/Trust/WirelessTransportSecurity.hpp"
#include "Shared/Video/VideoWire.hpp"

namespace zd::shared {

namespace WTS = WirelessTransportSecurity;

// macConnectionService matches against these texts, so changing one also changes what it accepts.
std::string_view rawValue(MacConnectionService service) {
    switch (service) {
        case MacConnectionService::relay: return "relay";
        case MacConnectionService::handoff: return "handoff";
        case MacConnectionService::video: return "video";
        case MacConnectionService::status: return "status";
        case MacConnectionService::usbVideo: return "usbVideo";
    }
    // Reached only by a value outside the enumeration, such as one made by a cast.
    return "relay";
}

// Searches through rawValue instead of keeping a second table, so both directions agree. The match
// is case-sensitive: "usbVideo" is found, "usbvideo" gives nothing. A new service must also be
// added to allMacConnectionServices to be found.
std::optional<MacConnectionService> macConnectionService(std::string_view raw) {
    for (auto service : allMacConnectionServices)
        if (rawValue(service) == raw) return service;
    return std::nullopt;
}

MacConnectionCredential::MacConnectionCredential(std::string macID, std::string identity, Data key,
                                                 std::optional<std::string> deviceID)
    : macID(std::move(macID)), identity(std::move(identity)), key(std::move(key)), deviceID(std::move(deviceID)) {}

// Copies the key and identifiers, so a credential made before MacCatalog::rotateCredential keeps
// the old key and must be built again afterwards.
MacConnectionCredential::MacConnectionCredential(const KnownMac& mac)
    : MacConnectionCredential(mac.id(), mac.tlsIdentity(), mac.pairing.key, mac.deviceID) {}

bool MacConnectionCredential::isUsable() const {
    return isPairingIdentifier(identity) && key.size() == WirelessPairing::keyBytes;
}

std::optional<std::string_view> MacConnectionCredential::serviceType(MacConnectionService service) {
    switch (service) {
        case MacConnectionService::relay: return WirelessPairing::serviceType;
        case MacConnectionService::handoff: return "_zendrift-hf._tcp";
        case MacConnectionService::video: return VideoWire::serviceType;
        case MacConnectionService::status: return ConnectionStatusWire::serviceType;
        case MacConnectionService::usbVideo: return std::nullopt;
    }
    return std::nullopt;
}

std::optional<std::string> MacConnectionCredential::serviceName(MacConnectionService service) const {
    const bool perDevice = isPerDevice();
    switch (service) {
        case MacConnectionService::relay:
        case MacConnectionService::handoff: {
            // Built just to reach the naming methods, hence the empty key. Relay and handoff share
            // this instance name and are told apart by their service type.
            const WirelessPairing pairing{macID, {}};
            return perDevice ? pairing.perDeviceServiceName() : pairing.serviceName();
        }
        case MacConnectionService::video:
            return perDevice ? VideoWire::perDeviceServiceName(macID) : VideoWire::serviceName(macID);
        case MacConnectionService::status:
            return perDevice ? ConnectionStatusWire::perDeviceServiceName(macID)
                             : ConnectionStatusWire::serviceName(macID);
        case MacConnectionService::usbVideo: return std::nullopt;
    }
    return std::nullopt;
}

// Unlike serviceType and serviceName, this has an answer for usbVideo too. For handoff, a
// credential without a device ID gives 51990, one with a device ID gives
// PerDeviceWire::handoffPort.
std::uint16_t MacConnectionCredential::port(MacConnectionService service) const {
    const bool perDevice = isPerDevice();
    switch (service) {
        case MacConnectionService::relay: return perDevice ? PerDeviceWire::relayPort : legacyRelayPort;
        case MacConnectionService::handoff: return perDevice ? PerDeviceWire::handoffPort : legacyHandoffPort;
        case MacConnectionService::video: return perDevice ? PerDeviceWire::videoPort : VideoWire::port;
        case MacConnectionService::status: return perDevice ? PerDeviceWire::statusPort : ConnectionStatusWire::port;
        case MacConnectionService::usbVideo: return perDevice ? PerDeviceWire::usbPort : PerDeviceWire::legacyUSBPort;
    }
    return 0;
}

net::Parameters MacConnectionCredential::clientParameters(net::ServiceClass serviceClass) const {
    return WTS::clientParameters(identity, key, serviceClass);
}

// Roles are reversed over USB: the iPad is the TLS server, yet it uses the same identity and key
// as for its client connections. The list holds this one pair, so each Mac needs parameters of its
// own.
net::Parameters MacConnectionCredential::usbServerParameters(net::ServiceClass serviceClass) const {
    return WTS::serverParameters({CredentialPair{identity, key}}, serviceClass);
}

// The private constructor makes this the way to create a sender, so a shared_ptr owns it, as
// shared_from_this in send requires. std::make_shared could not reach that constructor.
std::shared_ptr<DeviceProofSender> DeviceProofSender::make(MacConnectionCredential credential) {
    return std::shared_ptr<DeviceProofSender>(new DeviceProofSender(std::move(credential)));
}

// Sets finished_ at most once. The lock is released on return, so the completion, called
// afterwards, can call back into the sender without deadlock.
bool DeviceProofSender::claimFinish() {
    std::lock_guard guard(lock_);
    if (finished_) return false;
    finished_ = true;
    return true;
}

void DeviceProofSender::send(const std::shared_ptr<net::Connection>& connection, std::function<void(bool)> completion) {
    {
        std::lock_guard guard(lock_);
        // started_ is never reset, so trying again after a failure takes a new sender.
        if (started_ || finished_) return;
        started_ = true;
    }
    // The shared pairing proves nothing beyond its key.
    if (!credential_.deviceID || credential_.deviceID->empty()) {
        // Here the completion runs before send returns, so the caller must not hold a lock that
        // the completion takes.
        if (claimFinish()) completion(true);
        return;
    }
    auto proof = deviceProofFor(*connection, *credential_.deviceID, credential_.key);
    if (!proof) {
        // The result is claimed before the cancel, so whatever the cancel sets off finds it
        // already taken.
        if (claimFinish()) {
            connection->cancel();
            completion(false);
        }
        return;
    }
    // Holding both, a caller may drop them while the send is pending.
    auto sendProof = [self = shared_from_this(), connection, proof = std::move(*proof),
                      completion = std::move(completion)]() mutable {
        // The proof is moved out of the closure, so the closure is mutable and good for a single
        // run.
        connection->send(std::move(proof), [self, connection, completion = std::move(completion)](
                                               const std::optional<net::NetError>& error) {
            if (self->claimFinish()) completion(!error);
        });
    };
    // A started connection takes sends only on its own queue; callers may be on any thread.
    if (auto* queue = connection->queue(); queue && !queue->isCurrent())
        queue->async(std::move(sendProof));
    else
        sendProof();
}

}  // namespace zd::shared
