#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Shared/Pairing/CaseError.hpp"
#include "Shared/Pairing/WirelessPairing.hpp"
#include "Support/Date.hpp"

namespace zd::shared {

// Errors of tickets and of the pairing exchange.
enum class PairingExchangeErrorCase { invalid, expired, unavailable, localNetworkUnavailable };
std::string_view description(PairingExchangeErrorCase c);
using PairingExchangeError = CaseError<PairingExchangeErrorCase>;

// Why the Mac's credential issuer refused a redemption; sent on the wire as its code.
enum class PairingIssueFailureCase { full, replacementPending, unavailable };
std::string_view description(PairingIssueFailureCase c);

class PairingIssueFailure : public CaseError<PairingIssueFailureCase> {
public:
    using CaseError::CaseError;

    std::string_view code() const;
    // The case whose code is exactly this text (case-sensitive), or nothing.
    static std::optional<PairingIssueFailure> fromCode(std::string_view code);
};

// What the Mac shows as a QR code while it waits for an iPad: where its one-off exchange listener
// is, the temporary credential that opens it, and until when it is valid.
struct PairingTicket {
    static constexpr std::int64_t currentVersion = 2;
    static constexpr std::size_t maximumBytes = 4096;
    static constexpr std::size_t maximumQRCharacters = 6000;
    static constexpr std::string_view qrPrefix = "orvo-pair-v2:";

    std::int64_t version = currentVersion;
    WirelessPairing temporary;
    std::string pairingID;
    std::string macName;
    std::string host;
    std::string account;
    std::uint16_t port = 0;
    Date expiresAt;
    // 1 when the Mac issues per-iPad credentials; absent for the shared-pairing exchange.
    std::optional<std::int64_t> perDevice;

    // "orvo-pair-v2:" + base64 of the compact JSON.
    std::string qrText() const;
    // The compact JSON: also the content of an exported pairing file.
    std::string encoded() const;

    // Both throw PairingExchangeError: `expired` only for a ticket that is otherwise sound.
    static PairingTicket decodeQR(std::string_view text, Date now);
    static PairingTicket decode(std::string_view data, Date now);

    template <class Self, class Field>
    static void fields(Self& self, Field&& field);
    static PairingTicket fromJson(const Json& j);
    Json toJson() const;

    friend bool operator==(const PairingTicket&, const PairingTicket&) = default;
};

}  // namespace zd::shared
