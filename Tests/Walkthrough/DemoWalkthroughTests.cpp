// The bundle's controller in demo mode from a first start, clicked through as a person does: the
// setup wizard with every way in and out of it, the dashboard's mode cards and their shortcuts,
// the diagnostics export through the file dialog, the finished wizard's review, the help window, the tray's menu and the window's close, and "退出".
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <X11/keysym.h>

#include <QImage>

#include <ctime>
#include <functional>
#include <utility>

#include "Support/Json.hpp"
#include "Tests/Fixtures/FileChecks.hpp"
#include "Tests/Walkthrough/WalkthroughSession.hpp"

namespace zd::testing {
namespace {

class DemoWalkthrough : public ::testing::Test {
protected:
    void SetUp() override {
        ZD_OPEN_WALKTHROUGH(session);
    }

    Json status() { return session.status(); }
    bool wizardShown() { return session.tree().find(session.pid(), {.role = "heading", .name = "设置 Orvo 助手"}).has_value(); }
    // The iPad the setup draft on disk has chosen.
    std::string draftDevice() {
        const auto text = files::readFileIfExists(session.storage() / "setup-draft.json", 1 << 16).value_or("{}");
        const auto draft = json::parse(text);
        return draft.value("configuration", Json::object()).value("deviceID", std::string("(none)"));
    }

    // A screen as tall as a laptop's.
    WalkthroughSession session{"demo", {.monitors = {{0, 0, 1600, 1000}}}};
};

TEST_F(DemoWalkthrough, EveryWindowAndControlDoesWhatItSays) {
    const auto draft = session.storage() / "setup-draft.json";
    const auto configuration = session.storage() / "configuration.json";
    // A system in another language than the program's.
    session.extraEnvironment["LC_ALL"] = "C.UTF-8";
    ASSERT_NO_FATAL_FAILURE(session.start(WalkthroughSession::bundleProgram("zendrift-controller"), {"--demo"}));

    // The first start opens the wizard on its first step.
    ASSERT_TRUE(session.waitForText("设置 Orvo 助手"));
    EXPECT_TRUE(session.waitForText("1 / 3"));
    EXPECT_TRUE(session.shows("选择要显示这台 Mac 的 iPad。"));
    EXPECT_FALSE(session.tree().find(session.pid(), {.role = "push button", .name = "上一步"})) << "no way back on step 1";
    session.snapshot("wizard-step-1");
    EXPECT_NE(status().dump().find("BUSY"), std::string::npos) << "the sheet holds the control tool's commands: " << status().dump();

    // Escape closes it ("关闭"), keeping the draft.
    session.key({}, XK_Escape, WalkthroughSession::mainTitle);
    EXPECT_TRUE(session.waitUntil([&] { return !wizardShown(); })) << "Escape did not close the wizard";
    EXPECT_TRUE(std::filesystem::exists(draft));
    session.snapshot("wizard-closed-by-escape");

    // "新手引导" brings it back; "下一步" and "上一步" walk the steps.
    ASSERT_TRUE(session.pressButton("新手引导"));
    ASSERT_TRUE(session.waitForText("1 / 3"));
    ASSERT_TRUE(session.pressButton("下一步"));
    EXPECT_TRUE(session.waitForText("2 / 3"));
    EXPECT_TRUE(session.waitForText("演示不会安装服务、配对或连接真实设备。"));
    session.snapshot("wizard-step-2");
    ASSERT_TRUE(session.pressButton("上一步"));
    EXPECT_TRUE(session.waitForText("1 / 3"));
    ASSERT_TRUE(session.pressButton("下一步"));
    ASSERT_TRUE(session.waitForText("2 / 3"));

    // "关闭" keeps the step in the draft: the wizard opens again where it was.
    ASSERT_TRUE(session.pressButton("关闭"));
    EXPECT_TRUE(session.waitUntil([&] { return !wizardShown(); })) << "关闭 did not close the wizard";
    ASSERT_TRUE(session.pressButton("新手引导"));
    EXPECT_TRUE(session.waitForText("2 / 3"));

    // "放弃草稿" asks first; Return keeps the draft ("继续设置" is the default, not the destructive one).
    ASSERT_TRUE(session.pressButton("放弃草稿"));
    ASSERT_TRUE(session.waitForText("放弃尚未保存的设置草稿？"));
    session.snapshot("discard-confirmation");
    session.key({}, XK_Return, WalkthroughSession::mainTitle);
    EXPECT_TRUE(session.waitUntil([&] { return !session.shows("放弃尚未保存的设置草稿？"); }));
    EXPECT_TRUE(wizardShown()) << "one Return discarded the draft";
    EXPECT_TRUE(std::filesystem::exists(draft));
    // Pressed in the confirmation, the draft goes and the wizard with it.
    ASSERT_TRUE(session.pressButton("放弃草稿"));
    ASSERT_TRUE(session.waitForText("放弃尚未保存的设置草稿？"));
    const auto discard = session.tree().findAll(session.pid(), {.role = "push button", .name = "放弃草稿"});
    ASSERT_EQ(discard.size(), 2u) << "the row's button and the confirmation's";
    ASSERT_TRUE(session.click(discard.back()));
    EXPECT_TRUE(session.waitUntil([&] { return !wizardShown(); })) << "the discarded wizard stayed";
    EXPECT_TRUE(session.waitUntil([&] { return !std::filesystem::exists(draft); }));
    session.snapshot("draft-discarded");

    // "稍后设置" leaves it too; then the three steps to "开始演示".
    ASSERT_TRUE(session.pressButton("新手引导"));
    ASSERT_TRUE(session.waitForText("1 / 3"));
    ASSERT_TRUE(session.pressButton("稍后设置"));
    EXPECT_TRUE(session.waitUntil([&] { return !wizardShown(); })) << "稍后设置 did not close the wizard";
    ASSERT_TRUE(session.pressButton("新手引导"));

    // The iPad chosen stays chosen when the wizard is closed and opened again in the same run,
    // on its first step and on the next.
    ASSERT_TRUE(session.press({.role = "push button", .name = "演示 iPad", .window = WalkthroughSession::mainTitle}));
    EXPECT_TRUE(session.waitForText("已选择"));
    EXPECT_TRUE(session.waitUntil([&] { return draftDevice() == "demo-ipad"; })) << "draft: " << draftDevice();
    ASSERT_TRUE(session.pressButton("关闭"));
    EXPECT_TRUE(session.waitUntil([&] { return !wizardShown(); })) << "关闭 did not close the wizard";
    ASSERT_TRUE(session.pressButton("设备与连接", WalkthroughSession::mainTitle));
    ASSERT_TRUE(session.waitForText("1 / 3"));
    EXPECT_TRUE(session.waitForText("已选择")) << "the chosen iPad was forgotten";
    session.snapshot("wizard-reopened-ipad-chosen");
    EXPECT_EQ(draftDevice(), "demo-ipad");
    ASSERT_TRUE(session.pressButton("下一步"));
    ASSERT_TRUE(session.waitForText("2 / 3"));
    session.key({}, XK_Escape, WalkthroughSession::mainTitle);
    EXPECT_TRUE(session.waitUntil([&] { return !wizardShown(); })) << "Escape did not close the wizard";
    ASSERT_TRUE(session.pressButton("设备与连接", WalkthroughSession::mainTitle));
    ASSERT_TRUE(session.waitForText("2 / 3"));
    EXPECT_EQ(draftDevice(), "demo-ipad");
    ASSERT_TRUE(session.pressButton("下一步"));
    ASSERT_TRUE(session.waitForText("3 / 3"));
    EXPECT_TRUE(session.waitForText("演示 iPad"));
    EXPECT_FALSE(session.shows("尚未选择 iPad")) << "the last step lost the iPad";
    session.snapshot("wizard-step-3");
    ASSERT_TRUE(session.pressButton("开始演示"));
    EXPECT_TRUE(session.waitUntil([&] { return !wizardShown(); })) << "开始演示 did not close the wizard";
    ASSERT_TRUE(session.waitUntil([&] { return std::filesystem::exists(configuration); }));
    EXPECT_EQ(modeOf(configuration), 0600u);
    EXPECT_EQ(json::parse(files::readFileIfExists(configuration, 1 << 16).value_or("{}")).value("setupComplete", false), true);
    EXPECT_TRUE(session.lineSays("Mac 模式"));
    session.snapshot("dashboard-mac-mode");

    // The mode cards and their shortcuts.
    ASSERT_TRUE(session.press({.role = "push button", .nameContains = "iPad 模式", .window = WalkthroughSession::mainTitle}));
    EXPECT_TRUE(session.lineSays("iPad 模式"));
    session.snapshot("dashboard-ipad-mode");
    session.key({XK_Control_L}, XK_1, WalkthroughSession::mainTitle);
    EXPECT_TRUE(session.lineSays("Mac 模式"));

    // "导出诊断" offers the file dialog with the proposed name; its "存储" writes a report that parses.
    // The folder it opens on holds a folder and a text file.
    std::filesystem::create_directories(session.home() / "资料");
    const auto note = session.home() / "说明.txt";
    files::writeFileAtomic(note, "第一行\n");
    ASSERT_TRUE(session.pressButton("导出诊断", WalkthroughSession::mainTitle));
    ASSERT_TRUE(session.waitForWindow("存储")) << "no file dialog";
    // Qt's own texts of the dialog speak the interface's language too, and so do the file list's
    // size, type and date, whatever the system's language.
    EXPECT_TRUE(session.waitForText("所有文件 (*)"));
    EXPECT_TRUE(session.await({.name = "文件夹", .window = "存储"}));
    EXPECT_TRUE(session.waitForText("纯文本文档"));
    EXPECT_TRUE(session.waitForText("10 字节"));
    {
        struct stat st {};
        ASSERT_EQ(::stat(note.c_str(), &st), 0);
        std::tm local{};
        localtime_r(&st.st_mtime, &local);
        char shown[32];
        std::snprintf(shown, sizeof shown, "%d/%d/%d %02d:%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                      local.tm_hour, local.tm_min);
        EXPECT_TRUE(session.waitForText(shown)) << "the date as Chinese writes it";
    }
    for (const char* english : {"All Files", "Folder", "plain text", "bytes"})
        EXPECT_EQ(session.tree().allText(session.pid()).find(english), std::string::npos) << english;
    session.snapshot("export-file-dialog");
    session.key({}, XK_Return, "存储");
    const auto report = session.home() / "Orvo诊断.json";
    ASSERT_TRUE(session.waitUntil([&] { return std::filesystem::exists(report); })) << "no report written";
    EXPECT_TRUE(session.waitForNoWindow("存储"));
    EXPECT_EQ(modeOf(report), 0600u);
    const auto parsed = json::parse(files::readFileIfExists(report, 1 << 22).value_or("{}"));
    EXPECT_EQ(parsed.value("demo", false), true) << parsed.dump();
    EXPECT_TRUE(parsed.contains("events"));

    // In demo "设备与连接" opens the finished wizard again, as a new draft on its first step over
    // the saved choice; Escape closes it, and its last step offers "保存设置", which saves and
    // closes it.
    ASSERT_TRUE(session.pressButton("设备与连接", WalkthroughSession::mainTitle));
    ASSERT_TRUE(session.waitForText("1 / 3"));
    EXPECT_FALSE(session.shows("3 / 3"));
    EXPECT_TRUE(session.waitForText("已选择")) << "the saved iPad is not the chosen one";
    session.snapshot("wizard-review");
    session.key({}, XK_Escape, WalkthroughSession::mainTitle);
    EXPECT_TRUE(session.waitUntil([&] { return !wizardShown(); })) << "Escape did not close the finished wizard";
    ASSERT_TRUE(session.pressButton("设备与连接", WalkthroughSession::mainTitle));
    ASSERT_TRUE(session.pressButton("下一步"));
    ASSERT_TRUE(session.waitForText("2 / 3"));
    ASSERT_TRUE(session.pressButton("下一步"));
    ASSERT_TRUE(session.waitForText("3 / 3"));
    ASSERT_TRUE(session.pressButton("保存设置"));
    EXPECT_TRUE(session.waitUntil([&] { return !wizardShown(); })) << "保存设置 did not close the wizard";

    // The help window, by its shortcut: in the middle of the screen, wholly on it with its title
    // bar, not pushed into a corner by the window manager.
    session.key({XK_Control_L, XK_Shift_L}, XK_question, WalkthroughSession::mainTitle);
    EXPECT_TRUE(session.waitForWindow("Orvo 助手帮助"));
    {
        const QImage screen(QString::fromStdString(session.snapshot("help-window").string()));
        const auto help = session.shownWindow("Orvo 助手帮助");
        ASSERT_TRUE(help);
        const auto at = session.windows().origin(*help);
        const auto size = session.windows().size(*help);
        ASSERT_TRUE(at && size);
        const int left = at->first, right = screen.width() - at->first - size->first;
        const int top = at->second, bottom = screen.height() - at->second - size->second;
        const auto where = "the help window at " + std::to_string(at->first) + "," + std::to_string(at->second) + " " +
                           std::to_string(size->first) + "×" + std::to_string(size->second) + " on a screen of " +
                           std::to_string(screen.width()) + "×" + std::to_string(screen.height());
        EXPECT_TRUE(left >= 0 && right >= 0 && top >= 30 && bottom >= 0) << where;
        // Its frame's title bar makes the top margin a little larger than the bottom one.
        EXPECT_LE(std::abs(left - right), 2) << where;
        EXPECT_LE(std::abs(top - bottom), 40) << where;
    }

    // Closed or put away with Ctrl+W, the window only hides; the tray's "显示主界面" brings it back
    // where the person had moved it.
    const std::pair place(60, 44);
    const auto origin = [&] {
        const auto w = session.shownWindow(WalkthroughSession::mainTitle);
        return w ? session.windows().origin(*w).value_or(std::pair(-1, -1)) : std::pair(-1, -1);
    };
    session.windows().move(*session.shownWindow(WalkthroughSession::mainTitle), place.first, place.second);
    ASSERT_TRUE(session.waitUntil([&] { return origin() == place; })) << "the window did not move";
    const auto backFromTray = [&](const std::function<void()>& hide) {
        hide();
        ASSERT_TRUE(session.waitForNoWindow(WalkthroughSession::mainTitle));
        ASSERT_NO_FATAL_FAILURE(session.chooseFromTray(-2));
        ASSERT_TRUE(session.waitForWindow(WalkthroughSession::mainTitle));
        EXPECT_TRUE(session.waitUntil([&] { return origin() == place; }))
            << "back at " << origin().first << "," << origin().second;
    };
    backFromTray([&] { session.key({XK_Control_L}, XK_w, WalkthroughSession::mainTitle); });
    backFromTray([&] { session.display().requestClose(*session.shownWindow(WalkthroughSession::mainTitle)); });
    session.snapshot("window-back-from-tray");

    // "退出" in the tray's menu ends the program, with status 0.
    ASSERT_NO_FATAL_FAILURE(session.chooseFromTray(-1));
    const auto end = session.controller().wait(std::chrono::seconds(30));
    EXPECT_TRUE(session.controller().finished()) << "退出 did not end the controller";
    EXPECT_EQ(end.status, 0) << end.err.substr(end.err.size() > 3000 ? end.err.size() - 3000 : 0);
}

}  // namespace
}  // namespace zd::testing
