/*
 * Turns the video channel's control and format messages into compact JSON and back, and screens
 * login texts before a request is built. Each record has a single field table serving both reading
 * and writing, so the two directions cannot drift apart in their key names. Decoding a format does
 * not check its limits; that is the separate job of valid.
 */
#include "Shared/Video/VideoMessages.hpp"

#include "Shared/Video/VideoGeometry.hpp"
#include "Shared/Video/VideoWire.hpp"
#include "Support/JsonFields.hpp"

namespace zd::shared {

namespace {
Data bytesOf(const std::string& s) { return Data(s.begin(), s.end()); }
// The view borrows the payload's bytes, so it must not outlive them; here it is used only within
// the parse call.
std::string_view textOf(std::span<const std::uint8_t> p) {
    return std::string_view(reinterpret_cast<const char*>(p.data()), p.size());
}
}  // namespace

// Self may be const or not, which lets one table serve both directions. The strings are the JSON
// keys on the wire, so renaming one breaks peers that use the old key.
template <class Self, class Field>
void VideoControl::fields(Self& self, Field&& field) {
    field("kind", self.kind);
    field("version", self.version);
    field("startupTrust", self.startupTrust);
    field("releaseOnly", self.releaseOnly);
    field("offlineSwitchVersion", self.offlineSwitchVersion);
    field("username", self.username);
    field("password", self.password);
    field("sidecarRoutingVersion", self.sidecarRoutingVersion);
    field("ipadModeVersion", self.ipadModeVersion);
    field("sidecarFastPathVersion", self.sidecarFastPathVersion);
    field("passivePrewarm", self.passivePrewarm);
    field("sidecarTargetID", self.sidecarTargetID);
    field("sidecarTargets", self.sidecarTargets);
    field("reason", self.reason);
    field("sequence", self.sequence);
    field("x", self.x);
    field("y", self.y);
    field("down", self.down);
    field("key", self.key);
    field("acceptanceInput", self.acceptanceInput);
    field("acceptanceTargetPID", self.acceptanceTargetPID);
}

VideoControl VideoControl::fromJson(const Json& j) {
    return json::readRecord<VideoControl>(j);
}
Json VideoControl::toJson() const {
    return json::writeFields(*this);
}

Data VideoControl::encoded() const {
    auto body = json::dumpCompact(toJson());
    // The limit applies to the finished JSON, so key names, quotes and escapes count towards it
    // too.
    if (body.size() > maximumBytes) throw VideoWireFailure::invalid();
    return bytesOf(body);
}

VideoControl VideoControl::decode(std::span<const std::uint8_t> payload) {
    // Checked before parsing, so an oversized payload costs no parsing work.
    if (payload.size() > maximumBytes) throw VideoWireFailure::invalid();
    return fromJson(json::parse(textOf(payload)));
}

bool VideoFormat::valid() const {
    if (sourceWidth.has_value() != sourceHeight.has_value()) return false;
    if (sourceWidth) {
        const auto g = VideoFrameGeometry::make(*sourceWidth, *sourceHeight);
        // The sizes must equal what make computes, not merely come close: a 10240 x 5760 source
        // passes only with 7722 x 4344. A change to the rounding there therefore changes which
        // formats are accepted here.
        if (!g || g->width != width || g->height != height) return false;
    }
    if (width < 1 || width > 8192 || height < 1 || height > 8192) return false;
    // Needed besides the side limits: 8192 x 4096 just fits, while 8192 x 8192 has permitted sides
    // but twice the area.
    if (width * height > 33'554'432) return false;
    if (parameterSets.size() != 3) return false;
    for (const auto& p : parameterSets)
        if (p.empty() || p.size() > 16'384) return false;
    return true;
}

template <class Self, class Field>
void VideoFormat::fields(Self& self, Field&& field) {
    field("width", self.width);
    field("height", self.height);
    field("parameterSets", self.parameterSets);
    field("sourceWidth", self.sourceWidth);
    field("sourceHeight", self.sourceHeight);
}

VideoFormat VideoFormat::fromJson(const Json& j) {
    return json::readRecord<VideoFormat>(j);
}
Json VideoFormat::toJson() const {
    return json::writeFields(*this);
}

Data VideoFormat::encoded() const { return bytesOf(json::dumpCompact(toJson())); }

VideoFormat VideoFormat::decode(std::span<const std::uint8_t> payload) { return fromJson(json::parse(textOf(payload))); }

std::optional<VideoAuthenticateRequest> VideoAuthenticateRequest::make(const std::optional<std::string>& username,
                                                                       const std::optional<std::string>& password) {
    if (!username || !password) return std::nullopt;
    // An empty password is allowed, an absent one is not. Lengths are in bytes, so 21 characters
    // of three bytes each already fill the 63.
    if (username->empty() || username->size() > 63 || password->size() > 63) return std::nullopt;
    if (username->find('\0') != std::string::npos || password->find('\0') != std::string::npos) return std::nullopt;
    return VideoAuthenticateRequest{*username, *password};
}

// Selects the advice by how a login with an empty password ended: true when the Mac refused it,
// false when the Mac simply dropped the connection.
std::string VideoEmptyPasswordFailure::guidance(bool authenticationRejected) {
    if (authenticationRejected)
        return "Mac 未接受空密码。请确认该账户确实没有登录密码；远程共享或安全策略也可能拒绝空密码。可在 Mac 上设置登录密码，或升级 Orvo 助手后重试。";
    return "已按“此账户没有密码”提交，但 Mac 直接断开了连接。旧版 Orvo 助手可能不支持空密码；请升级 Mac 助手，或确认该账户是否确实没有密码后重试。";
}

}  // namespace zd::shared
