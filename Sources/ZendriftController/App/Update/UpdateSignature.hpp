#pragma once

// The archive's signature: Ed25519 over the archive's bytes as a whole, checked with the public
// key the bundle carries before anything of the archive is unpacked.

#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace zd::controller::update {

class UpdateSignature {
public:
    static constexpr std::size_t keyBytes = 32;
    static constexpr std::size_t signatureBytes = 64;

    // Throws UpdateFailure 3002 when the key (base64 of 32 bytes) or the signature (base64 of 64
    // bytes) cannot be used, and 3001 when the signature does not verify.
    static void verify(std::string_view publicKeyBase64, std::string_view signatureBase64,
                       std::span<const unsigned char> archive);
};

}  // namespace zd::controller::update
