/*
 * Checks that running processes are found by the file they execute. One child is followed from its
 * start through its death to its reaping, and the lookup is asked at each stage.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "Platform/ChildProcess.hpp"
#include "Platform/RunningApplications.hpp"
#include "Support/SafeFile.hpp"
#include "Tests/Fixtures/Waits.hpp"

namespace zd::platform {
namespace {

namespace fs = std::filesystem;

bool contains(const std::vector<pid_t>& pids, pid_t pid) { return std::find(pids.begin(), pids.end(), pid) != pids.end(); }

TEST(RunningApplicationsTest, FindsTheLiveProcessesOfAProgramByItsResolvedPath) {
    const auto folder = files::TemporaryDirectory::create("zendrift-test-");
    const fs::path program = folder.path() / "sleeper";
    // A copy has a path that no other process runs, so the result can be compared with exactly one
    // pid even if other sleeps are running.
    fs::copy_file("/bin/sleep", program);
    fs::create_symlink(program, folder.path() / "link");

    SpawnOptions options;
    options.executable = program;
    options.arguments = {"60"};
    auto child = ChildProcess::spawn(options);
    // exec has replaced the forked image once the kernel names the copy.
    zd::testing::waitUntil([&] { return contains(RunningApplications::running(program), child.pid()); });

    EXPECT_EQ(RunningApplications::running(program), std::vector<pid_t>{child.pid()});
    // The link is resolved to the program before comparing. The original sleep below does not
    // match, as equal contents do not make it the same file.
    EXPECT_EQ(RunningApplications::running(folder.path() / "link"), std::vector<pid_t>{child.pid()});
    EXPECT_FALSE(contains(RunningApplications::running("/bin/sleep"), child.pid()));
    EXPECT_TRUE(RunningApplications::running(folder.path() / "missing").empty());

    // A zombie runs nothing any more.
    child.signal(SIGKILL);
    // WNOWAIT waits for the death but leaves the child unreaped, so the lookup below really meets
    // a zombie. reap then collects it.
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child.pid()), &info, WEXITED | WNOWAIT), 0);
    EXPECT_TRUE(RunningApplications::running(program).empty());
    child.reap();
}

}  // namespace
}  // namespace zd::platform
