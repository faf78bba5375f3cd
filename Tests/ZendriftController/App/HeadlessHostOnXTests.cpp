#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "Tests/Fixtures/ChildProgram.hpp"
#include "Tests/Fixtures/VirtualXDisplay.hpp"
#include "Tests/ZendriftController/AppModel/AppModelHarness.hpp"

namespace zd::controller::testing {
namespace {

class HeadlessHostOnX : public AppModelTest {};

TEST_F(HeadlessHostOnX, RunsTheModelsShortcutForAnInjectedStroke) {
    zd::testing::VirtualXDisplay x;
    if (!x.running()) GTEST_SKIP() << zd::testing::VirtualXDisplay::whyUnavailable;
    writeRaw("configuration.json", json::dumpPretty(realConfiguration().toJson()));
    zd::testing::Program host(ZD_HEADLESS_CONTROLLER, {},
                              {{"ZENDRIFT_SYSTEM_ROOT", (folder.path() / "system").string()},
                               {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus"},
                               {"XDG_CONFIG_HOME", (folder.path() / "config").string()},
                               {"DISPLAY", x.name()},
                               {"ZD_HEADLESS_SHELL", "system"}});
    ASSERT_NE(host.readLines(1).find("\"started\""), std::string::npos) << host.readLines(1);

    // The host holds all four keys once it has registered them.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (x.grabbable(XK_s, ControlMask | Mod1Mask | Mod4Mask) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_FALSE(x.grabbable(XK_s, ControlMask | Mod1Mask | Mod4Mask)) << "the host never grabbed its keys";

    const auto journal = root / "diagnostics" / "runtime.jsonl";
    x.stroke({XK_Control_L, XK_Alt_L, XK_Super_L}, XK_s);
    std::string text;
    const auto recorded = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (text.find("全局快捷键：停止恢复") == std::string::npos && std::chrono::steady_clock::now() < recorded) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        text = files::readFileIfExists(journal, 1 << 22).value_or("");
    }
    EXPECT_NE(text.find("⌃⌥⌘S 停止恢复：已注册"), std::string::npos) << text;
    EXPECT_NE(text.find("全局快捷键：停止恢复"), std::string::npos) << text;

    host.signal(SIGTERM);
    const auto out = host.wait();
    EXPECT_EQ(out.status, 0) << out.err;
    EXPECT_TRUE(x.grabbable(XK_s, ControlMask | Mod1Mask | Mod4Mask)) << "the keys go with the host";
}

}  // namespace
}  // namespace zd::controller::testing
