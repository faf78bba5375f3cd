// The bundle's demo controller after its setup, clicked through as a person does: every mode card
// and its shortcut, the connection details with their checks, the manual recovery, the failure
// card's actions over the demo's faults, the event log, every item of the window's menus and of
// the tray's menu, and "退出Orvo 助手".
#include <gtest/gtest.h>

#include <X11/keysym.h>

#include <algorithm>
#include <functional>
#include <regex>
#include <sstream>

#include "SimWorld/SimStore.hpp"
#include "SimWorld/Workspace.hpp"
#include "Support/Json.hpp"
#include "Support/SafeFile.hpp"
#include "Tests/Walkthrough/WalkthroughSession.hpp"

namespace zd::testing {
namespace {

constexpr const char* displaysPane = "x-apple.systempreferences:com.apple.Displays-Settings.extension";

class DemoDashboardWalkthrough : public ::testing::Test {
protected:
    void SetUp() override {
        ZD_OPEN_WALKTHROUGH(session);
    }

    static constexpr const char* main = WalkthroughSession::mainTitle;
    void shortcut(unsigned long key) { session.key({XK_Control_L}, key, main); }
    bool sleepOverlay() { return session.shows("正在等待 Mac 睡眠"); }
    // The action switches to the mode and the switch is verified.
    bool switches(const std::string& mode, const std::function<void()>& action) {
        return session.recordsAfter(WalkthroughSession::verified(mode), action);
    }
    std::vector<std::string> opened() {
        return sim::SimStore(session.environment().at("ZENDRIFT_SIM_ROOT")).get<sim::WorkspaceState>().opened;
    }

    WalkthroughSession session{"demo-dashboard"};
};

TEST_F(DemoDashboardWalkthrough, EveryControlOfTheDashboardAndTheMenus) {
    // The key the help menu's item forgets; the demo would never ask otherwise.
    const auto defaults = session.home() / ".config" / "zendrift" / "user-defaults.json";
    std::filesystem::create_directories(defaults.parent_path());
    files::writeFileAtomic(defaults, R"({"ipadModeGuidanceSuppressed": true})");
    // Times as the C locale writes them: its own short format has seconds.
    session.extraEnvironment["LC_ALL"] = "";
    session.extraEnvironment["LC_TIME"] = "C.UTF-8";
    // A desktop without settings of its own, as a bare window manager on a private display.
    session.extraEnvironment["XDG_CURRENT_DESKTOP"] = "";
    ASSERT_NO_FATAL_FAILURE(session.start(WalkthroughSession::bundleProgram("zendrift-controller"), {"--demo"}));
    ASSERT_TRUE(session.pressButton("下一步"));
    ASSERT_TRUE(session.pressButton("下一步"));
    ASSERT_TRUE(switches("Mac 模式", [&] { ASSERT_TRUE(session.pressButton("开始演示")); }));

    // The mode cards, then their shortcuts; the stow covers the window until Mac mode is chosen.
    const auto card = [&](const std::string& title) {
        return session.press({.role = "push button", .nameContains = title + "，", .window = main});
    };
    EXPECT_TRUE(switches("iPad 模式", [&] { ASSERT_TRUE(card("iPad 模式")); }));
    EXPECT_TRUE(switches("Mac 模式", [&] { ASSERT_TRUE(card("Mac 模式")); }));
    ASSERT_TRUE(card("收起设备"));
    EXPECT_TRUE(session.waitUntil([&] { return sleepOverlay(); })) << "no sleep overlay";
    session.snapshot("sleep-overlay");
    EXPECT_TRUE(switches("Mac 模式", [&] { shortcut(XK_1); }));
    EXPECT_TRUE(session.waitUntil([&] { return !sleepOverlay(); }));
    EXPECT_TRUE(switches("iPad 模式", [&] { shortcut(XK_2); }));
    shortcut(XK_3);
    EXPECT_TRUE(session.waitUntil([&] { return sleepOverlay(); })) << "⌘3 did not stow";
    EXPECT_TRUE(switches("Mac 模式", [&] { shortcut(XK_1); }));
    EXPECT_TRUE(session.statusSays("Mac 模式")) << "the control tool tells another story";

    // The connection details: the tiles, a fresh look, the diagnosis' checklist.
    ASSERT_TRUE(session.scrollAndPress({.role = "push button", .name = "连接详情与诊断"}));
    EXPECT_TRUE(session.scrollTo({.role = "label", .name = "随航画面"}));
    ASSERT_TRUE(session.scrollAndPress({.role = "push button", .name = "重新检查"}));
    EXPECT_TRUE(session.scrollTo({.role = "label", .name = "已核验"}));
    ASSERT_TRUE(session.scrollAndPress({.role = "push button", .name = "检查连接条件"}));
    ASSERT_TRUE(session.scrollAndPress({.role = "push button", .name = "连接条件 · 已读取与待确认"}));
    EXPECT_TRUE(session.scrollTo({.role = "label", .name = "Mac 会话已解锁"})) << "the checklist has no rows";
    session.snapshot("connection-details");

    // "等待并恢复" starts a recovery the panel follows; its stop button ends it while it runs, so it
    // is pressed at once (the demo's recovery ends by itself after 15 stable seconds).
    ASSERT_TRUE(session.scrollAndPress({.role = "push button", .name = "等待并恢复"}));
    ASSERT_TRUE(session.scrollAndPress({.role = "push button", .name = "停止恢复 · ⌃⌥⌘S"}));
    EXPECT_TRUE(session.scrollTo({.role = "label", .name = "连接恢复 · 手动等待"}));
    EXPECT_TRUE(session.scrollTo({.role = "label", .name = "自动恢复已停止，现有连接保持当前状态。"}));
    EXPECT_TRUE(session.gone({.role = "push button", .name = "停止恢复 · ⌃⌥⌘S"}));
    ASSERT_TRUE(session.scrollAndPress({.role = "push button", .name = "恢复详情"}));
    EXPECT_TRUE(session.scrollTo({.role = "label", .nameContains = "等待解锁 "}));
    session.snapshot("recovery-panel");

    // A demo fault makes Mac mode fail: the failure card and its three actions.
    const auto failSidecar = [&] {
        ASSERT_TRUE(session.scrollTo({.role = "combo box", .name = "故障场景"}));
        ASSERT_TRUE(session.choose("故障场景", "随航连接失败"));
        ASSERT_TRUE(switches("iPad 模式", [&] { shortcut(XK_2); }));
        shortcut(XK_1);
        ASSERT_TRUE(session.scrollTo({.role = "label", .name = "DEMO_TIMEOUT"})) << "no failure card";
    };
    const auto heal = [&] {
        ASSERT_TRUE(session.scrollTo({.role = "combo box", .name = "故障场景"}));
        ASSERT_TRUE(session.choose("故障场景", "正常连接"));
    };
    ASSERT_NO_FATAL_FAILURE(failSidecar());
    ASSERT_TRUE(session.scrollTo({.role = "push button", .name = "重试上次操作"}));
    session.snapshot("failure-card");
    const auto before = opened().size();
    ASSERT_TRUE(session.pressButton("打开显示器设置"));
    EXPECT_TRUE(session.waitUntil([&] {
        const auto o = opened();
        return o.size() > before && o.back() == displaysPane;
    })) << "the Displays settings were not opened";
    // Nothing here shows them: the notice says what to do instead, and the journal has the attempt.
    EXPECT_TRUE(session.scrollTo(
        {.name = "需要注意：无法打开显示器设置：当前桌面没有可用的显示器设置。请用桌面自带的显示设置或 xrandr 调整显示器。"}));
    EXPECT_TRUE(session.waitUntil([&] {
        return session.journal().find(R"("settings.open")") != std::string::npos &&
               session.journal().find("page=com.apple.Displays-Settings.extension; opener=none") != std::string::npos;
    })) << "no attempt in the journal";
    session.snapshot("display-settings-notice");
    // Retried with the fault still chosen it fails again; without it, it succeeds.
    EXPECT_TRUE(session.recordsAfter("开始：Mac 模式", [&] {
        ASSERT_TRUE(session.scrollAndPress({.role = "push button", .name = "重试上次操作"}));
    }));
    EXPECT_TRUE(session.scrollTo({.role = "label", .name = "DEMO_TIMEOUT"})) << "the retry's failure is not shown";
    ASSERT_NO_FATAL_FAILURE(heal());
    EXPECT_TRUE(switches("Mac 模式", [&] {
        ASSERT_TRUE(session.scrollAndPress({.role = "push button", .name = "重试上次操作"}));
    }));
    EXPECT_TRUE(session.gone({.role = "label", .name = "DEMO_TIMEOUT"}));
    // "恢复 Mac 画面" restores the screen through a recovery of its own.
    ASSERT_NO_FATAL_FAILURE(failSidecar());
    ASSERT_NO_FATAL_FAILURE(heal());
    ASSERT_TRUE(session.scrollTo({.role = "label", .name = "DEMO_TIMEOUT"}));
    const std::string stable = "已连续复查至少 15 秒，Mac 模式恢复完成。";
    const int stableBefore = session.eventCount(stable);
    ASSERT_TRUE(session.pressButton("恢复 Mac 画面", main));
    EXPECT_TRUE(session.scrollTo({.role = "label", .name = "连接恢复 · 恢复画面"}));
    EXPECT_TRUE(session.gone({.role = "label", .name = "DEMO_TIMEOUT"}));
    // It ends by itself once Mac mode has held for its checks (the journal says so: the panel may
    // have let the ended recovery go by the time a loaded machine looks).
    EXPECT_TRUE(session.waitForEvent(stable, stableBefore + 1, std::chrono::seconds(60)));

    // A missing spare display fails the switch to iPad mode and leaves Mac mode as it was: the
    // restore finds Mac mode verified and only watches it. Until it has held, the panel says it is
    // not judged stable yet and the card stays; once it has, the card goes.
    ASSERT_TRUE(session.scrollTo({.role = "combo box", .name = "故障场景"}));
    ASSERT_TRUE(session.choose("故障场景", "虚拟屏幕缺失"));
    shortcut(XK_2);
    ASSERT_TRUE(session.scrollTo({.role = "label", .name = "VIRTUAL_SCREEN_MISSING"})) << "no failure card";
    ASSERT_TRUE(session.pressButton("恢复 Mac 画面", main));
    EXPECT_TRUE(session.waitForText("连接已恢复，正在持续复查；暂未判定稳定。"));
    EXPECT_TRUE(session.waitForEvent(stable, stableBefore + 2, std::chrono::seconds(60)));
    EXPECT_TRUE(session.gone({.role = "label", .name = "VIRTUAL_SCREEN_MISSING"})) << "the card outlived the restore";
    EXPECT_TRUE(session.scrollTo({.role = "label", .name = stable}));
    session.snapshot("restored-beside-no-card");
    ASSERT_NO_FATAL_FAILURE(heal());

    // The event log holds the last steps.
    ASSERT_TRUE(session.scrollAndPress({.role = "push button", .name = "操作记录"}));
    EXPECT_TRUE(session.scrollTo({.role = "label", .name = "已连续复查至少 15 秒，Mac 模式恢复完成。"}))
        << "the log lacks the last step";
    // Each event at its hour and minute, without seconds.
    ASSERT_TRUE(session.scrollToEnd());
    {
        std::istringstream lines(session.tree().allText(session.pid()));
        const std::regex hoursAndMinutes("[0-9]{1,2}:[0-9]{2}"), withSeconds("[0-9]{1,2}:[0-9]{2}:[0-9]{2}");
        int times = 0;
        for (std::string line; std::getline(lines, line);) {
            times += std::regex_match(line, hoursAndMinutes);
            EXPECT_FALSE(std::regex_match(line, withSeconds)) << "a time with seconds: " << line;
        }
        EXPECT_GE(times, 5) << "the log's five events have no times";
    }
    session.snapshot("event-log");

    // Every item of the window's "连接" menu.
    const auto fromMenu = [&](const std::string& item) { return session.chooseFromMenu("连接", item); };
    EXPECT_TRUE(switches("iPad 模式", [&] { ASSERT_TRUE(fromMenu("iPad 模式")); }));
    ASSERT_TRUE(fromMenu("收起设备"));
    EXPECT_TRUE(session.waitUntil([&] { return sleepOverlay(); }));
    EXPECT_TRUE(switches("Mac 模式", [&] { ASSERT_TRUE(fromMenu("Mac 模式")); }));
    const struct {
        const char* item;
        const char* event;
    } recoveries[] = {
        {"恢复 Mac 画面 · ⌃⌥⌘R", "按钮：恢复 Mac 画面"},
        {"停止恢复 · ⌃⌥⌘S", "按钮：停止恢复"},
        {"释放 iPad · ⌃⌥⌘I", "按钮：释放 iPad"},
        {"进入 iPad 模式 · ⌃⌥⌘P", "按钮：进入 iPad 模式"},
    };
    // Each one's result is awaited before the next, as a person waits for it: a command asked for
    // while the one before still runs is refused.
    const auto idle = [&] {
        Json last;
        return session.statusUntil([](const Json& reply) { return reply.contains("busy") && !reply.value("busy", true); },
                                   last);
    };
    for (const auto& r : recoveries) {
        SCOPED_TRACE(r.item);
        EXPECT_TRUE(session.recordsAfter(r.event, [&] { ASSERT_TRUE(fromMenu(r.item)); }));
        EXPECT_TRUE(idle()) << "the controller stayed busy";
    }
    EXPECT_TRUE(session.statusSays("iPad 模式")) << "进入 iPad 模式 did not switch";
    ASSERT_TRUE(fromMenu("设备与连接…"));
    EXPECT_TRUE(session.waitForText("设置 Orvo 助手"));
    session.key({}, XK_Escape, main);
    EXPECT_TRUE(session.gone({.role = "heading", .name = "设置 Orvo 助手"}));

    // The help menu: the help window, and the iPad-mode guidance asked for again.
    ASSERT_TRUE(session.chooseFromMenu("帮助", "Orvo 助手帮助"));
    EXPECT_TRUE(session.waitForWindow("Orvo 助手帮助"));
    session.display().requestClose(*session.shownWindow("Orvo 助手帮助"));
    EXPECT_TRUE(session.waitForNoWindow("Orvo 助手帮助"));
    ASSERT_TRUE(session.chooseFromMenu("帮助", "重新显示 iPad 模式切换说明"));
    EXPECT_TRUE(session.waitUntil([&] {
        const auto stored = json::parse(files::readFileIfExists(defaults, 1 << 16).value_or("{}"));
        return !stored.contains("ipadModeGuidanceSuppressed");
    })) << "the guidance stays suppressed";

    // Every item of the tray's menu: from its top the three modes, from its bottom the four
    // recoveries and the main window.
    EXPECT_TRUE(switches("Mac 模式", [&] { session.chooseFromTray(1); }));
    EXPECT_TRUE(switches("iPad 模式", [&] { session.chooseFromTray(2); }));
    session.chooseFromTray(3);
    EXPECT_TRUE(session.waitUntil([&] { return sleepOverlay(); }));
    EXPECT_TRUE(switches("Mac 模式", [&] { session.chooseFromTray(1); }));
    // From the bottom, past the disabled update check: a recovery disables the mode items above.
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(recoveries[i].item);
        EXPECT_TRUE(session.recordsAfter(recoveries[i].event, [&] { session.chooseFromTray(i - 6); }));
    }
    session.display().requestClose(*session.shownWindow(main));
    ASSERT_TRUE(session.waitForNoWindow(main));
    session.chooseFromTray(-2);
    EXPECT_TRUE(session.waitForWindow(main));

    // The application menu: no feed, so no update check; "退出Orvo 助手" ends the program.
    ASSERT_TRUE(session.press({.role = "menu bar", .name = "Orvo 助手", .window = main}));
    const auto check = session.await({.role = "menu item", .name = "检查更新…"});
    ASSERT_TRUE(check);
    EXPECT_FALSE(session.tree().enabled(*check));
    session.snapshot("application-menu");
    ASSERT_TRUE(session.press({.role = "menu item", .name = "退出Orvo 助手"}));
    const auto end = session.controller().wait(std::chrono::seconds(30));
    EXPECT_TRUE(session.controller().finished()) << "退出Orvo 助手 did not end the controller";
    EXPECT_EQ(end.status, 0) << end.err.substr(end.err.size() > 3000 ? end.err.size() - 3000 : 0);
}

}  // namespace
}  // namespace zd::testing
