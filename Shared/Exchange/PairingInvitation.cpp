/*
 * Builds the invitation, turns it into compact JSON and reads it back under checks. Both make()
 * overloads and encoded() take values as they come, so decode() is where the rules are enforced,
 * in a fixed order from the cheapest test to the expiry. Writing and reading go through the single
 * key list in fields(), which keeps the two sides in step.
 */
#include "Shared/Exchange/PairingInvitation.hpp"

#include "Shared/Pairing/PairingText.hpp"
#include "Support/JsonFields.hpp"

namespace zd::shared {

std::string_view description(InvitationErrorCase c) {
    switch (c) {
        case InvitationErrorCase::invalid: return "这不是有效的Orvo配对码，请在 Mac 的“设备与连接”中重新生成。";
        case InvitationErrorCase::expired:
            return "配对码已过期或两端时间不一致。请确认 Mac 和 iPad 自动设置日期与时间，再在 Mac 上生成新码。";
    }
    return {};
}

PairingInvitation PairingInvitation::make(WirelessPairing pairing, std::string macName, std::string host,
                                          std::string account, std::optional<StartupTrust> startupTrust, Date now) {
    // The values are positional, so their order must follow the member declarations in the struct.
    // A member added in the middle there has to be added here too.
    return PairingInvitation{1,
                             std::move(pairing),
                             std::move(macName),
                             std::move(host),
                             std::move(account),
                             std::move(startupTrust),
                             now.adding(lifetime),
                             std::nullopt};
}

PairingInvitation PairingInvitation::make(WirelessPairing pairing, std::string deviceID, std::string macName,
                                          std::string host, std::string account,
                                          std::optional<StartupTrust> startupTrust, Date now) {
    // Without the device identity this call picks the version 1 overload, which also sets the
    // expiry. Version and deviceID are then changed together, because decode() refuses either one
    // without the other.
    auto invitation = make(std::move(pairing), std::move(macName), std::move(host), std::move(account),
                           std::move(startupTrust), now);
    invitation.version = 2;
    invitation.deviceID = std::move(deviceID);
    return invitation;
}

std::string PairingInvitation::encoded() const { return json::dumpCompact(toJson()); }

PairingInvitation PairingInvitation::decode(std::string_view data, Date now) {
    const auto invalid = [] { return InvitationError(InvitationErrorCase::invalid); };
    // The size is tested before any parsing. Exactly 4096 bytes still pass, 4097 do not.
    if (data.size() > maximumBytes) throw invalid();
    PairingInvitation invitation;
    try {
        invitation = json::decodeText<PairingInvitation>(data);
    } catch (const DecodeError&) {
        throw invalid();
    }
    // Version 2 needs a well-formed device identity that differs from the pairing's own id, while
    // version 1 must carry none. Any other version number is refused.
    if (invitation.version == 2) {
        if (!invitation.deviceID || !isPairingIdentifier(*invitation.deviceID) ||
            *invitation.deviceID == invitation.pairing.id)
            throw invalid();
    } else if (invitation.version == 1) {
        if (invitation.deviceID) throw invalid();
    } else {
        throw invalid();
    }
    if (!invitation.pairing.isValid()) throw invalid();
    if (invitation.startupTrust && !invitation.startupTrust->valid()) throw invalid();
    if (!isValidMacDetails(invitation.macName, invitation.account, invitation.host)) throw invalid();
    // Since this comes last, expired is reported only for an otherwise valid invitation. One that
    // is both malformed and old comes back as invalid.
    if (!isWithinExpiryWindow(invitation.expiresAt, now)) throw InvitationError(InvitationErrorCase::expired);
    return invitation;
}

template <class Self, class Field>
void PairingInvitation::fields(Self& self, Field&& field) {
    field("version", self.version);
    field("pairing", self.pairing);
    field("macName", self.macName);
    field("host", self.host);
    field("account", self.account);
    field("startupTrust", self.startupTrust);
    field("expiresAt", self.expiresAt);
    field("deviceID", self.deviceID);
}

PairingInvitation PairingInvitation::fromJson(const Json& j) {
    return json::readRecord<PairingInvitation>(j);
}
Json PairingInvitation::toJson() const {
    return json::writeFields(*this);
}

}  // namespace zd::shared
