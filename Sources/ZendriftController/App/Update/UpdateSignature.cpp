/*
 * Checks an archive held in memory against a base64 key and signature with OpenSSL's one-shot
 * Ed25519 verification. Key and signature are decoded and measured before the archive is looked
 * at, and a normal return is the only sign of success.
 */
#include "ZendriftController/App/Update/UpdateSignature.hpp"

#include <openssl/evp.h>

#include <memory>

#include "Support/Base64.hpp"
#include "ZendriftController/App/Update/UpdateFailure.hpp"

namespace zd::controller::update {

void UpdateSignature::verify(std::string_view publicKeyBase64, std::string_view signatureBase64,
                             std::span<const unsigned char> archive) {
    const auto key = base64Decode(publicKeyBase64);
    if (!key || key->size() != keyBytes)
        throw UpdateFailure::updater(code::signatureUnusable, "更新包签名无法验证：没有可用的公钥");
    const auto signature = base64Decode(signatureBase64);
    if (!signature || signature->size() != signatureBytes)
        throw UpdateFailure::updater(code::signatureUnusable, "更新包签名无法验证：签名格式无效");

    // Held by a smart pointer so that the throws below still free the key.
    const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key->data(), key->size()), &EVP_PKEY_free);
    if (!pkey) throw UpdateFailure::updater(code::signatureUnusable, "更新包签名无法验证：公钥无效");
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // Ed25519 signs the message itself: one-shot, no digest of our choosing.
    const bool verified = context && EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
                          EVP_DigestVerify(context.get(), signature->data(), signature->size(), archive.data(),
                                           archive.size()) == 1;
    // Only a return of 1 counts as verified, so a context that could not be allocated or
    // initialised ends here too, just like a mismatch.
    if (!verified) throw UpdateFailure::updater(code::signatureInvalid, "更新包签名验证未通过");
}

}  // namespace zd::controller::update
