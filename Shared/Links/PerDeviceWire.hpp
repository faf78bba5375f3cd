#pragma once

// The ports of the per-device links and of the USB pipes, and the order in which the video service
// offers an iPad's credentials when it dials the iPad over USB.

#include <cstdint>
#include <optional>
#include <vector>

#include "Shared/Pairing/PairingRegistry.hpp"
#include "Shared/Video/VideoWire.hpp"

namespace zd::shared::PerDeviceWire {

// The wireless bridge's per-device relay of the iPad's RFB connection to the screen-sharing server.
inline constexpr std::uint16_t relayPort = 52089;
// The wireless bridge's per-device handoff control listener.
inline constexpr std::uint16_t handoffPort = 52090;
// The video service's per-device video listener.
inline constexpr std::uint16_t videoPort = 52091;
// The connection status service's per-device listener.
inline constexpr std::uint16_t statusPort = 52094;
inline constexpr std::uint16_t relay = relayPort;
inline constexpr std::uint16_t handoff = handoffPort;
inline constexpr std::uint16_t video = videoPort;
inline constexpr std::uint16_t status = statusPort;
// The iPad's own per-device video port, reached over USB.
inline constexpr std::uint16_t usbPort = 52092;
// The loopback pipe (127.0.0.1) that carries each accepted connection to usbPort on the bound iPad.
inline constexpr std::uint16_t usbPipe = 52093;
// The iPad's video port for the shared pairing, reached over USB, and its loopback pipe.
inline constexpr std::uint16_t legacyUSBPort = VideoWire::usbPort;
inline constexpr std::uint16_t legacyUSBPipe = 51993;

struct CredentialSegments {
    // Per-device credentials, most recently seen first.
    std::vector<CredentialPair> modern;
    // The shared pairing's credential: the registry's Mac ID with the legacy record's key.
    std::optional<CredentialPair> legacy;
    friend bool operator==(const CredentialSegments&, const CredentialSegments&) = default;
};

// Nothing at all for a registry that fails validation.
CredentialSegments usbCredentialSegments(const PairingRegistry& registry);
// modern followed by legacy.
std::vector<CredentialPair> usbCredentialOrder(const PairingRegistry& registry);

}  // namespace zd::shared::PerDeviceWire
