/*
 * Runs the headless controller as a child process on a virtual X display and follows one global
 * shortcut from key stroke to journal entry. The configuration is written before the child starts,
 * and the stroke is sent only once the child holds its keys. The journal file is how the test sees
 * the result, and SIGTERM ends the run.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "Tests/Fixtures/ChildProgram.hpp"
#include "Tests/Fixtures/VirtualXDisplay.hpp"
#include "Tests/ZendriftController/AppModel/AppModelHarness.hpp"
#include "Tests/Fixtures/Waits.hpp"

namespace zd::controller::testing {
namespace {

class HeadlessHostOnX : public AppModelTest {};

TEST_F(HeadlessHostOnX, RunsTheModelsShortcutForAnInjectedStroke) {
    zd::testing::VirtualXDisplay x;
    if (!x.running()) GTEST_SKIP() << zd::testing::VirtualXDisplay::whyUnavailable;
    writeRaw("configuration.json", json::dumpPretty(realConfiguration().toJson()));
    // The bus address points nowhere, which keeps the child off the machine's real system bus.
    zd::testing::Program host(ZD_HEADLESS_CONTROLLER, {},
                              {{"ZENDRIFT_SYSTEM_ROOT", (folder.path() / "system").string()},
                               {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus"},
                               {"XDG_CONFIG_HOME", (folder.path() / "config").string()},
                               {"DISPLAY", x.name()},
                               {"ZD_HEADLESS_SHELL", "system"}});
    ASSERT_NE(host.readLines(1).find("\"started\""), std::string::npos) << host.readLines(1);

    // The host holds all four keys once it has registered them.
    ASSERT_TRUE(zd::testing::waitUntil([&] { return !x.grabbable(XK_s, ControlMask | Mod1Mask | Mod4Mask); }))
        << "the host never grabbed its keys";

    const auto journal = root / "diagnostics" / "runtime.jsonl";
    x.stroke({XK_Control_L, XK_Alt_L, XK_Super_L}, XK_s);
    std::string text;
    // The wait's result is ignored because the checks below print the journal text on failure.
    zd::testing::waitUntil([&] {
        text = files::readFileIfExists(journal, 1 << 22).value_or("");
        return text.find("全局快捷键：停止恢复") != std::string::npos;
    });
    EXPECT_NE(text.find("⌃⌥⌘S 停止恢复：已注册"), std::string::npos) << text;
    EXPECT_NE(text.find("全局快捷键：停止恢复"), std::string::npos) << text;

    host.signal(SIGTERM);
    const auto out = host.wait();
    EXPECT_EQ(out.status, 0) << out.err;
    EXPECT_TRUE(x.grabbable(XK_s, ControlMask | Mod1Mask | Mod4Mask)) << "the keys go with the host";
}

}  // namespace
}  // namespace zd::controller::testing
