#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Shared/Pairing/CaseError.hpp"
#include "Shared/Pairing/WirelessPairing.hpp"
#include "Shared/Trust/StartupTrust.hpp"
#include "Support/Date.hpp"

namespace zd::shared {

enum class InvitationErrorCase { invalid, expired };
std::string_view description(InvitationErrorCase c);

// How the Mac hands a credential to an iPad: version 1 carries the shared pairing, version 2 a
// per-iPad key with the iPad's own device identity.
struct PairingInvitation {
    using InvitationError = CaseError<InvitationErrorCase>;

    static constexpr std::size_t maximumBytes = 4096;
    static constexpr double lifetime = 600;

    std::int64_t version = 1;
    WirelessPairing pairing;
    std::string macName;
    std::string host;
    std::string account;
    std::optional<StartupTrust> startupTrust;
    Date expiresAt;
    std::optional<std::string> deviceID;

    // Version 1, expiring 600 s after now. No checks.
    static PairingInvitation make(WirelessPairing pairing, std::string macName, std::string host, std::string account,
                                  std::optional<StartupTrust> startupTrust, Date now);
    // Version 2 for the given device identity, expiring 600 s after now. No checks.
    static PairingInvitation make(WirelessPairing pairing, std::string deviceID, std::string macName, std::string host,
                                  std::string account, std::optional<StartupTrust> startupTrust, Date now);

    // Compact JSON, absent optionals left out; never validates.
    std::string encoded() const;
    // Parses and checks against now; throws InvitationError (expiry is checked last).
    static PairingInvitation decode(std::string_view data, Date now);

    template <class Self, class Field>
    static void fields(Self& self, Field&& field);
    static PairingInvitation fromJson(const Json& j);
    Json toJson() const;

    friend bool operator==(const PairingInvitation&, const PairingInvitation&) = default;
};

}  // namespace zd::shared
