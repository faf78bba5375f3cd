#pragma once

// How an iPad reaches one paired Mac: the pre-shared-key credential it holds for that Mac and,
// per service, the Bonjour type, the instance name of this Mac, the port and the TLS parameters;
// and the sender of the device proof that the Mac's per-device listeners require.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "Shared/Net/Connection.hpp"
#include "Shared/Net/Parameters.hpp"
#include "Support/Base64.hpp"

namespace zd::shared {

class KnownMac;

enum class MacConnectionService { relay, handoff, video, status, usbVideo };

std::string_view rawValue(MacConnectionService service);
// Exactly one of the five case names; nothing otherwise.
std::optional<MacConnectionService> macConnectionService(std::string_view raw);
inline constexpr std::array allMacConnectionServices{MacConnectionService::relay, MacConnectionService::handoff,
                                                     MacConnectionService::video, MacConnectionService::status,
                                                     MacConnectionService::usbVideo};

struct MacConnectionCredential {
    static constexpr std::uint16_t legacyRelayPort = 51989;
    static constexpr std::uint16_t legacyHandoffPort = 51990;

    // The Mac's pairing identifier; names the Mac in Bonjour instance names.
    std::string macID;
    // The pre-shared-key identity shown in TLS: the device ID of a per-device credential, else macID.
    std::string identity;
    Data key;
    // The identity this Mac issued to this iPad; absent for the shared pairing.
    std::optional<std::string> deviceID;

    // Stores the fields as given; nothing is checked.
    MacConnectionCredential(std::string macID, std::string identity, Data key,
                            std::optional<std::string> deviceID = std::nullopt);
    explicit MacConnectionCredential(const KnownMac& mac);

    bool isPerDevice() const { return deviceID.has_value(); }
    // Whether TLS parameters can be built from it: an identity of 16 characters of
    // "0123456789abcdef" and a 32-byte key.
    bool isUsable() const;

    // Nothing for usbVideo, which is reached over the cable, not found by Bonjour.
    static std::optional<std::string_view> serviceType(MacConnectionService service);
    std::optional<std::string> serviceName(MacConnectionService service) const;
    // The per-device port is the shared-pairing port plus 100.
    std::uint16_t port(MacConnectionService service) const;

    // Both throw WirelessTransportSecurity::Error unless isUsable().
    net::Parameters clientParameters(net::ServiceClass serviceClass) const;
    // The iPad's own listener for the USB video service, which the Mac dials over the cable.
    net::Parameters usbServerParameters(net::ServiceClass serviceClass) const;

    friend bool operator==(const MacConnectionCredential&, const MacConnectionCredential&) = default;
};

// Sends this iPad's device proof once over a connection whose handshake has completed, and reports
// once: true when the proof was handed to the connection (or none is needed: a credential without
// a device ID), false when it could not be made (the connection is then cancelled) or the send
// failed. It waits for no answer and has no time limit of its own.
class DeviceProofSender : public std::enable_shared_from_this<DeviceProofSender> {
public:
    static std::shared_ptr<DeviceProofSender> make(MacConnectionCredential credential);

    // Any thread. A second call does nothing, not even call its completion. After a send the
    // completion runs on the connection's queue; otherwise on the calling thread. The pending send
    // holds the sender.
    void send(const std::shared_ptr<net::Connection>& connection, std::function<void(bool)> completion);

private:
    explicit DeviceProofSender(MacConnectionCredential credential) : credential_(std::move(credential)) {}
    // True for the one caller that may deliver the result.
    bool claimFinish();

    MacConnectionCredential credential_;
    std::mutex lock_;
    bool started_ = false;
    bool finished_ = false;
};

}  // namespace zd::shared
