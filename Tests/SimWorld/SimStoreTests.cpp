/*
 * Tests the directory of JSON state files behind the simulated services, through the typed and
 * untyped calls of SimStore and through the command line tool. Each test gets a fresh root from
 * the fixture, and the processes involved share nothing but the files under it. A service without
 * a file answers with its defaults, and a write that fails to decode leaves the stored state
 * alone.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>

#include "SimWorld/Accessibility.hpp"
#include "SimWorld/SimStore.hpp"
#include "Support/SafeFile.hpp"

namespace zd::sim {
namespace {

class SimStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        registerBuiltInServices();
        temp.emplace(files::TemporaryDirectory::create("zd-sim-test-"));
        root = temp->path() / "sim";
    }
    std::optional<files::TemporaryDirectory> temp;
    // Only named here, not created: the store makes the directory on its first write, which lets a
    // test check its permissions.
    std::filesystem::path root;
};

TEST_F(SimStoreTest, DefaultsUntilWrittenThenStrictState) {
    SimStore store(root);
    // The untyped read reports that nothing is stored, while get() fills in the defaults.
    EXPECT_FALSE(store.read("accessibility"));
    const auto initial = store.get<AccessibilityState>();
    EXPECT_FALSE(initial.trusted);
    EXPECT_EQ(initial.probe, -25211);

    store.put(AccessibilityState{true, 0});
    EXPECT_TRUE(store.get<AccessibilityState>().trusted);
    // Exactly read, write and search for the owner, nothing for group or others. The mask drops
    // any other bits of the status.
    EXPECT_EQ(std::filesystem::status(root).permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_all);

    EXPECT_THROW(store.write("accessibility", json::parse(R"({"trusted":"yes","probe":0})")), DecodeError);
    EXPECT_TRUE(store.get<AccessibilityState>().trusted);  // a refused state changes nothing
    // A service name must not lead out of the root.
    EXPECT_THROW(store.write("../escape", Json::object()), Error);
}

// 4 processes * 25 rounds must add exactly 100. If modify() did not exclude the others from its
// read until its write, two processes could read the same number and one step would vanish.
TEST_F(SimStoreTest, ConcurrentUpdatesFromSeveralProcessesAreNotLost) {
    SimStore store(root);
    store.put(AccessibilityState{false, 0});
    constexpr int children = 4, rounds = 25;
    std::array<pid_t, children> pids{};
    for (auto& pid : pids) {
        pid = fork();
        if (pid == 0) {
            for (int i = 0; i < rounds; ++i) store.modify<AccessibilityState>([](AccessibilityState& s) { ++s.probe; });
            // Keeps the child from returning into the test runner and running the remaining tests
            // again.
            _exit(0);
        }
    }
    for (auto pid : pids) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(store.get<AccessibilityState>().probe, children * rounds);
}

// A null removes its key, objects merge key by key, so d survives beside the new c, and an array
// replaces what was there. A patch that is no object replaces the whole document.
TEST(MergePatch, MergesRemovesAndReplaces) {
    EXPECT_EQ(mergePatch(json::parse(R"({"a":1,"b":{"c":2,"d":3}})"), json::parse(R"({"a":null,"b":{"c":5},"e":[1]})")),
              json::parse(R"({"b":{"c":5,"d":3},"e":[1]})"));
    EXPECT_EQ(mergePatch(json::parse(R"({"a":1})"), json::parse("[2]")), json::parse("[2]"));
}

// Runs the tool through the shell with its root set for that call and returns the exit code with
// output and errors in one text. The arguments reach the shell as they are, so callers quote JSON
// themselves.
std::pair<int, std::string> runTool(const std::filesystem::path& root, const std::string& args) {
    const std::string command = "ZENDRIFT_SIM_ROOT='" + root.string() + "' '" ZD_SIM_TOOL "' " + args + " 2>&1";
    FILE* p = popen(command.c_str(), "r");
    std::string out;
    char buf[256];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    const int status = pclose(p);
    return {WEXITSTATUS(status), out};
}

TEST_F(SimStoreTest, ToolGetsSetsAndRefusesBadState) {
    auto [code, out] = runTool(root, "set accessibility '{\"trusted\":true}'");
    EXPECT_EQ(code, 0) << out;
    EXPECT_TRUE(SimStore(root).get<AccessibilityState>().trusted);
    std::tie(code, out) = runTool(root, "get accessibility");
    EXPECT_EQ(code, 0);
    // Only trusted was set, so the patch was laid over the defaults and probe kept -25211.
    EXPECT_EQ(json::parse(out), json::parse(R"({"trusted":true,"probe":-25211})"));
    std::tie(code, out) = runTool(root, "set accessibility '{\"probe\":1.5}'");
    // Exit code 1 stands for a refused state, with the field named in the message, and 2 for an
    // unknown service.
    EXPECT_EQ(code, 1);
    EXPECT_NE(out.find("probe"), std::string::npos) << out;
    std::tie(code, out) = runTool(root, "get nothing");
    EXPECT_EQ(code, 2);
    std::tie(code, out) = runTool(root, "list");
    EXPECT_NE(out.find("accessibility"), std::string::npos);
}

}  // namespace
}  // namespace zd::sim
