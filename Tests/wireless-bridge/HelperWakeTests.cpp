#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "Platform/ChildProcess.hpp"
#include "Platform/Paths.hpp"
#include "Platform/RunningApplications.hpp"
#include "Support/Runtime.hpp"
#include "Support/SafeFile.hpp"
#include "Tests/Fixtures/PrivateFolder.hpp"
#include "Tests/Fixtures/ScopedEnv.hpp"
#include "wireless-bridge/Bridge/HelperWake.hpp"
#include "Tests/Fixtures/Waits.hpp"

namespace zd::wireless::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The user the bridge runs as in these tests: this one, or a made-up one when the tests run as root.
const uid_t bridgeUser = ::geteuid() == 0 ? 4242 : ::geteuid();

// Whether nobody but root and this user could change the folder or any folder above it, as the
// bridge asks of a bundle it opens.
bool onlyOursAndRoots(fs::path folder) {
    for (;;) {
        struct stat st {};
        if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
        if ((st.st_uid != 0 && st.st_uid != ::geteuid()) || (st.st_mode & (S_IWGRP | S_IWOTH))) return false;
        if (folder == folder.root_path()) return true;
        folder = folder.parent_path();
    }
}

// A place for the tests' bundles that passes that rule: the shared temporary folder does not, and
// the user's own folders may not either (a home under /tmp).
std::optional<fs::path> bundleParent() {
    std::vector<fs::path> candidates;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/') candidates.push_back(runtime);
    candidates.push_back(fs::path("/run/user") / std::to_string(::geteuid()));
    candidates.push_back(files::homeDirectory());
    candidates.push_back(ZD_TEST_BINARY_DIR);
    for (const auto& c : candidates)
        if (onlyOursAndRoots(c)) return c;
    return std::nullopt;
}

class HelperWakeTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto parent = bundleParent();
        if (!parent) GTEST_SKIP() << "no folder here that only root and this user can change, as a bundle's must be";
        root.emplace("zd-wake", *parent);
        home = root->path() / "home";
        system = root->path() / "system";
    }
    void TearDown() override {
        // The wake's work ends first: an open it still had queued would add an opener meanwhile.
        runtime.shutdown();
        for (auto& t : openers) t.join();
        for (pid_t pid : started) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }

    // "Applications/Orvo 助手.app" in the folder, its controller program a copy of that stand-in.
    fs::path install(const fs::path& folder, const char* program) {
        const fs::path bundle = folder / "Applications" / std::string(HelperWake::bundleName);
        fs::create_directories(bundle / "Contents" / "MacOS");
        for (fs::path p = bundle / "Contents" / "MacOS"; p != root->path(); p = p.parent_path()) ::chmod(p.c_str(), 0755);
        const auto target = controllerExecutable(bundle);
        fs::copy_file(program, target, fs::copy_options::overwrite_existing);
        ::chmod(target.c_str(), 0755);
        return bundle;
    }

    HelperWake::Settings settings() {
        HelperWake::Settings s;
        s.queue = runtime.makeBlockingQueue(std::string(HelperWake::queueLabel));
        s.consoleSession = [this]() -> std::optional<platform::ConsoleSession> {
            if (!consoleUser) return std::nullopt;
            platform::ConsoleSession session;
            session.user = *consoleUser;
            session.onConsole = true;
            return session;
        };
        s.effectiveUser = [this] { return effectiveUser.load(); };
        s.uptime = [this] { return uptime.load(); };
        s.home = home;
        s.systemRoot = system;
        s.team = ZD_TEST_CONTROLLER_TEAM;
        s.open = [this](const fs::path& bundle, HelperWake::OpenCompletion done) {
            {
                std::lock_guard lock(mutex);
                opened.push_back(bundle);
            }
            // Its end is seen on a thread of its own.
            openers.emplace_back([done = std::move(done), status = openStatus] { done(status); });
        };
        return s;
    }

    std::string ask(HelperWake& wake) {
        auto answer = std::make_shared<std::promise<std::string>>();
        auto result = answer->get_future();
        // A second completion would fail the promise and stop the test.
        wake.request([answer](std::string r) { answer->set_value(std::move(r)); });
        if (result.wait_for(20s) != std::future_status::ready) {
            ADD_FAILURE() << "no answer";
            return {};
        }
        return result.get();
    }
    std::vector<fs::path> openedBundles() {
        std::lock_guard lock(mutex);
        return opened;
    }
    pid_t run(const fs::path& program) {
        SpawnOptions options;
        options.executable = program;
        auto child = ChildProcess::spawn(options);
        const pid_t pid = child.pid();
        child.release();
        started.push_back(pid);
        zd::testing::waitUntil([&] { return !platform::RunningApplications::running(program).empty(); });
        return pid;
    }

    Runtime runtime;
    std::optional<zd::testing::PrivateFolder> root;
    fs::path home;
    fs::path system;
    std::optional<uid_t> consoleUser = bridgeUser;
    std::atomic<uid_t> effectiveUser = bridgeUser;
    std::atomic<double> uptime = 100;
    std::optional<int> openStatus = 0;
    std::mutex mutex;
    std::vector<fs::path> opened;
    std::vector<std::thread> openers;
    std::vector<pid_t> started;
};

TEST_F(HelperWakeTest, AnswersOnlyTheConsoleUserAndOnlyOnceEveryFourSeconds) {
    install(home, ZD_TEST_CONTROLLER_signed);
    HelperWake wake(settings());
    effectiveUser = 0;
    EXPECT_EQ(ask(wake), "noConsoleSession");
    effectiveUser = bridgeUser;
    consoleUser = bridgeUser + 1;
    EXPECT_EQ(ask(wake), "noConsoleSession");
    consoleUser.reset();
    EXPECT_EQ(ask(wake), "noConsoleSession");
    // None of those used up the interval.
    consoleUser = bridgeUser;
    EXPECT_EQ(ask(wake), "requested");
    uptime = 101;
    EXPECT_EQ(ask(wake), "pending");
    uptime = 103.9;
    EXPECT_EQ(ask(wake), "pending");
    uptime = 104;
    EXPECT_EQ(ask(wake), "requested");
    EXPECT_EQ(openedBundles().size(), 2u);

    // An attempt that finds nothing still starts the interval.
    fs::remove_all(home);
    uptime = 110;
    EXPECT_EQ(ask(wake), "unavailable");
    uptime = 111;
    EXPECT_EQ(ask(wake), "pending");
}

TEST_F(HelperWakeTest, LooksFurtherOnlyAtTheFirstCandidateThatPasses) {
    const auto inHome = install(home, ZD_TEST_CONTROLLER_signed);
    const auto inSystem = install(system, ZD_TEST_CONTROLLER_signed);
    HelperWake wake(settings());
    EXPECT_EQ(ask(wake), "requested");
    EXPECT_EQ(openedBundles(), std::vector<fs::path>{inHome});
    // With the home copy signed by someone else, the system one is taken.
    install(home, ZD_TEST_CONTROLLER_otherTeam);
    uptime = 200;
    EXPECT_EQ(ask(wake), "requested");
    EXPECT_EQ(openedBundles(), (std::vector<fs::path>{inHome, inSystem}));
}

TEST_F(HelperWakeTest, RefusesACandidateWithoutTheSignatureOrInAFolderOthersCouldChange) {
    struct Case {
        const char* name;
        const char* program;
        std::function<void(const fs::path& bundle)> change;
    };
    std::vector<Case> cases = {
        {"another identifier", ZD_TEST_CONTROLLER_otherIdentifier, {}},
        {"another team", ZD_TEST_CONTROLLER_otherTeam, {}},
        {"no signature", ZD_TEST_CONTROLLER_unsigned, {}},
        {"a folder above writable by others",
         ZD_TEST_CONTROLLER_signed, [](const fs::path& b) { ::chmod(b.parent_path().c_str(), 0777); }},
        {"the bundle writable by its group",
         ZD_TEST_CONTROLLER_signed, [](const fs::path& b) { ::chmod(b.c_str(), 0775); }},
        {"no controller program", ZD_TEST_CONTROLLER_signed,
         [](const fs::path& b) { fs::remove(controllerExecutable(b)); }},
    };
    if (::geteuid() == 0)
        cases.push_back({"a folder of another user", ZD_TEST_CONTROLLER_signed,
                         [](const fs::path& b) { ASSERT_EQ(::chown(b.c_str(), 65534, 65534), 0); }});
    double at = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(system);
        const auto bundle = install(system, c.program);
        if (c.change) c.change(bundle);
        HelperWake wake(settings());
        uptime = at += 10;
        EXPECT_EQ(ask(wake), "unavailable");
        EXPECT_TRUE(openedBundles().empty());
    }
    // The same bundle left alone passes.
    fs::remove_all(system);
    install(system, ZD_TEST_CONTROLLER_signed);
    HelperWake wake(settings());
    EXPECT_EQ(ask(wake), "requested");
}

TEST_F(HelperWakeTest, CountsTheControllerAsRunningOnlyFromTheVerifiedBundle) {
    const auto bundle = install(home, ZD_TEST_CONTROLLER_signed);
    // The same program running from elsewhere does not count.
    const fs::path elsewhere = root->path() / "elsewhere";
    fs::copy_file(ZD_TEST_CONTROLLER_signed, elsewhere);
    ::chmod(elsewhere.c_str(), 0755);
    run(elsewhere);
    HelperWake wake(settings());
    EXPECT_EQ(ask(wake), "requested");
    EXPECT_EQ(openedBundles().size(), 1u);

    run(controllerExecutable(bundle));
    uptime = 200;
    EXPECT_EQ(ask(wake), "alreadyRunning");
    EXPECT_EQ(openedBundles().size(), 1u);
}

TEST_F(HelperWakeTest, TheOpenersStatusDecides) {
    install(home, ZD_TEST_CONTROLLER_signed);
    const std::vector<std::pair<std::optional<int>, std::string>> cases = {
        {0, "requested"}, {1, "unavailable"}, {std::nullopt, "unavailable"}};
    double at = 100;
    for (const auto& [status, answer] : cases) {
        openStatus = status;
        HelperWake wake(settings());
        uptime = at += 10;
        EXPECT_EQ(ask(wake), answer);
    }
}

TEST_F(HelperWakeTest, StartsTheControllerThroughTheToolTablesOpener) {
    zd::testing::ScopedEnv bundleRoot("ZENDRIFT_BUNDLE_ROOT", ZD_BUNDLE_DIR);
    const auto bundle = install(home, ZD_TEST_CONTROLLER_signed);
    auto s = settings();
    s.open = nullptr;
    HelperWake wake(std::move(s));
    EXPECT_EQ(ask(wake), "requested");
    // The opener leaves the controller running in a session of its own.
    std::vector<pid_t> running;
    zd::testing::waitUntil([&] { return !(running = platform::RunningApplications::running(controllerExecutable(bundle))).empty(); });
    ASSERT_EQ(running.size(), 1u);
    EXPECT_EQ(::getsid(running[0]), running[0]);
    ::kill(running[0], SIGKILL);
    // It is not our child; it is gone once it no longer shows.
    EXPECT_TRUE(zd::testing::waitUntil([&] { return platform::RunningApplications::running(controllerExecutable(bundle)).empty(); }));
}

}  // namespace
}  // namespace zd::wireless::testing
