/*
 * Checks the login item that starts the app at sign-in: reading its status, switching it on and
 * off, passing errors on, and the Exec line of its desktop entry. The fixture builds a bundle in a
 * private folder and points the simulation root there too. State thus lies in two places: the
 * entry file under config/autostart and a simulated status that overrides it. Switching writes or
 * removes the entry, and a status other than the wanted one raises a ControllerFailure. One test
 * goes on to run the Exec line and waits for the marker left by the started controller.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <thread>

#include "ControllerCore/Model/Failure.hpp"
#include "Platform/ChildProcess.hpp"
#include "SimWorld/LoginItem.hpp"
#include "SimWorld/SimStore.hpp"
#include "Support/SafeFile.hpp"
#include "Tests/Fixtures/PrivateFolder.hpp"
#include "Tests/Fixtures/ScopedEnv.hpp"
#include "ZendriftController/App/LoginAtLaunch.hpp"
#include "Tests/Fixtures/Waits.hpp"

namespace zd::controller::testing {
namespace {

namespace fs = std::filesystem;
using platform::LoginItem;

constexpr const char* loginTestIdentifier = "studio.halvek.zendrift.controller.prototype";

// A bundle whose name needs quoting, with the built opener and a controller that records how it
// was started.
class LoginItemTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The name holds a space, non-ASCII text, double quotes and a literal $HOME, so an Exec
        // line without proper quoting would not give the path back.
        bundle = folder.path() / "apps" / "Orvo 助手 \"$HOME\".app";
        fs::create_directories(bundle / "Contents" / "MacOS");
        fs::create_directories(bundle / "Contents" / "Resources" / "Tools");
        // The script leaves "started 1" beside itself when the variable is 1, and "started
        // foreground" when it is unset or empty.
        writeController("#!/bin/sh\necho \"started ${ZENDRIFT_OPENED_IN_BACKGROUND:-foreground}\" > \"$(dirname \"$0\")/marker\"\n");
        fs::create_symlink(fs::path(ZD_BUNDLE_TOOLS_DIR) / "open", bundle / "Contents" / "Resources" / "Tools" / "open");
        fs::create_directories(folder.path() / "sim");
    }

    void writeController(const std::string& script) {
        const auto program = bundle / "Contents" / "MacOS" / "zendrift-controller";
        std::ofstream(program) << script;
        fs::permissions(program, fs::perms::owner_all);
    }

    LoginItem item() const {
        return LoginItem({folder.path() / "config" / "autostart", loginTestIdentifier, bundle, "Orvo 助手"});
    }
    fs::path entry() const { return folder.path() / "config" / "autostart" / (std::string(loginTestIdentifier) + ".desktop"); }
    // Without a value the status follows from the entry file; with one the simulated number
    // decides, whatever the entry says.
    void simulate(std::optional<std::int32_t> status) const {
        sim::registerBuiltInServices();
        sim::SimStore(folder.path() / "sim").put(sim::LoginItemState{status});
    }
    std::string name() const { return LoginAtLaunch::statusName(item()); }

    // The folder is declared first because simRoot takes its path while being constructed, and it
    // is destroyed after simRoot.
    zd::testing::PrivateFolder folder{"zd-login"};
    zd::testing::ScopedEnv simRoot{"ZENDRIFT_SIM_ROOT", (folder.path() / "sim").c_str()};
    fs::path bundle;
};

// Runs the body with writes of more than a few bytes refused by the kernel (even for root).
template <class F>
void withWritesRefused(F body) {
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    // Going over the file size limit raises SIGXFSZ, which ends the process by default. Ignored,
    // it leaves the write to fail with an error that the code can report.
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit tiny = old;
    // Only the soft limit goes down, so it can be raised again without privileges. The first 8
    // bytes of a file may still be written, so a failed write can leave a partial file behind.
    tiny.rlim_cur = 8;
    ::setrlimit(RLIMIT_FSIZE, &tiny);
    try {
        body();
    } catch (...) {
        ::setrlimit(RLIMIT_FSIZE, &old);
        std::signal(SIGXFSZ, oldHandler);
        // The limit and the handler are restored before the exception goes on, so the caller can
        // expect it and later writes work again.
        throw;
    }
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);
}

TEST_F(LoginItemTest, EveryEntryStateAndSimulatedValueHasItsStatusName) {
    struct Case {
        const char* name;
        std::optional<std::string> entry;  // absent: no file
        std::optional<std::int32_t> simulated;
        const char* expected;
    };
    const auto good = platform::loginitem::entryText(bundle / "Contents/Resources/Tools/open", bundle, "Orvo 助手");
    const Case cases[] = {
        {"no entry", std::nullopt, std::nullopt, "disabled"},
        {"entry", good, std::nullopt, "enabled"},
        {"hidden", good + "Hidden=true\n", std::nullopt, "disabled"},
        {"hidden false", good + "Hidden=false\n", std::nullopt, "enabled"},
        {"program missing", "[Desktop Entry]\nType=Application\nExec=/nonexistent/open -g x.app\n", std::nullopt, "notFound"},
        {"bundle without controller", "[Desktop Entry]\nExec=\"" + (folder.path() / "apps/Other.app/Contents/Resources/Tools/open").string() + "\" -g\n", std::nullopt, "notFound"},
        {"no Exec", "[Desktop Entry]\nType=Application\n", std::nullopt, "notFound"},
        {"Exec in another group", "[Other]\nExec=/bin/true\n", std::nullopt, "notFound"},
        {"unclosed quote", "[Desktop Entry]\nExec=\"/bin/true\n", std::nullopt, "notFound"},
        {"not text at all", std::string("\0\xff\xfe[", 4), std::nullopt, "notFound"},
        {"approval pending", good, 2, "requiresApproval"},
        {"approval pending without entry", std::nullopt, 2, "requiresApproval"},
        {"a value nobody knows", good, 7, "unknown"},
        {"a negative value", std::nullopt, -3, "unknown"},
    };
    for (const auto& c : cases) {
        // Each case starts without the folder, so an entry from the case before cannot decide the
        // status.
        fs::remove_all(folder.path() / "config");
        if (c.entry) {
            fs::create_directories(entry().parent_path());
            // Writing a std::string keeps the NUL that starts the "not text at all" case; as a C
            // string it would be empty.
            std::ofstream(entry(), std::ios::binary) << *c.entry;
        }
        simulate(c.simulated);
        EXPECT_EQ(name(), c.expected) << c.name;
    }
    // The bundle's own identifier names no file outside the folder.
    simulate(std::nullopt);
    EXPECT_EQ(LoginAtLaunch::statusName(LoginItem({folder.path(), "../escape", bundle, "x"})), "notFound");
    EXPECT_EQ(LoginAtLaunch::statusName(LoginItem({folder.path(), std::nullopt, std::nullopt, "x"})), "notFound");
}

TEST_F(LoginItemTest, SwitchesOnAndOffAndWritesNothingForTheStateHeld) {
    EXPECT_EQ(name(), "disabled");
    LoginAtLaunch::setNow(false, item());
    EXPECT_FALSE(fs::exists(folder.path() / "config")) << "switching off what is off touches nothing";

    LoginAtLaunch::setNow(true, item());
    EXPECT_EQ(name(), "enabled");
    struct stat before {};
    ASSERT_EQ(::stat(entry().c_str(), &before), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner
    // alone.
    EXPECT_EQ(before.st_mode & 07777, 0600u);
    // On again: any write would now fail.
    withWritesRefused([&] { LoginAtLaunch::setNow(true, item()); });
    struct stat after {};
    ASSERT_EQ(::stat(entry().c_str(), &after), 0);
    // A replacement through a temporary file and a rename would bring a new inode, so the same
    // number shows that the file was not replaced.
    EXPECT_EQ(after.st_ino, before.st_ino);

    LoginAtLaunch::setNow(false, item());
    EXPECT_EQ(name(), "disabled");
    EXPECT_FALSE(fs::exists(entry()));
}

TEST_F(LoginItemTest, ASwitchThatDoesNotTakeEffectNamesTheStatusReached) {
    struct Case {
        bool enable;
        std::int32_t simulated;
        const char* message;
    };
    const Case cases[] = {
        {true, 2, "登录启动设置尚未生效（requiresApproval）"},
        {true, 9, "登录启动设置尚未生效（unknown）"},
        {false, 1, "登录启动设置尚未生效（enabled）"},
        {false, 3, "登录启动设置尚未生效（notFound）"},
    };
    for (const auto& c : cases) {
        // The simulated number stays whatever setNow() does, so the wanted status cannot be
        // reached: switching on ends at 2 or 9, switching off at 1 or 3.
        simulate(c.simulated);
        try {
            LoginAtLaunch::setNow(c.enable, item());
            ADD_FAILURE() << c.message << ": no failure";
        } catch (const core::ControllerFailure& f) {
            EXPECT_EQ(f.codeText(), "LOGIN_ITEM_NOT_ENABLED");
            EXPECT_EQ(f.message(), c.message);
            EXPECT_EQ(f.remedy(), "在系统设置 → 通用 → 登录项中检查此应用；不会改动账户密码或自动登录设置。");
        }
    }
    // The platform's calls ran all the same: the entry was written, then removed.
    simulate(std::nullopt);
    EXPECT_EQ(name(), "disabled");

    // Without a bundle nothing can be registered: the item is not found.
    EXPECT_THROW(LoginAtLaunch::setNow(true, LoginItem({folder.path() / "config" / "autostart", std::nullopt,
                                                        std::nullopt, "x"})),
                 core::ControllerFailure);
}

TEST_F(LoginItemTest, AnUnwritableFolderPassesItsErrorOnAndLeavesNoPartialFile) {
    // With the folder already there, writing the entry is what fails, and is_empty() has a folder
    // to look into.
    fs::create_directories(entry().parent_path());
    EXPECT_THROW(withWritesRefused([&] { LoginAtLaunch::setNow(true, item()); }), FileError);
    EXPECT_TRUE(fs::is_empty(entry().parent_path())) << "no entry and no temporary file";
    EXPECT_EQ(name(), "disabled");

    // A file where the folder should be.
    fs::remove_all(folder.path() / "config");
    fs::create_directories(folder.path() / "config");
    std::ofstream(folder.path() / "config" / "autostart") << "x";
    EXPECT_THROW(LoginAtLaunch::setNow(true, item()), FileError);
}

TEST_F(LoginItemTest, TheEntrysExecStartsTheBundlesControllerInTheBackground) {
    LoginAtLaunch::setNow(true, item());
    const auto text = files::readFile(entry(), platform::loginitem::maximumEntryBytes);
    const auto arguments = platform::loginitem::execArguments(text);
    ASSERT_TRUE(arguments);
    // The bundle path has a space and quotes yet must come back as one argument, so the program,
    // -g and the bundle make 3.
    ASSERT_EQ(arguments->size(), 3u) << text;
    EXPECT_EQ((*arguments)[0], (bundle / "Contents/Resources/Tools/open").string());
    EXPECT_EQ((*arguments)[1], "-g");
    EXPECT_EQ((*arguments)[2], bundle.string());

    SpawnOptions options;
    options.executable = (*arguments)[0];
    options.arguments.assign(arguments->begin() + 1, arguments->end());
    auto opener = ChildProcess::spawn(options);
    EXPECT_EQ(opener.reap(), 0);
    // The controller runs detached; its marker follows shortly.
    const auto marker = bundle / "Contents" / "MacOS" / "marker";
    // (The shell makes the file before it writes the line.)
    std::string line;
    // Each round opens the marker anew, and an absent or still empty file means another try. A
    // timeout leaves the line empty, so the comparison below fails without a check of the result
    // here.
    zd::testing::waitUntil([&] {
        line.clear();
        std::getline(std::ifstream(marker) >> std::ws, line);
        return !line.empty();
    });
    EXPECT_EQ(line, "started 1");
}

TEST(LoginItemExec, QuotesByTheDesktopEntryRules) {
    struct Case {
        std::string argument;
        std::string quoted;
    };
    const Case cases[] = {
        {"/plain/path", "/plain/path"},
        {"/Orvo 助手.app", "\"/Orvo 助手.app\""},
        {"a\"b$c`d\\e", "\"a\\\"b\\$c\\`d\\\\e\""},
        {"100%", "100%%"},
        {"", "\"\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::loginitem::quoteExecArgument(c.argument), c.quoted) << c.argument;
        // The argument stands in for the bundle, the last item on the Exec line, so back() is what
        // came through writing and splitting. In 100% the sign is doubled because a single %
        // begins a field code, and an empty argument needs its quotes to exist at all.
        const auto entry = platform::loginitem::entryText("/bin/open", c.argument, "n");
        const auto split = platform::loginitem::execArguments(entry);
        ASSERT_TRUE(split) << entry;
        EXPECT_EQ(split->back(), c.argument) << entry;
    }
    // A name with a line break stays on its line.
    EXPECT_EQ(platform::loginitem::entryText("/o", "/b.app", "a\nb").find("Name=a\\nb\n") != std::string::npos, true);
    // %U is a field code and not an argument of its own, so it is dropped while --x stays.
    EXPECT_EQ(platform::loginitem::execArguments("[Desktop Entry]\nExec=/bin/app %U --x\n"),
              (std::vector<std::string>{"/bin/app", "--x"}));
}

}  // namespace
}  // namespace zd::controller::testing
