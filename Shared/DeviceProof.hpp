#pragma once

#include <optional>
#include <string_view>

#include "Shared/PairingRegistry.hpp"
#include "Support/Base64.hpp"

namespace zd::shared {

// Proofs that bind an iPad's device key to one TLS connection through the connection's 32-byte
// exporter value. The replacement proof shows, on the pairing exchange, that an iPad asking for a
// new identity holds the key of the record it replaces: HMAC-SHA256 with the old device key over a
// fixed 7-byte label followed by the exporter value.
struct DeviceProof {
    DeviceProof() = delete;

    static constexpr std::size_t keyBytes = 32;
    static constexpr std::size_t exporterBytes = 32;
    static constexpr std::size_t replacementProofBytes = 32;

    // Nothing unless both are 32 bytes.
    static std::optional<Data> makeReplacementProof(const Data& key, const Data& exporter);
    // True only for a valid registry whose first non-legacy record with that identifier has a
    // 32-byte key that made this proof over this exporter; compared in constant time.
    static bool verifyReplacement(std::string_view deviceID, const Data& proof, const Data& exporter,
                                  const PairingRegistry& registry);
};

}  // namespace zd::shared
