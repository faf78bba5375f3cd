/*
 * Turns a pairing registry into the credentials to offer over USB. usbCredentialSegments sorts the
 * per-device records and keeps the shared pairing's credential apart, and usbCredentialOrder
 * flattens that result into one list. Both give nothing for an invalid registry.
 */
#include "Shared/Links/PerDeviceWire.hpp"

#include <algorithm>
#include <cstddef>

namespace zd::shared::PerDeviceWire {
namespace {

// Seen devices before unseen ones, the latest sighting first, then the latest added, then
// registry order; positions are unique, so the order is total.
std::vector<CredentialPair> orderedModern(const std::vector<PairedDevice>& devices) {
    // Sorting indices instead of records avoids copying the devices and leaves the registry
    // position at hand as the final tie-break.
    std::vector<std::size_t> positions;
    for (std::size_t i = 0; i < devices.size(); ++i)
        if (!devices[i].legacy) positions.push_back(i);
    std::sort(positions.begin(), positions.end(), [&](std::size_t a, std::size_t b) {
        const auto& A = devices[a];
        const auto& B = devices[b];
        // When just one of the two has a sighting it wins; past this line both have one or neither
        // has.
        if (A.lastSeenAt.has_value() != B.lastSeenAt.has_value()) return A.lastSeenAt.has_value();
        if (A.lastSeenAt && *A.lastSeenAt != *B.lastSeenAt) return *A.lastSeenAt > *B.lastSeenAt;
        if (A.addedAt != B.addedAt) return A.addedAt > B.addedAt;
        return a < b;
    });
    std::vector<CredentialPair> out;
    out.reserve(positions.size());
    for (const auto i : positions) out.push_back({devices[i].deviceID, devices[i].key});
    return out;
}

}  // namespace

CredentialSegments usbCredentialSegments(const PairingRegistry& registry) {
    if (!registry.isValid()) return {};
    CredentialSegments out{orderedModern(registry.devices), std::nullopt};
    const auto legacy =
        std::find_if(registry.devices.begin(), registry.devices.end(), [](const PairedDevice& d) { return d.legacy; });
    // Only the first legacy record supplies a key.
    if (legacy != registry.devices.end()) out.legacy = CredentialPair{registry.macID, legacy->key};
    return out;
}

std::vector<CredentialPair> usbCredentialOrder(const PairingRegistry& registry) {
    auto segments = usbCredentialSegments(registry);
    if (segments.legacy) segments.modern.push_back(std::move(*segments.legacy));
    // A member of a local is not moved implicitly on return, so without std::move the list would
    // be copied.
    return std::move(segments.modern);
}

}  // namespace zd::shared::PerDeviceWire
