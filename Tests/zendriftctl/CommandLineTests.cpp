/*
 * Checks how words on the command line become a usage text, a silent refusal, a failure code or a
 * request file. The tests run the tool in virtual time under a program path outside any bundle,
 * with a responder waiting, so a request that should not have been written would be picked up and
 * noticed. One table fixes the outcome of each command line, a second fixes the exact fields sent,
 * and a last loop feeds in the list of known commands.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Tests/zendriftctl/CliHarness.hpp"
#include "zendriftctl/CommandLine.hpp"

namespace zd::ctl::test {
namespace {

const std::string target = "A0B1C2D3-E4F5-4607-8899-AABBCCDDEEFF";
// The same identifier as the one above in lower case; the tests expect it to be accepted and sent
// in upper case.
const std::string targetLower = "a0b1c2d3-e4f5-4607-8899-aabbccddeeff";
const std::string request = "11111111-2222-4333-8444-555555555555";
const std::string generation = "99999999-8888-4777-8666-555555555555";

// Pins the text itself, since the other tests compare output with usageText() and would not notice
// a change in its wording.
TEST(CommandLine, UsageTextIsItsTwoLines) {
    EXPECT_EQ(usageText(),
              "用法：zendriftctl mac | ipad | status | check | diagnose | recover | restore-display | enter-sidecar | "
              "cancel-recovery | login-on | login-off | login-status | disconnect-ipad | sleep --confirm-sleep | "
              "test-ipad-recovery --confirm-recovery-test\n"
              "restore-display 明确恢复 Mac 画面，等待解锁后限时连接；status "
              "查看结果。登录启动需要正常登录，不改变账户认证。\n");
}

// Expected: "usage", "nothing", a failure code, or "sent".
struct Case {
    std::vector<std::string> words;
    int exit;
    std::string expected;
};

TEST_F(CliTest, ArgumentTable) {
    const std::string response = json::dumpPretty(sampleResponse(true).toJson());
    // The cases also fix which check wins. "Mac" alone gives the usage text, but "Mac" with a
    // malformed request identifier prints nothing, so a bad UUID is settled before the command
    // word. The braced value takes 34 characters of the target plus two braces, which makes 36,
    // the length of a real UUID, so a length check alone would let it through.
    const std::vector<Case> cases{
        // Grammar.
        {{}, 0, "usage"},
        {{"--help"}, 0, "usage"},
        {{"--help", "mac", "whatever"}, 0, "usage"},
        {{"mac", "--help"}, 2, "usage"},
        {{"Mac"}, 2, "usage"},
        {{"mac", "status"}, 2, "usage"},
        {{"--confirm-sleep", "sleep"}, 2, "usage"},
        {{"mac", "--confirm-sleep=yes"}, 2, "usage"},
        {{"mac", "--ipad-target"}, 2, "usage"},
        {{"ipad", "--ipad-target", target, "--ipad-target", target}, 2, "usage"},
        {{"--ownership-generation", "initial", "--ownership-generation", "initial", "ipad"}, 2, "usage"},
        // Malformed UUID values: nothing at all.
        {{"ipad", "--ipad-target", target.substr(1)}, 2, "nothing"},
        {{"ipad", "--ipad-target", "A0B1C2D3-E4F5-4607-8899-AABBCCDDEEFG"}, 2, "nothing"},
        {{"ipad", "--ipad-target", "{" + target.substr(1, 34) + "}"}, 2, "nothing"},
        {{"enter-sidecar", "--ipad-request", "nope", "--ipad-target", target}, 2, "nothing"},
        {{"Mac", "--ipad-request", "nope"}, 2, "nothing"},
        // Refused by the request's own validation, before any file or start.
        {{"sleep"}, 1, "SLEEP_CONFIRMATION_REQUIRED"},
        {{"sleep", "--confirm-recovery-test"}, 1, "SLEEP_CONFIRMATION_REQUIRED"},
        {{"test-ipad-recovery"}, 1, "RECOVERY_CONFIRMATION_REQUIRED"},
        {{"test-ipad-recovery", "--confirm-sleep"}, 1, "RECOVERY_CONFIRMATION_REQUIRED"},
        {{"mac", "--ipad-target", target}, 1, "INVALID_TARGET"},
        {{"enter-sidecar", "--ownership-generation", "initial"}, 1, "TARGET_REQUIRED"},
        {{"enter-sidecar", "--ipad-request", request}, 1, "TARGET_REQUIRED"},
        {{"ipad", "--ownership-generation", "Initial", "--ipad-target", target}, 1, "INVALID_GENERATION"},
        {{"status", "--ownership-generation", "initial"}, 1, "INVALID_GENERATION"},
        {{"release-ipad", "--ipad-request", request, "--ipad-target", target}, 1, "INVALID_REQUEST"},
        // Sent.
        {{"sleep", "--confirm-sleep"}, 0, "sent"},
        {{"status", "--confirm-sleep", "--confirm-sleep"}, 0, "sent"},
        {{"--ipad-target", targetLower, "ipad"}, 0, "sent"},
        {{"enter-sidecar", "--ipad-request", request, "--ownership-generation", generation, "--ipad-target", target},
         0,
         "sent"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.words));
        // The fixture's runner is shared by the whole table, so calls left from one case would
        // fail the next.
        runner.calls.clear();
        const auto outcome = runVirtual(settings(c.words), response);
        EXPECT_EQ(outcome.exitCode, c.exit);
        if (c.expected == "usage") {
            EXPECT_EQ(outcome.output, usageText());
        } else if (c.expected == "nothing") {
            EXPECT_EQ(outcome.output, "");
        } else if (c.expected == "sent") {
            // Compared as parsed JSON, so layout and key order do not matter, only the values.
            EXPECT_EQ(json::parse(outcome.output), sampleResponse(true).toJson());
        } else {
            EXPECT_EQ(failureCode(outcome), c.expected) << outcome.output;
        }
        if (c.expected != "sent") {
            // The responder exists in every case because a response is always passed; an empty
            // request means it never found a file to answer.
            EXPECT_FALSE(responder->request);
            // Passes when the folder is missing or empty. The existence check must come first,
            // since is_empty throws on a missing path.
            EXPECT_FALSE(fs::exists(requests()) && !fs::is_empty(requests()));
        }
        EXPECT_TRUE(runner.calls.empty());  // outside a bundle nothing is ever started
    }
}

TEST_F(CliTest, RequestCarriesTheCommandLine) {
    const std::string response = json::dumpPretty(sampleResponse(true).toJson());
    struct Sent {
        std::vector<std::string> words;
        Json fields;  // beside id and createdAt
    };
    // Beyond plain copying, the cases show what is normalised: a repeated --confirm-sleep is still
    // a single true, options may stand before the command, and a request identifier ending in "a"
    // is sent ending in "A".
    const std::vector<Sent> cases{
        {{"sleep", "--confirm-sleep"}, {{"command", "sleep"}, {"confirmSleep", true}, {"confirmRecoveryTest", false}}},
        {{"mac", "--confirm-sleep", "--confirm-recovery-test", "--confirm-sleep"},
         {{"command", "mac"}, {"confirmSleep", true}, {"confirmRecoveryTest", true}}},
        {{"--ipad-target", targetLower, "ipad"},
         {{"command", "ipad"}, {"confirmSleep", false}, {"confirmRecoveryTest", false}, {"sidecarTargetID", target}}},
        {{"--ownership-generation", "initial", "release-ipad", "--ipad-target", target},
         {{"command", "release-ipad"},
          {"confirmSleep", false},
          {"confirmRecoveryTest", false},
          {"ownershipGeneration", "initial"},
          {"sidecarTargetID", target}}},
        {{"enter-sidecar", "--ipad-request", "11111111-2222-4333-8444-55555555555a", "--ownership-generation",
          generation, "--ipad-target", target},
         {{"command", "enter-sidecar"},
          {"confirmSleep", false},
          {"confirmRecoveryTest", false},
          {"ipadRequestID", "11111111-2222-4333-8444-55555555555A"},
          {"ownershipGeneration", generation},
          {"sidecarTargetID", target}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.words));
        // Virtual time moves only while something waits, and nothing does before the request is
        // created, so createdAt can be compared for exact equality.
        const Date before = rt.wallNow();
        EXPECT_EQ(runVirtual(settings(c.words), response).exitCode, 0);
        ASSERT_TRUE(responder->request);
        // A copy, because the two varying fields are erased below and the responder's record
        // should stay as received.
        Json sent = *responder->request;
        const auto id = Uuid::parse(sent.at("id").get<std::string>());
        ASSERT_TRUE(id);
        // Parsing and printing the identifier again must give the same text, which proves it was
        // sent in its canonical form and not merely in one that parses.
        EXPECT_EQ(sent.at("id"), id->string());
        EXPECT_EQ(sent.at("createdAt").get<double>(), before.sinceReference);
        sent.erase("id");
        sent.erase("createdAt");
        // Equality of the whole object also proves what is absent: a plain sleep request, for
        // example, must carry no sidecarTargetID key, not even a null one.
        EXPECT_EQ(sent, c.fields);
    }
}

TEST_F(CliTest, EveryCommandIsAccepted) {
    const std::string response = json::dumpPretty(sampleResponse(true).toJson());
    // Loops over the program's own list, so a command added there is tested without a change here,
    // unless it needs a confirmation flag as the two below do.
    for (const auto command : core::controlCommands) {
        SCOPED_TRACE(std::string(command));
        std::vector<std::string> words{std::string(command)};
        // Without its flag this command is refused before anything is sent, and the same holds for
        // the recovery test on the next line.
        if (command == "sleep") words.push_back("--confirm-sleep");
        if (command == "test-ipad-recovery") words.push_back("--confirm-recovery-test");
        EXPECT_EQ(runVirtual(settings(words), response).exitCode, 0);
        // Stops the test here if no request was seen, since the next line reads through the
        // optional.
        ASSERT_TRUE(responder->request);
        EXPECT_EQ(responder->request->at("command"), command);
    }
}

}  // namespace
}  // namespace zd::ctl::test
