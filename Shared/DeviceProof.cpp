/*
 * Makes and checks replacement proofs through one shared function: making returns its code, while
 * verifying computes it again from the key in the registry and compares. Wrong sizes, a registry
 * that fails validation and a failed HMAC end in no proof or a refusal.
 */
#include "Shared/DeviceProof.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "Shared/PairingText.hpp"

namespace zd::shared {

namespace {

// The same 7 bytes on the iPad side, which makes the proofs.
constexpr std::string_view replacementLabel = "OVREPL1";
static_assert(replacementLabel.size() == 7);

Data replacementCode(const Data& key, const Data& exporter) {
    Data message(replacementLabel.begin(), replacementLabel.end());
    message.insert(message.end(), exporter.begin(), exporter.end());
    // Sized for the largest digest, then cut to the reported length, 32 bytes for SHA-256. A
    // failed HMAC returns empty data, which both callers reject by its size.
    Data code(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), message.data(), message.size(), code.data(),
              &length))
        return {};
    code.resize(length);
    return code;
}

}  // namespace

std::optional<Data> DeviceProof::makeReplacementProof(const Data& key, const Data& exporter) {
    if (key.size() != keyBytes || exporter.size() != exporterBytes) return std::nullopt;
    auto code = replacementCode(key, exporter);
    if (code.size() != replacementProofBytes) return std::nullopt;
    return code;
}

bool DeviceProof::verifyReplacement(std::string_view deviceID, const Data& proof, const Data& exporter,
                                    const PairingRegistry& registry) {
    if (exporter.size() != exporterBytes || proof.size() != replacementProofBytes || !isPairingIdentifier(deviceID))
        return false;
    try {
        registry.validate();
    } catch (const PairingRegistry::Failure&) {
        return false;
    }
    for (const auto& record : registry.devices) {
        if (record.legacy || record.deviceID != deviceID) continue;
        if (record.key.size() != keyBytes) return false;
        const Data expected = replacementCode(record.key, exporter);
        // The sizes are compared first because CRYPTO_memcmp reads proof.size() bytes from both
        // buffers.
        return expected.size() == proof.size() && CRYPTO_memcmp(expected.data(), proof.data(), proof.size()) == 0;
    }
    return false;
}

}  // namespace zd::shared
