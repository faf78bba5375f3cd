// The built programs themselves, in real processes: the tool in the bundle, the opener shim and a
// fake controller (Tests/Fixtures/FakeController).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "Platform/ChildProcess.hpp"
#include "Platform/Paths.hpp"
#include "Tests/Fixtures/ProcessChecks.hpp"
#include "Tests/zendriftctl/CliHarness.hpp"
#include "zendriftctl/CommandLine.hpp"
#include "Tests/Fixtures/Waits.hpp"

namespace zd::ctl::test {
namespace {

struct Finished {
    // Stays -1 until the child has been reaped.
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the program to its end, reading both streams to their end; gives up after 60 s.
Finished runProgram(const fs::path& program, std::vector<std::string> arguments) {
    int out[2], err[2];
    // Close-on-exec keeps stray copies of the pipe ends out of the launched programs; an inherited
    // write end would keep the stream from ever ending.
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    SpawnOptions options;
    options.executable = program;
    options.arguments = std::move(arguments);
    options.standardOutput = out[1];
    options.standardError = err[1];
    // The parent's write ends are closed straight after the spawn, because a read reports the end
    // only once every writer has closed.
    auto child = ChildProcess::spawn(options);
    ::close(out[1]);
    ::close(err[1]);

    Finished done;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    // Shares its index with the poll entries: 0 is standard output, 1 is standard error.
    std::string* sinks[2] = {&done.out, &done.err};
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int open = 2;
    while (open > 0 && std::chrono::steady_clock::now() < limit) {
        // The one-second timeout brings the loop back to check the limit even when the program is
        // silent; a time-out or an interrupted poll is simply tried again.
        if (::poll(fds, 2, 1000) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            // A hang-up sets revents as well, so a closed stream gets its final read. Both streams
            // are served in turn because a program blocked on one full pipe would never finish the
            // other.
            if (fds[i].fd < 0 || !fds[i].revents) continue;
            char buffer[4096];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else {
                ::close(fds[i].fd);
                // Poll ignores negative descriptors, so a finished stream drops out while the
                // other is still read.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    EXPECT_EQ(open, 0) << "the output of " << program << " never ended";
    for (auto& fd : fds)
        if (fd.fd >= 0) ::close(fd.fd);
    // Reached with a stream still open only after the limit; the child is killed so that reaping
    // it does not wait on a program that hangs.
    if (open > 0) child.signal(SIGKILL);
    done.status = child.reap();
    return done;
}

using zd::testing::goneOrZombie;

class RealProgramTest : public CliTest {
protected:
    // The base fixture is built first, so its temporary folder exists when XDG_RUNTIME_DIR is
    // pointed at it. Launched programs see these variables through the environment.
    RealProgramTest()
        : noBundleOverride("ZENDRIFT_BUNDLE_ROOT", nullptr), runtime("XDG_RUNTIME_DIR", folder.path().c_str()) {}

    // A bundle of our own whose tool is a link to the built one, so the program path names it.
    fs::path makeBundle(bool withController) {
        // The extra apps level gives the test a folder beside the bundle, where the fake
        // controller's report and release files are exchanged.
        const fs::path bundle = folder.path() / "apps" / "Orvo 助手.app";
        const fs::path macos = bundle / "Contents" / "MacOS";
        fs::create_directories(macos);
        fs::create_symlink(ZD_CTL_TOOL, macos / "zendriftctl");
        // Leaving this link out gives a bundle that is recognised but whose controller cannot be
        // started.
        if (withController) fs::create_symlink(ZD_FAKE_CONTROLLER, macos / "zendrift-controller");
        return bundle;
    }

    zd::testing::ScopedEnv noBundleOverride;
    zd::testing::ScopedEnv runtime;
};

TEST_F(RealProgramTest, OutputAndExitForRefusedCommandLines) {
    struct Case {
        std::vector<std::string> words;
        int status;
        std::string out;
    };
    // The target here is one character short, so it is refused in silence. The last case pins the
    // exact bytes of a failure: compact JSON and one newline on standard output.
    const std::vector<Case> cases{
        {{}, 0, usageText()},
        {{"mac", "--help"}, 2, usageText()},
        {{"ipad", "--ipad-target", "A0B1C2D3-E4F5-4607-8899-AABBCCDDEEF"}, 2, ""},
        {{"sleep"},
         1,
         json::dumpCompact(core::ControllerFailure::reported("SLEEP_CONFIRMATION_REQUIRED", "睡眠命令缺少确认参数",
                                                             "使用 sleep --confirm-sleep 明确请求本机睡眠。")
                               .toJson()) +
             "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.words));
        const auto done = runProgram(ZD_CTL_TOOL, c.words);
        EXPECT_EQ(done.status, c.status);
        EXPECT_EQ(done.out, c.out);
        EXPECT_EQ(done.err, "");
    }
    // Checked once after the loop: none of these command lines may have created the storage root.
    EXPECT_FALSE(fs::exists(root()));
}

TEST_F(RealProgramTest, OutsideABundleTheSpoolIsAllThereIs) {
    const fs::path bin = folder.path() / "bin";
    fs::create_directories(bin);
    fs::create_symlink(ZD_CTL_TOOL, bin / "zendriftctl");
    // Declared outside the block so the result outlives the responder, whose destructor joins its
    // thread before the folders are inspected.
    Finished done;
    {
        ThreadResponder responder(root(), json::dumpPretty(sampleResponse(false).toJson()));
        done = runProgram(bin / "zendriftctl", {"recover"});
        // Reliable while the thread still runs, because the count is raised before the answer is
        // written.
        EXPECT_EQ(responder.answered(), 1);
    }
    // The exchange itself worked; the exit status is 1 because the response reports no success.
    EXPECT_EQ(done.status, 1);
    EXPECT_EQ(json::parse(done.out), sampleResponse(false).toJson());
    EXPECT_EQ(done.err, "");
    EXPECT_TRUE(fs::is_empty(requests()));
    // The responder only writes answers, so an empty folder means the tool removed the one it
    // read.
    EXPECT_TRUE(fs::is_empty(responses()));
}

TEST_F(RealProgramTest, StartsTheBundlesControllerDetached) {
    const fs::path bundle = makeBundle(true);
    const fs::path report = bundle.parent_path() / "fake-controller.json";
    const auto done = runProgram(bundle / "Contents" / "MacOS" / "zendriftctl", {"status"});
    // The tool's output ended while the controller it started still runs.
    ASSERT_TRUE(fs::exists(report));
    const auto started = json::parse(files::readFile(report, 65536));
    const pid_t controller = started.at("pid").get<pid_t>();
    // Proves that the controller outlives the tool. A zombie would count as ended, so a leftover
    // process entry cannot pass for a running one.
    EXPECT_FALSE(goneOrZombie(controller));

    EXPECT_EQ(done.status, 0) << done.out;
    EXPECT_EQ(json::parse(done.out).at("message"), "fake:status");
    EXPECT_EQ(done.err, "");
    EXPECT_TRUE(fs::is_empty(requests()));
    EXPECT_TRUE(fs::is_empty(responses()));

    // A process whose session number equals its own process number leads that session, so it is
    // cut off from the session of whoever started it.
    EXPECT_EQ(started.at("session"), controller);  // a session of its own
    EXPECT_NE(started.at("session").get<pid_t>(), ::getsid(0));
    // Only the three standard streams may be open. An inherited copy of the tool's output pipe
    // would keep runProgram reading until its 60-second limit.
    EXPECT_EQ(started.at("descriptors"), (Json{0, 1, 2}));
    EXPECT_EQ(started.at("streams"), (Json{"/dev/null", "/dev/null", "/dev/null"}));

    // The fake controller runs until this file appears, so it must be written or the process would
    // be left behind after the test.
    files::writeFileAtomic(bundle.parent_path() / "release", "");
    // A zombie is accepted as ended because the controller is not this process's child and cannot
    // be reaped here.
    EXPECT_TRUE(zd::testing::waitUntil([&] { return goneOrZombie(controller); }));
}

// The real opener runs here and fails because the bundle has no controller program. The tool must
// turn that into its own failure, with the opener's complaint kept out of its standard error.
TEST_F(RealProgramTest, AMissingControllerIsAFailedStart) {
    const fs::path bundle = makeBundle(false);
    const auto done = runProgram(bundle / "Contents" / "MacOS" / "zendriftctl", {"mac"});
    EXPECT_EQ(done.status, 1);
    EXPECT_EQ(json::parse(done.out),
              (Json{{"code", "APP_START_FAILED"}, {"message", "控制器未能启动"}, {"remedy", "先手动打开Orvo 助手。"}}));
    EXPECT_EQ(done.err, "");
    // Either state is accepted, missing or empty; what matters is that no request is left for a
    // controller that never started.
    EXPECT_TRUE(!fs::exists(requests()) || fs::is_empty(requests()));
}

TEST_F(RealProgramTest, OpenerSaysWhatIsWrong) {
    const fs::path bundle = makeBundle(false);
    struct Case {
        std::vector<std::string> arguments;
        std::string says;
    };
    // One bundle path is required: none and two both give the usage line, while an unknown option
    // is named in its own message.
    const std::vector<Case> cases{
        {{"-g", bundle.string()}, "找不到控制器程序“" + fs::path(zd::controllerExecutable(bundle)).string() + "”"},
        {{}, "用法：open [-g] 应用程序.app"},
        {{"-g", bundle.string(), bundle.string()}, "用法：open [-g] 应用程序.app"},
        {{"-a", "Orvo"}, "不支持的选项“-a”"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        const auto done = runProgram(ZD_OPEN_SHIM, c.arguments);
        EXPECT_EQ(done.status, 1);
        // Looks for the message anywhere in the error output, so a prefix or line ending around it
        // does not matter.
        EXPECT_NE(done.err.find(c.says), std::string::npos) << done.err;
    }
}

}  // namespace
}  // namespace zd::ctl::test
