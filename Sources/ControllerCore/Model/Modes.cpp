#include "ControllerCore/Model/Modes.hpp"

namespace zd::core {

std::string_view rawValue(DriftMode m) { return json::rawValue(m); }
std::string_view rawValue(LinkState s) { return json::rawValue(s); }
std::optional<DriftMode> driftModeFromRaw(std::string_view raw) { return json::fromRaw<DriftMode>(raw); }
std::optional<LinkState> linkStateFromRaw(std::string_view raw) { return json::fromRaw<LinkState>(raw); }

std::string title(DriftMode m) {
    switch (m) {
        case DriftMode::mac: return "Mac 模式";
        case DriftMode::ipad: return "iPad 模式";
        case DriftMode::sleep: return "收起设备";
    }
    return {};
}

std::string title(LinkState s) {
    switch (s) {
        case LinkState::connected: return "已连接";
        case LinkState::disconnected: return "未连接";
        case LinkState::unknown: return "待检查";
    }
    return {};
}

std::string Phase::title() const {
    switch (kind_) {
        case Kind::switching:
            if (*mode_ == DriftMode::sleep) return "正在收起设备";
            return "正在切换到" + core::title(*mode_);
        case Kind::ready: return core::title(*mode_) + "已核验";
        case Kind::idle: return "准备就绪";
        case Kind::sleepRequested: return "已发送睡眠请求";
        case Kind::sleeping: return "已收到系统睡眠通知";
        case Kind::failed: return "需要处理";
    }
    return {};
}

Device Device::fromJson(const Json& j) { return Device{json::req<std::string>(j, "id"), json::req<std::string>(j, "name")}; }

Json Device::toJson() const {
    Json o = Json::object();
    json::put(o, "id", id);
    json::put(o, "name", name);
    return o;
}

DisplayRecord DisplayRecord::fromJson(const Json& j) {
    return DisplayRecord{json::req<std::string>(j, "id"), json::req<std::string>(j, "name"),
                         json::req<std::string>(j, "kind"), json::opt<std::string>(j, "uuid")};
}

Json DisplayRecord::toJson() const {
    Json o = Json::object();
    json::put(o, "id", id);
    json::put(o, "name", name);
    json::put(o, "kind", kind);
    json::put(o, "uuid", uuid);
    return o;
}

}  // namespace zd::core
