/*
 * Runs the control tool against spool folders under a temporary root and checks its exit code, its
 * printed text and what stays behind in the requests and responses folders. The first test uses a
 * real event loop with a responder on another thread; the others go through the fixture's virtual
 * run, so a two-minute budget can be checked to the exact second. Settings and any response delay
 * have to be in place before a run starts, and the outcome, elapsed time and folders are read
 * after it.
 */
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "ControllerCore/Storage/ControllerStorage.hpp"
#include "Platform/ChildProcess.hpp"
#include "Tests/Fixtures/FileChecks.hpp"
#include "Tests/zendriftctl/CliHarness.hpp"

namespace zd::ctl::test {
namespace {

ControlCLI::Outcome runReal(ControlCLI::Settings s) {
    // Quick looks, and enough of them that a loaded machine still answers in time.
    s.pollInterval = 0.002;
    // 30000 looks with 0.002 s between them allow about 60 s before the run gives up.
    s.checks = 30000;
    asio::io_context io;
    return runUntilComplete(io, ControlCLI::run(Op(), std::move(s)));
}

TEST_F(CliTest, RoundTripWithAResponderThread) {
    struct Case {
        std::string responseText;
        int exit;
        Json printed;  // null: a CLI_FAILED object
    };
    Json withExtra = sampleResponse(true).toJson();
    withExtra["unknownField"] = 42;
    const std::vector<Case> cases{
        {json::dumpPretty(sampleResponse(true).toJson()), 0, sampleResponse(true).toJson()},
        {json::dumpPretty(sampleResponse(false).toJson()), 1, sampleResponse(false).toJson()},
        // What the record does not know is dropped.
        {json::dumpCompact(withExtra), 0, sampleResponse(true).toJson()},
        {"{\"success\": true}", 1, nullptr},
        {"not json", 1, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.responseText);
        ControlCLI::Outcome outcome;
        {
            // This block keeps the responder alive for the whole run and destroys it before the
            // folders are checked below.
            ThreadResponder responder(root(), c.responseText);
            outcome = runReal(settings({"status"}));
            // Exactly one request is answered even when the answer is unusable: a bad response
            // ends the run with a failure instead of a second request.
            EXPECT_EQ(responder.answered(), 1);
        }
        // A bare {"success": true} still exits with 1, because an incomplete record counts as a
        // failure, not as a success.
        EXPECT_EQ(outcome.exitCode, c.exit);
        // An assertion that stops the test, since back() on an empty string is undefined.
        ASSERT_FALSE(outcome.output.empty());
        EXPECT_EQ(outcome.output.back(), '\n');
        if (c.printed.is_null()) {
            EXPECT_EQ(failureCode(outcome), "CLI_FAILED");
            const auto failure = json::parse(outcome.output);
            EXPECT_EQ(failure.at("remedy"), "检查控制器与文件权限。");
            EXPECT_EQ(outcome.output.find('\n'), outcome.output.size() - 1);  // compact: one line
        } else {
            EXPECT_EQ(json::parse(outcome.output), c.printed);
            // The text is compared as well, because equality of the parsed values would not notice
            // a change in layout.
            EXPECT_EQ(outcome.output, json::dumpPretty(c.printed) + "\n");
        }
        // Both folders must end up empty on the failure paths too, not just after a good answer.
        EXPECT_TRUE(fs::is_empty(requests()));
        EXPECT_TRUE(fs::is_empty(responses()));
    }
}

TEST_F(CliTest, NoResponseWithinTheBudgetTimesOut) {
    const auto outcome = runVirtual(settings({"mac"}));
    EXPECT_EQ(outcome.exitCode, 1);
    EXPECT_EQ(json::parse(outcome.output),
              (Json{{"code", "RESPONSE_TIMEOUT"},
                    {"message", "未收到最终结果，不能认定成功"},
                    {"remedy",
                     "确认同一账户的控制器正在运行。睡眠请求可能已执行；重新唤醒后查询 status，勿连续重复发送。"}}));
    // 480 looks with a pause after each: 120 s.
    EXPECT_DOUBLE_EQ(elapsed, 120);
    // The request nobody took is gone, so a controller that starts later does not act on it.
    EXPECT_TRUE(fs::is_empty(requests()));
    EXPECT_TRUE(fs::is_empty(responses()));
}

TEST_F(CliTest, AnAnswerBeforeTheLastLookIsTaken) {
    // The looks are at 0, 0.25, ... 119.75 s; the failure comes after one more pause, at 120 s.
    struct Case {
        double answeredAt;
        int exit;
        double elapsed;
    };
    // An answer at 0.1 s is seen by the look at 0.25 s, and one at 119.7 s by the last look at
    // 119.75 s. One at 119.8 s comes after that look, so the run times out at 120 s although the
    // answer arrived within the budget.
    for (const auto& c : std::vector<Case>{{0.1, 0, 0.25}, {119.7, 0, 119.75}, {119.8, 1, 120}}) {
        SCOPED_TRACE(c.answeredAt);
        responderDelay = c.answeredAt;
        const auto outcome = runVirtual(settings({"status"}), json::dumpPretty(sampleResponse(true).toJson()));
        EXPECT_EQ(outcome.exitCode, c.exit);
        EXPECT_DOUBLE_EQ(elapsed, c.elapsed);
        if (c.exit == 1) {
            EXPECT_EQ(failureCode(outcome), "RESPONSE_TIMEOUT");
        }
        rt.runReady();
        EXPECT_TRUE(fs::is_empty(requests()));
        EXPECT_TRUE(fs::is_empty(responses()));
    }
}

TEST_F(CliTest, WritesOnlyTheRequestFile) {
    const auto outcome = runVirtual(settings({"status"}), json::dumpPretty(sampleResponse(true).toJson()));
    EXPECT_EQ(outcome.exitCode, 0);
    ASSERT_TRUE(responder->request);
    // The expected file name is derived from the id inside the captured request, which ties the
    // name to the content.
    const std::string name =
        core::ControlSpool::fileName(*Uuid::parse(responder->request->at("id").get<std::string>()));
    // While the controller had not answered yet, the tool's one file was its request.
    EXPECT_EQ(responder->treeAtRequest,
              (std::set<std::string>{"Zendrift Controller", "Zendrift Controller/requests",
                                     "Zendrift Controller/requests/" + name, "Zendrift Controller/responses"}));
    // Octal 0700: only the owner may list, enter or change the folder.
    EXPECT_EQ(testing::modeOf(requests()), 0700u);
    EXPECT_EQ(testing::modeOf(responses()), 0700u);
    // After the run the folders remain, while the request and response files are gone.
    EXPECT_EQ(treeOf(dataHome), (std::set<std::string>{"Zendrift Controller", "Zendrift Controller/requests",
                                                       "Zendrift Controller/responses"}));
}

TEST_F(CliTest, RefusesLinkedSpoolFolders) {
    const fs::path elsewhere = folder.path() / "elsewhere";
    struct Case {
        const char* name;
        fs::path link;
    };
    const std::vector<Case> cases{
        {"requests", requests()},
        {"responses", responses()},
        {"storage root", root()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // remove_all deletes a symbolic link itself and does not follow it, so a link left by the
        // previous case cannot disturb this one.
        fs::remove_all(root());
        fs::remove_all(elsewhere);
        fs::create_directories(elsewhere);
        // Creates just the link's parents: the storage root for the first two cases, and only the
        // folder above it when the root itself is the link.
        fs::create_directories(c.link.parent_path());
        fs::create_directory_symlink(elsewhere, c.link);
        const auto outcome = runVirtual(settings({"status"}), json::dumpPretty(sampleResponse(true).toJson()));
        EXPECT_EQ(outcome.exitCode, 1);
        EXPECT_EQ(failureCode(outcome), "CLI_FAILED");
        EXPECT_FALSE(responder->request);
        // Nothing may be written through the link, and the link must not be replaced by a real
        // folder.
        EXPECT_TRUE(treeOf(elsewhere).empty());
        EXPECT_TRUE(fs::is_symlink(c.link));
    }
}

}  // namespace
}  // namespace zd::ctl::test
