#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "Support/Json.hpp"

namespace zd::core {

enum class DriftMode { mac, ipad, sleep };
enum class LinkState { connected, disconnected, unknown };

inline constexpr std::array<DriftMode, 3> allDriftModes{DriftMode::mac, DriftMode::ipad, DriftMode::sleep};

std::string_view rawValue(DriftMode m);
std::string_view rawValue(LinkState s);
std::optional<DriftMode> driftModeFromRaw(std::string_view raw);
std::optional<LinkState> linkStateFromRaw(std::string_view raw);
// The name a person reads: "Mac 模式", "iPad 模式", "收起设备".
std::string title(DriftMode m);
std::string title(LinkState s);

// The engine's phase; switching and ready carry the mode they concern.
class Phase {
public:
    enum class Kind { switching, ready, idle, sleepRequested, sleeping, failed };

    static Phase switching(DriftMode m) { return Phase(Kind::switching, m); }
    static Phase ready(DriftMode m) { return Phase(Kind::ready, m); }
    static Phase idle() { return Phase(Kind::idle, std::nullopt); }
    static Phase sleepRequested() { return Phase(Kind::sleepRequested, std::nullopt); }
    static Phase sleeping() { return Phase(Kind::sleeping, std::nullopt); }
    static Phase failed() { return Phase(Kind::failed, std::nullopt); }

    Kind kind() const { return kind_; }
    // The mode of switching or ready; absent for the other phases.
    std::optional<DriftMode> mode() const { return mode_; }
    std::string title() const;

    friend bool operator==(const Phase&, const Phase&) = default;

private:
    Phase(Kind k, std::optional<DriftMode> m) : kind_(k), mode_(m) {}
    Kind kind_;
    std::optional<DriftMode> mode_;
};

// One Sidecar device as the native agent lists it; identity is id.
struct Device {
    std::string id;
    std::string name;

    template <class Self, class Field>
    static void fields(Self& self, Field&& field);
    static Device fromJson(const Json& j);
    Json toJson() const;
    friend bool operator==(const Device&, const Device&) = default;
};

// One display as the controller lists it to the user; identity is id.
struct DisplayRecord {
    std::string id;
    std::string name;
    std::string kind;
    std::optional<std::string> uuid;

    template <class Self, class Field>
    static void fields(Self& self, Field&& field);
    static DisplayRecord fromJson(const Json& j);
    Json toJson() const;
    friend bool operator==(const DisplayRecord&, const DisplayRecord&) = default;
};

// Why a Sidecar session was kept instead of released.
namespace SidecarReleaseReason {
inline constexpr std::string_view notThisIPad = "当前随航不属于这台 iPad，已保留。";
inline constexpr std::string_view unknownState =
    "无法确认当前随航状态，已保留随航；请在 Orvo 助手主界面点“释放 iPad”。";
}  // namespace SidecarReleaseReason

// The answer of a readiness check: waiting with what is still missing, or ready.
class WakeReadiness {
public:
    static WakeReadiness waiting(std::string text) { return WakeReadiness(std::move(text)); }
    static WakeReadiness ready() { return WakeReadiness(std::nullopt); }

    bool isReady() const { return !text_; }
    bool isWaiting() const { return text_.has_value(); }
    // The text of waiting; empty for ready.
    const std::string& text() const {
        static const std::string none;
        return text_ ? *text_ : none;
    }
    friend bool operator==(const WakeReadiness&, const WakeReadiness&) = default;

private:
    explicit WakeReadiness(std::optional<std::string> t) : text_(std::move(t)) {}
    std::optional<std::string> text_;
};

}  // namespace zd::core

template <>
struct zd::json::EnumRaw<zd::core::DriftMode> {
    static constexpr std::array table{std::pair{zd::core::DriftMode::mac, std::string_view("mac")},
                                      std::pair{zd::core::DriftMode::ipad, std::string_view("ipad")},
                                      std::pair{zd::core::DriftMode::sleep, std::string_view("sleep")}};
};

template <>
struct zd::json::EnumRaw<zd::core::LinkState> {
    static constexpr std::array table{
        std::pair{zd::core::LinkState::connected, std::string_view("connected")},
        std::pair{zd::core::LinkState::disconnected, std::string_view("disconnected")},
        std::pair{zd::core::LinkState::unknown, std::string_view("unknown")}};
};

template <>
struct std::hash<zd::core::DriftMode> {
    std::size_t operator()(zd::core::DriftMode m) const noexcept {
        return std::hash<std::string_view>{}(zd::core::rawValue(m));
    }
};
