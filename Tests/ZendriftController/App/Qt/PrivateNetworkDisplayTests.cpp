// A test's display started in a network namespace of its own (as the walkthroughs that meet a
// screen-sharing server do) leaves the machine's display sockets alone: the simulated world's
// programs, in a namespace of their own, reach their display through its socket file, and one
// taken over by such a display sent the world's controller to another test's screen and broke its
// connection when that test ended.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <tuple>

#include "Tests/Fixtures/PrivateNetwork.hpp"
#include "Tests/Fixtures/WindowManagerDisplay.hpp"

namespace zd::controller::testing {
namespace {

// Each socket file of the machine's displays, by name, and the file it is: its inode and when it
// was made, as a file made anew may well get the inode of the one it replaced.
using FileIdentity = std::tuple<ino_t, long, long>;
std::map<std::string, FileIdentity> displaySocketFiles() {
    std::map<std::string, FileIdentity> files;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/tmp/.X11-unix", error)) {
        struct stat s {};
        if (::lstat(entry.path().c_str(), &s) == 0)
            files[entry.path().filename().string()] = {s.st_ino, s.st_ctim.tv_sec, s.st_ctim.tv_nsec};
    }
    return files;
}

TEST(PrivateNetworkDisplay, TakesNoSocketFileOfTheMachinesDisplays) {
    std::string skip, name;
    std::map<std::string, FileIdentity> before, during;
    std::thread([&] {
        zd::testing::PrivateNetwork network;
        if (!network.ready()) {
            skip = network.whyNot();
            return;
        }
        before = displaySocketFiles();
        // Running, it has served its own clients in its namespace: its window manager took it.
        zd::testing::WindowManagerDisplay display;
        if (display.unavailable() || !display.running()) {
            skip = zd::testing::WindowManagerDisplay::whyUnavailable;
            return;
        }
        during = displaySocketFiles();
        name = "X" + display.display().substr(1);
    }).join();
    if (!skip.empty()) GTEST_SKIP() << skip;

    // In its namespace it finds the lowest numbers free, which the machine's displays hold.
    const auto was = before.find(name), is = during.find(name);
    EXPECT_EQ(is == during.end() ? std::nullopt : std::optional(is->second),
              was == before.end() ? std::nullopt : std::optional(was->second))
        << name << " is now another file";
}

}  // namespace
}  // namespace zd::controller::testing
