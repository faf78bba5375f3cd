// The dashboard's rules as tables over one reading of the model: accent, sections, overview,
// readiness note, notice row, cards and recovery buttons, conditions, the recovery panel, the
// failure card, the event log and the sleep overlay.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ZendriftController/Views/DashboardRules.hpp"

namespace zd::controller::dashboard {
namespace {

using core::DriftMode;
using core::LinkState;
using core::Phase;

// The common starting point: real devices, a finished setup, every readiness flag set, and no
// notice, failure or recovery. Tests change a few fields from here, so a new default in this
// function shifts the meaning of many tables below.
DashboardState realState() {
    DashboardState s;
    s.demo = false;
    s.appliedDemo = false;
    s.appliedSetupComplete = true;
    s.modeActionsAvailable = true;
    s.connectionTitle = "Mac 模式 · 已核验";
    s.readiness = {true, true, true, true, true};
    return s;
}

// Only the code varies between tests; the message and the advice are fixed, so a difference in
// result can only come from the code.
core::ControllerFailure failureWith(std::string code) {
    return core::ControllerFailure::reported(std::move(code), "演示：iPad 没有响应随航连接",
                                             "解锁 iPad、检查数据线后重试。");
}

// Names are matched exactly. "Green" with a capital is as unknown as "purple" or an empty name,
// and each of them gives the blue accent and the name "blue", so the colour and the stored name
// never disagree.
TEST(DashboardFrame, AccentAndSoftButtonColourFollowTheShellColourName) {
    struct Case {
        const char* name;
        std::uint32_t rgb;
        const char* raw;
    };
    for (const Case& c : {Case{"blue", 0x397FBB, "blue"}, Case{"green", 0x548367, "green"},
                          Case{"orange", 0xC78148, "orange"}, Case{"", 0x397FBB, "blue"},
                          Case{"Green", 0x397FBB, "blue"}, Case{"purple", 0x397FBB, "blue"}}) {
        EXPECT_EQ(accentRgb(c.name), c.rgb) << c.name;
        EXPECT_EQ(shellColorRaw(c.name), c.raw) << c.name;
    }
    // A missing name and an empty one are treated alike; an empty title never reaches the card.
    EXPECT_EQ(macCardTitle(std::nullopt), "这台 Mac");
    EXPECT_EQ(macCardTitle(std::string()), "这台 Mac");
    EXPECT_EQ(macCardTitle(std::string("书房的 Mac")), "书房的 Mac");
}

// Compares whole lists, so both the presence of a section and its place are fixed. Each optional
// section is tied to one part of the state: here a missing login flag brings the note, "stable"
// the recovery panel, and the reported failure its card.
TEST(DashboardFrame, SectionsFollowTheirConditionsInTheirOrder) {
    auto s = realState();
    s.readiness.loginEnabled = false;
    s.notice = UserNoticeState::fromMessage("请先完成当前操作，再恢复连接。");
    s.recovery.state = "stable";
    s.failure = failureWith("DEMO_TIMEOUT");
    EXPECT_EQ(sections(s), (std::vector<std::string>{"wirelessNotice", "overview", "modeCards", "reconnect", "readinessNote",
                                                     "userNotice", "details", "wakeRecovery", "failure", "eventLog"}));

    // The notice from the first part is deliberately left set. The read problem takes its place in
    // the list, so readIssue appears and userNotice does not.
    s.configurationReadIssue = "暂时无法读取已保存的配置。";
    s.readiness.loginEnabled = true;
    s.recovery.state = "idle";
    s.failure.reset();
    EXPECT_EQ(sections(s), (std::vector<std::string>{"wirelessNotice", "overview", "modeCards", "reconnect", "readIssue",
                                                     "details", "eventLog"}))
        << "the read problem hides the notice; a complete relay has no note";

    // A default state is in demo mode, which is why demoFaults appears here and reconnect does
    // not.
    s = DashboardState();
    // The attention severity does not make up for the missing text: the text alone decides whether
    // the notice has a section.
    s.notice = {"", UserNoticeSeverity::attention};
    EXPECT_EQ(sections(s),
              (std::vector<std::string>{"wirelessNotice", "overview", "modeCards", "details", "demoFaults", "eventLog"}))
        << "demo mode has no reconnect group or note; an empty notice shows nothing";
}

TEST(DashboardFrame, NavigationWaitsForOperationsAndTheGuideRestartsOnlyACompleteRealSetup) {
    auto s = realState();
    EXPECT_TRUE(navigationEnabled(s));
    s.busy = true;
    EXPECT_FALSE(navigationEnabled(s));
    s.busy = false;
    // Busy is switched off first, so this shows that a recovery blocks navigation on its own.
    s.recoveryActive = true;
    EXPECT_FALSE(navigationEnabled(s));
    EXPECT_TRUE(guideRestartsWizard(realState()));
    s = realState();
    s.demo = true;
    EXPECT_FALSE(guideRestartsWizard(s)) << "in demo mode the model decides";
    s = realState();
    s.appliedSetupComplete = false;
    EXPECT_FALSE(guideRestartsWizard(s));
}

// Each row sets the inputs that compete for the stage and gives all four results together, since
// mood, heading, indicator and failure line follow different orders of precedence.
TEST(DashboardOverview, StageHeadingAndStatusAcrossRecoveryProgressModeAndFailure) {
    struct Case {
        const char* tag;
        bool recovering, progress;
        std::optional<DriftMode> observed;
        bool failed;
        Phase phase;
        Mood mood;
        bool heading;
        Indicator indicator;
        bool failureLine;
    };
    const Phase ready = Phase::ready(DriftMode::mac);
    // The "working" row holds a Mac mode and a failure as well, yet shows only progress: running
    // work outranks both. A failure beside an observed mode keeps the connected mood but changes
    // the indicator and adds the failure line. The same failure without an observed mode gives the
    // attention mood and no extra line. In the "asleep" row the ready sleep phase keeps the
    // heading from counting as connected, although a Mac mode is observed.
    for (const Case& c : {
             Case{"idle", false, false, std::nullopt, false, Phase::idle(), Mood::idle, false, Indicator::link, false},
             Case{"working", false, true, DriftMode::mac, true, Phase::switching(DriftMode::ipad), Mood::connecting, false,
                  Indicator::progress, false},
             Case{"recovering", true, false, DriftMode::mac, false, ready, Mood::connecting, false, Indicator::progress, false},
             Case{"connected", false, false, DriftMode::mac, false, ready, Mood::connected, true, Indicator::verified, false},
             Case{"connected with a failure", false, false, DriftMode::ipad, true, ready, Mood::connected, true,
                  Indicator::failure, true},
             Case{"failed", false, false, std::nullopt, true, Phase::failed(), Mood::attention, false, Indicator::failure,
                  false},
             Case{"asleep", false, false, DriftMode::mac, false, Phase::ready(DriftMode::sleep), Mood::connected, false,
                  Indicator::verified, false},
         }) {
        auto s = realState();
        s.recoveryActive = c.recovering;
        s.showsProgress = c.progress;
        s.busy = c.progress;
        s.observedMode = c.observed;
        if (c.failed) s.failure = failureWith("DEMO_TIMEOUT");
        s.phase = c.phase;
        EXPECT_EQ(stageMood(s), c.mood) << c.tag;
        EXPECT_EQ(headingConnected(s), c.heading) << c.tag;
        EXPECT_EQ(statusIndicator(s), c.indicator) << c.tag;
        EXPECT_EQ(statusFailureLine(s).has_value(), c.failureLine) << c.tag;
        // The title passes through from the state in every row except during a recovery, which
        // replaces it; even the failed rows keep it.
        EXPECT_EQ(statusTitle(s), c.recovering ? "正在恢复连接" : "Mac 模式 · 已核验") << c.tag;
    }
    EXPECT_EQ(indicatorSymbol(Indicator::failure), "exclamationmark.circle");
    EXPECT_EQ(indicatorSymbol(Indicator::link), "link");
    EXPECT_EQ(indicatorSymbol(Indicator::verified), "checkmark.circle.fill");

    auto s = realState();
    EXPECT_EQ(stageLeftName(s), "你的 iPad");
    s.deviceName = "客厅 iPad";
    EXPECT_EQ(stageLeftName(s), "客厅 iPad");
}

// An unknown Sidecar link counts as not connected, so the guidance stays visible until a
// connection is confirmed. A recovery hides it even while the link is down.
TEST(DashboardOverview, GuidanceShowsOnlyWithoutSidecarAndOutsideARecovery) {
    auto s = realState();
    s.ipadGuidanceNotice = "已切换到 iPad 模式。";
    for (const auto& [sidecar, recovering, shown] :
         {std::tuple{LinkState::disconnected, false, true}, std::tuple{LinkState::unknown, false, true},
          std::tuple{LinkState::connected, false, false}, std::tuple{LinkState::disconnected, true, false}}) {
        s.snapshot.sidecar = sidecar;
        s.recoveryActive = recovering;
        EXPECT_EQ(statusGuidanceLine(s).has_value(), shown) << core::rawValue(sidecar) << recovering;
    }
    // The fresh state has no guidance text, so nothing is shown whatever the link says.
    s = realState();
    EXPECT_FALSE(statusGuidanceLine(s));
}

TEST(DashboardOverview, TheReadinessNoteNamesTheFirstMissingFlag) {
    struct Case {
        shared::LauncherReadiness readiness;
        std::optional<std::string> note;
    };
    // Each of the first four rows sets one more flag than the row before, and the note moves on to
    // the next gap. With the first two set and the third and fourth missing, it names the third,
    // so a user is led through the steps one at a time. The last row clears only the fifth flag
    // and gets no note: that flag does not count here.
    for (const Case& c : {
             Case{{false, false, false, false, true}, "请先在 Mac 完成 iPad 选择与配置。"},
             Case{{true, false, false, false, true}, "请在 Mac 的“设备与连接”中启用登录后自动打开。"},
             Case{{true, true, false, false, true}, "请在 Mac 开启“登录后恢复 Mac 画面”。"},
             Case{{true, true, true, false, true}, "请先在 Mac 成功连接一次“Mac 模式”，再使用自动接力。"},
             Case{{true, true, true, true, false}, std::nullopt},
         }) {
        auto s = realState();
        s.readiness = c.readiness;
        EXPECT_EQ(readinessNote(s), c.note);
        // The same state is reused with demo switched on, so the rows that just had a note show
        // that demo mode suppresses it.
        s.demo = true;
        EXPECT_FALSE(readinessNote(s)) << "no note in demo mode";
    }
}

TEST(DashboardOverview, NoticeRowForBothSeveritiesAndTheReadIssue) {
    auto s = realState();
    EXPECT_FALSE(noticeRow(s));
    // The expected row lists, in order, whether it is a banner, its text, whether it needs
    // attention, its symbol and a second text. For a normal notice the second text equals the
    // first; for attention it gains a spoken-style prefix, so the severity is not carried by
    // symbol alone.
    s.notice = {"配置已重新读取，连接尚未改变。", UserNoticeSeverity::normal};
    EXPECT_EQ(noticeRow(s), (NoticeRow{false, "配置已重新读取，连接尚未改变。", false, "info.circle",
                                       "配置已重新读取，连接尚未改变。"}));
    s.notice = {"请先完成当前操作，再恢复连接。", UserNoticeSeverity::attention};
    EXPECT_EQ(noticeRow(s), (NoticeRow{false, "请先完成当前操作，再恢复连接。", true, "exclamationmark.triangle.fill",
                                       "需要注意：请先完成当前操作，再恢复连接。"}));
    // The attention notice is still set, so the banner proves that the read problem takes
    // precedence over it.
    s.configurationReadIssue = "暂时无法读取已保存的配置。";
    const auto banner = noticeRow(s);
    ASSERT_TRUE(banner);
    EXPECT_TRUE(banner->banner);
    EXPECT_EQ(banner->text, "暂时无法读取已保存的配置。");
    EXPECT_EQ(banner->symbol, "exclamationmark.triangle");
}

// Runs every pairing of observed mode and availability, which shows that the two are independent:
// the outline depends only on the mode, and the enabled flag only on availability.
TEST(DashboardCards, OutlineAndEnablementOfEveryCardAndRecoveryButton) {
    for (const auto observed : {std::optional<DriftMode>(), std::optional(DriftMode::mac), std::optional(DriftMode::ipad)}) {
        for (const bool available : {true, false}) {
            auto s = realState();
            s.observedMode = observed;
            s.modeActionsAvailable = available;
            const auto cards = modeCards(s);
            EXPECT_EQ(cards[0].title, "Mac 模式");
            EXPECT_EQ(cards[1].icon, "ipad.landscape");
            EXPECT_EQ(cards[2].subtitle, "让 Mac 进入睡眠");
            EXPECT_EQ(cards[2].key, "⌘ 3");
            for (const auto& card : cards) {
                // This compares an optional with a value, so with no observed mode it is false for
                // each card and none may be outlined.
                EXPECT_EQ(card.outlined, observed == card.mode);
                EXPECT_EQ(card.enabled, available);
            }
            EXPECT_FALSE(cards[2].outlined) << "the sleep card is never outlined";
        }
    }
    // Only the open sheet varies here. Restore and release are off while it is open; stop stays
    // available so that a running recovery can still be ended.
    for (const bool sheet : {false, true}) {
        auto s = realState();
        s.showSetup = sheet;
        const auto buttons = recoveryButtons(s);
        EXPECT_EQ(buttons[0].title, "恢复 Mac 画面");
        EXPECT_EQ(buttons[0].keyHint, "⌃⌥⌘R");
        EXPECT_EQ(buttons[0].note, "重新接通画面");
        EXPECT_EQ(buttons[1].title, "停止恢复");
        EXPECT_EQ(buttons[2].icon, "ipad.and.arrow.forward");
        EXPECT_EQ(buttons[0].enabled, !sheet);
        EXPECT_TRUE(buttons[1].enabled) << "stop is never disabled";
        EXPECT_EQ(buttons[2].enabled, !sheet);
    }
}

// The first loop gives both links the same state, and only a connected link counts as ready:
// disconnected and unknown differ in text but not in readiness.
TEST(DashboardConditions, TilesForEachLinkStateAndSpareDisplayWish) {
    for (const auto link : {LinkState::connected, LinkState::disconnected, LinkState::unknown}) {
        auto s = realState();
        s.snapshot.sidecar = link;
        s.snapshot.universal = link;
        const auto tiles = conditionTiles(s);
        const char* text = link == LinkState::connected ? "已连接" : link == LinkState::disconnected ? "未连接" : "待检查";
        EXPECT_EQ(tiles[0].title, "随航画面");
        EXPECT_EQ(tiles[0].stateText, text);
        EXPECT_EQ(tiles[1].stateText, text);
        EXPECT_EQ(tiles[0].ready, link == LinkState::connected);
        EXPECT_EQ(tiles[1].ready, link == LinkState::connected);
    }
    struct Spare {
        bool demo;
        std::optional<bool> wish;
        bool virtualReady;
        const char* text;
        bool ready;
    };
    // With real devices, an unset wish counts as wanting the spare display, so a ready one reads
    // as ready. A wish of false wins over a display that is ready and reads as closed. In demo
    // mode the wish is ignored: the same false gives ready or unchecked according to the display
    // alone.
    for (const Spare& c : {Spare{false, std::nullopt, true, "已就绪", true}, Spare{false, true, false, "待检查", false},
                           Spare{false, false, true, "已关闭", false}, Spare{true, false, true, "已就绪", true},
                           Spare{true, false, false, "待检查", false}}) {
        auto s = realState();
        s.demo = c.demo;
        s.spareDisplayEnabled = c.wish;
        s.snapshot.virtualReady = c.virtualReady;
        // Both flags move together in this table. The fourth tile is independent of the wish: in
        // the row with the spare display switched off it still reads as verified.
        s.snapshot.layoutReady = c.virtualReady;
        const auto tiles = conditionTiles(s);
        EXPECT_EQ(tiles[2].stateText, c.text);
        EXPECT_EQ(tiles[2].ready, c.ready);
        EXPECT_EQ(tiles[3].stateText, c.virtualReady ? "已核验" : "待检查");
    }
}

TEST(DashboardConditions, ActionsFollowEachFlag) {
    struct Case {
        const char* tag;
        // A plain function pointer is enough because the lambdas capture nothing; each one changes
        // the single flag its row is about.
        void (*change)(DashboardState&);
        bool actions, diagnose;
    };
    // The two results part in two rows. A configuration that cannot be read blocks the connection
    // actions but leaves the diagnosis available to look into it, while a running diagnosis blocks
    // only a second one. Recovery, busy and the open sheet block both.
    for (const Case& c : {
             Case{"idle", [](DashboardState&) {}, true, true},
             Case{"read issue", [](DashboardState& s) { s.configurationReadIssue = "x"; }, false, true},
             Case{"recovery", [](DashboardState& s) { s.recoveryActive = true; }, false, false},
             Case{"busy", [](DashboardState& s) { s.busy = true; }, false, false},
             Case{"sheet", [](DashboardState& s) { s.showSetup = true; }, false, false},
             Case{"diagnosing", [](DashboardState& s) { s.diagnosisBusy = true; }, true, false},
         }) {
        // Every case starts from a new state, so no flag carries over from the row before.
        auto s = realState();
        c.change(s);
        EXPECT_EQ(connectionActionsEnabled(s), c.actions) << c.tag;
        EXPECT_EQ(diagnoseEnabled(s), c.diagnose) << c.tag;
    }
}

// Two conditions must hold together: the link needs verifying and an observation time exists. The
// steps add the first to the second, then take the time away, so each is seen missing once.
TEST(DashboardConditions, LastSeenOnlyWhileUniversalControlNeedsVerifyingAndChecklistSymbols) {
    auto s = realState();
    s.snapshot.universalObservedAt = Date{700000000};
    EXPECT_FALSE(lastSeenConnected(s));
    s.universalNeedsVerification = true;
    EXPECT_EQ(lastSeenConnected(s), Date{700000000});
    s.snapshot.universalObservedAt.reset();
    EXPECT_FALSE(lastSeenConnected(s));

    using S = core::ConnectionCondition::State;
    EXPECT_EQ(conditionSymbol(S::passed), "checkmark.circle.fill");
    EXPECT_EQ(conditionColor(S::passed), "teal");
    EXPECT_EQ(conditionSymbol(S::attention), "exclamationmark.circle");
    EXPECT_EQ(conditionColor(S::attention), "orange");
    EXPECT_EQ(conditionSymbol(S::unknown), "questionmark.circle");
    EXPECT_EQ(conditionColor(S::unknown), "secondary");
}

// The fraction is cut and not rounded, so 59.999 gives 59 and the display never runs ahead of the
// clock. Negative values, NaN and both infinities give 0. Finite values beyond the 64-bit range,
// such as 9.3e18 against a maximum of about 9.22e18, are held at the maximum, because casting them
// directly would be undefined in C++.
TEST(DashboardRecoveryPanel, WholeSecondsAreCutAndBadValuesReadSafely) {
    constexpr auto maximum = std::numeric_limits<std::int64_t>::max();
    constexpr double infinity = std::numeric_limits<double>::infinity();
    for (const auto& [seconds, whole] :
         {std::pair{0.0, std::int64_t(0)}, std::pair{12.9, std::int64_t(12)}, std::pair{12.4, std::int64_t(12)},
          std::pair{59.999, std::int64_t(59)}, std::pair{-1.0, std::int64_t(0)}, std::pair{-0.5, std::int64_t(0)},
          std::pair{std::nan(""), std::int64_t(0)}, std::pair{infinity, std::int64_t(0)},
          std::pair{-infinity, std::int64_t(0)}, std::pair{1e300, maximum}, std::pair{9.3e18, maximum}})
        EXPECT_EQ(wholeSeconds(seconds), whole) << seconds;
}

TEST(DashboardRecoveryPanel, PresentInEveryStateButIdleWithItsTitleAndLines) {
    auto s = realState();
    EXPECT_FALSE(recoveryPanelShown(s));
    // Every listed state shows the panel, including the finished ones; only the default checked
    // above hides it. The loop leaves "failed" in place, and the lines below read the same state.
    for (const char* state : {"waiting", "checking", "stable", "cancelled", "failed"}) {
        s.recovery.state = state;
        EXPECT_TRUE(recoveryPanelShown(s)) << state;
    }
    // No trigger has been set yet, so the title uses the wake wording as its default.
    EXPECT_EQ(recoveryTitle(s), "连接恢复 · 唤醒");
    s.recovery.trigger = "全局快捷键";
    EXPECT_EQ(recoveryTitle(s), "连接恢复 · 全局快捷键");
    EXPECT_EQ(unlockWaitLine(s), "等待解锁 0 秒 · 重连 0/3");
    // This line depends on a status being present, unlike the wait line above, which shows zeros
    // when nothing has been recorded.
    EXPECT_FALSE(unlockDisplayLine(s));
    // Traces the cut through the text: 12.9 and 12.4 both appear as 12. The limits of 60 seconds
    // and 3 attempts come with the line and not from the state.
    s.recovery.unlockWaitSeconds = 12.9;
    s.recovery.attempts = 2;
    s.recovery.unlockDisplay = core::UnlockDisplayStatus{};
    s.recovery.unlockDisplay->elapsedSeconds = 12.4;
    s.recovery.unlockDisplay->attempts = 1;
    EXPECT_EQ(unlockWaitLine(s), "等待解锁 12 秒 · 重连 2/3");
    EXPECT_EQ(unlockDisplayLine(s), "准备画面 12/60 秒 · 尝试 1/3");
    // A time that is not a number reads as 0 and leaves the rest of the line intact.
    s.recovery.unlockDisplay->elapsedSeconds = std::nan("");
    EXPECT_EQ(unlockDisplayLine(s), "准备画面 0/60 秒 · 尝试 1/3");
}

TEST(DashboardFailureCard, FirstActionWarningAndEnablementByCodeAndState) {
    struct Case {
        const char* code;
        FirstAction action;
        bool warning;
    };
    // Codes are matched with their case: the lower-case spelling of the missing-record code is an
    // unknown code, so it gets the plain retry and no spare display warning.
    for (const Case& c : {Case{"VIRTUAL_RECORD_MISSING", FirstAction::repairRecord, true},
                          Case{"VIRTUAL_SIZE_MISMATCH", FirstAction::reviewRatio, true},
                          Case{"DEMO_TIMEOUT", FirstAction::retry, false}, Case{"virtual_record_missing", FirstAction::retry, false}}) {
        EXPECT_EQ(firstAction(json::fromRaw<FailureCode>(c.code)), c.action) << c.code;
        EXPECT_EQ(isSpareDisplayFailure(json::fromRaw<FailureCode>(c.code)), c.warning) << c.code;
    }
    EXPECT_EQ(firstActionTitle(FirstAction::repairRecord), "修复备用屏幕记录");
    EXPECT_EQ(firstActionTitle(FirstAction::reviewRatio), "核对备用屏幕比例");
    EXPECT_EQ(firstActionTitle(FirstAction::retry), "重试上次操作");

    struct Flags {
        const char* tag;
        void (*change)(DashboardState&);
        bool repair, review, retry, restore;
    };
    // Repair, review and retry are three forms of the same first button, each with its own
    // conditions; restore is a separate one. A recovery blocks all three but leaves restore on,
    // even while busy, whereas busy alone turns restore off. A diagnosis blocks repair and review
    // but not retry. The open sheet blocks only repair, and having no earlier request blocks only
    // retry.
    for (const Flags& f : {
             Flags{"idle", [](DashboardState&) {}, true, true, true, true},
             Flags{"recovery", [](DashboardState& s) { s.recoveryActive = true; }, false, false, false, true},
             Flags{"recovery while busy", [](DashboardState& s) { s.recoveryActive = s.busy = true; }, false, false, false, true},
             Flags{"busy", [](DashboardState& s) { s.busy = true; }, false, false, false, false},
             Flags{"diagnosing", [](DashboardState& s) { s.diagnosisBusy = true; }, false, false, true, true},
             Flags{"sheet", [](DashboardState& s) { s.showSetup = true; }, false, true, true, true},
             Flags{"nothing requested", [](DashboardState& s) { s.lastRequested.reset(); }, true, true, false, true},
         }) {
        auto s = realState();
        // Set before the row's change runs, so that the last row can clear it again; without a
        // request there would be nothing to retry in any row.
        s.lastRequested = DriftMode::mac;
        f.change(s);
        // Only the failure is exchanged between the next three checks, so the same flags are
        // judged once for each form of the first action.
        s.failure = failureWith("VIRTUAL_RECORD_MISSING");
        EXPECT_EQ(firstActionEnabled(s), f.repair) << f.tag;
        s.failure = failureWith("VIRTUAL_SIZE_MISMATCH");
        EXPECT_EQ(firstActionEnabled(s), f.review) << f.tag;
        s.failure = failureWith("DEMO_TIMEOUT");
        EXPECT_EQ(firstActionEnabled(s), f.retry) << f.tag;
        EXPECT_EQ(restoreEnabled(s), f.restore) << f.tag;
    }
}

TEST(DashboardLogAndOverlay, TheLastFiveEventsAndTheOverlayInItsThreePhases) {
    auto s = realState();
    EXPECT_TRUE(logEvents(s).empty());
    // Seven events against a limit of five: 1 and 2 fall away, and 3 to 7 remain in their original
    // order with the newest last.
    for (int i = 1; i <= 7; ++i) s.events.emplace_back("事件 " + std::to_string(i), Date{double(i)});
    const auto shown = logEvents(s);
    ASSERT_EQ(shown.size(), 5u);
    EXPECT_EQ(shown.front().message, "事件 3");
    EXPECT_EQ(shown.back().message, "事件 7");

    struct Case {
        Phase phase;
        const char* title;
        const char* note;
    };
    // The overlay starts with the switch to sleep, before the Mac sleeps. The title differs in
    // each phase, while the note changes only once, after the switch, from what is about to happen
    // to what the user can do.
    for (const Case& c : {Case{Phase::switching(DriftMode::sleep), "正在收起", "随航即将结束，Mac 随后睡眠。"},
                          Case{Phase::sleepRequested(), "正在等待 Mac 睡眠", "回到 iPad 后，可以直接锁屏。"},
                          Case{Phase::sleeping(), "Mac 正在睡眠", "回到 iPad 后，可以直接锁屏。"}}) {
        s.phase = c.phase;
        EXPECT_TRUE(sleepOverlayShown(s));
        EXPECT_EQ(sleepOverlayTitle(s), c.title);
        EXPECT_EQ(sleepOverlayNote(s), c.note);
    }
    // The near misses matter most here. A switch to another mode does not count although it is the
    // same kind of phase, and neither does a ready phase whose mode is sleep: the mode or the
    // phase alone is not enough.
    for (const auto& phase : {Phase::idle(), Phase::ready(DriftMode::mac), Phase::ready(DriftMode::sleep), Phase::failed(),
                              Phase::switching(DriftMode::mac), Phase::switching(DriftMode::ipad)}) {
        s.phase = phase;
        EXPECT_FALSE(sleepOverlayShown(s)) << phase.title();
    }
    s = realState();
    EXPECT_TRUE(busyControlsEnabled(s));
    s.busy = true;
    EXPECT_FALSE(busyControlsEnabled(s));
    // Busy is cleared before the recovery is set, so each of the two is shown to disable the
    // controls by itself.
    s.busy = false;
    s.recoveryActive = true;
    EXPECT_FALSE(busyControlsEnabled(s));
}

}  // namespace
}  // namespace zd::controller::dashboard
