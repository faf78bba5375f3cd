#include "Shared/Video/VideoMessages.hpp"

#include "Shared/Video/VideoGeometry.hpp"
#include "Shared/Video/VideoWire.hpp"

namespace zd::shared {

namespace {
Data bytesOf(const std::string& s) { return Data(s.begin(), s.end()); }
std::string_view textOf(std::span<const std::uint8_t> p) {
    return std::string_view(reinterpret_cast<const char*>(p.data()), p.size());
}
}  // namespace

VideoControl VideoControl::fromJson(const Json& j) {
    VideoControl c(json::req<std::string>(j, "kind"));
    c.version = json::opt<std::int64_t>(j, "version");
    c.startupTrust = json::opt<StartupTrust>(j, "startupTrust");
    c.releaseOnly = json::opt<bool>(j, "releaseOnly");
    c.offlineSwitchVersion = json::opt<std::int64_t>(j, "offlineSwitchVersion");
    c.username = json::opt<std::string>(j, "username");
    c.password = json::opt<std::string>(j, "password");
    c.sidecarRoutingVersion = json::opt<std::int64_t>(j, "sidecarRoutingVersion");
    c.ipadModeVersion = json::opt<std::int64_t>(j, "ipadModeVersion");
    c.sidecarFastPathVersion = json::opt<std::int64_t>(j, "sidecarFastPathVersion");
    c.passivePrewarm = json::opt<bool>(j, "passivePrewarm");
    c.sidecarTargetID = json::opt<std::string>(j, "sidecarTargetID");
    c.sidecarTargets = json::opt<std::vector<SidecarTarget>>(j, "sidecarTargets");
    c.reason = json::opt<std::string>(j, "reason");
    c.sequence = json::opt<std::uint64_t>(j, "sequence");
    c.x = json::opt<std::uint16_t>(j, "x");
    c.y = json::opt<std::uint16_t>(j, "y");
    c.down = json::opt<bool>(j, "down");
    c.key = json::opt<std::uint32_t>(j, "key");
    c.acceptanceInput = json::opt<bool>(j, "acceptanceInput");
    c.acceptanceTargetPID = json::opt<std::int32_t>(j, "acceptanceTargetPID");
    return c;
}

Json VideoControl::toJson() const {
    Json o = Json::object();
    json::put(o, "kind", kind);
    json::put(o, "version", version);
    json::put(o, "startupTrust", startupTrust);
    json::put(o, "releaseOnly", releaseOnly);
    json::put(o, "offlineSwitchVersion", offlineSwitchVersion);
    json::put(o, "username", username);
    json::put(o, "password", password);
    json::put(o, "sidecarRoutingVersion", sidecarRoutingVersion);
    json::put(o, "ipadModeVersion", ipadModeVersion);
    json::put(o, "sidecarFastPathVersion", sidecarFastPathVersion);
    json::put(o, "passivePrewarm", passivePrewarm);
    json::put(o, "sidecarTargetID", sidecarTargetID);
    json::put(o, "sidecarTargets", sidecarTargets);
    json::put(o, "reason", reason);
    json::put(o, "sequence", sequence);
    json::put(o, "x", x);
    json::put(o, "y", y);
    json::put(o, "down", down);
    json::put(o, "key", key);
    json::put(o, "acceptanceInput", acceptanceInput);
    json::put(o, "acceptanceTargetPID", acceptanceTargetPID);
    return o;
}

Data VideoControl::encoded() const {
    auto body = json::dumpCompact(toJson());
    if (body.size() > maximumBytes) throw VideoWireFailure::invalid();
    return bytesOf(body);
}

VideoControl VideoControl::decode(std::span<const std::uint8_t> payload) {
    if (payload.size() > maximumBytes) throw VideoWireFailure::invalid();
    return fromJson(json::parse(textOf(payload)));
}

bool VideoFormat::valid() const {
    if (sourceWidth.has_value() != sourceHeight.has_value()) return false;
    if (sourceWidth) {
        const auto g = VideoFrameGeometry::make(*sourceWidth, *sourceHeight);
        if (!g || g->width != width || g->height != height) return false;
    }
    if (width < 1 || width > 8192 || height < 1 || height > 8192) return false;
    if (width * height > 33'554'432) return false;
    if (parameterSets.size() != 3) return false;
    for (const auto& p : parameterSets)
        if (p.empty() || p.size() > 16'384) return false;
    return true;
}

VideoFormat VideoFormat::fromJson(const Json& j) {
    return VideoFormat{json::req<std::int64_t>(j, "width"), json::req<std::int64_t>(j, "height"),
                       json::req<std::vector<Data>>(j, "parameterSets"), json::opt<std::int64_t>(j, "sourceWidth"),
                       json::opt<std::int64_t>(j, "sourceHeight")};
}

Json VideoFormat::toJson() const {
    Json o = Json::object();
    json::put(o, "width", width);
    json::put(o, "height", height);
    json::put(o, "parameterSets", parameterSets);
    json::put(o, "sourceWidth", sourceWidth);
    json::put(o, "sourceHeight", sourceHeight);
    return o;
}

Data VideoFormat::encoded() const { return bytesOf(json::dumpCompact(toJson())); }

VideoFormat VideoFormat::decode(std::span<const std::uint8_t> payload) { return fromJson(json::parse(textOf(payload))); }

std::optional<VideoAuthenticateRequest> VideoAuthenticateRequest::make(const std::optional<std::string>& username,
                                                                       const std::optional<std::string>& password) {
    if (!username || !password) return std::nullopt;
    if (username->empty() || username->size() > 63 || password->size() > 63) return std::nullopt;
    if (username->find('\0') != std::string::npos || password->find('\0') != std::string::npos) return std::nullopt;
    return VideoAuthenticateRequest{*username, *password};
}

std::string VideoEmptyPasswordFailure::guidance(bool authenticationRejected) {
    if (authenticationRejected)
        return "Mac 未接受空密码。请确认该账户确实没有登录密码；远程共享或安全策略也可能拒绝空密码。可在 Mac 上设置登录密码，或升级 Orvo 助手后重试。";
    return "已按“此账户没有密码”提交，但 Mac 直接断开了连接。旧版 Orvo 助手可能不支持空密码；请升级 Mac 助手，或确认该账户是否确实没有密码后重试。";
}

}  // namespace zd::shared
