/*
 * Judges the gathered facts in two separate ways: ConnectionEnvironment::readiness decides whether
 * a mode may go ahead, and the checklist explains the facts to the user. A row marked attention
 * doesn't by itself hold a mode back; the firewall and USB facts, for example, appear in the rows
 * but play no part in readiness. A ConnectionReport pairs an environment with its rows, computed
 * when it is built from facts alone and taken as stored when it is read from JSON.
 */
#include "ControllerCore/Readiness/ConnectionEnvironment.hpp"

#include "ControllerCore/Readiness/AccessibilityReadiness.hpp"
#include "Support/JsonFields.hpp"

namespace zd::core {

namespace {

using State = ConnectionCondition::State;

// For facts where true is the good answer; an absent fact becomes unknown, not attention.
State direct(std::optional<bool> fact) {
    if (!fact) return State::unknown;
    return *fact ? State::passed : State::attention;
}

// For facts where true is the problem: firewallBlocksAll true gives attention, false gives passed.
State inverted(std::optional<bool> fact) {
    if (!fact) return State::unknown;
    return *fact ? State::attention : State::passed;
}

// Follows the same rule as requireConnectionEnabled, but as a state instead of an exception. One
// known false is enough for attention even if the other value is absent, while passed needs both
// true.
State universalControl(const UniversalControlBasics& basics) {
    if (basics.supported == false || basics.enabled == false) return State::attention;
    if (basics.supported == true && basics.enabled == true) return State::passed;
    return State::unknown;
}

// Each row is filled in member order: id, title, state, detail. Ids must stay unique, as they
// identify the rows.
std::vector<ConnectionCondition> checklist(const ConnectionEnvironment& e) {
    // A live connection passes the row whatever discovery says. Otherwise discovery decides, so
    // not connected but discovered still passes, and not connected with discovery absent is
    // unknown.
    const State discovery = e.sidecarConnected == true ? State::passed : direct(e.sidecarDiscovered);
    return {
        {"session", "Mac 会话已解锁", direct(e.sessionReady), "连接操作仅在本用户已登录、解锁的会话中进行。"},
        {"wifi", "Mac Wi-Fi", direct(e.wifiOn), "无线随航及通用控制需要开启；有线随航另需数据线与信任。"},
        {"bluetooth", "Mac 蓝牙", direct(e.bluetoothOn), "无线随航及通用控制需要开启；无法据此判断 iPad 端开关。"},
        {"uc", "通用控制支持与总开关", universalControl(e.basics),
         "推过边缘和自动重连是可选设置，不作为手动连接前提。"},
        {"accessibility", "控制器辅助功能权限", direct(e.accessibility),
         accessibility::detail(accessibility::readiness(e.accessibility))},
        {"discovery", "目标 iPad 的随航可用性", discovery,
         e.discoveryError.value_or("此项只代表随航发现或连接，不用于否定通用控制可用性。")},
        {"usb", "USB 枚举到 iPad", direct(e.usbIPadPresent),
         "检测到任何 iPad 也不能证明它是目标设备、已信任或当前使用 USB 随航。"},
        {"firewall", "防火墙未阻止所有传入连接", inverted(e.firewallBlocksAll),
         "阻止所有传入连接可能影响通用控制；不会自动更改安全设置。"},
        // What the Mac cannot read: always unknown, only advice.
        {"account", "两端 Apple 账户与双重认证", State::unknown,
         "请确认同一 Apple 账户并开启双重认证；本应用不读取账户凭证。"},
        {"ipad", "iPad 端准备状态", State::unknown,
         "请保持唤醒解锁，开启 Wi-Fi、蓝牙、接力及“光标和键盘”。本应用无法直接读取 iPad 锁屏状态。"},
        {"network", "接力、共享网络与 VPN", State::unknown,
         "无线使用需两端开启接力、关闭个人热点/互联网共享；VPN 须允许本地网络。靠近至约 1 米有助于排查。"},
        {"trust", "有线连接的允许与信任", State::unknown,
         "数据线直连后，在两端完成“允许配件”和“信任此电脑”；充电成功不代表数据连接可用。"},
    };
}

}  // namespace

ConnectionEnvironment::ConnectionEnvironment(Date c) : checkedAt(c), basics(c) {}

// The session is checked first, for every mode. After that a "no" takes one of two forms: a
// waiting text for conditions that may still come about, or an exception from the two checks in
// iPad mode.
WakeReadiness ConnectionEnvironment::readiness(DriftMode mode) const {
    // Unlike the Wi-Fi and Bluetooth tests below, this one also waits when the fact is absent.
    if (sessionReady != true) return WakeReadiness::waiting("等待 Mac 正常登录、解锁并回到本用户会话。");
    switch (mode) {
        case DriftMode::mac:
            // Either fact is enough, so a failed discovery doesn't block an iPad that is already
            // connected.
            if (sidecarConnected == true || sidecarDiscovered == true) return WakeReadiness::ready();
            return WakeReadiness::waiting("等待系统发现目标 iPad：解锁并靠近 Mac，或接上数据线并完成信任。");
        case DriftMode::ipad:
            // Both checks throw before the radios are looked at, so Universal Control switched off
            // ends in a failure even when Wi-Fi is off too.
            basics.requireConnectionEnabled();
            // An absent fact fails here as well: it maps to unavailable, which throws
            // accessibilityUnavailable.
            accessibility::requireAvailable(accessibility::readiness(accessibility));
            // Only a known "off" holds iPad mode back.
            if (wifiOn == false) return WakeReadiness::waiting("等待 Mac 的 Wi-Fi 开启；通用控制需要 Wi-Fi。");
            if (bluetoothOn == false) return WakeReadiness::waiting("等待 Mac 的蓝牙开启；通用控制需要蓝牙。");
            return WakeReadiness::ready();
        case DriftMode::sleep:
            return WakeReadiness::ready();
    }
    return WakeReadiness::ready();
}

template <class Self, class Field>
void ConnectionEnvironment::fields(Self& self, Field&& field) {
    field("checkedAt", self.checkedAt);
    field("sessionReady", self.sessionReady);
    field("wifiOn", self.wifiOn);
    field("bluetoothOn", self.bluetoothOn);
    field("sidecarDiscovered", self.sidecarDiscovered);
    field("sidecarConnected", self.sidecarConnected);
    field("accessibility", self.accessibility);
    field("basics", self.basics);
    field("usbIPadPresent", self.usbIPadPresent);
    field("firewallBlocksAll", self.firewallBlocksAll);
    field("discoveryError", self.discoveryError);
}

ConnectionEnvironment ConnectionEnvironment::fromJson(const Json& j) {
    // Date{} is passed explicitly because the default argument would stamp the record with the
    // current time.
    ConnectionEnvironment r = ConnectionEnvironment(Date{});
    json::readFields(j, r);
    return r;
}

Json ConnectionEnvironment::toJson() const {
    return json::writeFields(*this);
}

template <class Self, class Field>
void ConnectionCondition::fields(Self& self, Field&& field) {
    field("id", self.id);
    field("title", self.title);
    field("state", self.state);
    field("detail", self.detail);
}

ConnectionCondition ConnectionCondition::fromJson(const Json& j) {
    return json::readRecord<ConnectionCondition>(j);
}
Json ConnectionCondition::toJson() const {
    return json::writeFields(*this);
}

// The rows are computed from the member, not from e, which has already been moved from. This
// depends on environment being declared before conditions in the header, since members are
// initialised in that order.
ConnectionReport::ConnectionReport(ConnectionEnvironment e)
    : environment(std::move(e)), conditions(checklist(environment)) {}

ConnectionReport::ConnectionReport(ConnectionEnvironment e, std::vector<ConnectionCondition> c)
    : environment(std::move(e)), conditions(std::move(c)) {}

template <class Self, class Field>
void ConnectionReport::fields(Self& self, Field&& field) {
    field("environment", self.environment);
    field("conditions", self.conditions);
}

ConnectionReport ConnectionReport::fromJson(const Json& j) {
    // Uses the two-argument constructor with no rows, so no checklist is computed for an empty
    // environment before the stored rows are read.
    ConnectionReport r = ConnectionReport(ConnectionEnvironment(Date{}), {});
    json::readFields(j, r);
    return r;
}

Json ConnectionReport::toJson() const {
    return json::writeFields(*this);
}

}  // namespace zd::core
