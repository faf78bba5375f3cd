/*
 * Exercises the private-file layer against a real file system: creating folders, atomic and
 * exclusive writes, guarded reads, locks, change stamps and the choice of a runtime folder. Most
 * tests take a scratch folder from the fixture, get a Directory handle from ensureDirectory or
 * Directory::open and act through that handle. They then check the result by a second route, such
 * as the raw path, the mode bits, the folder listing or the kind of FileError thrown. The umask is
 * process-wide state, so the fixture changes it before each of its tests and puts it back
 * afterwards; the two TemporaryFolders tests run without it.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Support/SafeFile.hpp"
#include "Support/Uuid.hpp"
#include "Tests/Fixtures/FileChecks.hpp"
#include "Tests/Fixtures/ScopedEnv.hpp"

namespace zd::files {
namespace {

namespace fs = std::filesystem;

using testing::contentOf;
using testing::modeOf;

// Writes straight through the path, without the code under test. A new file gets 0666 & ~0277 =
// 0400 under the fixture's mask; an existing one is truncated in place and keeps its inode and
// mode. The temporary stream closes at the end of the statement, so the bytes are in the file on
// return.
void plant(const fs::path& p, const std::string& content) {
    std::ofstream(p, std::ios::binary) << content;
}

// Runs f and reports which FileError it threw. Exceptions of another type pass through to the test
// framework.
FileError::Kind kindOfFailure(const std::function<void()>& f) {
    try {
        f();
    } catch (const FileError& e) {
        return e.kind();
    }
    // A call that succeeds is recorded as a failure here, so the io value returned next cannot let
    // a test pass by accident.
    ADD_FAILURE() << "no FileError";
    return FileError::Kind::io;
}

// A restrictive umask shows that the modes are set, not inherited.
class SafeFile : public ::testing::Test {
protected:
    // With mask 0277 a plain mkdir of 0700 would yield 0500 and a file opened with 0600 would
    // yield 0400, so the expected 0700 and 0600 need an explicit mode change. SetUp runs after the
    // members are built, so tmp_ itself is created under the normal mask.
    void SetUp() override { oldMask_ = ::umask(0277); }
    void TearDown() override { ::umask(oldMask_); }

    TemporaryDirectory tmp_ = TemporaryDirectory::create("zendrift-test-");
    mode_t oldMask_ = 0;
};

TEST_F(SafeFile, EnsureDirectoryCreatesParentsPrivateAndNarrowsAnExistingFolder) {
    // Two missing levels, because the mask would leave "a" at 0500, and an ordinary user could not
    // then create "b" inside it.
    const fs::path deep = tmp_.path() / "a" / "b";
    ensureDirectory(deep);
    EXPECT_EQ(modeOf(tmp_.path() / "a"), 0700u);
    EXPECT_EQ(modeOf(deep), 0700u);

    const fs::path open = tmp_.path() / "open";
    // The mask reduces this 0755 to 0500, hence the chmod that follows; without it the folder
    // would have no group or other bits to take away.
    ASSERT_EQ(::mkdir(open.c_str(), 0755), 0);
    ::chmod(open.c_str(), 0755);
    // The trailing slash checks that this spelling of the path reaches the same folder.
    ensureDirectory(open.string() + "/");
    EXPECT_EQ(modeOf(open), 0700u);
    ensureDirectory(open);  // existing is no error
}

TEST_F(SafeFile, EnsureDirectoryRefusesALinkOrAFileInTheWay) {
    // The link dangles until the next line creates its target. By the time it is tested it leads
    // to a perfectly acceptable folder, so the refusal can only come from the link itself.
    fs::create_directory_symlink(tmp_.path() / "a", tmp_.path() / "link");
    ensureDirectory(tmp_.path() / "a");
    EXPECT_EQ(kindOfFailure([&] { ensureDirectory(tmp_.path() / "link"); }), FileError::Kind::symbolicLink);
    plant(tmp_.path() / "file", "x");
    EXPECT_EQ(kindOfFailure([&] { ensureDirectory(tmp_.path() / "file"); }), FileError::Kind::notDirectory);
    // A file in the middle of the path must give the same kind as a file at its end.
    EXPECT_EQ(kindOfFailure([&] { ensureDirectory(tmp_.path() / "file" / "below"); }), FileError::Kind::notDirectory);
}

TEST_F(SafeFile, EnsureDirectoryRefusesAFolderOfAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder away";
    const fs::path theirs = tmp_.path() / "theirs";
    ensureDirectory(theirs);
    // The folder keeps mode 0700 and changes only its owner, so wrongOwner is the one thing left
    // to complain about.
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    EXPECT_EQ(kindOfFailure([&] { ensureDirectory(theirs); }), FileError::Kind::wrongOwner);
}

TEST_F(SafeFile, AtomicWriteReplacesWithAPrivateFileAndLeavesNoTemporary) {
    const auto dir = ensureDirectory(tmp_.path() / "d");
    dir.writeAtomic("record.json", "old");
    dir.writeAtomic("record.json", "new content");
    EXPECT_EQ(contentOf(dir.pathOf("record.json")), "new content");
    EXPECT_EQ(modeOf(dir.pathOf("record.json")), 0600u);
    // names() also lists dot files, as the crash test below relies on, so this equality proves
    // that both writes took their temporaries away.
    EXPECT_EQ(dir.names(), std::vector<std::string>{"record.json"});
}

TEST_F(SafeFile, AtomicWriteReplacesALinkInsteadOfWritingThroughIt) {
    const auto dir = ensureDirectory(tmp_.path() / "d");
    plant(tmp_.path() / "target", "untouched");
    fs::create_symlink(tmp_.path() / "target", dir.pathOf("record.json"));
    dir.writeAtomic("record.json", "mine");
    EXPECT_EQ(contentOf(tmp_.path() / "target"), "untouched");
    EXPECT_FALSE(fs::is_symlink(dir.pathOf("record.json")));
    EXPECT_EQ(contentOf(dir.pathOf("record.json")), "mine");
}

TEST_F(SafeFile, FailedWriteRemovesItsTemporaryAndNamesThePath) {
    const auto dir = ensureDirectory(tmp_.path() / "d");
    // A non-empty folder in the destination's place makes the rename fail.
    ensureDirectory(dir.pathOf("record.json") / "inner");
    try {
        dir.writeAtomic("record.json", "data");
        FAIL() << "expected a failure";
    } catch (const FileError& e) {
        EXPECT_NE(std::string(e.what()).find(dir.pathOf("record.json").string()), std::string::npos) << e.what();
        // The error must carry the destination the caller asked for, not the temporary's name,
        // which would mean nothing to the caller.
        EXPECT_EQ(e.path(), dir.pathOf("record.json"));
        EXPECT_EQ(e.step(), FileError::Step::rename);
        EXPECT_NE(e.errorNumber(), 0);
    }
    // The one name left is the obstructing folder; the temporary has gone although the rename
    // failed.
    EXPECT_EQ(dir.names(), std::vector<std::string>{"record.json"});
}

TEST_F(SafeFile, CrashBetweenWriteAndRenameKeepsTheOldFile) {
    const auto dir = ensureDirectory(tmp_.path() / "d");
    dir.writeAtomic("configuration.json", "old");
    // The child stands in for a crashing process. It must leave through _exit: a normal return
    // would run the fixture's cleanup in the child and delete the scratch folder the parent still
    // has to inspect.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto staged = dir.stage("configuration.json", "new");
        ::_exit(0);  // dies before the rename; no destructor runs
    }
    int status = 0;
    // Waiting for the child ensures that staging has finished before the folder is examined.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(dir.read("configuration.json", 100), "old");

    // The leftover is hidden and never looks like a record.
    const auto names = dir.names();
    ASSERT_EQ(names.size(), 2u);
    // Picks out the other name without relying on where a leading dot sorts.
    const std::string& leftover = names[0] == "configuration.json" ? names[1] : names[0];
    // "." + name + "." + UUID + ".tmp"
    const std::string prefix = ".configuration.json.";
    // The prefix has 20 characters, the UUID 36 with its hyphens and ".tmp" 4, so the whole name
    // must have 60.
    ASSERT_EQ(leftover.size(), prefix.size() + 36 + 4) << leftover;
    EXPECT_TRUE(leftover.starts_with(prefix)) << leftover;
    EXPECT_TRUE(leftover.ends_with(".tmp")) << leftover;
    const std::string uuid = leftover.substr(prefix.size(), 36);
    // Parsing and printing again must give back the same text. That is stricter than validity: it
    // pins the exact spelling, letter case included, which the cleanup test below depends on.
    EXPECT_TRUE(Uuid::isValid(uuid) && Uuid::parse(uuid)->string() == uuid) << leftover;
    EXPECT_EQ(modeOf(dir.pathOf(leftover)), 0600u);
}

TEST_F(SafeFile, AWriterRemovesItsOwnStaleTemporariesAndNothingElse) {
    const auto dir = ensureDirectory(tmp_.path() / "d");
    // Rebuilds the temporary name pattern by hand, so a change to the pattern in the code under
    // test makes this test fail.
    const auto temporaryOf = [](std::string_view name) {
        return "." + std::string(name) + "." + Uuid::random().string() + ".tmp";
    };
    // Aged by their modification time: a dead writer's file is minutes old, a live writer's fresh.
    const auto plantAged = [&](const std::string& name, int ageSeconds) {
        plant(dir.pathOf(name), "a complete old record");
        const timespec when{::time(nullptr) - ageSeconds, 0};
        const timespec times[2] = {when, when};
        // A failed ASSERT leaves only this lambda, not the test, and needs a void return type.
        ASSERT_EQ(::utimensat(AT_FDCWD, dir.pathOf(name).c_str(), times, 0), 0);
    };
    std::string lowerCase = temporaryOf("state.json");
    for (char& c : lowerCase) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::vector<std::string> kept = {
        temporaryOf("state.json"),                   // a live writer's, 30 s old (planted below)
        temporaryOf("other.json"),                   // another file's
        ".state.json.not-a-uuid.tmp",                // not our pattern
        lowerCase,                                   // not a name we make
        "state.json." + Uuid::random().string() + ".tmp",
        temporaryOf("state.json") + ".bak",
    };
    const std::vector<std::string> stale = {temporaryOf("state.json"), temporaryOf("state.json")};
    // This name matches the pattern exactly, so only its age protects it. With 30 s kept and 61 s
    // removed below, the age limit must lie between the two.
    plantAged(kept[0], 30);
    // At 600 s these are old enough to be removed, so each survives by its name alone.
    for (std::size_t i = 1; i < kept.size(); ++i) plantAged(kept[i], 600);
    plantAged(stale[0], 61);
    plantAged(stale[1], 3600);

    dir.writeAtomic("state.json", "new");
    auto expected = kept;
    expected.push_back("state.json");
    // The comparison is by position, so the expected names must be in the sorted order that
    // names() returns.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(dir.names(), expected);
    EXPECT_EQ(contentOf(dir.pathOf(kept[0])), "a complete old record");

    // The exclusive publish cleans up the same way.
    const std::string marker = temporaryOf("marker");
    plantAged(marker, 120);
    EXPECT_TRUE(dir.publishExclusive("marker", "first"));
    EXPECT_FALSE(fs::exists(dir.pathOf(marker)));
}

TEST_F(SafeFile, ExclusivePublishNeverReplaces) {
    const auto dir = ensureDirectory(tmp_.path() / "d");
    EXPECT_TRUE(dir.publishExclusive("marker", "first"));
    // A taken name is an ordinary outcome reported as false, not an exception; the content stays
    // "first" and the loser's temporary is removed too.
    EXPECT_FALSE(dir.publishExclusive("marker", "second"));
    EXPECT_EQ(dir.read("marker", 100), "first");
    EXPECT_EQ(modeOf(dir.pathOf("marker")), 0600u);
    EXPECT_EQ(dir.names(), std::vector<std::string>{"marker"});
    // A dangling link counts as taken too.
    fs::create_symlink(tmp_.path() / "nowhere", dir.pathOf("taken"));
    EXPECT_FALSE(dir.publishExclusive("taken", "x"));
    // Had the publish followed the link, it would have created this target.
    EXPECT_FALSE(fs::exists(tmp_.path() / "nowhere"));
}

TEST_F(SafeFile, GuardedReadAcceptsOnlyRegularFilesWithinTheLimit) {
    const auto dir = ensureDirectory(tmp_.path() / "d");
    dir.writeAtomic("ok", "12345");
    // The limit is inclusive: 5 bytes pass with a limit of 5 and fail with 4 further down, and an
    // empty file passes with 0.
    EXPECT_EQ(dir.read("ok", 5), "12345");
    EXPECT_EQ(dir.read("ok", 1 << 20), "12345");
    dir.writeAtomic("empty", "");
    EXPECT_EQ(dir.read("empty", 0), "");
    EXPECT_EQ(dir.readIfExists("missing", 10), std::nullopt);

    plant(tmp_.path() / "outside", "secret");
    fs::create_symlink(tmp_.path() / "outside", dir.pathOf("link"));
    ASSERT_EQ(::mkfifo(dir.pathOf("fifo").c_str(), 0600), 0);  // nobody writes: a blocking open would hang
    ensureDirectory(dir.pathOf("folder"));
    // Opening a socket fails outright (ENXIO); it is still just "not a regular file".
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = dir.pathOf("socket").string();
    // Strictly less, because the terminating zero that strcpy adds must fit as well.
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, socketPath.c_str());
    // Binding is what creates the socket's entry in the folder.
    ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);

    using K = FileError::Kind;
    // "../outside" names a file that really exists, so its refusal shows that the name is judged
    // before anything is looked up.
    const std::vector<std::pair<std::string, K>> refused{
        {"missing", K::notFound},      {"link", K::symbolicLink},      {"fifo", K::notRegularFile},
        {"folder", K::notRegularFile}, {"../outside", K::invalidName}, {"..", K::invalidName},
        {"", K::invalidName},          {"socket", K::notRegularFile}};
    for (const auto& [name, kind] : refused) EXPECT_EQ(kindOfFailure([&] { dir.read(name, 100); }), kind) << name;
    ::close(sock);
    EXPECT_EQ(kindOfFailure([&] { dir.read("ok", 4); }), K::tooLarge);
    EXPECT_EQ(kindOfFailure([&] { dir.writeAtomic("a/b", "x"); }), K::invalidName);
}

TEST_F(SafeFile, RequirementsCheckOwnerAndExactModeAfterTheType) {
    using K = FileError::Kind;
    // Used with me + 1 below, which is sure to differ from the owner of what this process creates.
    const uid_t me = ::geteuid();
    const Requirement mine{me, 0700};
    const fs::path folder = ensureDirectory(tmp_.path() / "d").path();
    EXPECT_NO_THROW(Directory::open(folder, mine));
    // The mode must match exactly: 0750 and 0701 grant too much, 01700 adds the sticky bit, and
    // 0500 fails although it is narrower than 0700.
    for (const mode_t mode : {mode_t{0750}, mode_t{0701}, mode_t{01700}, mode_t{0500}}) {
        ASSERT_EQ(::chmod(folder.c_str(), mode), 0);
        EXPECT_EQ(kindOfFailure([&] { Directory::open(folder, mine); }), K::wrongMode) << std::oct << mode;
        // The owner is checked before the mode.
        EXPECT_EQ(kindOfFailure([&] { Directory::open(folder, {me + 1, 0700}); }), K::wrongOwner);
    }
    ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);

    const auto dir = Directory::open(folder, mine);
    dir.writeAtomic("f", "12345");
    const Requirement file{me, 0600};
    EXPECT_EQ(dir.read("f", 5, file), "12345");
    // The limit of 4 is also too small for the 5 bytes, so this shows the owner being checked
    // before the size. Together the cases fix the order type, owner, mode, size.
    EXPECT_EQ(kindOfFailure([&] { dir.read("f", 4, {me + 1, 0600}); }), K::wrongOwner);
    ASSERT_EQ(::chmod(dir.pathOf("f").c_str(), 0644), 0);
    EXPECT_EQ(kindOfFailure([&] { dir.read("f", 4, file); }), K::wrongMode);  // before the size
    // Without a mode in the requirement the 0644 file is accepted, as only the owner is compared.
    EXPECT_EQ(dir.read("f", 5, {me, std::nullopt}), "12345");
    ensureDirectory(dir.pathOf("sub"));
    EXPECT_EQ(kindOfFailure([&] { dir.read("sub", 5, {me + 1, 0600}); }), K::notRegularFile);  // type first
    EXPECT_EQ(dir.readIfExists("none", 5, file), std::nullopt);
}

TEST_F(SafeFile, ExclusiveRenameNeverReplacesAnyEntry) {
    const auto dir = ensureDirectory(tmp_.path() / "d");
    dir.writeAtomic("a", "A");
    dir.writeAtomic("b", "B");
    fs::create_symlink(tmp_.path() / "nowhere", dir.pathOf("dangling"));
    ensureDirectory(dir.pathOf("sub"));
    // The dangling link counts as present, so entry() looks at the link and not at its target.
    for (const char* name : {"a", "dangling", "sub"}) EXPECT_TRUE(dir.entry(name)) << name;
    EXPECT_FALSE(dir.entry("none"));

    EXPECT_FALSE(dir.renameExclusive("a", "b"));
    EXPECT_FALSE(dir.renameExclusive("a", "dangling"));
    EXPECT_EQ(dir.read("a", 10), "A");
    EXPECT_EQ(dir.read("b", 10), "B");
    EXPECT_TRUE(dir.renameExclusive("a", "c"));
    EXPECT_FALSE(dir.entry("a"));
    EXPECT_EQ(dir.read("c", 10), "A");
    try {
        // By now "a" has become "c". A missing source throws, which keeps false for the single
        // meaning "the new name is taken".
        dir.renameExclusive("a", "d");
        FAIL() << "expected a failure";
    } catch (const FileError& e) {
        EXPECT_EQ(e.kind(), FileError::Kind::notFound);
        EXPECT_EQ(e.step(), FileError::Step::rename);
        EXPECT_EQ(e.errorNumber(), ENOENT);
    }
    EXPECT_NO_THROW(dir.sync());
}

TEST_F(SafeFile, StagedFileCanLeaveTheFolderSyncToTheCaller) {
    const auto dir = ensureDirectory(tmp_.path() / "d");
    auto staged = dir.stage("x.json", "1");
    // Staged content stays invisible under its final name until replace() or publish() is called.
    EXPECT_FALSE(dir.entry("x.json"));
    staged.replace(StagedFile::FolderSync::byCaller);
    EXPECT_EQ(dir.read("x.json", 10), "1");
    // The refused staged file is a temporary object that dies with this statement, and the listing
    // at the end shows that nothing of it remains.
    EXPECT_FALSE(dir.stage("x.json", "2").publish(StagedFile::FolderSync::byCaller));
    EXPECT_TRUE(dir.stage("y.json", "3").publish(StagedFile::FolderSync::byCaller));
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"x.json", "y.json"}));
}

TEST_F(SafeFile, PathFormsAndRemove) {
    const fs::path file = tmp_.path() / "p.json";
    writeFileAtomic(file, "{}");
    EXPECT_EQ(readFile(file, 10), "{}");
    EXPECT_EQ(readFileIfExists(tmp_.path() / "none.json", 10), std::nullopt);
    // A missing parent folder counts as "does not exist" just like a missing file, but a plain
    // file in the parent's place is an error, as the next check shows.
    EXPECT_EQ(readFileIfExists(tmp_.path() / "no-folder" / "none.json", 10), std::nullopt);
    writeFileAtomic(tmp_.path() / "plain", "x");
    EXPECT_EQ(kindOfFailure([&] { readFileIfExists(tmp_.path() / "plain" / "none.json", 10); }),
              FileError::Kind::notDirectory);
    EXPECT_EQ(kindOfFailure([&] { readFile(tmp_.path() / "none.json", 10); }), FileError::Kind::notFound);
    const auto dir = Directory::open(tmp_.path());
    // The result tells whether there was something to remove, so a repeated call returns false
    // instead of throwing.
    EXPECT_TRUE(dir.remove("p.json"));
    EXPECT_FALSE(dir.remove("p.json"));
}

TEST_F(SafeFile, EntryDescribesTheEntryItselfWithoutFollowingLinks) {
    const auto dir = ensureDirectory(tmp_.path() / "d");
    dir.writeAtomic("file", "12345");
    // The first entry is the access time, the second the modification time. They differ by half a
    // second, so reading the wrong one, or dropping the nanoseconds, misses 1700000000.5 by far
    // more than the tolerance.
    const timespec times[2] = {{1700000000, 0}, {1700000000, 500000000}};
    ASSERT_EQ(::utimensat(dir.fd(), "file", times, 0), 0);
    ensureDirectory(dir.pathOf("folder"));
    fs::create_symlink(dir.pathOf("file"), dir.pathOf("link"));
    ASSERT_EQ(::mkfifo(dir.pathOf("fifo").c_str(), 0600), 0);

    using T = EntryInfo::Type;
    const auto file = dir.entry("file");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->type, T::regular);
    EXPECT_EQ(file->size, 5u);
    EXPECT_NEAR(file->modified.unix(), 1700000000.5, 1e-6);
    EXPECT_EQ(dir.entry("folder")->type, T::directory);
    EXPECT_EQ(dir.entry("link")->type, T::symbolicLink);
    EXPECT_EQ(dir.entry("fifo")->type, T::other);
    EXPECT_FALSE(dir.entry("none"));
    // "../d" leads back to this very folder, yet it is refused because a name may not contain a
    // path.
    EXPECT_EQ(kindOfFailure([&] { dir.entry("../d"); }), FileError::Kind::invalidName);
}

TEST_F(SafeFile, StampsAreTrustedOnlyOnceSettledAndChangeWithTheFile) {
    const auto dir = ensureDirectory(tmp_.path() / "d");
    dir.writeAtomic("file", "12345");
    ensureDirectory(dir.pathOf("folder"));
    fs::create_symlink(dir.pathOf("file"), dir.pathOf("link"));
    // Passing a moment in the future as "now" makes the file look settled without the test having
    // to sleep.
    const auto later = [] { return Date::now().adding(settledFileSeconds + 1); };

    EXPECT_FALSE(settledStamp(dir.pathOf("file")));  // just written
    const auto first = settledStamp(dir.pathOf("file"), later());
    ASSERT_TRUE(first);
    // The second call passes a slightly later time, so equality shows that the stamp depends on
    // the file and not on when it was asked for.
    EXPECT_EQ(settledStamp(dir.pathOf("file"), later()), first);
    EXPECT_TRUE(settledStamp(dir.pathOf("folder"), later()));
    EXPECT_FALSE(settledStamp(dir.pathOf("link"), later()));
    EXPECT_FALSE(settledStamp(dir.pathOf("none"), later()));

    // Replaced with the same bytes, rewritten in place, or given another mode: another stamp.
    dir.writeAtomic("file", "12345");
    const auto replaced = settledStamp(dir.pathOf("file"), later());
    ASSERT_TRUE(replaced);
    EXPECT_NE(replaced, first);
    // Truncates the same file in place, so the inode stays while the size goes from 5 to 6 bytes.
    plant(dir.pathOf("file"), "123456");
    const auto rewritten = settledStamp(dir.pathOf("file"), later());
    EXPECT_NE(rewritten, replaced);
    // A chmod leaves content, size and modification time alone, so the stamp must also cover the
    // mode or the status change time.
    ASSERT_EQ(::chmod(dir.pathOf("file").c_str(), 0644), 0);
    EXPECT_NE(settledStamp(dir.pathOf("file"), later()), rewritten);
}

TEST_F(SafeFile, FileLockExcludesOtherHoldersUntilDropped) {
    const auto dir = Directory::open(tmp_.path());
    // flock belongs to the open file, so a second open in this process stands for another process.
    const auto tryLock = [&] {
        // Opened without O_CREAT, so the lock file must already exist, and it must still be there
        // after the holder has let go.
        const int fd = ::open((tmp_.path() / "state.lock").c_str(), O_RDWR | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        // LOCK_NB makes a held lock fail at once; without it the test would wait forever for a
        // lock held by its own thread.
        const bool got = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        ::close(fd);
        return got;
    };
    {
        const auto held = FileLock::acquire(dir, "state.lock");
        EXPECT_EQ(modeOf(tmp_.path() / "state.lock"), 0600u);
        EXPECT_FALSE(tryLock());
    }
    EXPECT_TRUE(tryLock());
    EXPECT_EQ(kindOfFailure([&] { FileLock::acquire(dir, "../x.lock"); }), FileError::Kind::invalidName);
}

TEST(TemporaryFolders, RuntimeFolderIsUsedOnlyWhenPrivate) {
    const testing::ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr), cache("XDG_CACHE_HOME", nullptr);
    const auto tmp = TemporaryDirectory::create("zendrift-test-");
    EXPECT_EQ(modeOf(tmp.path()), 0700u);
    const fs::path priv = ensureDirectory(tmp.path() / "private").path();
    const fs::path shared = tmp.path() / "shared";
    // Created directly and opened up by chmod, since ensureDirectory would make it private and
    // mkdir's mode is cut by the umask.
    ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
    ::chmod(shared.c_str(), 01777);
    fs::create_directory_symlink(priv, tmp.path() / "link");

    runtime.set(priv.c_str());
    EXPECT_EQ(userTemporaryDirectory(), priv);
    cache.set((tmp.path() / "cache").c_str());
    // Each candidate breaks one condition: open to everybody, reached through a link, not
    // absolute, or missing. The result must then be the cache folder, not an error.
    for (const fs::path& unusable : {shared, tmp.path() / "link", fs::path("relative"), tmp.path() / "gone"}) {
        runtime.set(unusable.c_str());
        EXPECT_EQ(userTemporaryDirectory(), tmp.path() / "cache" / "zendrift" / "runtime") << unusable;
    }
    runtime.set(nullptr);
    EXPECT_EQ(userTemporaryDirectory(), tmp.path() / "cache" / "zendrift" / "runtime");
    cache.set(nullptr);
    // With neither variable set, the path falls back to .cache in the home folder.
    EXPECT_EQ(userTemporaryDirectory(), homeDirectory() / ".cache" / "zendrift" / "runtime");
}

TEST(TemporaryFolders, TemporaryDirectoryIsRemovedWithItsContents) {
    fs::path where;
    {
        const auto tmp = TemporaryDirectory::create("zendrift-test-");
        where = tmp.path();
        EXPECT_TRUE(where.filename().string().starts_with("zendrift-test-"));
        // Leaves a file in a subfolder, so the removal has to be recursive to succeed.
        ensureDirectory(where / "x").writeAtomic("f", "1");
    }
    EXPECT_FALSE(fs::exists(where));
}

}  // namespace
}  // namespace zd::files
