/*
 * Builds and checks the fixed-size messages that show a device holds its key on one particular TLS
 * connection. Making and parsing share one layout, given by the offsets below; verification parses
 * the message, recomputes the HMAC with the key of a matching record and compares the two. The
 * replacement proof runs over a labelled message, so its code differs from that of a device proof
 * with the same key and exporter. No state is kept between calls, and a registry that fails
 * validation simply reads as a refusal.
 */
#include "Shared/Trust/DeviceProof.hpp"

#include <algorithm>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "Shared/Pairing/PairingText.hpp"

namespace zd::shared {

namespace {

// The same bytes on the iPad side, which makes the proofs.
constexpr std::string_view proofMagic = "OVDP";
constexpr std::uint8_t proofVersion = 1;
// The magic fills bytes 0 to 3 and the version byte 4, so the ID starts at 5, the code at 5 + 16 =
// 21, and the message ends at 21 + 32 = 53.
constexpr std::size_t deviceIDOffset = 5;
constexpr std::size_t deviceIDBytes = 16;
constexpr std::size_t authenticatorOffset = deviceIDOffset + deviceIDBytes;
static_assert(authenticatorOffset + 32 == DeviceProof::messageLength);
constexpr std::string_view replacementLabel = "OVREPL1";
static_assert(replacementLabel.size() == 7);

// An empty result means the HMAC failed. Callers notice it by its size: the makers require 32
// bytes and sameCode refuses empty input.
Data hmacSha256(const Data& key, std::span<const std::uint8_t> message) {
    Data code(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), message.data(), message.size(), code.data(),
              &length))
        return {};
    code.resize(length);
    return code;
}

Data replacementCode(const Data& key, const Data& exporter) {
    Data message(replacementLabel.begin(), replacementLabel.end());
    message.insert(message.end(), exporter.begin(), exporter.end());
    return hmacSha256(key, message);
}

// Never an ordinary comparison: the time taken must not tell how many bytes matched.
bool sameCode(const Data& expected, std::span<const std::uint8_t> given) {
    // CRYPTO_memcmp reads the same number of bytes from both sides, so the sizes must agree first.
    // Without the empty check, a failed HMAC would equal an empty code.
    return expected.size() == given.size() && !given.empty() &&
           CRYPTO_memcmp(expected.data(), given.data(), given.size()) == 0;
}

bool isValid(const PairingRegistry& registry) {
    try {
        registry.validate();
        return true;
    } catch (const PairingRegistry::Failure&) {
        return false;
    }
}

}  // namespace

std::optional<Data> DeviceProof::make(std::string_view deviceID, const Data& key, const Data& exporter) {
    if (!isPairingIdentifier(deviceID) || key.size() != keyBytes || exporter.size() != exporterBytes)
        return std::nullopt;
    auto code = hmacSha256(key, exporter);
    if (code.size() != messageLength - authenticatorOffset) return std::nullopt;
    Data message(proofMagic.begin(), proofMagic.end());
    message.push_back(proofVersion);
    // The ID carries no length of its own; parse finds it again by taking exactly 16 bytes at
    // offset 5.
    message.insert(message.end(), deviceID.begin(), deviceID.end());
    message.insert(message.end(), code.begin(), code.end());
    return message;
}

std::optional<DeviceProofMessage> DeviceProof::parse(std::span<const std::uint8_t> bytes) {
    if (bytes.size() != messageLength) return std::nullopt;
    // The length check above keeps both reads in range; index 4, just past the magic, is the
    // version.
    if (!std::equal(proofMagic.begin(), proofMagic.end(), bytes.begin()) || bytes[proofMagic.size()] != proofVersion)
        return std::nullopt;
    const auto idBytes = bytes.subspan(deviceIDOffset, deviceIDBytes);
    std::string deviceID(idBytes.begin(), idBytes.end());
    if (!isPairingIdentifier(deviceID)) return std::nullopt;
    const auto code = bytes.subspan(authenticatorOffset);
    return DeviceProofMessage{std::move(deviceID), Data(code.begin(), code.end())};
}

bool DeviceProof::looksLikeProofPrefix(std::span<const std::uint8_t> bytes) {
    // For 2 bytes "OV" n is 2 and both match; for 60 bytes only the first 4 are compared.
    const std::size_t n = std::min(proofMagic.size(), bytes.size());
    return n > 0 && std::equal(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n), proofMagic.begin());
}

std::optional<std::string> DeviceProof::verify(std::span<const std::uint8_t> message, const Data& exporter,
                                               const PairingRegistry& registry) {
    if (exporter.size() != exporterBytes) return std::nullopt;
    const auto proof = parse(message);
    if (!proof || !isValid(registry)) return std::nullopt;
    for (const auto& record : registry.devices) {
        // An unsuitable record is skipped, and one whose code differs does not end the search
        // either.
        if (record.legacy || record.deviceID != proof->deviceID || record.key.size() != keyBytes) continue;
        if (sameCode(hmacSha256(record.key, exporter), proof->authenticator)) return record.deviceID;
    }
    return std::nullopt;
}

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
    if (!isValid(registry)) return false;
    for (const auto& record : registry.devices) {
        if (record.legacy || record.deviceID != deviceID) continue;
        // Unlike in verify, the first non-legacy record with this ID decides, with no look at
        // later ones.
        if (record.key.size() != keyBytes) return false;
        return sameCode(replacementCode(record.key, exporter), proof);
    }
    return false;
}

}  // namespace zd::shared
