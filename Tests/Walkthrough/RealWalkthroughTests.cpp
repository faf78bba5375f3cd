// The bundle's controller in real mode over the simulated world (one Sidecar iPad, x11vnc as the
// screen-sharing server, the service script installing into a temporary system root), from a
// first start: the wizard finds the iPad, "生成配对码" opens the pairing window, a simulated iPad
// redeems the code read from the screenshot of that window, and the finished wizard shows the Mac
// on it; the settings, below the menu bar in the window at its smallest, list the paired iPad and
// take Escape and Return; the tip of "移除所有 iPad 并停止无线服务" stays off its question, and rights
// refused for it say so under it; and "退出" ends the program with status 0.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include <X11/keysym.h>

#include <QColor>
#include <QImage>

#include "SimWorld/Workspace.hpp"
#include "Support/Json.hpp"
#include "Support/SafeFile.hpp"
#include "Tests/Fixtures/FileChecks.hpp"
#include "Tests/Fixtures/FakeIPad.hpp"
#include "Tests/Fixtures/QRScan.hpp"
#include "Tests/Walkthrough/RealWorldWalkthrough.hpp"

namespace zd::testing {
namespace {

class RealWalkthrough : public RealWorldWalkthrough {
protected:
    RealWalkthrough() : RealWorldWalkthrough("real") {}
    void TearDown() override {
        if (!session.running()) return;
        session.controller().signal(SIGTERM);
        session.controller().wait(std::chrono::seconds(20));
    }
    bool wizardShown() { return session.shows("设置 Orvo 助手"); }
    void macMode() {
        ASSERT_TRUE(session.waitForIdle());
        EXPECT_TRUE(session.recordsAfter(WalkthroughSession::verified("Mac 模式"),
                                         [&] { session.key({XK_Control_L}, XK_1, main); }));
        EXPECT_TRUE(targetConnected());
    }
    // Whether a record of the pairing registry names the iPad so.
    bool registryHolds(const std::string& name) const {
        std::error_code missing;
        for (const auto& e : std::filesystem::directory_iterator(registryFolder(), missing)) {
            const auto text = files::readFileIfExists(e.path(), 1 << 16).value_or("");
            if (text.find("\"" + name + "\"") != std::string::npos) return true;
        }
        return false;
    }
    std::string userDefault(const std::string& key) {
        const auto stored = json::parse(
            files::readFileIfExists(configHome() / "zendrift" / "user-defaults.json", 1 << 16).value_or("{}"));
        return stored.contains(key) && stored[key].is_string() ? stored[key].get<std::string>() : "";
    }

    std::filesystem::path configHome() { return session.environment().at("XDG_CONFIG_HOME"); }
    // The main window made that size through the window manager, once the program has taken it.
    bool resizeMainWindow(int width, int height) {
        const auto w = session.shownWindow(main);
        if (!w) return false;
        session.windows().resize(*w, width, height);
        return session.waitUntil([&] {
            const auto window = session.tree().window(session.pid(), main);
            const auto frame = window ? session.tree().bounds(*window) : std::nullopt;
            return frame && frame->width == width && frame->height == height;
        });
    }

    static constexpr const char* main = WalkthroughSession::mainTitle;
    using Query = WalkthroughSession::Query;
};

TEST_F(RealWalkthrough, TheFirstSetupPairsTheIPadThroughTheWindowOnScreen) {
    // A desktop with remote desktop settings: a stand-in for its settings program notes the page
    // it is asked for. Qt would take that desktop's look too; the walkthrough keeps the plain one.
    const auto desktopPrograms = session.home() / "desktop-bin";
    const auto settingsAsked = session.home() / "settings-asked";
    std::filesystem::create_directories(desktopPrograms);
    files::writeFileAtomic(desktopPrograms / "gnome-control-center",
                           "#!/bin/sh\necho \"$@\" > '" + settingsAsked.string() + "'\n");
    std::filesystem::permissions(desktopPrograms / "gnome-control-center", std::filesystem::perms::owner_all);
    session.extraEnvironment["XDG_CURRENT_DESKTOP"] = "GNOME";
    session.extraEnvironment["QT_QPA_PLATFORMTHEME"] = "generic";
    session.extraEnvironment["PATH"] = desktopPrograms.string() + ":" + std::getenv("PATH");
    ASSERT_NO_FATAL_FAILURE(session.start(WalkthroughSession::bundleProgram("zendrift-controller"), {}));
    const std::string ipad = worldConfiguration().deviceName;

    // Step 1 finds the world's iPad and takes the only one.
    ASSERT_TRUE(session.waitForText("1 / 3"));
    EXPECT_TRUE(session.waitForText(ipad, std::chrono::seconds(60)));
    EXPECT_TRUE(session.waitForText("已选择", std::chrono::seconds(60)));
    session.snapshot("wizard-step-1-ipad-found");
    ASSERT_TRUE(session.pressButton("下一步"));
    ASSERT_TRUE(session.waitForText("2 / 3"));

    // Step 2: once screen sharing answers, "生成配对码" opens the pairing window on the screen.
    ASSERT_TRUE(session.press({.role = "push button", .nameContains = "配对码", .window = WalkthroughSession::mainTitle}));
    ASSERT_TRUE(session.waitForWindow("Mac 配对码")) << "no pairing window";
    ASSERT_TRUE(session.waitForText("Mac 配对码"));
    // The code the person's iPad scans is the one on the screen.
    std::string code;
    for (int attempt = 0; attempt < 20 && code.rfind("orvo-pair-v2:", 0) != 0; ++attempt)
        code = scanQRCode(session.snapshot("pairing-window"));
    ASSERT_EQ(code.rfind("orvo-pair-v2:", 0), 0u) << code;
    EXPECT_NE(session.shownWindow("Mac 配对码"), std::nullopt);
    const auto paired = FakeIPad::pair(code, "客厅 iPad");
    ASSERT_TRUE(paired.invitation.deviceID);

    // Redeemed, the window says so; "返回设置" closes it and the wizard says the iPad is paired.
    ASSERT_TRUE(session.waitForText("配对成功", std::chrono::seconds(60)));
    session.snapshot("pairing-confirmed");
    ASSERT_TRUE(session.pressButton("返回设置", "Mac 配对码"));
    EXPECT_TRUE(session.waitForNoWindow("Mac 配对码"));
    ASSERT_TRUE(session.waitForText("iPad 已保存配对", std::chrono::seconds(60)));
    session.snapshot("wizard-step-2-paired");
    ASSERT_TRUE(session.pressButton("下一步"));
    ASSERT_TRUE(session.waitForText("3 / 3"));
    session.snapshot("wizard-step-3");
    ASSERT_TRUE(session.pressButton("在 iPad 上显示 Mac"));
    EXPECT_TRUE(session.waitUntil([&] { return !wizardShown(); }, std::chrono::seconds(90))) << "the wizard stayed";
    EXPECT_TRUE(session.waitUntil([&] { return targetConnected(); }, std::chrono::seconds(90))) << "Sidecar never connected";
    EXPECT_TRUE(session.lineSays("Mac 模式"));
    session.snapshot("dashboard-mac-mode");

    // The settings list the iPad as paired, below the menu bar in the window at its smallest;
    // Escape is "取消", Return is "完成".
    const auto settings = [&] { return session.tree().find(session.pid(), {.role = "push button", .name = "完成"}).has_value(); };
    ASSERT_TRUE(resizeMainWindow(820, 620));
    ASSERT_TRUE(session.press({.role = "push button", .name = "设备与连接", .window = main}));
    ASSERT_TRUE(session.waitUntil(settings)) << "设备与连接 opened no settings";
    ASSERT_TRUE(session.waitForText("客厅 iPad"));
    const auto cancel = session.await({.role = "push button", .name = "取消"});
    ASSERT_TRUE(cancel);
    ASSERT_TRUE(session.waitUntil([&] { return session.tree().enabled(*cancel); }));
    {
        const auto bar = session.await({.role = "menu bar", .name = "帮助", .window = main});
        const auto sheet = session.await({.role = "dialog", .window = main});
        ASSERT_TRUE(bar && sheet);
        const auto barFrame = session.tree().bounds(*bar);
        const auto sheetFrame = session.tree().bounds(*sheet);
        ASSERT_TRUE(barFrame && sheetFrame);
        EXPECT_GE(sheetFrame->y, barFrame->y + barFrame->height)
            << "the sheet covers the menu bar: the sheet from " << sheetFrame->y << ", the bar to "
            << barFrame->y + barFrame->height;
    }
    session.snapshot("settings");
    session.key({}, XK_Escape, WalkthroughSession::mainTitle);
    EXPECT_TRUE(session.gone({.role = "push button", .name = "完成"})) << "Escape did not cancel the settings";
    EXPECT_TRUE(session.gone({.role = "dialog"})) << "the sheet stayed";
    ASSERT_TRUE(resizeMainWindow(960, 720));
    ASSERT_TRUE(session.press({.role = "push button", .name = "设备与连接", .window = main}));
    ASSERT_TRUE(session.waitUntil(settings)) << "设备与连接 opened no settings";
    // The keys act once the sheet is no longer busy (its first look at screen sharing).
    const auto done = session.await({.role = "push button", .name = "完成"});
    ASSERT_TRUE(done);
    ASSERT_TRUE(session.waitUntil([&] { return session.tree().enabled(*done); }));
    session.key({}, XK_Return, WalkthroughSession::mainTitle);
    EXPECT_TRUE(session.gone({.role = "push button", .name = "完成"})) << "Return did not finish the settings";

    // The reconnect group's buttons act as the menus' recovery items do.
    const struct {
        const char* control;
        const char* event;
    } reconnect[] = {
        {"恢复 Mac 画面", "按钮：恢复 Mac 画面"}, {"停止恢复", "按钮：停止恢复"}, {"释放 iPad", "按钮：释放 iPad"}};
    ASSERT_TRUE(session.scrollTo({.role = "label", .name = "连接恢复"}));
    session.snapshot("reconnect-group");
    // Each acts at once: the restore is still running when "停止恢复" stops it.
    for (const auto& r : reconnect) {
        SCOPED_TRACE(r.control);
        EXPECT_TRUE(session.recordsAfter(r.event, [&] {
            ASSERT_TRUE(session.scrollAndPress({.role = "push button", .name = r.control, .window = main}));
        }));
    }
    EXPECT_TRUE(session.waitUntil([&] { return !targetConnected(); }, std::chrono::seconds(60))) << "the iPad stayed held";
    macMode();

    // The display-recovery hot keys, pressed on the keyboard.
    const struct {
        unsigned long key;
        const char* event;
    } hotKeys[] = {{XK_r, "全局快捷键：恢复 Mac 画面"},
                   {XK_s, "全局快捷键：停止恢复"},
                   {XK_i, "全局快捷键：释放 iPad"},
                   {XK_p, "全局快捷键：进入 iPad 模式"}};
    for (const auto& h : hotKeys) {
        SCOPED_TRACE(h.event);
        EXPECT_TRUE(session.recordsAfter(h.event, [&] { session.windows().stroke({XK_Control_L, XK_Alt_L, XK_Super_L}, h.key); }));
        // The release ends before the next key switches modes.
        if (h.key == XK_i) EXPECT_TRUE(session.waitForIdle());
    }
    EXPECT_TRUE(session.statusSays("iPad 模式"));

    // The details name the hot keys' registration; in iPad mode "断开 iPad 键鼠" takes the keyboard
    // and pointer back.
    ASSERT_TRUE(session.scrollAndPress({.role = "push button", .name = "连接详情与诊断"}));
    EXPECT_TRUE(session.scrollTo({.role = "label", .nameContains = "⌃⌥⌘R 恢复 Mac 画面：已注册"}));
    session.snapshot("connection-details");
    // The details settle once the switch's own sighting of the keyboard link has aged: a periodic
    // check then puts "上次确认键鼠已连接" above the buttons, moving them down a line, and a click
    // meant for "断开 iPad 键鼠" as that came landed on "检查连接条件". With the buttons in view,
    // the line shows there.
    ASSERT_TRUE(session.scrollTo({.role = "push button", .name = "断开 iPad 键鼠"}));
    EXPECT_TRUE(session.waitForText("上次确认键鼠已连接：", std::chrono::seconds(60)));
    EXPECT_TRUE(session.recordsAfter("iPad 键鼠连接已断开并核验。", [&] {
        ASSERT_TRUE(session.scrollAndPress({.role = "push button", .name = "断开 iPad 键鼠"}));
    }));
    macMode();

    // The settings: the pairing file saved through the file dialog, the paired iPad renamed.
    ASSERT_TRUE(session.press({.role = "push button", .name = "设备与连接", .window = main}));
    ASSERT_TRUE(session.scrollAndPress({.role = "push button", .name = "添加另一台 iPad"}));
    ASSERT_TRUE(session.waitForWindow("Mac 配对码"));
    ASSERT_TRUE(session.pressButton("保存配对文件", "Mac 配对码"));
    ASSERT_TRUE(session.waitForWindow("存储")) << "no file dialog for the pairing file";
    session.snapshot("pairing-file-dialog");
    session.key({}, XK_Return, "存储");
    const auto pairingFile = session.home() / "我的Mac.zendrift-pair";
    ASSERT_TRUE(session.waitUntil([&] { return std::filesystem::exists(pairingFile); })) << "no pairing file written";
    EXPECT_EQ(modeOf(pairingFile), 0600u);
    EXPECT_NO_THROW(json::parse(files::readFileIfExists(pairingFile, 1 << 16).value_or("")));
    session.display().requestClose(*session.shownWindow("Mac 配对码"));
    EXPECT_TRUE(session.waitForNoWindow("Mac 配对码"));

    // "设置屏幕共享" opens the desktop's remote desktop settings.
    ASSERT_TRUE(session.scrollAndPress({.role = "push button", .name = "设置屏幕共享"}));
    EXPECT_TRUE(session.waitUntil([&] { return files::readFileIfExists(settingsAsked, 100).value_or("") == "sharing\n"; }))
        << "the sharing settings were not opened";
    EXPECT_TRUE(session.waitUntil([&] {
        return session.journal().find("page=com.apple.Sharing-Settings.extension; opener=gnome-control-center") !=
               std::string::npos;
    })) << "no attempt in the journal";
    EXPECT_FALSE(session.shows("无法打开屏幕共享设置"));

    ASSERT_TRUE(session.scrollAndPress({.role = "push button", .name = "改名"}));
    ASSERT_TRUE(session.waitForText("重命名这台 iPad"));
    // The name field has the focus with the old name selected: typing replaces it.
    ASSERT_TRUE(session.await({.role = "text"}));
    session.windows().stroke({XK_Control_L}, XK_a);
    session.type("Study iPad");
    ASSERT_TRUE(session.pressButton("保存"));
    EXPECT_TRUE(session.scrollTo({.role = "label", .name = "Study iPad"})) << "the list kept the old name";
    EXPECT_TRUE(session.waitUntil([&] { return registryHolds("Study iPad"); })) << "the registry kept the old name";

    // The spare display: Return keeps it ("保留" is the default), "关闭备用屏幕" turns it off.
    const Query spare{.name = "备用屏幕（无头 Mac 需要）"};
    ASSERT_TRUE(session.scrollAndPress(spare));
    ASSERT_TRUE(session.waitForText("关闭备用屏幕？"));
    session.snapshot("spare-display-question");
    session.key({}, XK_Return, main);
    EXPECT_TRUE(session.waitUntil([&] { return !session.shows("关闭备用屏幕？"); }));
    EXPECT_TRUE(session.shows("已开启 · Orvo 备用屏幕在线")) << "one Return turned the spare display off";
    ASSERT_TRUE(session.scrollAndPress(spare));
    ASSERT_TRUE(session.pressButton("关闭备用屏幕"));
    EXPECT_TRUE(session.waitForText("拔掉所有显示器使用前，请先打开备用屏幕，否则随航断开后 Mac 可能没有画面。"));

    // The login item is written and taken away at once.
    const auto autostart = configHome() / "autostart";
    const auto entries = [&] {
        std::size_t n = 0;
        for (const auto& e : std::filesystem::directory_iterator(autostart, std::filesystem::directory_options::skip_permission_denied))
            n += e.path().extension() == ".desktop";
        return n;
    };
    std::filesystem::create_directories(autostart);
    const Query login{.name = "登录后打开助手"};
    ASSERT_TRUE(session.scrollAndPress(login));
    EXPECT_TRUE(session.waitUntil([&] { return entries() == 1; })) << "no autostart entry";
    ASSERT_TRUE(session.scrollAndPress(login));
    EXPECT_TRUE(session.waitUntil([&] { return entries() == 0; })) << "the autostart entry stayed";

    // The colour, kept in the user defaults.
    ASSERT_TRUE(session.scrollAndPress({.role = "push button", .name = "青苹果"}));
    EXPECT_TRUE(session.waitUntil([&] { return userDefault("orvoShellColor") == "green"; }));

    // The accessibility guide: its two ways to the permission, then its way back once granted.
    store.put(sim::AccessibilityState{false, -25211});
    ASSERT_TRUE(session.scrollAndPress({.role = "push button", .name = "设置辅助功能"}));
    ASSERT_TRUE(session.waitForWindow("Orvo 助手 · 辅助功能")) << "no accessibility guide";
    ASSERT_TRUE(session.waitForText("需要开启辅助功能"));
    session.snapshot("accessibility-guide");
    ASSERT_TRUE(session.pressButton("打开系统设置", "Orvo 助手 · 辅助功能"));
    EXPECT_TRUE(session.waitUntil([&] {
        const auto opened = store.get<sim::WorkspaceState>().opened;
        return !opened.empty() && opened.back().find("Privacy_Accessibility") != std::string::npos;
    })) << "the privacy settings were not opened";
    ASSERT_TRUE(session.pressButton("在访达中显示", "Orvo 助手 · 辅助功能"));
    EXPECT_TRUE(session.waitUntil([&] { return !store.get<sim::WorkspaceState>().revealed.empty(); }))
        << "the application was not shown in the file manager";
    store.put(sim::AccessibilityState{true, 0});
    ASSERT_TRUE(session.waitForText("辅助功能检查通过"));
    ASSERT_TRUE(session.pressButton("返回助手继续", "Orvo 助手 · 辅助功能"));
    EXPECT_TRUE(session.waitForNoWindow("Orvo 助手 · 辅助功能"));

    // "完成" saves: the spare display off in the configuration.
    ASSERT_TRUE(session.pressButton("完成"));
    EXPECT_TRUE(session.gone({.role = "push button", .name = "完成"}));
    EXPECT_TRUE(session.waitUntil([&] {
        const auto c = json::parse(files::readFileIfExists(storageRoot() / "configuration.json", 1 << 16).value_or("{}"));
        return c.value("spareDisplayEnabled", true) == false;
    })) << "the spare display is still wanted";

    // "移除所有 iPad 并停止无线服务": the tip of the pointer resting on it goes when its question
    // comes, and does not come over the question when the click came before the tip; rights
    // refused say so under the button, in orange.
    ASSERT_TRUE(session.press({.role = "push button", .name = "设备与连接", .window = main}));
    const Query removeAll{.role = "push button", .name = "移除所有 iPad 并停止无线服务"};
    const Query removeAllTip{.role = "label", .name = "所有 iPad 都需要重新扫码；USB 视频连接也会失效"};
    const Query question{.role = "label", .name = "移除所有 iPad 并停止无线服务？"};
    // The tip waits 0.6 s for the pointer to rest: watched three times as long, it never shows.
    const auto tipStaysAway = [&] {
        return !session.waitUntil([&] { return session.tree().find(session.pid(), removeAllTip).has_value(); },
                                  std::chrono::milliseconds(1800));
    };
    const auto ask = [&](bool rest) {
        const auto button = session.scrollTo(removeAll);
        ASSERT_TRUE(button);
        const auto over = session.tree().centre(*button);
        ASSERT_TRUE(over);
        if (rest) {
            session.tray().movePointer({over->first, over->second});
            ASSERT_TRUE(session.await(removeAllTip)) << "no tip for the pointer resting on the button";
        }
        ASSERT_TRUE(session.click(*button));
        ASSERT_TRUE(session.await(question));
        // The pointer leaves the button for a place beside the question.
        const auto dialogs = session.tree().findAll(session.pid(), {.role = "dialog", .window = main});
        ASSERT_GE(dialogs.size(), 2u) << "the sheet and the question";
        const auto alert = session.tree().bounds(dialogs.back());
        ASSERT_TRUE(alert);
        session.tray().movePointer({alert->x - 40, alert->y + alert->height / 2});
        EXPECT_TRUE(tipStaysAway()) << "the tip is over the question";
    };
    ASSERT_NO_FATAL_FAILURE(ask(false));
    session.snapshot("remove-all-question");
    session.key({}, XK_Escape, main);
    EXPECT_TRUE(session.gone(question));
    ASSERT_NO_FATAL_FAILURE(ask(true));
    session.key({}, XK_Escape, main);
    EXPECT_TRUE(session.gone(question));
    store.put(sim::AuthorizationState{"cancel", 0});
    ASSERT_TRUE(session.scrollAndPress(removeAll));
    ASSERT_TRUE(session.await(question));
    const auto confirms = session.tree().findAll(session.pid(), removeAll);
    ASSERT_GE(confirms.size(), 2u) << "the section's button and the question's";
    ASSERT_TRUE(session.click(confirms.back()));
    {
        const Query refused{.role = "label", .name = "已取消系统授权，服务设置未完成。"};
        ASSERT_TRUE(session.await(refused)) << "the refusal is shown nowhere";
        // Where the button was pressed, once the page has come to rest, with no scrolling.
        std::optional<AccessibleTree::Bounds> line, button, sheet, last;
        EXPECT_TRUE(session.waitUntil([&] {
            const auto look = session.tree().look(session.pid());
            const auto l = look.find(refused), b = look.find(removeAll), s = look.find({.role = "dialog", .window = main});
            last = line;
            line = l ? session.tree().bounds(*l) : std::nullopt;
            button = b ? session.tree().bounds(*b) : std::nullopt;
            sheet = s ? session.tree().bounds(*s) : std::nullopt;
            return line && button && sheet && last && last->y == line->y;
        }));
        ASSERT_TRUE(line && button && sheet);
        EXPECT_GE(line->y, button->y + button->height) << "the refusal is not under its button";
        EXPECT_LT(line->y, button->y + button->height + 40) << "the refusal is not under its button";
        // Inside the sheet's scroll area, clear of its bottom bar.
        EXPECT_GT(line->y, sheet->y);
        EXPECT_LT(line->y + line->height, sheet->y + sheet->height - 60) << "the refusal is out of sight";
        const QImage screen(QString::fromStdString(session.snapshot("remove-all-refused").string()));
        int orange = 0;
        for (int y = line->y; y < line->y + line->height; ++y)
            for (int x = line->x; x < line->x + line->width; ++x) {
                const QColor c = screen.pixelColor(x, y);
                orange += c.red() > 200 && c.red() - c.blue() > 120 && c.red() - c.green() > 40;
            }
        EXPECT_GT(orange, 20) << "the refusal is not in orange";
    }
    store.put(sim::AuthorizationState{"approve", 0});

    // The paired iPad removed, after its question; one Return keeps it.
    const auto askRemoval = [&] {
        ASSERT_TRUE(session.scrollAndPress({.role = "push button", .name = "移除"}));
        ASSERT_TRUE(session.waitForText("移除“Study iPad”？"));
    };
    ASSERT_NO_FATAL_FAILURE(askRemoval());
    session.snapshot("removal-question");
    session.key({}, XK_Return, main);
    EXPECT_TRUE(session.waitUntil([&] { return !session.shows("移除“Study iPad”？"); }));
    EXPECT_TRUE(registryHolds("Study iPad")) << "one Return removed the iPad";
    ASSERT_NO_FATAL_FAILURE(askRemoval());
    const auto removes = session.tree().findAll(session.pid(), {.role = "push button", .name = "移除"});
    ASSERT_GE(removes.size(), 2u) << "the row's button and the question's";
    ASSERT_TRUE(session.click(removes.back()));
    EXPECT_TRUE(session.waitUntil([&] { return !registryHolds("Study iPad"); })) << "the registry kept the iPad";
    EXPECT_TRUE(session.gone({.role = "label", .name = "Study iPad"}));
    session.snapshot("settings-no-ipad");
    session.key({}, XK_Escape, main);
    EXPECT_TRUE(session.gone({.role = "push button", .name = "完成"}));

    // "退出" from the window's own menu ends the program with status 0.
    session.key({XK_Control_L}, XK_q, WalkthroughSession::mainTitle);
    const auto end = session.controller().wait(std::chrono::seconds(60));
    EXPECT_TRUE(session.controller().finished());
    EXPECT_EQ(end.status, 0) << end.err.substr(end.err.size() > 3000 ? end.err.size() - 3000 : 0);
}

}  // namespace
}  // namespace zd::testing
