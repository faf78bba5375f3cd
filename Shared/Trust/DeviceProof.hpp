#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "Shared/Pairing/PairingRegistry.hpp"
#include "Support/Base64.hpp"

namespace zd::shared {

// Proofs that bind an iPad's device key to one TLS connection through the connection's 32-byte
// exporter value. The device proof is the 53 bytes an iPad sends right after the handshake of a
// per-device link: "OVDP", version 1, its 16-character device ID, then HMAC-SHA256 with its device
// key over the exporter value. The replacement proof shows, on the pairing exchange, that an iPad asking for a
// new identity holds the key of the record it replaces: HMAC-SHA256 with the old device key over a
// fixed 7-byte label followed by the exporter value.
struct DeviceProofMessage {
    std::string deviceID;
    Data authenticator;
    friend bool operator==(const DeviceProofMessage&, const DeviceProofMessage&) = default;
};

struct DeviceProof {
    DeviceProof() = delete;

    static constexpr std::size_t messageLength = 53;
    static constexpr std::size_t keyBytes = 32;
    static constexpr std::size_t exporterBytes = 32;
    static constexpr std::size_t replacementProofBytes = 32;

    // Nothing unless the device ID is a pairing identifier and key and exporter are 32 bytes.
    static std::optional<Data> make(std::string_view deviceID, const Data& key, const Data& exporter);
    // Exactly 53 bytes with the magic, version 1 and a well-formed device ID; else nothing.
    static std::optional<DeviceProofMessage> parse(std::span<const std::uint8_t> bytes);
    // Whether the first bytes (up to 4) match the magic; a short input that could still grow into
    // a proof counts. Empty input does not.
    static bool looksLikeProofPrefix(std::span<const std::uint8_t> bytes);
    // The device ID the proof admits: the first non-legacy record of a valid registry with that
    // identifier and a 32-byte key whose HMAC over this exporter matches, compared in constant time.
    static std::optional<std::string> verify(std::span<const std::uint8_t> message, const Data& exporter,
                                             const PairingRegistry& registry);

    // Nothing unless both are 32 bytes.
    static std::optional<Data> makeReplacementProof(const Data& key, const Data& exporter);
    // True only for a valid registry whose first non-legacy record with that identifier has a
    // 32-byte key that made this proof over this exporter; compared in constant time.
    static bool verifyReplacement(std::string_view deviceID, const Data& proof, const Data& exporter,
                                  const PairingRegistry& registry);
};

}  // namespace zd::shared
