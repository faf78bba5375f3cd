/*
 * Gives the model's enums and phases the texts a person reads, and converts the enums and two
 * small records to and from raw names or JSON. The raw names come from the EnumRaw tables in the
 * header, for both directions. Each record names its members in a single fields template that
 * serves reading and writing alike, so a JSON key is spelled in one place.
 */
#include "ControllerCore/Model/Modes.hpp"

#include "Support/JsonFields.hpp"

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
            // Sleep needs its own sentence because its title is an action, not the name of a mode
            // to switch to. Reading *mode_ relies on the factories: switching and ready are the
            // two that set it.
            if (*mode_ == DriftMode::sleep) return "正在收起设备";
            // The core:: prefix is required, since the member title() hides the free functions.
            // For ipad the result is "正在切换到iPad 模式".
            return "正在切换到" + core::title(*mode_);
        case Kind::ready: return core::title(*mode_) + "已核验";
        case Kind::idle: return "准备就绪";
        case Kind::sleepRequested: return "已发送睡眠请求";
        case Kind::sleeping: return "已收到系统睡眠通知";
        case Kind::failed: return "需要处理";
    }
    return {};
}

template <class Self, class Field>
void Device::fields(Self& self, Field&& field) {
    field("id", self.id);
    field("name", self.name);
}

Device Device::fromJson(const Json& j) {
    return json::readRecord<Device>(j);
}
Json Device::toJson() const {
    return json::writeFields(*this);
}

template <class Self, class Field>
void DisplayRecord::fields(Self& self, Field&& field) {
    field("id", self.id);
    field("name", self.name);
    field("kind", self.kind);
    field("uuid", self.uuid);
}

DisplayRecord DisplayRecord::fromJson(const Json& j) {
    return json::readRecord<DisplayRecord>(j);
}
Json DisplayRecord::toJson() const {
    return json::writeFields(*this);
}

}  // namespace zd::core
