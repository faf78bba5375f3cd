/*
 * Checks when and how the tool starts the controller of the bundle it lies in. The bundle is
 * worked out from the program path and the current directory; if there is one, the opener is
 * called through the fake runner before a request is written. The tests cover the path rules, the
 * exact opener call, failed starts that must leave no request, and refusals that must come before
 * any start.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "Platform/ChildProcess.hpp"
#include "Tests/zendriftctl/CliHarness.hpp"

namespace zd::ctl::test {
namespace {

// The space and the non-ASCII letters are deliberate test data: the path must reach the opener as
// one unsplit argument.
const std::string bundle = "/Applications/Orvo 助手.app";
const std::string inBundle = bundle + "/Contents/MacOS/zendriftctl";

TEST(ControllerStart, BundleFromTheProgramPath) {
    struct Case {
        std::string program;
        std::string currentDirectory;
        std::optional<fs::path> bundle;
    };
    // Relative programs are joined to the current directory and normalised: "../../Orvo 助手.app/…"
    // from /Applications/x/y climbs to /Applications and finds the bundle there. The rejected
    // paths lack Contents/MacOS, end in .apps, or have nothing before .app.
    const std::vector<Case> cases{
        {inBundle, "/", fs::path(bundle)},
        {"./zendriftctl", bundle + "/Contents/MacOS", fs::path(bundle)},
        {"MacOS/zendriftctl", bundle + "/Contents", fs::path(bundle)},
        {"../../Orvo 助手.app/Contents/MacOS/zendriftctl", "/Applications/x/y", fs::path(bundle)},
        {bundle + "/Contents/MacOS/./x/../zendriftctl", "/", fs::path(bundle)},
        // Found on the search path by its bare name: taken as relative to the current directory.
        {"zendriftctl", "/home/someone", std::nullopt},
        {"/usr/local/bin/zendriftctl", "/", std::nullopt},
        {"/A.app/zendriftctl", "/", std::nullopt},
        {"/x/A.apps/Contents/MacOS/zendriftctl", "/", std::nullopt},
        {"/x/.app/Contents/MacOS/zendriftctl", "/", std::nullopt},
        {"zendriftctl", "/", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ControlCLI::enclosingBundle(c.program, c.currentDirectory), c.bundle) << c.program;
}

TEST_F(CliTest, StartsTheControllerBeforeWriting) {
    const std::string response = json::dumpPretty(sampleResponse(true).toJson());
    const auto outcome = runVirtual(settings({"status"}, inBundle), response);
    EXPECT_EQ(outcome.exitCode, 0);
    // An assertion rather than an expectation, because the lines below index the first call.
    ASSERT_EQ(runner.calls.size(), 1u);
    EXPECT_EQ(runner.calls[0].executable, "/usr/bin/open");
    EXPECT_EQ(runner.calls[0].arguments, (std::vector<std::string>{"-g", bundle}));
    EXPECT_EQ(runner.calls[0].timeout, 5);
    EXPECT_TRUE(responder->request);
}

TEST_F(CliTest, AFailedStartWritesNothing) {
    struct Case {
        const char* name;
        int status;
        std::exception_ptr error;
        Json failure;  // only the code when the message is the system's
    };
    const auto timeout =
        core::ControllerFailure::reported("TIMEOUT", "操作等待超时", "检查应用是否被授权弹窗阻塞；处理弹窗后重试。");
    const std::vector<Case> cases{
        {"non-zero exit",
         1,
         nullptr,
         {{"code", "APP_START_FAILED"}, {"message", "控制器未能启动"}, {"remedy", "先手动打开Orvo 助手。"}}},
        {"killed",
         9,
         nullptr,
         {{"code", "APP_START_FAILED"}, {"message", "控制器未能启动"}, {"remedy", "先手动打开Orvo 助手。"}}},
        {"runner time-out", 0, std::make_exception_ptr(timeout), timeout.toJson()},
        {"cannot launch", 0, std::make_exception_ptr(LaunchError("/usr/bin/open", ENOENT)), {{"code", "CLI_FAILED"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        runner.status = c.status;
        runner.error = c.error;
        const auto outcome = runVirtual(settings({"mac"}, inBundle), json::dumpPretty(sampleResponse(true).toJson()));
        EXPECT_EQ(outcome.exitCode, 1);
        auto printed = json::parse(outcome.output);
        // A single-key expectation marks the case whose message comes from the system. Its remedy
        // and the opener's path are checked here, then the output is cut down to its code so the
        // shared comparison below still fits.
        if (c.failure.size() == 1) {
            EXPECT_EQ(printed.at("remedy"), "检查控制器与文件权限。");
            EXPECT_NE(printed.at("message").get<std::string>().find("/usr/bin/open"), std::string::npos);
            printed = Json{{"code", printed.at("code")}};
        }
        EXPECT_EQ(printed, c.failure);
        // Virtual time has not moved, so the tool gave up at once instead of waiting for a
        // response.
        EXPECT_EQ(elapsed, 0);
        EXPECT_FALSE(responder->request);
        // is_empty throws on a missing folder, so this also requires that the requests folder was
        // already made when the start failed.
        EXPECT_TRUE(fs::is_empty(requests()));
    }
}

TEST_F(CliTest, ValidationComesBeforeAnyStart) {
    const auto outcome = runVirtual(settings({"sleep"}, inBundle));
    EXPECT_EQ(failureCode(outcome), "SLEEP_CONFIRMATION_REQUIRED");
    EXPECT_TRUE(runner.calls.empty());
    // Stricter than after a failed start: a request that fails validation must not even create the
    // storage root.
    EXPECT_FALSE(fs::exists(root()));
}

}  // namespace
}  // namespace zd::ctl::test
