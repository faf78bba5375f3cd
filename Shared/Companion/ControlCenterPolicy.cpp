/*
 * Parks the latest command under a lock until it is taken, and turns a requested mode with a
 * snapshot of the situation into one outcome. Each mode has its own chain of checks in which the
 * first match wins, so the order of the lines decides which text the user sees. Moving a check
 * therefore changes behaviour even when its condition stays the same.
 */
#include "Shared/Companion/ControlCenterPolicy.hpp"
#include "Support/Text.hpp"

namespace zd::shared {

std::string_view rawValue(ControlCenterMode mode) { return json::rawValue(mode); }
std::optional<ControlCenterMode> controlCenterModeFromRaw(std::string_view raw) {
    return json::fromRaw<ControlCenterMode>(raw);
}

void ControlCenterCommandInbox::post(ControlCenterMode mode, Date at) {
    std::lock_guard guard(lock_);
    latest_ = std::pair{mode, at};
}

std::optional<ControlCenterMode> ControlCenterCommandInbox::take(Date now) {
    std::lock_guard guard(lock_);
    if (!latest_) return std::nullopt;
    const auto [mode, at] = *latest_;
    // Emptied before the age is judged, so a stale command is gone too. The mode and date above
    // are copies and outlive the reset.
    latest_.reset();
    // Written so that an age that is not a number counts as stale.
    if (now.since(at) <= lifetime) return mode;
    // A command posted at second 100 is still returned at 130; at 131 it ends here.
    return std::nullopt;
}

ControlCenterModeOutcome ControlCenterModeOutcome::of(Kind kind) {
    // The two kinds with a text have their own factories, so an outcome made here can leave its
    // text empty.
    ZD_PRECONDITION(kind != Kind::alreadyInMode && kind != Kind::blocked, "this outcome carries a text");
    return ControlCenterModeOutcome(kind, {});
}

namespace ControlCenterModePolicy {

namespace {

using Outcome = ControlCenterModeOutcome;
using K = Outcome::Kind;
using O = ObservedConnection;

constexpr std::string_view catalogUnavailable = "设备记录暂不可用，请先在 Orvo 中重新读取已添加的 Mac。";

// The Mac's name between “ and ”, then the rest of the sentence.
std::string aboutMac(const std::string& name, std::string_view rest) { return "“" + name + "”" + std::string(rest); }

using text::present;

Outcome resolveIPad(const ControlCenterSituation& s) {
    // Comes even before the catalogue and target checks, so iPad mode in force is reported
    // although no Mac can be named.
    if (s.observation == O::iPadControl) return Outcome::alreadyInMode("已在 iPad 模式");
    if (s.catalogFailed) return Outcome::blocked(std::string(catalogUnavailable));
    if (!present(s.targetID) || !present(s.macName)) return Outcome::of(K::needsPairing);
    // The check above is what allows macName here and targetID further down to be dereferenced.
    const std::string& name = *s.macName;
    if (s.macPreparationBlocksStart) return Outcome::blocked(aboutMac(name, "正在完成设置或切换连接，请稍后再试。"));
    // The first blocker in this fixed order is the one reported.
    if (s.localSession) return Outcome::blocked("请先断开 Orvo 中的共享画面，再切到 iPad 模式。");
    if (s.manualLAN) return Outcome::blocked("手动局域网连接不提供 iPad 模式。请先添加并选择一台已配对的 Mac。");
    // An unknown owner passes, as does the target itself; only a different identifier blocks.
    if (s.ownerID && *s.ownerID != *s.targetID)
        return Outcome::blocked("另一台 Mac 正在使用这台 iPad，请先在 Mac 上释放后再试。");
    if (s.busy) return Outcome::blocked("正在完成其他操作，请稍后再试进入 iPad 模式。");
    if (s.observation == O::iPadControlUnconfirmed) return Outcome::blocked("上次的键鼠连接尚未确认，请稍后再试。");
    if (s.observation == O::macWorking) return Outcome::blocked(aboutMac(name, "正在切换或恢复连接，请稍后再试。"));
    if (s.observation == O::needsMacSetup)
        return Outcome::blocked(aboutMac(name, "尚未完成设置，暂时不能进入 iPad 模式。"));
    // Sidecar, or no observation at all, falls through to here: neither stops the switch.
    return Outcome::of(K::enterIPadMode);
}

Outcome resolveMac(const ControlCenterSituation& s) {
    if (s.catalogFailed) return Outcome::blocked(std::string(catalogUnavailable));
    if (!present(s.targetID) || !present(s.macName)) return Outcome::of(K::needsPairing);
    const std::string& name = *s.macName;
    if (s.busy) return Outcome::blocked("正在完成其他操作，请稍后再试进入 Mac 模式。");
    // Tested before Sidecar, so a Mac whose preparation blocks the start is reported as busy even
    // while Sidecar is observed.
    if (s.macPreparationBlocksStart || s.observation == O::needsMacSetup || s.observation == O::macWorking)
        return Outcome::blocked(aboutMac(name, "正在完成设置或切换连接，请稍后再试。"));
    if (s.observation == O::sidecar) return Outcome::alreadyInMode("已在 Mac 模式");
    // When the frame cannot be used for the switch, the home screen's action below decides.
    if (s.hasFrame && s.canEnterSidecar && !s.enteringSidecar) return Outcome::of(K::enterSidecarFromFrame);
    switch (s.action) {
        case HomeConnectionAction::connected: return Outcome::alreadyInMode("已在 Mac 模式");
        case HomeConnectionAction::choose: return Outcome::blocked("请先选择一台 Mac，再试一次。");
        case HomeConnectionAction::connecting: return Outcome::blocked("正在连接“" + name + "”，请稍后再试。");
        case HomeConnectionAction::connect:
        case HomeConnectionAction::retry:
        case HomeConnectionAction::switchMac:
        case HomeConnectionAction::returnToMac: return Outcome::of(K::connectMac);
    }
    // An action not listed above is treated as a request to connect.
    return Outcome::of(K::connectMac);
}

}  // namespace

ControlCenterModeOutcome resolve(const ControlCenterSituation& situation) {
    return situation.mode == ControlCenterMode::ipad ? resolveIPad(situation) : resolveMac(situation);
}

}  // namespace ControlCenterModePolicy

}  // namespace zd::shared
