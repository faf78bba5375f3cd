/*
 * Checks where the controller keeps its files and how records are written there and read back. The
 * first tests work out the root folder from arguments, bundle and process identifier, once with
 * made-up values and once for the running process. The rest use a temporary folder to check
 * private modes, sorted keys, untouched files after a failed write, and the refusal of a linked
 * root. Two small record types stand in for real ones: one encodes, the other throws.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ControllerCore/Storage/ControllerStorage.hpp"
#include "Platform/Paths.hpp"
#include "Support/SafeFile.hpp"
#include "Tests/Fixtures/FileChecks.hpp"
#include "Tests/Fixtures/ScopedEnv.hpp"

namespace zd::core {
namespace {

namespace fs = std::filesystem;

using testing::contentOf;
using testing::modeOf;

TEST(ControllerStorage, RootForEveryArgumentForm) {
    const std::string lower = "a0b1c2d3-e4f5-4607-8899-aabbccddeeff", upper = "A0B1C2D3-E4F5-4607-8899-AABBCCDDEEFF";
    // user is the ordinary location, while the two paths built on tmp are those of isolated demos.
    const fs::path user = "/home/u/.local/share/Zendrift Controller", tmp = "/run/user/1000";
    const fs::path byPid = tmp / "zendrift-demo-4242", bySession = tmp / ("zendrift-demo-session-" + upper);
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> bundle;
        fs::path root;
    };
    // Isolation comes from the exact argument --isolated-demo or from the design preview bundle;
    // "--isolated-demo=1" does not count. The session argument then just picks the folder name. A
    // well-formed identifier is put in upper case, so both spellings of it lead to bySession, and
    // anything else, such as braces, a missing character or no value, falls back to the process
    // identifier.
    const std::vector<Case> cases{
        {{"controller"}, "studio.halvek.orvo", user},
        {{"controller"}, std::nullopt, user},
        {{"controller", "--acceptance-session", upper}, "studio.halvek.orvo", user},  // not isolated by itself
        {{"controller", "--isolated-demo=1"}, std::nullopt, user},
        {{"controller", "--isolated-demo"}, std::nullopt, byPid},
        {{"preview"}, "studio.halvek.orvo.designpreview", byPid},
        {{"controller", "--isolated-demo", "--acceptance-session"}, std::nullopt, byPid},
        {{"controller", "--isolated-demo", "--acceptance-session", lower}, std::nullopt, bySession},
        {{"controller", "--acceptance-session", upper, "--isolated-demo"}, std::nullopt, bySession},
        {{"preview", "--acceptance-session", lower}, "studio.halvek.orvo.designpreview", bySession},
        {{"controller", "--isolated-demo", "--acceptance-session", "{" + upper + "}"}, std::nullopt, byPid},
        {{"controller", "--isolated-demo", "--acceptance-session", upper.substr(1)}, std::nullopt, byPid},
        // Only the first pair is looked at.
        {{"controller", "--isolated-demo", "--acceptance-session", "word", "--acceptance-session", upper},
         std::nullopt,
         byPid},
    };
    for (const auto& c : cases) {
        // The environment is passed in whole, so the result does not depend on the machine or on
        // the arguments of the test program.
        const StorageEnvironment env{c.args, c.bundle, 4242, "/home/u/.local/share", tmp};
        EXPECT_EQ(ControllerStorage::root(env), c.root) << ::testing::PrintToString(c.args);
        EXPECT_EQ(ControllerStorage::isIsolatedDemo(env), c.root != user);
    }
}

TEST(ControllerStorage, CurrentEnvironmentIsThisProcess) {
    // Set before current() runs, because the data folder is taken from this variable.
    const testing::ScopedEnv data("XDG_DATA_HOME", "/data/home");
    const auto env = StorageEnvironment::current();
    EXPECT_EQ(env.processIdentifier, static_cast<int>(::getpid()));
    EXPECT_EQ(env.temporary, files::userTemporaryDirectory());
    EXPECT_FALSE(env.arguments.empty());
    // Holds as long as the test program itself is started without --isolated-demo.
    EXPECT_FALSE(ControllerStorage::isIsolatedDemo());
    EXPECT_EQ(ControllerStorage::root(), fs::path("/data/home/Zendrift Controller"));
}

// The keys are declared and inserted with zeta first, so alpha coming first in the file shows that
// writing sorts them.
struct Ordered {
    int zeta = 1;
    int alpha = 2;
    static Ordered fromJson(const Json& j) { return {json::req<int>(j, "zeta"), json::req<int>(j, "alpha")}; }
    Json toJson() const {
        Json o = Json::object();
        json::put(o, "zeta", zeta);
        json::put(o, "alpha", alpha);
        return o;
    }
};

// Fails while encoding, before there are any bytes to write.
struct Unencodable {
    Json toJson() const { throw std::runtime_error("cannot encode"); }
};

class Storage : public ::testing::Test {
protected:
    files::TemporaryDirectory tmp_ = files::TemporaryDirectory::create("zendrift-test-");
};

TEST_F(Storage, PrepareNarrowsAnOpenedFolder) {
    const fs::path folder = tmp_.path() / "open";
    fs::create_directory(folder);
    // The mode is set explicitly because the one given by create_directory depends on the umask.
    fs::permissions(folder, fs::perms(0755));
    ControllerStorage::prepare(folder);
    EXPECT_EQ(modeOf(folder), 0700u);
}

TEST_F(Storage, WriteCreatesPrivateFoldersAndFileWithSortedKeys) {
    const fs::path file = tmp_.path() / "one" / "two" / "record.json";
    // Neither "one" nor "two" exists yet. Both levels must come out private, not just the folder
    // that holds the file.
    ControllerStorage::write(Ordered{}, file);
    EXPECT_EQ(modeOf(tmp_.path() / "one"), 0700u);
    EXPECT_EQ(modeOf(tmp_.path() / "one" / "two"), 0700u);
    EXPECT_EQ(modeOf(file), 0600u);
    const std::string text = contentOf(file);
    EXPECT_LT(text.find("\"alpha\""), text.find("\"zeta\""));
    EXPECT_NE(text.find('\n'), std::string::npos);  // pretty
    const auto back = ControllerStorage::read<Ordered>(file);
    EXPECT_EQ(back.alpha, 2);
    EXPECT_EQ(back.zeta, 1);
}

TEST_F(Storage, FailedEncodingLeavesTheFileAsItWas) {
    const fs::path file = tmp_.path() / "record.json";
    ControllerStorage::write(Ordered{}, file);
    const std::string before = contentOf(file);
    EXPECT_THROW(ControllerStorage::write(Unencodable{}, file), std::runtime_error);
    EXPECT_EQ(contentOf(file), before);
    // A single name in the folder shows that the failed write left no temporary file behind.
    EXPECT_EQ(files::Directory::open(tmp_.path()).names(), std::vector<std::string>{"record.json"});
}

TEST_F(Storage, ReadThrowsForMissingUndecodableAndNonRegularFiles) {
    const auto dir = files::ensureDirectory(tmp_.path());
    EXPECT_THROW(ControllerStorage::read<Ordered>(tmp_.path() / "missing.json"), FileError);
    // Valid JSON without the required alpha, so the file opens and the failure comes from
    // decoding; the other two cases fail with FileError instead.
    dir.writeAtomic("bad.json", R"({"zeta":1})");
    EXPECT_THROW(ControllerStorage::read<Ordered>(tmp_.path() / "bad.json"), DecodeError);
    ASSERT_EQ(::mkfifo((tmp_.path() / "fifo.json").c_str(), 0600), 0);
    EXPECT_THROW(ControllerStorage::read<Ordered>(tmp_.path() / "fifo.json"), FileError);  // and does not hang
}

TEST_F(Storage, ConfigurationFallsBackToDefaultsWithoutTouchingTheFile) {
    // Unlike read, which throws for a missing or undecodable file, configuration returns the
    // defaults for both.
    EXPECT_EQ(ControllerStorage::configuration(tmp_.path()), Configuration());  // missing
    const auto dir = files::ensureDirectory(tmp_.path());
    dir.writeAtomic("configuration.json", "{corrupt");
    EXPECT_EQ(ControllerStorage::configuration(tmp_.path()), Configuration());
    // The corrupt text must survive, since falling back to defaults must not replace what the user
    // had.
    EXPECT_EQ(contentOf(tmp_.path() / "configuration.json"), "{corrupt");

    Configuration saved;
    saved.demo = false;
    saved.deviceName = "iPad";
    ControllerStorage::write(saved, tmp_.path() / "configuration.json");
    EXPECT_EQ(ControllerStorage::configuration(tmp_.path()), saved);
}

TEST_F(Storage, ALinkedRootIsRefused) {
    const testing::ScopedEnv data("XDG_DATA_HOME", tmp_.path().c_str());
    const fs::path root = ControllerStorage::root();
    ASSERT_EQ(root, tmp_.path() / "Zendrift Controller");

    const auto elsewhere = files::ensureDirectory(tmp_.path() / "elsewhere");
    // The link's target holds a valid configuration, so the failed read below is due to the link
    // and not to the content.
    elsewhere.writeAtomic("configuration.json", Configuration().toJson().dump());
    fs::create_directory_symlink(elsewhere.path(), root);
    EXPECT_THROW(ControllerStorage::prepare(root), FileError);
    // The link is the root, two levels above the file, so checking just the last part of the path
    // would miss it.
    EXPECT_THROW(ControllerStorage::write(Configuration(), root / "requests" / "A.json"), FileError);
    EXPECT_THROW(ControllerStorage::read<Configuration>(root / "configuration.json"), FileError);
    // A write that followed the link would have created this folder on the other side.
    EXPECT_FALSE(fs::exists(elsewhere.path() / "requests"));

    // Removes the link itself, not the folder it points to. The same write then succeeds, which
    // shows that the link was what had been refused.
    fs::remove(root);
    ControllerStorage::write(Configuration(), root / "requests" / "A.json");
    EXPECT_EQ(modeOf(root), 0700u);
    EXPECT_EQ(ControllerStorage::read<Configuration>(root / "requests" / "A.json"), Configuration());
}

}  // namespace
}  // namespace zd::core
