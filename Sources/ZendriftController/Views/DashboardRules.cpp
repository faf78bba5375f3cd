/*
 * Decides what the dashboard shows and which controls are enabled, as functions without side
 * effects. readState copies the model, its engine and its recovery into one DashboardState, and
 * the other rules take that reading or a value from it, so the answers drawn from one reading
 * agree with each other. Two conditions recur: a running recovery and a busy engine, which
 * together lock most controls, while progress or recovery puts the overview in its working state.
 * Where several messages compete, the order of the tests sets their priority.
 */
#include "ZendriftController/Views/DashboardRules.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "ControllerCore/Engine/TransitionEngine.hpp"
#include "ControllerCore/Recovery/WakeRecovery.hpp"

namespace zd::controller::dashboard {

namespace {

using core::DriftMode;
using core::LinkState;
using PhaseKind = core::Phase::Kind;

// Uses showsProgress rather than busy: the overview follows visible progress, whereas the enabling
// rules below follow the engine's busy flag.
bool dashboardWorking(const DashboardState& s) { return s.recoveryActive || s.showsProgress; }

std::string_view dashboardLinkText(LinkState state) {
    switch (state) {
        case LinkState::connected: return "已连接";
        case LinkState::disconnected: return "未连接";
        case LinkState::unknown: return "待检查";
    }
    return "待检查";
}

}  // namespace

DashboardState readState(const AppModel& model) {
    DashboardState s;
    // Demo, device name and spare display come from the working copy, so unsaved edits show at
    // once; the two applied fields below come from the configuration in force.
    const auto& c = model.setup().configuration();
    s.demo = c.demo;
    s.deviceName = c.deviceName;
    s.spareDisplayEnabled = c.spareDisplayEnabled;
    s.appliedSetupComplete = model.setup().appliedConfiguration().setupComplete;
    s.appliedDemo = model.setup().appliedConfiguration().demo;
    s.showSetup = model.setup().showSetup();
    s.configurationReadIssue = model.setup().configurationReadIssue();
    s.notice = model.userNoticeState();
    s.ipadGuidanceNotice = model.ipadGuidanceNotice();
    s.connectionTitle = model.connectionTitle();
    s.modeActionsAvailable = model.modeActionsAvailable();
    s.readiness = model.launcherReadiness();
    s.displayHotKeyStatus = model.shell().displayHotKeyStatus();
    s.diagnosisBusy = model.diagnosis().busy();
    s.report = model.diagnosis().report();

    // The engine pointer is dereferenced unchecked, so the model must have an engine whenever it
    // is read.
    const auto& engine = *model.engine();
    s.busy = engine.isBusy();
    s.showsProgress = engine.showsOperationProgress();
    s.observedMode = engine.observedMode();
    s.failure = engine.failure();
    s.phase = engine.phase();
    s.snapshot = engine.snapshot();
    s.universalNeedsVerification = engine.universalNeedsVerification();
    s.lastRequested = engine.lastRequested();
    s.events = engine.events();

    s.recoveryActive = model.recovery().isActive();
    s.recovery = model.recovery().status();
    return s;
}

std::uint32_t accentRgb(std::string_view name) {
    if (name == "green") return 0x548367;   // (84, 131, 103)
    if (name == "orange") return 0xC78148;  // (199, 129, 72)
    return 0x397FBB;                        // (57, 127, 187)
}

// Normalises the name with the same fallback as accentRgb, so an unknown name gives blue for both
// the accent and the soft buttons.
std::string_view shellColorRaw(std::string_view name) {
    if (name == "green" || name == "orange") return name;
    return "blue";
}

std::string macCardTitle(const std::optional<std::string>& hostName) {
    if (hostName && !hostName->empty()) return *hostName;
    return "这台 Mac";
}

bool navigationEnabled(const DashboardState& s) { return !s.recoveryActive && !s.busy; }

// Mixes both configurations on purpose of the test: setup must be complete in the applied one,
// while demo is read from the working copy.
bool guideRestartsWizard(const DashboardState& s) { return s.appliedSetupComplete && !s.demo; }

// The order of insertion is the order on screen. In demo mode with a failure, no notice and an
// idle recovery, the result is wirelessNotice, overview, modeCards, details, failure, demoFaults,
// eventLog.
std::vector<std::string> sections(const DashboardState& s) {
    std::vector<std::string> out{"wirelessNotice", "overview", "modeCards"};
    if (!s.demo) {
        out.emplace_back("reconnect");
        if (readinessNote(s)) out.emplace_back("readinessNote");
    }
    // noticeRow yields at most one row, so readIssue and userNotice cannot both be present.
    if (const auto row = noticeRow(s)) out.emplace_back(row->banner ? "readIssue" : "userNotice");
    out.emplace_back("details");
    if (recoveryPanelShown(s)) out.emplace_back("wakeRecovery");
    if (s.failure) out.emplace_back("failure");
    if (s.demo) out.emplace_back("demoFaults");
    out.emplace_back("eventLog");
    return out;
}

// A failure does not clear the heading as long as a mode is observed; a phase of ready for sleep
// does, even with an observed mode.
bool headingConnected(const DashboardState& s) {
    return !dashboardWorking(s) && s.observedMode && s.phase != core::Phase::ready(DriftMode::sleep);
}

Mood stageMood(const DashboardState& s) {
    if (dashboardWorking(s)) return Mood::connecting;
    // An observed mode outranks a failure here, the reverse of statusIndicator. With both set, the
    // stage stays connected while the indicator shows the failure and statusFailureLine gives its
    // message.
    if (s.observedMode) return Mood::connected;
    if (s.failure) return Mood::attention;
    return Mood::idle;
}

std::string stageLeftName(const DashboardState& s) { return s.deviceName.empty() ? "你的 iPad" : s.deviceName; }

Indicator statusIndicator(const DashboardState& s) {
    if (dashboardWorking(s)) return Indicator::progress;
    if (s.failure) return Indicator::failure;
    if (!s.observedMode) return Indicator::link;
    return Indicator::verified;
}

std::string_view indicatorSymbol(Indicator indicator) {
    switch (indicator) {
        case Indicator::progress: return "";
        case Indicator::failure: return "exclamationmark.circle";
        case Indicator::link: return "link";
        case Indicator::verified: return "checkmark.circle.fill";
    }
    return "";
}

std::string statusTitle(const DashboardState& s) { return s.recoveryActive ? "正在恢复连接" : s.connectionTitle; }

std::optional<std::string> statusFailureLine(const DashboardState& s) {
    // The line appears only beside an observed mode; without one, the failure still reaches the
    // user through the indicator and the failure section.
    if (dashboardWorking(s) || !s.observedMode || !s.failure) return std::nullopt;
    return s.failure->message();
}

std::optional<std::string> statusGuidanceLine(const DashboardState& s) {
    // Guidance is dropped once Sidecar is connected or a recovery runs, but plain engine progress
    // does not hide it.
    if (s.recoveryActive || s.snapshot.sidecar == LinkState::connected) return std::nullopt;
    return s.ipadGuidanceNotice;
}

// Conditions are tested in the order the user has to meet them, and only the first unmet one is
// named. With login disabled and no Mac intent, for example, the login note is returned.
std::optional<std::string> readinessNote(const DashboardState& s) {
    if (s.demo) return std::nullopt;
    const auto& r = s.readiness;
    if (!r.setupComplete) return "请先在 Mac 完成 iPad 选择与配置。";
    if (!r.loginEnabled) return "请在 Mac 的“设备与连接”中启用登录后自动打开。";
    if (!r.remembersMode) return "请在 Mac 开启“登录后恢复 Mac 画面”。";
    if (!r.hasMacIntent) return "请先在 Mac 成功连接一次“Mac 模式”，再使用自动接力。";
    return std::nullopt;
}

std::optional<NoticeRow> noticeRow(const DashboardState& s) {
    // A configuration read problem hides the user notice completely; the notice shows again once
    // the issue text is empty.
    if (!s.configurationReadIssue.empty()) {
        NoticeRow row;
        row.banner = true;
        row.text = s.configurationReadIssue;
        row.attention = true;
        row.symbol = "exclamationmark.triangle";
        row.accessibleLabel = s.configurationReadIssue;
        return row;
    }
    if (s.notice.text.empty()) return std::nullopt;
    NoticeRow row;
    row.text = s.notice.text;
    row.attention = s.notice.severity == UserNoticeSeverity::attention;
    row.symbol = row.attention ? "exclamationmark.triangle.fill" : "info.circle";
    // The spoken label carries the severity in words, since the symbol and colour alone do not
    // convey it.
    row.accessibleLabel = row.attention ? "需要注意：" + s.notice.text : s.notice.text;
    return row;
}

std::array<ModeCard, 3> modeCards(const DashboardState& s) {
    // The initialisers leave outlined and enabled at false; the loop then sets both from the
    // reading.
    std::array<ModeCard, 3> cards{{
        {DriftMode::mac, "Mac 模式", "macbook", "在 iPad 上使用 macOS", "⌘ 1"},
        {DriftMode::ipad, "iPad 模式", "ipad.landscape", "键鼠控制 iPadOS", "⌘ 2"},
        {DriftMode::sleep, "收起设备", "moon.zzz", "让 Mac 进入睡眠", "⌘ 3"},
    }};
    for (auto& card : cards) {
        // The engine never proves sleep, so that card is never outlined.
        card.outlined = s.observedMode == card.mode;
        card.enabled = s.modeActionsAvailable;
    }
    return cards;
}

std::array<RecoveryButton, 3> recoveryButtons(const DashboardState& s) {
    using core::ControllerShortcut;
    std::array<RecoveryButton, 3> buttons{{
        {ControllerShortcut::restore, "", "", "arrow.clockwise", "重新接通画面"},
        {ControllerShortcut::stop, "", "", "pause", "保留当前画面"},
        {ControllerShortcut::release, "", "", "ipad.and.arrow.forward", "断开并暂停重连"},
    }};
    for (auto& b : buttons) {
        // Titles and key hints come from the core's shortcut definitions, which keeps the buttons
        // in step with them; only icon and note are set here.
        b.title = std::string(core::title(b.shortcut));
        b.keyHint = std::string(core::keyHint(b.shortcut));
        // A running recovery can always be stopped.
        b.enabled = b.shortcut == ControllerShortcut::stop || !s.showSetup;
    }
    return buttons;
}

std::array<ConditionTile, 4> conditionTiles(const DashboardState& s) {
    const auto& snap = s.snapshot;
    // An unset choice counts as wanted, and demo mode wants the spare display whatever the
    // setting. Outside demo mode, a setting of false gives "已关闭" and not ready, even if
    // virtualReady is true.
    const bool spareWanted = s.demo || s.spareDisplayEnabled.value_or(true);
    return {{
        {"随航画面", std::string(dashboardLinkText(snap.sidecar)), snap.sidecar == LinkState::connected},
        {"通用控制", std::string(dashboardLinkText(snap.universal)), snap.universal == LinkState::connected},
        {"备用屏幕", spareWanted ? (snap.virtualReady ? "已就绪" : "待检查") : "已关闭", spareWanted && snap.virtualReady},
        {"主屏与镜像", snap.layoutReady ? "已核验" : "待检查", snap.layoutReady},
    }};
}

// An unresolved read issue blocks these actions, while diagnoseEnabled leaves that condition out,
// so a diagnosis can still be started then.
bool connectionActionsEnabled(const DashboardState& s) {
    return s.configurationReadIssue.empty() && !s.recoveryActive && !s.busy && !s.showSetup;
}

bool diagnoseEnabled(const DashboardState& s) {
    return !s.diagnosisBusy && !s.recoveryActive && !s.busy && !s.showSetup;
}

std::optional<Date> lastSeenConnected(const DashboardState& s) {
    if (!s.universalNeedsVerification) return std::nullopt;
    return s.snapshot.universalObservedAt;
}

std::string_view conditionSymbol(core::ConnectionCondition::State state) {
    using S = core::ConnectionCondition::State;
    switch (state) {
        case S::passed: return "checkmark.circle.fill";
        case S::attention: return "exclamationmark.circle";
        case S::unknown: return "questionmark.circle";
    }
    return "questionmark.circle";
}

std::string_view conditionColor(core::ConnectionCondition::State state) {
    using S = core::ConnectionCondition::State;
    switch (state) {
        case S::passed: return "teal";
        case S::attention: return "orange";
        case S::unknown: return "secondary";
    }
    return "secondary";
}

std::int64_t wholeSeconds(double seconds) {
    // NaN and both infinities give 0, so only a finite value can reach the upper limit below.
    if (!std::isfinite(seconds) || seconds <= 0) return 0;
    // 2^63 is exact as a double; anything from there on does not fit.
    constexpr double limit = 9223372036854775808.0;
    // The limit is tested before the cast because converting an out-of-range double to an integer
    // is undefined; below it the cast truncates, so 59.9 gives 59.
    if (seconds >= limit) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(seconds);
}

// Goes by the recovery's state, not by recoveryActive, so any state other than idle keeps the
// panel up.
bool recoveryPanelShown(const DashboardState& s) { return s.recovery.state != core::WakeRecoveryStatus::idle; }

std::string recoveryTitle(const DashboardState& s) {
    return "连接恢复 · " + s.recovery.trigger.value_or("唤醒");
}

std::optional<std::string> unlockDisplayLine(const DashboardState& s) {
    const auto& u = s.recovery.unlockDisplay;
    if (!u) return std::nullopt;
    // For 12.7 seconds and 2 attempts the line reads "准备画面 12/60 秒 · 尝试 2/3". The 60 and 3 are
    // fixed text, so they must be changed by hand if the recovery's own limits change.
    return "准备画面 " + std::to_string(wholeSeconds(u->elapsedSeconds)) + "/60 秒 · 尝试 " + std::to_string(u->attempts) +
           "/3";
}

std::string unlockWaitLine(const DashboardState& s) {
    return "等待解锁 " + std::to_string(wholeSeconds(s.recovery.unlockWaitSeconds)) + " 秒 · 重连 " +
           std::to_string(s.recovery.attempts) + "/3";
}

bool isSpareDisplayFailure(std::optional<FailureCode> code) {
    // The optional is compared with each listed code directly, so a failure without a code matches
    // none.
    return std::find(spareDisplayFailureCodes.begin(), spareDisplayFailureCodes.end(), code) !=
           spareDisplayFailureCodes.end();
}

// The two special codes are the ones in spareDisplayFailureCodes; any other code, or none, falls
// to a retry.
FirstAction firstAction(std::optional<FailureCode> code) {
    if (code == FailureCode::virtualRecordMissing) return FirstAction::repairRecord;
    if (code == FailureCode::virtualSizeMismatch) return FirstAction::reviewRatio;
    return FirstAction::retry;
}

std::string_view firstActionTitle(FirstAction action) {
    switch (action) {
        case FirstAction::repairRecord: return "修复备用屏幕记录";
        case FirstAction::reviewRatio: return "核对备用屏幕比例";
        case FirstAction::retry: return "重试上次操作";
    }
    return "重试上次操作";
}

bool firstActionEnabled(const DashboardState& s) {
    if (!s.failure) return false;
    const bool idle = !s.recoveryActive && !s.busy;
    switch (firstAction(s.failure->code())) {
        case FirstAction::repairRecord: return idle && !s.diagnosisBusy && !s.showSetup;
        // Open setup does not block this action, unlike the repair, because all it does is open
        // the configuration.
        case FirstAction::reviewRatio: return idle && !s.diagnosisBusy;
        // A retry needs a remembered mode to run again; performFirstAction dereferences it.
        case FirstAction::retry: return idle && s.lastRequested.has_value();
    }
    return false;
}

// Restore stays available during a recovery even if the engine is busy; only a busy engine without
// a recovery disables it.
bool restoreEnabled(const DashboardState& s) { return !s.busy || s.recoveryActive; }

bool busyControlsEnabled(const DashboardState& s) { return !s.recoveryActive && !s.busy; }

std::vector<core::Event> logEvents(const DashboardState& s) {
    // The size is compared before subtracting because the unsigned difference would wrap with
    // fewer than five events. Seven events give 2, so the last five are returned; five or fewer
    // are returned whole.
    const std::size_t from = s.events.size() > 5 ? s.events.size() - 5 : 0;
    return {s.events.begin() + static_cast<std::ptrdiff_t>(from), s.events.end()};
}

bool sleepOverlayShown(const DashboardState& s) {
    const auto kind = s.phase.kind();
    // Only switching to sleep counts, not switching to another mode; the two later kinds keep the
    // overlay up until the phase moves on.
    return s.phase == core::Phase::switching(DriftMode::sleep) || kind == PhaseKind::sleepRequested ||
           kind == PhaseKind::sleeping;
}

std::string sleepOverlayTitle(const DashboardState& s) {
    if (s.phase == core::Phase::switching(DriftMode::sleep)) return "正在收起";
    if (s.phase.kind() == PhaseKind::sleeping) return "Mac 正在睡眠";
    // While the overlay is shown, the one phase left here is sleepRequested; other phases would
    // get this text too, so sleepOverlayShown has to be asked first.
    return "正在等待 Mac 睡眠";
}

std::string sleepOverlayNote(const DashboardState& s) {
    if (s.phase == core::Phase::switching(DriftMode::sleep)) return "随航即将结束，Mac 随后睡眠。";
    return "回到 iPad 后，可以直接锁屏。";
}

}  // namespace zd::controller::dashboard
