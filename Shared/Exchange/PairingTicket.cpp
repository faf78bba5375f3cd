/*
 * Turns pairing tickets into text and back, and maps pairing failures to user texts and wire
 * codes. A ticket leaves as compact JSON, which the QR form wraps in base64 behind a fixed prefix.
 * Scanned text has those layers peeled off by decodeQR and then goes through decode, so both kinds
 * of input pass the same checks. Nothing here keeps state; the caller supplies the time against
 * which expiry is judged.
 */
#include "Shared/Exchange/PairingTicket.hpp"

#include "Shared/Pairing/PairingText.hpp"
#include "Support/Base64.hpp"
#include "Support/JsonFields.hpp"

namespace zd::shared {

std::string_view description(PairingExchangeErrorCase c) {
    switch (c) {
        case PairingExchangeErrorCase::invalid:
            return "请在新版 Mac 助手重新生成配对码。旧版配对文件不能用于添加设备，已有配对仍可使用。";
        case PairingExchangeErrorCase::expired: return "配对码已过期，请在 Mac 重新生成。";
        case PairingExchangeErrorCase::unavailable:
            return "无法完成配对。请让两端处于同一网络，保持 Mac 配对窗口打开后重试。若仍失败，请在 Mac "
                   "生成新码。已有配对会保留。";
        case PairingExchangeErrorCase::localNetworkUnavailable:
            return "本地网络访问尚不可用。若系统正在询问，请允许 Orvo 访问；否则请在 iPad "
                   "设置中检查本地网络权限，再返回重试。已有配对会保留。";
    }
    // Reached only by a value outside the enumeration. Without a default label, compilers can warn
    // when a new case has no text.
    return {};
}

std::string_view description(PairingIssueFailureCase c) {
    switch (c) {
        case PairingIssueFailureCase::full: return "这台 Mac 已配对 16 台 iPad，请在 Mac 上移除不再使用的设备后重试。";
        case PairingIssueFailureCase::replacementPending:
            return "这台 Mac 上还有一次 iPad 重新配对未完成，请让那台 iPad 先连接一次再重试。";
        case PairingIssueFailureCase::unavailable:
            return "Mac 暂时无法发放这台 iPad 的配对凭据，请稍后重新扫码。已有配对会保留。";
    }
    return {};
}

namespace {
// Searched in both directions, by code() and fromCode(), so a code written by one side reads back
// as the same case. A case left out of this table would be sent as an empty code, which fromCode()
// does not recognise.
constexpr std::pair<PairingIssueFailureCase, std::string_view> issueCodes[] = {
    {PairingIssueFailureCase::full, "full"},
    {PairingIssueFailureCase::replacementPending, "replacementPending"},
    {PairingIssueFailureCase::unavailable, "unavailable"},
};
}  // namespace

std::string_view PairingIssueFailure::code() const {
    for (const auto& [c, code] : issueCodes)
        if (c == kind()) return code;
    return {};
}

std::optional<PairingIssueFailure> PairingIssueFailure::fromCode(std::string_view code) {
    for (const auto& [c, text] : issueCodes)
        if (text == code) return PairingIssueFailure(c);
    return std::nullopt;
}

std::string PairingTicket::encoded() const { return json::dumpCompact(toJson()); }

std::string PairingTicket::qrText() const { return std::string(qrPrefix) + base64Encode(encoded()); }

PairingTicket PairingTicket::decodeQR(std::string_view text, Date now) {
    const auto invalid = [] { return PairingExchangeError(PairingExchangeErrorCase::invalid); };
    // Counted in bytes: a text over the limit in bytes but not in characters holds non-ASCII
    // characters, which strict base64 refuses anyway.
    if (text.size() > maximumQRCharacters || !text.starts_with(qrPrefix)) throw invalid();
    // The prefix takes 13 of at most 6000 characters, so up to 5984 characters of base64 can
    // arrive, or 4488 bytes. That is more than a ticket may have, so decode must still apply its
    // own limit.
    const auto bytes = base64Decode(text.substr(qrPrefix.size()));
    if (!bytes) throw invalid();
    return decode(stringFrom(*bytes), now);
}

PairingTicket PairingTicket::decode(std::string_view data, Date now) {
    const auto invalid = [] { return PairingExchangeError(PairingExchangeErrorCase::invalid); };
    // Checked before parsing, so that oversized input never reaches the JSON reader.
    if (data.size() > maximumBytes) throw invalid();
    PairingTicket ticket;
    try {
        ticket = json::decodeText<PairingTicket>(data);
    } catch (const DecodeError&) {
        throw invalid();
    }
    if (ticket.version != currentVersion) throw invalid();
    if (!ticket.temporary.isValid()) throw invalid();
    if (ticket.port == 0) throw invalid();
    // The identifier must be well formed and distinct from the temporary credential's, so that one
    // id never names both.
    if (!isPairingIdentifier(ticket.pairingID) || ticket.pairingID == ticket.temporary.id) throw invalid();
    if (!isValidMacDetails(ticket.macName, ticket.account, ticket.host)) throw invalid();
    // Keep this check last: placed earlier, it would report a malformed old ticket as expired
    // instead of invalid.
    if (!isWithinExpiryWindow(ticket.expiresAt, now)) throw PairingExchangeError(PairingExchangeErrorCase::expired);
    return ticket;
}

// The single field list for both reading and writing. The strings are the JSON keys, so renaming
// one makes existing tickets and exported files unreadable.
template <class Self, class Field>
void PairingTicket::fields(Self& self, Field&& field) {
    field("version", self.version);
    field("temporary", self.temporary);
    field("pairingID", self.pairingID);
    field("macName", self.macName);
    field("host", self.host);
    field("account", self.account);
    field("port", self.port);
    field("expiresAt", self.expiresAt);
    field("perDevice", self.perDevice);
}

PairingTicket PairingTicket::fromJson(const Json& j) {
    return json::readRecord<PairingTicket>(j);
}
Json PairingTicket::toJson() const {
    return json::writeFields(*this);
}

}  // namespace zd::shared
