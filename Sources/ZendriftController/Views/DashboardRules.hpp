#pragma once

// What the dashboard shows, as plain functions of one reading of the app model, its engine and its
// wake recovery: sections and their order, the overview, the mode cards, the recovery buttons, the
// connection conditions, the recovery panel, the failure card, the event log and the sleep overlay.
// The view objects beside the QML read the model into a DashboardState and hand these out.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ControllerCore/Engine/RecoveryCommandGate.hpp"
#include "ControllerCore/Model/ConnectionSnapshot.hpp"
#include "ControllerCore/Model/Event.hpp"
#include "ControllerCore/Model/Failure.hpp"
#include "ControllerCore/Model/Modes.hpp"
#include "ControllerCore/Readiness/ConnectionEnvironment.hpp"
#include "ControllerCore/Recovery/WakeRecoveryStatus.hpp"
#include "Shared/Handoff/LauncherReadiness.hpp"
#include "ZendriftController/Model/AppModel/AppModel.hpp"

namespace zd::controller::dashboard {

// One reading of everything the dashboard draws from.
struct DashboardState {
    // The working copy and the applied configuration.
    bool demo = true;
    std::string deviceName;
    std::optional<bool> spareDisplayEnabled;
    bool appliedSetupComplete = false;
    bool appliedDemo = true;

    bool showSetup = false;
    std::string configurationReadIssue;
    UserNoticeState notice;
    std::optional<std::string> ipadGuidanceNotice;
    std::string connectionTitle;
    bool modeActionsAvailable = false;
    shared::LauncherReadiness readiness;
    std::string displayHotKeyStatus;
    bool diagnosisBusy = false;
    std::optional<core::ConnectionReport> report;

    bool busy = false;
    bool showsProgress = false;
    std::optional<core::DriftMode> observedMode;
    std::optional<core::ControllerFailure> failure;
    core::Phase phase = core::Phase::idle();
    core::ConnectionSnapshot snapshot{core::LinkState::unknown, core::LinkState::unknown, false, false, Date()};
    bool universalNeedsVerification = false;
    std::optional<core::DriftMode> lastRequested;
    std::vector<core::Event> events;

    bool recoveryActive = false;
    core::WakeRecoveryStatus recovery;
};

DashboardState readState(const AppModel& model);

// Frame.

// 0xRRGGBB of the dashboard's accent: blue, green or orange by the shell colour's name; any other
// name is blue.
std::uint32_t accentRgb(std::string_view shellColorName);
// The raw shell colour the soft buttons take: "blue", "green" or "orange"; any other name is blue.
std::string_view shellColorRaw(std::string_view shellColorName);
// The sidebar's card: this Mac's name for people, "这台 Mac" when the system gives none.
std::string macCardTitle(const std::optional<std::string>& hostName);
// "设备与连接" and "新手引导".
bool navigationEnabled(const DashboardState& s);
// "新手引导" restarts the wizard (true) or opens the configuration as the model decides (false).
bool guideRestartsWizard(const DashboardState& s);
// The detail column's sections present now, top to bottom.
std::vector<std::string> sections(const DashboardState& s);

// Overview.

enum class Mood { idle, connecting, connected, attention };
enum class Indicator { progress, failure, link, verified };

bool headingConnected(const DashboardState& s);
Mood stageMood(const DashboardState& s);
std::string stageLeftName(const DashboardState& s);
Indicator statusIndicator(const DashboardState& s);
std::string_view indicatorSymbol(Indicator indicator);
std::string statusTitle(const DashboardState& s);
std::optional<std::string> statusFailureLine(const DashboardState& s);
std::optional<std::string> statusGuidanceLine(const DashboardState& s);
// The automatic relay's first missing condition, outside demo mode.
std::optional<std::string> readinessNote(const DashboardState& s);

struct NoticeRow {
    // The configuration-read banner instead of a notice.
    bool banner = false;
    std::string text;
    bool attention = false;
    std::string symbol;
    std::string accessibleLabel;
    friend bool operator==(const NoticeRow&, const NoticeRow&) = default;
};
// The banner, the notice, or nothing.
std::optional<NoticeRow> noticeRow(const DashboardState& s);

// Mode cards and recovery buttons.

struct ModeCard {
    core::DriftMode mode;
    std::string title, icon, subtitle, key;
    bool outlined = false;
    bool enabled = false;
};
std::array<ModeCard, 3> modeCards(const DashboardState& s);

struct RecoveryButton {
    core::ControllerShortcut shortcut;
    std::string title, keyHint, icon, note;
    bool enabled = false;
};
// The reconnect group's three buttons: restore, stop, release.
std::array<RecoveryButton, 3> recoveryButtons(const DashboardState& s);

// Connection conditions.

struct ConditionTile {
    std::string title, stateText;
    bool ready = false;
};
std::array<ConditionTile, 4> conditionTiles(const DashboardState& s);
// "重新检查", "等待并恢复" and "断开 iPad 键鼠".
bool connectionActionsEnabled(const DashboardState& s);
bool diagnoseEnabled(const DashboardState& s);
// When Universal Control was last seen connected, while its state needs verifying.
std::optional<Date> lastSeenConnected(const DashboardState& s);
// The symbol and colour role ("teal", "orange", "secondary") of a checklist row.
std::string_view conditionSymbol(core::ConnectionCondition::State state);
std::string_view conditionColor(core::ConnectionCondition::State state);

inline constexpr std::string_view hotKeyNote = "快捷键需助手运行，且键盘控制这台 Mac；锁屏时可能不可用。";

// Recovery panel.

// Whole seconds of a duration, cut not rounded; not finite or negative is 0, beyond the integer
// range the largest integer.
std::int64_t wholeSeconds(double seconds);
bool recoveryPanelShown(const DashboardState& s);
std::string recoveryTitle(const DashboardState& s);
std::optional<std::string> unlockDisplayLine(const DashboardState& s);
std::string unlockWaitLine(const DashboardState& s);

// Failure card.

inline constexpr std::array<FailureCode, 2> spareDisplayFailureCodes{FailureCode::virtualRecordMissing,
                                                                     FailureCode::virtualSizeMismatch};
inline constexpr std::string_view spareDisplayWarning =
    "如果当前只能通过这路画面操作 Mac，请先保留它。接入本机屏幕或验证独立远程控制后，再处理备用屏幕。";
inline constexpr std::string_view displaysSettingsURL =
    "x-apple.systempreferences:com.apple.Displays-Settings.extension";
// The notice when this desktop has no display settings to open.
inline constexpr std::string_view displaysSettingsUnavailable =
    "无法打开显示器设置：当前桌面没有可用的显示器设置。请用桌面自带的显示设置或 xrandr 调整显示器。";

bool isSpareDisplayFailure(std::optional<FailureCode> code);
enum class FirstAction { repairRecord, reviewRatio, retry };
FirstAction firstAction(std::optional<FailureCode> code);
std::string_view firstActionTitle(FirstAction action);
bool firstActionEnabled(const DashboardState& s);
bool restoreEnabled(const DashboardState& s);

// Demo faults, event log, toolbar and sleep overlay.

// The fault picker and the toolbar's "设备与连接".
bool busyControlsEnabled(const DashboardState& s);
// The last five events, oldest first.
std::vector<core::Event> logEvents(const DashboardState& s);
bool sleepOverlayShown(const DashboardState& s);
std::string sleepOverlayTitle(const DashboardState& s);
std::string sleepOverlayNote(const DashboardState& s);

}  // namespace zd::controller::dashboard
