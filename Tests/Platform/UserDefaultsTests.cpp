/*
 * Checks the JSON file behind UserDefaults: its place and permissions, typed reads, change
 * notices, recovery from damaged content and writes from two processes at once. Each test of the
 * Defaults fixture works on its own file in a temporary directory. Several tests use two
 * UserDefaults objects on one path, which share state through the file alone.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Platform/UserDefaults.hpp"
#include "Support/SafeFile.hpp"
#include "Tests/Fixtures/FileChecks.hpp"
#include "Tests/Fixtures/ScopedEnv.hpp"

namespace zd {
namespace {

namespace fs = std::filesystem;

using testing::contentOf;
using testing::modeOf;

class Defaults : public ::testing::Test {
protected:
    files::TemporaryDirectory tmp_ = files::TemporaryDirectory::create("zendrift-test-");
    // Neither config nor zendrift exists yet, so the first write has to create both folders.
    fs::path file_ = tmp_.path() / "config" / "zendrift" / "user-defaults.json";
};

TEST_F(Defaults, FileLiesInTheConfigurationFolder) {
    const testing::ScopedEnv config("XDG_CONFIG_HOME", "/home/u/.config-elsewhere");
    EXPECT_EQ(userDefaultsFile(), fs::path("/home/u/.config-elsewhere/zendrift/user-defaults.json"));
}

TEST_F(Defaults, TypedValuesRoundTripAndOtherTypesReadAsAbsent) {
    UserDefaults defaults(file_);
    EXPECT_EQ(defaults.boolean("flag"), std::nullopt);  // no file, no folder
    const std::map<std::string, std::string> state{{"pendingBuild", "42"}, {"pendingVersion", "1.4.0"}};
    defaults.set("flag", true);
    defaults.set("colour", "green");
    defaults.set("state", state);
    // Folder and file are open to their owner alone.
    EXPECT_EQ(modeOf(file_.parent_path()), 0700u);
    EXPECT_EQ(modeOf(file_), 0600u);

    const UserDefaults again(file_);  // every read goes to the file
    EXPECT_EQ(again.boolean("flag"), true);
    EXPECT_EQ(again.string("colour"), "green");
    EXPECT_EQ(again.stringDictionary("state"), state);
    // A value of another type is neither converted nor an error: true does not read as the string
    // "true".
    EXPECT_EQ(again.string("flag"), std::nullopt);
    EXPECT_EQ(again.boolean("colour"), std::nullopt);
    EXPECT_EQ(again.stringDictionary("colour"), std::nullopt);

    defaults.remove("flag");
    // The object opened before the removal sees it, because it holds no copy of the values.
    EXPECT_EQ(again.boolean("flag"), std::nullopt);
    EXPECT_EQ(again.string("colour"), "green");
    // Compares the whole file, which shows that a removed key is gone and not left behind as null.
    EXPECT_EQ(json::parse(contentOf(file_)),
              json::parse(R"({"colour":"green","state":{"pendingBuild":"42","pendingVersion":"1.4.0"}})"));
}

TEST_F(Defaults, DictionaryWithAnyOtherValueReadsAsAbsent) {
    // Written directly, since set takes no dictionary with mixed values. One number among the
    // strings voids the entire dictionary; "a" is not returned alone.
    files::ensureDirectory(file_.parent_path())
        .writeAtomic(file_.filename().string(), R"({"state":{"a":"1","b":2},"list":["x"]})");
    const UserDefaults defaults(file_);
    EXPECT_EQ(defaults.stringDictionary("state"), std::nullopt);
    EXPECT_EQ(defaults.stringDictionary("list"), std::nullopt);
}

TEST_F(Defaults, ObserversHearRealChangesOnly) {
    UserDefaults defaults(file_);
    std::vector<std::string> heard;
    const auto subscription = defaults.observe([&](const std::string& key) {
        heard.push_back(key);
        // Writing from an observer must not wait for the lock of the write that called it.
        if (key == "colour") defaults.set("echo", true);
    });
    defaults.set("colour", "green");
    defaults.set("colour", "green");  // unchanged
    defaults.remove("missing");       // nothing to remove
    defaults.remove("colour");
    // The first set reports colour, and the observer's own write reports echo. The repeated set
    // and the missing key report nothing. Removing colour reports it once more, and the observer
    // then sets echo to true again, which is no change and stays silent.
    EXPECT_EQ(heard, (std::vector<std::string>{"colour", "echo", "colour"}));
    EXPECT_EQ(defaults.boolean("echo"), true);
}

TEST_F(Defaults, DamagedFileReadsEmptyAndIsKeptAsideWhenReplaced) {
    const auto folder = files::ensureDirectory(file_.parent_path());
    // Text that is not JSON, valid JSON whose root is no object, and an empty file are all treated
    // as damaged.
    for (const char* damaged : {"{not json", "[true]", ""}) {
        folder.writeAtomic("user-defaults.json", damaged);
        UserDefaults defaults(file_);
        EXPECT_EQ(defaults.boolean("flag"), std::nullopt) << damaged;
        defaults.set("flag", true);
        EXPECT_EQ(defaults.boolean("flag"), true);
        // The copy holds the exact old bytes, and each round replaces the copy of the round
        // before.
        EXPECT_EQ(contentOf(file_.parent_path() / "user-defaults.json.damaged"), damaged);
    }
}

TEST_F(Defaults, UnusableFileFailsTheWriteAndReadsAsAbsent) {
    fs::create_directories(file_);  // a folder where the file belongs
    UserDefaults defaults(file_);
    // A failed write is thrown to the caller, while a failed read just gives no value.
    EXPECT_THROW(defaults.set("flag", true), FileError);
    EXPECT_EQ(defaults.boolean("flag"), std::nullopt);
    EXPECT_TRUE(fs::is_directory(file_));
}

TEST_F(Defaults, ConcurrentWritersOfOtherKeysLoseNothing) {
    constexpr int perWriter = 25;
    UserDefaults(file_).set("start", true);  // the folder exists before the race
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    const auto write = [&](const std::string& prefix) {
        UserDefaults defaults(file_);
        for (int i = 0; i < perWriter; ++i) defaults.set(prefix + std::to_string(i), true);
    };
    // The child must leave through _exit on both paths. Returning would run the fixture's
    // destructors, which delete the shared folder, and carry on with the test program a second
    // time.
    if (child == 0) {
        try {
            write("child-");
        } catch (...) {
            ::_exit(1);
        }
        ::_exit(0);
    }
    // Runs before waitpid so that both processes write at the same time. A writer that replaced
    // the file from a stale read would drop keys of the other.
    write("parent-");
    const UserDefaults defaults(file_);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (int i = 0; i < perWriter; ++i) {
        EXPECT_EQ(defaults.boolean("child-" + std::to_string(i)), true) << i;
        EXPECT_EQ(defaults.boolean("parent-" + std::to_string(i)), true) << i;
    }
}

}  // namespace
}  // namespace zd
