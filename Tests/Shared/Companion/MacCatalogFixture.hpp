/*
 * Builds repeatable pairings, host keys, Macs, catalogues and invitations from small integers, so
 * that tests can compare whole values. Altered Macs and catalogues go through their JSON form,
 * which lets a test set up documents that the catalogue's own operations would refuse. The
 * builders share no state.
 */
#pragma once

// Known Macs and invitations for the catalogue tests: Mac n has pairing id n, key bytes n, one
// ed25519 host key of bytes n and the login account "user".

#include <cstdio>
#include <functional>
#include <string>

#include "Shared/Companion/MacCatalog.hpp"
#include "Support/Base64.hpp"

namespace zd::shared::testing {

inline std::string pairingID(int n) {
    // Sixteen hex digits and the terminator fill the 17 bytes: 10 becomes 000000000000000a.
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016x", n);
    return buf;
}

// The cast keeps the low byte, so 1 and 257 would give equal keys. A size other than 32 makes a
// key of the wrong length.
inline Data keyBytes(int n, std::size_t size = 32) { return Data(size, static_cast<std::uint8_t>(n)); }

inline std::string hostKey(int n) {
    // The offset keeps host keys apart from pairing keys: Mac 2 pairs with bytes 0x02, while its
    // host key is made of 0x42.
    return "ssh-ed25519 " + base64Encode(Data(32, static_cast<std::uint8_t>(0x40 + n)));
}

inline StartupTrust trust(int n, std::optional<std::string> account = "user") { return StartupTrust{{hostKey(n)}, account}; }

inline KnownMac knownMac(int n) {
    return KnownMac(WirelessPairing{pairingID(n), keyBytes(n)}, "Mac " + std::to_string(n),
                    "mac" + std::to_string(n) + ".local", "user", false, trust(n));
}

// The same Mac as decoded from a document that gave it the extra JSON fields.
inline KnownMac decodedWith(const KnownMac& mac, const Json& extra) {
    Json j = mac.toJson();
    // A field already present is replaced as a whole, nested objects included, so extra can also
    // blank out a name or null a trust.
    j.update(extra);
    return KnownMac::fromJson(j);
}

inline MacCatalog catalogOf(std::initializer_list<KnownMac> macs, std::optional<std::string> selected = std::nullopt,
                            std::optional<std::string> owner = std::nullopt, std::int64_t version = 1) {
    Json j = Json::object();
    j["version"] = version;
    j["macs"] = Json::array();
    for (const auto& m : macs) j["macs"].push_back(m.toJson());
    if (selected) j["selectedID"] = *selected;
    if (owner) j["ownerID"] = *owner;
    // Decoding lets invalid content through, which brokenMacs in the operation tests relies on.
    // Without a selection or owner the key is left out, not written as null.
    return MacCatalog::fromJson(j);
}

inline std::string encoded(const MacCatalog& c) { return json::dumpCompact(c.toJson()); }

// The Mac and the key are separate numbers, so a known Mac can arrive with a new key: (2, 9) is
// Mac 2 with key bytes 9.
inline PairingInvitation invitationV2(int mac, int newKey, std::string deviceID,
                                      std::optional<StartupTrust> startupTrust) {
    return PairingInvitation::make(WirelessPairing{pairingID(mac), keyBytes(newKey)}, std::move(deviceID),
                                   "Mac " + std::to_string(mac), "mac" + std::to_string(mac) + ".local", "user",
                                   std::move(startupTrust), Date{1000});
}

inline PairingInvitation invitationV1(int mac, int key, std::optional<StartupTrust> startupTrust) {
    return PairingInvitation::make(WirelessPairing{pairingID(mac), keyBytes(key)}, "Mac " + std::to_string(mac),
                                   "mac" + std::to_string(mac) + ".local", "user", std::move(startupTrust), Date{1000});
}

}  // namespace zd::shared::testing
