/*
 * Checks how child processes are launched and how their end is learnt, then how the Wi-Fi power
 * state is read. A handle launched with executors and a callback delivers the end through the
 * io_context, which the test must run itself; one launched without them finds out when it is
 * asked. An End tells whether a signal ended the process, with the signal number or the exit
 * status. The Wi-Fi test builds a folder of radio switches, then lets the simulated service
 * answer.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>

#include "Platform/ProcessHandle.hpp"
#include "Platform/WiFiPowerReader.hpp"
#include "SimWorld/SimStore.hpp"
#include "SimWorld/WiFi.hpp"
#include "Support/SafeFile.hpp"
#include "Tests/Fixtures/ProcessChecks.hpp"
#include "Tests/Fixtures/ScopedEnv.hpp"
#include "Tests/Fixtures/Waits.hpp"

namespace zd::platform {
namespace {

SpawnOptions shell(const std::string& script, int out = -1) {
    SpawnOptions o;
    o.executable = "/bin/sh";
    o.arguments = {"-c", script};
    o.standardOutput = out;
    return o;
}

// Runs the context until the end arrives (bounded).
std::optional<ProcessHandle::End> awaitEnd(asio::io_context& io, std::optional<ProcessHandle::End>& seen) {
    // If the callback never comes, the result stays empty and the caller's comparison fails
    // instead of the test hanging.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // A context that has run out of work stays stopped, and running it would return at once; this
    // makes a second wait on the same context possible.
    io.restart();
    while (!seen && std::chrono::steady_clock::now() < limit) io.run_one_for(std::chrono::milliseconds(50));
    return seen;
}

TEST(ProcessHandle, ReportsTheEndOnTheMainExecutorAndSignalsOnlyItsOwnProcess) {
    asio::io_context main;
    std::optional<ProcessHandle::End> seen;
    auto exits = ProcessHandle::launch(shell("exit 3"), main.get_executor(), main.get_executor(),
                                       [&](ProcessHandle::End e) { seen = e; });
    EXPECT_EQ(awaitEnd(main, seen), (ProcessHandle::End{false, 3}));
    EXPECT_FALSE(exits->isRunning());
    EXPECT_FALSE(exits->signal(SIGTERM));  // the pid may be anyone's now
    EXPECT_TRUE(zd::testing::goneOrZombie(exits->pid()));

    // Without this the next awaitEnd would return the first process's end straight away.
    seen.reset();
    // exec replaces the shell, so the handle's pid is that of sleep itself and the signal reaches
    // it directly.
    auto sleeper = ProcessHandle::launch(shell("exec sleep 30"), main.get_executor(), main.get_executor(),
                                         [&](ProcessHandle::End e) { seen = e; });
    EXPECT_TRUE(sleeper->isRunning());
    EXPECT_TRUE(sleeper->signal(SIGTERM));
    EXPECT_EQ(awaitEnd(main, seen), (ProcessHandle::End{true, SIGTERM}));
    // The handle keeps the same end that the callback was given.
    EXPECT_EQ(sleeper->end(), seen);
}

TEST(ProcessHandle, DroppingTheHandleLeavesTheProcessRunning) {
    pid_t pid = 0;
    {
        auto handle = ProcessHandle::launch(shell("exec sleep 30"));
        pid = handle->pid();
    }
    // Signal 0 sends nothing and only checks that the pid exists. A zombie would pass that too, so
    // the next line rules one out.
    EXPECT_EQ(::kill(pid, 0), 0);
    EXPECT_FALSE(zd::testing::goneOrZombie(pid));
    ::kill(pid, SIGKILL);
    // With the handle gone, the test has to reap the child. Getting its pid back shows that
    // nothing else collected it.
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
}

TEST(ProcessHandle, WithoutAWatchTheEndIsLearntWhenAsked) {
    auto handle = ProcessHandle::launch(shell("exit 0"));
    // There is no executor here, so it is the repeated asking that notices the end.
    zd::testing::waitUntil([&] { return !handle->isRunning(); });
    EXPECT_EQ(handle->end(), (ProcessHandle::End{false, 0}));
    EXPECT_TRUE(zd::testing::goneOrZombie(handle->pid()));
    EXPECT_NE(::kill(handle->pid(), 0), 0);  // reaped, not a zombie
}

TEST(ProcessHandle, TheChildGetsOnlyTheThreeStandardDescriptors) {
    auto folder = files::TemporaryDirectory::create("zd-handle-");
    const auto path = folder.path() / "out";
    const int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    // A plain fork and exec would pass this one on; its absence from the listing shows that the
    // launch closes it. The output file is the opposite case: close-on-exec, yet it must arrive as
    // descriptor 1.
    const int stray = ::open("/dev/null", O_RDONLY);  // not close-on-exec
    auto handle = ProcessHandle::launch(shell("exec ls /proc/self/fd", out));
    ::close(stray);
    ::close(out);
    ASSERT_TRUE(zd::testing::waitUntil([&] { return !handle->isRunning(); }));
    EXPECT_EQ(files::readFile(path, 4096), "0\n1\n2\n3\n");  // 3 is ls's own listing
}

TEST(WiFiPowerReader, OnWhenOneWlanSwitchIsUnblocked) {
    auto folder = files::TemporaryDirectory::create("zd-rfkill-");
    const auto root = folder.path() / "rfkill";
    // Lays out one switch as the kernel's rfkill folder does, each value in a file of its own with
    // a line end.
    auto add = [&](const char* name, const char* type, const char* soft, const char* hard) {
        std::filesystem::create_directories(root / name);
        files::writeFileAtomic(root / name / "type", std::string(type) + "\n");
        files::writeFileAtomic(root / name / "soft", std::string(soft) + "\n");
        files::writeFileAtomic(root / name / "hard", std::string(hard) + "\n");
    };
    // No folder, and below only a Bluetooth switch: without a wlan switch the state is unknown,
    // which is not the same as off.
    EXPECT_EQ(WiFiPowerReader::readSwitches(root), std::nullopt);
    add("rfkill0", "bluetooth", "0", "0");
    EXPECT_EQ(WiFiPowerReader::readSwitches(root), std::nullopt);
    // A switch lets its radio run only when soft and hard are both 0. The pairs 1/0 and 0/1 each
    // leave Wi-Fi off; rfkill3 with 0/0 turns the answer on although the other two stay blocked.
    add("rfkill1", "wlan", "1", "0");
    EXPECT_EQ(WiFiPowerReader::readSwitches(root), false);
    add("rfkill2", "wlan", "0", "1");
    EXPECT_EQ(WiFiPowerReader::readSwitches(root), false);
    add("rfkill3", "wlan", "0", "0");
    EXPECT_EQ(WiFiPowerReader::readSwitches(root), true);

    // The simulated service decides once written.
    sim::registerBuiltInServices();
    zd::testing::ScopedEnv simEnv("ZENDRIFT_SIM_ROOT", (folder.path() / "sim").c_str());
    sim::SimStore store(folder.path() / "sim");
    store.put(sim::WiFiState{false});
    EXPECT_EQ(WiFiPowerReader::read(), false);
    // A simulated state without a value reads as unknown, not as off.
    store.put(sim::WiFiState{std::nullopt});
    EXPECT_EQ(WiFiPowerReader::read(), std::nullopt);
}

}  // namespace
}  // namespace zd::platform
