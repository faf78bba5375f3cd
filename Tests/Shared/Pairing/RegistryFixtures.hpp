#pragma once

#include <cstdio>
#include <string>

#include "Shared/Companion/MacConnectionCredential.hpp"
#include "Shared/Pairing/PairingRegistry.hpp"

namespace zd::shared::testing {

inline const std::string registryMacID = "0123456789abcdef";

// Distinct well-formed identifiers and keys by number.
inline std::string deviceIDFor(int n) {
    char buf[17];
    std::snprintf(buf, sizeof buf, "a%015x", n);
    return buf;
}
inline Data keyFor(int n) {
    Data k(32, 0xEE);
    k[0] = static_cast<std::uint8_t>(n);
    k[1] = static_cast<std::uint8_t>(n >> 8);
    return k;
}
// The credential an iPad holds for record n.
inline MacConnectionCredential deviceCredential(int n) {
    return MacConnectionCredential(registryMacID, deviceIDFor(n), keyFor(n), deviceIDFor(n));
}
// A confirmed per-iPad record "iPad n".
inline PairedDevice pairedDevice(int n) {
    return PairedDevice{deviceIDFor(n), keyFor(n), "iPad " + std::to_string(n), std::nullopt,
                        Date::fromReference(700000000 + n), std::nullopt, false, true, std::nullopt, std::nullopt};
}
// The per-iPad record that stands for the shared pairing: record 90 under the Mac's identifier.
inline PairedDevice legacyPairedDevice() {
    auto d = pairedDevice(90);
    d.deviceID = registryMacID;
    d.legacy = true;
    return d;
}
// Records 1 to count.
inline PairingRegistry registryWith(int count) {
    PairingRegistry r(registryMacID);
    for (int i = 1; i <= count; ++i) r.devices.push_back(pairedDevice(i));
    return r;
}

// A name of 40 characters, each a letter carrying `marks` combining acute accents: within the
// character limit of a name, but 1 + 2 × marks bytes per character.
inline std::string heavyName(int marks = 60) {
    std::string character = "a";
    for (int i = 0; i < marks; ++i) character += "\xCC\x81";
    std::string name;
    for (std::size_t i = 0; i < PairingRegistry::maximumNameCharacters; ++i) name += character;
    return name;
}

// The registry that goes with a shared pairing record: iPads 1 to count, then the shared pairing's own record.
inline PairingRegistry registryWithShared(const std::string& sharedID, const Data& sharedKey, int count) {
    auto r = registryWith(count);
    r.devices.push_back(PairedDevice{sharedID, sharedKey, std::string(PairingRegistry::migratedLegacyName),
                                     std::nullopt, Date::fromReference(690000000), std::nullopt, true, true,
                                     std::nullopt, std::nullopt});
    return r;
}

}  // namespace zd::shared::testing
