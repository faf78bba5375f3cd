#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Shared/Pairing/CaseError.hpp"
#include "Shared/Pairing/WirelessPairing.hpp"
#include "Support/Base64.hpp"
#include "Support/Date.hpp"
#include "Support/Json.hpp"

namespace zd::shared {

// In case-number order.
enum class RegistryFailureCase {
    invalid,
    invalidMacID,
    invalidDeviceID,
    invalidKey,
    invalidLegacy,
    invalidName,
    invalidModel,
    invalidReplaces,
    duplicateDeviceID,
    duplicateKey,
    full,
    missing,
    cannotReplaceLegacy,
    randomUnavailable,
    replacementPending,
};
std::string_view description(RegistryFailureCase c);

// One paired iPad, or the legacy record that stands for the shared pairing.
struct PairedDevice {
    std::string deviceID;
    Data key;
    std::string name;
    std::optional<std::string> model;
    Date addedAt;
    std::optional<Date> lastSeenAt;
    bool legacy = false;
    bool confirmed = false;
    // A pending replacement names the older record of the same iPad it is to replace.
    std::optional<std::string> replaces;
    // Identifiers this iPad had before committed replacements, oldest first, at most 4.
    std::optional<std::vector<std::string>> previousDeviceIDs;

    template <class Self, class Field>
    static void fields(Self& self, Field&& field);
    static PairedDevice fromJson(const Json& j);
    Json toJson() const;
    friend bool operator==(const PairedDevice&, const PairedDevice&) = default;
};

// The identity and key one listener accepts.
struct CredentialPair {
    std::string identity;
    Data key;
    friend bool operator==(const CredentialPair&, const CredentialPair&) = default;
};

// The Mac's list of paired iPads ("registry.json"). A plain value: operations change this copy
// only when they succeed, and a registry that fails validate() yields no credential at all.
struct PairingRegistry {
    using Failure = CaseError<RegistryFailureCase>;
    // Returns exactly the requested number of bytes or throws; a wrong length is refused.
    using RandomSource = std::function<Data(std::size_t)>;

    static constexpr std::size_t maximumDevices = 16;
    static constexpr std::size_t maximumPreviousDeviceIDs = 4;
    static constexpr std::size_t maximumNameCharacters = 40;
    static constexpr std::size_t maximumModelCharacters = 60;
    static constexpr int identifierDraws = 8;
    static constexpr std::string_view issuedLegacyName = "旧版 Orvo 的 iPad（共享配对）";
    static constexpr std::string_view migratedLegacyName = "升级前添加的 iPad";

    std::int64_t version = 1;
    std::string macID;
    std::vector<PairedDevice> devices;

    PairingRegistry() = default;
    explicit PairingRegistry(std::string macID, std::vector<PairedDevice> devices = {})
        : macID(std::move(macID)), devices(std::move(devices)) {}

    // Decodes "registry.json" (any decoding failure is `invalid`) and validates it.
    static PairingRegistry load(std::string_view data);
    // Compact JSON with sorted keys; absent optionals are left out.
    std::string encoded() const;
    // Throws the first violated rule; never changes the registry.
    void validate() const;
    bool isValid() const;

    static bool isValidDeviceID(std::string_view text);
    static std::optional<std::string> normalizedName(std::string_view text);
    // No text, or a blank one, gives nothing; an unacceptable one throws invalidModel.
    static std::optional<std::string> normalizedModel(const std::optional<std::string>& text);
    // Every current and every previous identifier of the records.
    static std::set<std::string> knownDeviceIDs(const std::vector<PairedDevice>& records);

    // Appends a new unconfirmed per-iPad record, optionally as the pending replacement of the
    // record `replacing` names, and returns it.
    PairedDevice add(std::string_view name, std::optional<std::string_view> model,
                     std::optional<std::string> replacing, Date now, const RandomSource& random = secureRandom);
    // The legacy record, made with a fresh key when there is none.
    PairedDevice issueLegacy(Date now, const RandomSource& random = secureRandom);
    void confirm(std::string_view deviceID);
    void markSeen(std::string_view deviceID, Date now);
    void rename(std::string_view deviceID, std::string_view name);
    void remove(std::string_view deviceID);

    // The first registry, made from the shared pairing record; the store validates it.
    static PairingRegistry migrating(const WirelessPairing& legacy, Date now);

    // Each validates first and follows the stored order.
    std::vector<CredentialPair> validatedCredentials() const;
    std::vector<CredentialPair> serverCredentials() const;
    std::optional<CredentialPair> legacyCredential() const;
    std::vector<CredentialPair> deviceCredentials() const;

    // The system's cryptographic random source; a failure is randomUnavailable.
    static Data secureRandom(std::size_t count);

    template <class Self, class Field>
    static void fields(Self& self, Field&& field);
    static PairingRegistry fromJson(const Json& j);
    Json toJson() const;
    friend bool operator==(const PairingRegistry&, const PairingRegistry&) = default;

private:
    std::optional<std::size_t> indexOf(std::string_view deviceID) const;
    std::size_t existingIndexOf(std::string_view deviceID) const;
    void commitReplacement(std::size_t index);
};

}  // namespace zd::shared
