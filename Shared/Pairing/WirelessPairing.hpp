#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "Shared/Pairing/CaseError.hpp"
#include "Support/Base64.hpp"
#include "Support/Json.hpp"

namespace zd::shared {

enum class WirelessPairingErrorCase { invalid };
// Not shown as it stands: the readers of the shared record report their own messages.
std::string_view description(WirelessPairingErrorCase c);

// One TLS pre-shared-key credential (identity and 32-byte key): the shared pairing record
// "pairing.json", a ticket's temporary credential and what the exchange hands an iPad.
struct WirelessPairing {
    using PairingError = CaseError<WirelessPairingErrorCase>;

    static constexpr std::size_t maximumBytes = 4096;
    static constexpr std::size_t keyBytes = 32;
    static constexpr std::size_t randomBytes = 40;  // 8 for the identity, 32 for the key
    static constexpr std::string_view serviceType = "_zendrift-p2p._tcp";

    std::string id;
    Data key;

    // Exactly 16 characters of "0123456789abcdef" and a 32-byte key.
    bool isValid() const;

    // The Bonjour instance names of the wireless bridge's shared-pairing and per-device listeners.
    std::string serviceName() const { return "zendrift-" + id; }
    std::string perDeviceServiceName() const { return "orvo2-" + id; }

    // Records above 4096 bytes and malformed credentials throw PairingError; a JSON parse or type
    // error is passed on as the DecodeError it is.
    static WirelessPairing decode(std::string_view data);
    // Compact JSON with "id" and "key".
    std::string encoded() const;

    // A new credential from 40 bytes of the secure random source.
    static WirelessPairing generate();
    // The same from bytes the caller drew: the first 8 in hexadecimal give the identity, the last 32 the key.
    static WirelessPairing fromRandomBytes(std::span<const std::uint8_t> bytes);

    template <class Self, class Field>
    static void fields(Self& self, Field&& field);
    static WirelessPairing fromJson(const Json& j);
    Json toJson() const;

    friend bool operator==(const WirelessPairing&, const WirelessPairing&) = default;
};

}  // namespace zd::shared
