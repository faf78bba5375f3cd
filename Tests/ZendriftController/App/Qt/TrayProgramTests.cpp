// The built controller on a private display with openbox and a system tray: its icon is embedded in
// the tray, also when the tray comes after the program; an item chosen from the icon's menu with
// the pointer and the keys runs; Ctrl+? leaves one help window in front. Without a tray host the
// journal says so and a second start still brings the window back.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <X11/keysym.h>

#include "Support/Base64.hpp"
#include "Support/Json.hpp"
#include "Support/SafeFile.hpp"
#include "Tests/Fixtures/ChildProgram.hpp"
#include "Tests/Fixtures/ControllerProgramFolders.hpp"
#include "Tests/Fixtures/ProgramWindows.hpp"
#include "Tests/Fixtures/TrayHost.hpp"
#include "Tests/Fixtures/UpdateServer.hpp"
#include "Tests/Fixtures/WindowManagerDisplay.hpp"
#include "ZendriftController/App/Qt/SingleInstance.hpp"
#include "Tests/Fixtures/Waits.hpp"

namespace zd::controller::testing {
namespace {

using zd::testing::TrayHost;

const std::string mainTitle = "Orvo 助手";
const std::string helpTitle = "Orvo 助手帮助";

class TrayProgram : public ::testing::Test {
protected:
    // One display with its window manager for the suite: each test's programs and tray come and
    // go on it, and starting the server and the manager costs more than some of the tests.
    static void SetUpTestSuite() { sharedDisplay = std::make_unique<zd::testing::WindowManagerDisplay>(); }
    static void TearDownTestSuite() { sharedDisplay.reset(); }
    static inline std::unique_ptr<zd::testing::WindowManagerDisplay> sharedDisplay;

    void SetUp() override {
        if (display.unavailable() || !display.running()) GTEST_SKIP() << zd::testing::WindowManagerDisplay::whyUnavailable;
        folders.writeFinishedDemo();
        std::filesystem::create_directories(folders.path() / "bin");
        std::filesystem::create_symlink(ZD_CONTROL_TOOL, folders.path() / "bin" / "zendriftctl");
    }

    std::map<std::string, std::string> environment() const {
        auto e = folders.environment();
        e["DISPLAY"] = display.display();
        // No GL driver is loaded (and unloaded unseen by the leak checker).
        e["QT_XCB_GL_INTEGRATION"] = "none";
        return e;
    }
    std::string journal() const { return folders.journal(); }

    std::unique_ptr<zd::testing::Program> startController(std::map<std::string, std::string> extra = {}) {
        auto e = environment();
        e.merge(extra);
        auto program = std::make_unique<zd::testing::Program>(ZD_CONTROLLER_PROGRAM, std::vector<std::string>{"--demo"}, e);
        EXPECT_TRUE(zd::testing::waitUntil([&] { return std::filesystem::exists(folders.storage() / SingleInstance::socketName); }))
            << program->wait(std::chrono::seconds(1)).err;
        return program;
    }
    // The one shown window of the program with the title.
    std::optional<unsigned long> shownWindow(const zd::testing::Program& program, const std::string& title) const {
        const auto window = windows.windowTitled(program.pid(), title);
        return window && windows.shown(*window) ? window : std::nullopt;
    }
    // What the control tool reports: the connection line and whether the engine is busy.
    Json status() const {
        zd::testing::Program tool((folders.path() / "bin" / "zendriftctl").string(), {"status"}, environment());
        const auto answer = tool.wait();
        return answer.status == 0 ? json::parse(answer.out) : Json::object();
    }
    std::string connectionLine() const { return status().value("message", std::string()); }
    zd::testing::WindowManagerDisplay& display = *sharedDisplay;
    TrayHost tray{false};
    zd::testing::ProgramWindows windows;
    zd::testing::ControllerProgramFolders folders{"xcb"};
};

TEST_F(TrayProgram, TheIconShowsInTheTrayAndItsMenuRunsTheChosenItem) {
    if (tray.unavailable()) GTEST_SKIP() << TrayHost::whyUnavailable;
    ASSERT_TRUE(tray.start());
    auto controller = startController();
    ASSERT_TRUE(zd::testing::waitUntil([&] { return tray.icons().size() == 1; })) << "the icon was not embedded";
    ASSERT_TRUE(zd::testing::waitUntil([&] { return shownWindow(*controller, mainTitle).has_value(); }));
    EXPECT_EQ(journal().find("window.tray"), std::string::npos) << journal();

    // A click and the first command of the menu: a mode item.
    ASSERT_TRUE(zd::testing::waitUntil([&] { return status().value("busy", true) == false; }));
    const std::string before = connectionLine();
    ASSERT_EQ(before.find("Mac 模式"), std::string::npos) << before;
    ASSERT_NO_FATAL_FAILURE(tray.choose(controller->pid(), 1, {XK_Down, XK_Return}, windows));
    EXPECT_TRUE(zd::testing::waitUntil([&] { return connectionLine().find("Mac 模式") != std::string::npos; }))
        << "before: " << before << ", now: " << connectionLine();

    // The right button and "显示主界面", the second from the end: the closed window comes back in front.
    const auto main = *shownWindow(*controller, mainTitle);
    display.requestClose(main);
    ASSERT_TRUE(zd::testing::waitUntil([&] { return !shownWindow(*controller, mainTitle); }));
    ASSERT_NO_FATAL_FAILURE(tray.choose(controller->pid(), 3, {XK_Up, XK_Up, XK_Return}, windows));
    ASSERT_TRUE(zd::testing::waitUntil([&] { return shownWindow(*controller, mainTitle).has_value(); })) << journal();
    EXPECT_TRUE(zd::testing::waitUntil([&] { return display.activeWindow() == shownWindow(*controller, mainTitle); }));
    // The journal writes on a queue of its own, so its line may land after the window is back.
    EXPECT_TRUE(zd::testing::waitUntil([&] { return journal().find("window.restore") != std::string::npos; })) << journal();

    controller->signal(SIGTERM);
    const auto end = controller->wait();
    EXPECT_EQ(end.status, 0) << end.err.substr(end.err.size() > 3000 ? end.err.size() - 3000 : 0);
}

TEST_F(TrayProgram, ATrayThatComesLaterGetsTheIcon) {
    if (tray.unavailable()) GTEST_SKIP() << TrayHost::whyUnavailable;
    auto controller = startController();
    ASSERT_TRUE(zd::testing::waitUntil([&] { return shownWindow(*controller, mainTitle).has_value(); }));
    EXPECT_TRUE(zd::testing::waitUntil([&] { return journal().find("window.tray") != std::string::npos; })) << journal();
    ASSERT_TRUE(tray.start());
    EXPECT_TRUE(zd::testing::waitUntil([&] { return tray.icons().size() == 1; })) << "the icon was not embedded";
    controller->signal(SIGTERM);
    const auto end = controller->wait();
    EXPECT_EQ(end.status, 0) << end.err.substr(end.err.size() > 3000 ? end.err.size() - 3000 : 0);
}

TEST_F(TrayProgram, WithoutATrayTheJournalSaysSoAndASecondStartBringsTheWindowBack) {
    auto controller = startController();
    ASSERT_TRUE(zd::testing::waitUntil([&] { return shownWindow(*controller, mainTitle).has_value(); }));
    EXPECT_TRUE(zd::testing::waitUntil([&] { return journal().find("window.tray") != std::string::npos; })) << journal();
    EXPECT_NE(journal().find("available=false"), std::string::npos) << journal();

    display.requestClose(*shownWindow(*controller, mainTitle));
    ASSERT_TRUE(zd::testing::waitUntil([&] { return !shownWindow(*controller, mainTitle); }));
    zd::testing::Program second(ZD_CONTROLLER_PROGRAM, {"--demo"}, environment());
    EXPECT_EQ(second.wait().status, 0);
    EXPECT_TRUE(zd::testing::waitUntil([&] { return shownWindow(*controller, mainTitle).has_value(); })) << journal();

    controller->signal(SIGTERM);
    const auto end = controller->wait();
    EXPECT_EQ(end.status, 0) << end.err.substr(end.err.size() > 3000 ? end.err.size() - 3000 : 0);
}

TEST_F(TrayProgram, QuittingWhileAnUpdateCheckWaitsForTheServerEndsCleanly) {
    if (tray.unavailable()) GTEST_SKIP() << TrayHost::whyUnavailable;
    zd::testing::UpdateServer server;
    server.withhold("/feed.json");
    ASSERT_TRUE(tray.start());
    auto controller =
        startController({{"ZENDRIFT_BUNDLE_ROOT", zd::testing::bundleWithFeed(ZD_BUNDLE_DIR, folders.path(), server.url("/feed.json"),
                                                                          base64Encode(Data(32, 7)))
                                                       .string()}});
    ASSERT_TRUE(zd::testing::waitUntil([&] { return tray.icons().size() == 1; })) << "the icon was not embedded";
    ASSERT_TRUE(zd::testing::waitUntil([&] { return shownWindow(*controller, mainTitle).has_value(); }));
    // "检查更新…", the third from the end: the download waits for an answer that never comes.
    ASSERT_NO_FATAL_FAILURE(tray.choose(controller->pid(), 3, {XK_Up, XK_Up, XK_Up, XK_Return}, windows));
    ASSERT_TRUE(zd::testing::waitUntil([&] { return server.requests("/feed.json") == 1; })) << journal();

    // Quit in the middle of it: the download ends with the application, nothing reaches what has gone.
    controller->signal(SIGTERM);
    const auto end = controller->wait(std::chrono::seconds(20));
    EXPECT_EQ(end.status, 0) << end.err.substr(end.err.size() > 3000 ? end.err.size() - 3000 : 0);
    EXPECT_EQ(end.err.find("Sanitizer"), std::string::npos) << end.err;
    EXPECT_EQ(end.err.find("runtime error"), std::string::npos) << end.err;
}

TEST_F(TrayProgram, CtrlQuestionMarkLeavesOneHelpWindowInFront) {
    auto controller = startController();
    ASSERT_TRUE(zd::testing::waitUntil([&] { return shownWindow(*controller, mainTitle).has_value(); }));
    const auto main = *shownWindow(*controller, mainTitle);
    for (int i = 0; i < 2; ++i) {
        // The main window in front, as after a click on it, with the keyboard's focus: a key that
        // comes before the focus reaches no window of the program. The help window shown by the
        // first press, which the manager puts in front as it maps it, asks for the front itself
        // once its program sees it mapped: a loaded program asks late enough to take the front
        // back from the main window, and a person clicks that again.
        const auto mainInFront = [&] { return display.activeWindow() == main && display.hasInputFocus(main); };
        for (int click = 0; click < 3 && !mainInFront(); ++click) {
            display.activate(main);
            zd::testing::waitUntil(mainInFront, std::chrono::seconds(10));
        }
        ASSERT_TRUE(mainInFront()) << "press " << i + 1 << ": the main window is not in front";
        windows.stroke({XK_Control_L, XK_Shift_L}, XK_question);
        // One help window (windowTitled finds none when there are two), and it is the active one.
        ASSERT_TRUE(zd::testing::waitUntil([&] {
            const auto help = shownWindow(*controller, helpTitle);
            return help && display.activeWindow() == help;
        })) << "press " << i + 1;
        EXPECT_TRUE(display.above(*shownWindow(*controller, helpTitle), main));
    }
    EXPECT_EQ(windows.managedWindowsOf(controller->pid()).size(), 2u);

    controller->signal(SIGTERM);
    const auto end = controller->wait();
    EXPECT_EQ(end.status, 0) << end.err.substr(end.err.size() > 3000 ? end.err.size() - 3000 : 0);
}

}  // namespace
}  // namespace zd::controller::testing
