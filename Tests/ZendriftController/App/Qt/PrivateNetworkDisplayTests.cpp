// A test's display started in a network namespace of its own (as the walkthroughs that meet a
// screen-sharing server do) leaves the machine's display sockets alone: the simulated world's
// programs, in a namespace of their own, reach their display through its socket file, and one
// taken over by such a display sent the world's controller to another test's screen and broke its
// connection when that test ended.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "Tests/Fixtures/PrivateNetwork.hpp"
#include "Tests/Fixtures/WindowManagerDisplay.hpp"

namespace zd::controller::testing {
namespace {

// The names of the local sockets bound in the calling thread's network namespace (an abstract
// one starts with "@"); whoever else runs on the machine has none of them.
std::set<std::string> boundNames() {
    std::set<std::string> names;
    std::ifstream table("/proc/thread-self/net/unix");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string field, last;
        for (int i = 0; fields >> field; ++i)
            if (i >= 7) last = field;
        if (!last.empty()) names.insert(last);
    }
    return names;
}

TEST(PrivateNetworkDisplay, TakesNoSocketFileOfTheMachinesDisplays) {
    std::string skip, number;
    std::set<std::string> names;
    std::thread([&] {
        zd::testing::PrivateNetwork network;
        if (!network.ready()) {
            skip = network.whyNot();
            return;
        }
        // Running, it has served its own clients in its namespace: its window manager took it.
        zd::testing::WindowManagerDisplay display;
        if (display.unavailable() || !display.running()) {
            skip = zd::testing::WindowManagerDisplay::whyUnavailable;
            return;
        }
        number = display.display().substr(1);
        names = boundNames();
    }).join();
    if (!skip.empty()) GTEST_SKIP() << skip;

    // In its namespace it finds the lowest numbers free, which the machine's displays hold.
    EXPECT_TRUE(names.count("@/tmp/.X11-unix/X" + number)) << "the display's socket in its namespace";
    EXPECT_FALSE(names.count("/tmp/.X11-unix/X" + number)) << "the machine's socket file of :" << number;
}

}  // namespace
}  // namespace zd::controller::testing
