// Real child processes under /bin/sh, on the real clock: these are the runner's own contract.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <filesystem>
#include <thread>

#include "ControllerCore/Model/Failure.hpp"
#include "ControllerCore/Readiness/ProcessRunner.hpp"
#include "Platform/ChildProcess.hpp"
#include "Support/Cancellation.hpp"
#include "Support/SafeFile.hpp"
#include "Tests/Fixtures/ProcessChecks.hpp"
#include "Tests/Fixtures/ScopedEnv.hpp"
#include "Tests/Fixtures/Waits.hpp"

namespace zd::core {
namespace {

using WallClock = std::chrono::steady_clock;

// Each test gets a private runtime folder, so leftover checks see only its own runs.
class ProcessRunnerTest : public ::testing::Test {
protected:
    // The temporary folder has to exist before its path goes into XDG_RUNTIME_DIR, so this relies
    // on folder being initialised ahead of env.
    ProcessRunnerTest()
        : folder(files::TemporaryDirectory::create("zd-runner-test-")), env("XDG_RUNTIME_DIR", folder.path().c_str()) {}
    // Keep this declared above env: members are built in declaration order and destroyed in
    // reverse, so the folder is still there when env is torn down.
    files::TemporaryDirectory folder;
    zd::testing::ScopedEnv env;
};

using zd::testing::goneOrZombie;

// Runs one script to completion on its own io_context and lets whatever the runner throws reach
// the caller. The default of 10 s is far longer than the quick scripts take, so tests about limits
// pass their own.
ProcessResult sh(const std::string& script, double timeout = 10, Op op = Op()) {
    asio::io_context io;
    return runUntilComplete(io, ProcessRunner::run(op, "/bin/sh", {"-c", script}, timeout));
}

// Folds the code and the remedy into one string so that a single comparison checks both.
// Exceptions that are not a ControllerFailure pass through and fail the test.
std::string failureRemedy(const std::function<void()>& f) {
    try {
        f();
    } catch (const ControllerFailure& e) {
        return e.codeText() + ":" + e.remedy();
    }
    // Reached when f returns normally; the text matches no expected failure, so a missing throw
    // shows up in the comparison.
    return "<none>";
}

std::size_t leftoverFolders() {
    std::size_t n = 0;
    const auto dir = files::userTemporaryDirectory();
    // directory_iterator throws on a missing folder, and a folder not yet created simply holds no
    // leftovers.
    if (!std::filesystem::exists(dir)) return 0;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().filename().string().rfind("zendrift-process-", 0) == 0) ++n;
    return n;
}

TEST_F(ProcessRunnerTest, MergesOutputTrimsAndReportsStatus) {
    const auto before = leftoverFolders();
    EXPECT_EQ(sh("printf '  word\\n'").output, "word");
    EXPECT_EQ(sh("echo oops >&2").output, "oops");
    // The order a, b, c can only hold if both streams write to one shared destination; two
    // separate captures joined afterwards would move b.
    EXPECT_EQ(sh("echo a; echo b >&2; echo c").output, "a\nb\nc");
    const auto three = sh("echo x; exit 3");
    EXPECT_EQ(three.status, 3);
    EXPECT_EQ(three.output, "x");
    // A child ended by a signal reports the signal number as its status, so the status alone does
    // not tell it from a plain exit with 9.
    EXPECT_EQ(sh("kill -9 $$").status, 9);
    EXPECT_EQ(leftoverFolders(), before);
}

TEST_F(ProcessRunnerTest, ChildGetsOnlyTheThreeStandardDescriptors) {
    // Without close-on-exec this descriptor would survive into the child unless the runner closes
    // it there.
    const int stray = ::open("/dev/null", O_RDONLY);  // not close-on-exec
    // ls lists its own table: the three streams and the folder it is reading.
    const auto r = sh("exec ls /proc/self/fd");
    ::close(stray);
    // 0, 1 and 2 are the streams and 3 is the folder ls has open. An inherited stray would add a
    // fifth number.
    EXPECT_EQ(r.output, "0\n1\n2\n3");
}

TEST_F(ProcessRunnerTest, ReadsBackOnlyTheFirst256KiBAndReplacesACutCharacter) {
    // 262143 'a' then a three-byte character straddling the limit.
    const auto r = sh("head -c 262143 /dev/zero | tr '\\0' a; printf '\\346\\210\\221'; head -c 40000 /dev/zero | tr '\\0' b");
    // The limit is 262144 bytes, so the 'a' run leaves room for one byte of the character. That
    // broken piece becomes U+FFFD, itself three bytes in UTF-8, which gives 262146, and none of
    // the 'b' run is read back.
    EXPECT_EQ(r.output.size(), 262143u + 3u);
    EXPECT_EQ(r.output.substr(262143), "\xEF\xBF\xBD");
}

TEST_F(ProcessRunnerTest, ZeroTimeoutStartsNothing) {
    const auto marker = files::userTemporaryDirectory() / "zd-runner-marker";
    std::filesystem::remove(marker);
    // The remedy differs from the one for a child that ran out of time, because here no child was
    // started. The marker check below confirms that the script did not run.
    EXPECT_EQ(failureRemedy([&] { sh("touch '" + marker.string() + "'", 0); }), "TIMEOUT:检查设备后重试。");
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(ProcessRunnerTest, ChildIgnoringTermIsKilledAfterTheGrace) {
    const auto start = WallClock::now();
    // An ignored signal stays ignored across fork and exec, so the sleeps disregard TERM just as
    // the shell does and only the kill after the grace ends them.
    EXPECT_EQ(failureRemedy([] { sh("trap '' TERM; sleep 60 & wait; sleep 60", 0.4); }),
              "TIMEOUT:检查应用是否被授权弹窗阻塞；处理弹窗后重试。");
    const double elapsed = std::chrono::duration<double>(WallClock::now() - start).count();
    // The lower bound is the 0.4 s limit plus the whole grace, less 20 ms of tolerance. The upper
    // bound shows that nobody waited for the 60 s sleeps.
    EXPECT_GE(elapsed, 0.4 + ProcessRunner::terminationGrace - 0.02);
    EXPECT_LT(elapsed, 3.0);
}

TEST_F(ProcessRunnerTest, GrandchildrenDoNotOutliveATimeout) {
    const auto pidFile = files::userTemporaryDirectory() / "zd-runner-grandchild";
    std::filesystem::remove(pidFile);
    // The shell writes the pid of its background sleep before it waits, so the file is filled well
    // within the 0.3 s limit.
    EXPECT_THROW(sh("sleep 60 & echo $! > '" + pidFile.string() + "'; wait", 0.3), ControllerFailure);
    std::string text = files::readFile(pidFile, 64);
    const pid_t grandchild = std::stoi(text);
    std::filesystem::remove(pidFile);
    // Killed with the group; once orphaned it is reaped by whoever adopts it, so look briefly.
    zd::testing::waitUntil([&] { return goneOrZombie(grandchild); });
    EXPECT_TRUE(goneOrZombie(grandchild));
}

TEST_F(ProcessRunnerTest, CancellationWinsOverTheTimeout) {
    asio::io_context io;
    Op op;
    asio::steady_timer timer(io, std::chrono::milliseconds(150));
    // The handler cancels its own copy of op, so this test depends on copies sharing one
    // cancellation state; the last check below uses the same op again.
    timer.async_wait([op](const asio::error_code&) { op.cancel(); });
    const auto start = WallClock::now();
    EXPECT_THROW(runUntilComplete(io, ProcessRunner::run(op, "/bin/sh", {"-c", "sleep 30"}, 0.2)), Cancelled);
    EXPECT_LT(std::chrono::duration<double>(WallClock::now() - start).count(), 2.0);
    // Already cancelled: nothing starts, the cancellation is thrown, not a failure.
    EXPECT_THROW(sh("true", 5, op), Cancelled);
}

TEST_F(ProcessRunnerTest, TheOperationDeadlineShortensTheLimit) {
    Op op;
    // With 0.3 s left on the operation and a 10 s limit, the nearer one applies. A child already
    // running then ends with the ordinary TIMEOUT failure.
    const auto bound = op.withDeadline(op.uptime() + 0.3);
    EXPECT_EQ(failureRemedy([&] { sh("sleep 30", 10, bound); }), "TIMEOUT:检查应用是否被授权弹窗阻塞；处理弹窗后重试。");
    const auto passed = op.withDeadline(op.uptime() - 1);
    // A deadline that has already passed gives the operation's own code instead. The code is 21
    // characters long, so substr drops the remedy.
    EXPECT_EQ(failureRemedy([&] { sh("true", 10, passed); }).substr(0, 21), "WAKE_RECOVERY_TIMEOUT");
}

TEST_F(ProcessRunnerTest, LaunchFailureLeavesNoFolder) {
    const auto before = leftoverFolders();
    asio::io_context io;
    // A program that cannot be started surfaces as LaunchError, not ControllerFailure, and the
    // working folder must be gone on this path too.
    EXPECT_THROW(runUntilComplete(io, ProcessRunner::run(Op(), "/nonexistent/zendrift-tool", {}, 5)), LaunchError);
    EXPECT_EQ(leftoverFolders(), before);
}

TEST_F(ProcessRunnerTest, ParallelRunsKeepTheirOutputsApart) {
    asio::io_context io;
    // The sleep makes this run finish after the second one although it started first, so the two
    // overlap and a shared output would show.
    auto a = spawn(io.get_executor(), Op(), [](Op op) { return ProcessRunner::run(op, "/bin/sh", {"-c", "sleep 0.1; echo one"}, 5); });
    auto b = spawn(io.get_executor(), Op(), [](Op op) { return ProcessRunner::run(op, "/bin/sh", {"-c", "echo two"}, 5); });
    // The tasks are passed as parameters, which are copied into the coroutine frame and live as
    // long as it does; a and b stay usable for get() afterwards.
    runUntilComplete(io, [](Task<ProcessResult> x, Task<ProcessResult> y) -> Awaitable<void> {
        co_await x.join();
        co_await y.join();
    }(a, b));
    EXPECT_EQ(a.get().output, "one");
    EXPECT_EQ(b.get().output, "two");
}

}  // namespace
}  // namespace zd::core
