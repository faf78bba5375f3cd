// The built controller on a display with a window manager and no session bus, as on a bare X
// server: while it runs, none of its threads and nothing it started (by its own code or a
// library's) blocks or ignores SIGTERM or SIGINT, and once SIGTERM or SIGINT (Ctrl+C in its
// terminal) has ended it, nothing it started is left. This process is the subreaper of what it
// starts, so what the controller's descendants leave behind when they go is found here too.
#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Tests/Fixtures/ChildProgram.hpp"
#include "Tests/Fixtures/ControllerProgramFolders.hpp"
#include "Tests/Fixtures/ProcessChecks.hpp"
#include "Tests/Fixtures/ProgramWindows.hpp"
#include "Tests/Fixtures/ScopedEnv.hpp"
#include "Tests/Fixtures/Waits.hpp"
#include "Tests/Fixtures/WindowManagerDisplay.hpp"
#include "ZendriftController/App/Qt/SingleInstance.hpp"

namespace zd::controller::testing {
namespace {

class ControllerWithoutASessionBus : public ::testing::Test {
protected:
    void SetUp() override {
        if (display.unavailable() || !display.running()) GTEST_SKIP() << zd::testing::WindowManagerDisplay::whyUnavailable;
        folders.writeFinishedDemo();
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        before = ownChildren();
    }
    void TearDown() override {
        // What a failed run left is ended here, whatever it blocks.
        for (const pid_t left : handedOver()) ::kill(left, SIGKILL);
        reapOrphans();
        ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    }

    std::map<std::string, std::string> environment() const {
        auto e = folders.environment();
        // Neither named nor in the runtime folder: the D-Bus library's own way to find one is left.
        e.erase("DBUS_SESSION_BUS_ADDRESS");
        e["DISPLAY"] = display.display();
        e["HOME"] = home().string();
        e["QT_XCB_GL_INTEGRATION"] = "none";
        return e;
    }
    std::filesystem::path home() const { return folders.path() / "home"; }

    static std::set<pid_t> ownChildren() {
        const auto children = zd::testing::childrenOf(::getpid());
        return {children.begin(), children.end()};
    }
    // What runs of what was handed to this process when its parent went (the controller's
    // descendants, or the controller's own children once it has ended), with their descendants.
    std::set<pid_t> handedOver(pid_t besides = 0) const {
        std::set<pid_t> found;
        for (const pid_t child : ownChildren()) {
            if (before.count(child) || child == besides) continue;
            found.insert(child);
            found.merge(zd::testing::descendantsOf(child));
        }
        std::erase_if(found, [](pid_t p) { return zd::testing::goneOrZombie(p); });
        return found;
    }
    // What the running controller started that still runs, wherever it went.
    std::set<pid_t> startedBy(pid_t controller) const {
        auto started = handedOver(controller);
        started.merge(zd::testing::descendantsOf(controller));
        std::erase_if(started, [](pid_t p) { return zd::testing::goneOrZombie(p); });
        return started;
    }
    // The ended orphans handed to this process.
    void reapOrphans() const {
        for (const pid_t child : ownChildren())
            if (!before.count(child) && zd::testing::goneOrZombie(child)) ::waitpid(child, nullptr, WNOHANG);
    }
    static std::string describe(const std::set<pid_t>& pids) {
        std::string text;
        for (const pid_t p : pids) {
            std::ifstream in("/proc/" + std::to_string(p) + "/cmdline");
            std::string arguments((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            std::replace(arguments.begin(), arguments.end(), '\0', ' ');
            text += std::to_string(p) + " " + arguments + "\n";
        }
        return text;
    }

    zd::testing::WindowManagerDisplay display;
    zd::testing::ControllerProgramFolders folders{"xcb"};
    zd::testing::ScopedEnv noBus{"DBUS_SESSION_BUS_ADDRESS", nullptr};
    std::set<pid_t> before;
};

TEST_F(ControllerWithoutASessionBus, NothingItStartsHoldsTheEndingSignalsAndNothingIsLeftAfterIt) {
    std::filesystem::create_directories(home());
    zd::testing::ProgramWindows windows;
    for (const int ending : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(ending == SIGTERM ? "SIGTERM" : "SIGINT");
        zd::testing::Program controller(ZD_CONTROLLER_PROGRAM, {"--demo"}, environment());
        ASSERT_TRUE(zd::testing::waitUntil([&] {
            const auto window = windows.windowTitled(controller.pid(), "Orvo 助手");
            return (window && windows.shown(*window)) || controller.finished();
        })) << "no main window";
        ASSERT_TRUE(zd::testing::waitUntil([&] { return std::filesystem::exists(folders.storage() / SingleInstance::socketName); }));

        // A thread that starts a thread or a program blocks every signal for a moment (the new
        // one gets the mask from before); one that holds them holds them in every look.
        std::vector<std::string> held;
        std::set<pid_t> started;
        EXPECT_TRUE(zd::testing::waitUntil([&] {
            held = zd::testing::endingSignalsHeld(controller.pid());
            started = startedBy(controller.pid());
            for (const pid_t p : started) {
                const auto more = zd::testing::endingSignalsHeld(p);
                held.insert(held.end(), more.begin(), more.end());
            }
            return held.empty();
        }, std::chrono::seconds(5))) << ::testing::PrintToString(held) << "\nstarted:\n" << describe(started);

        controller.signal(ending);
        const auto end = controller.wait();
        EXPECT_EQ(end.status, 0) << end.err.substr(end.err.size() > 3000 ? end.err.size() - 3000 : 0);
        EXPECT_TRUE(zd::testing::waitUntil([&] { return handedOver().empty(); })) << "left behind:\n" << describe(handedOver());
        for (const pid_t left : handedOver()) ::kill(left, SIGKILL);
        reapOrphans();
    }
}

}  // namespace
}  // namespace zd::controller::testing
