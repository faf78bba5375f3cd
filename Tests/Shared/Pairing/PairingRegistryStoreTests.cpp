/*
 * Runs a PairingRegistryStore against real folders and files and checks both what it returns or
 * throws and what is left on disk. Each test gets its own folder, puts files, links, modes or
 * owners in place, calls the store, and compares the failure with an expected one and the folder
 * with a snapshot taken just before. Hooks passed to the store stop it at chosen moments, so
 * failures, a dying process and lost races happen at a known step. Where one process is not
 * enough, tests fork children and judge them by exit status or by bytes sent over a pipe. The
 * import tests depend on the order registry first, marker second, because the pair decides what a
 * later import may do.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <ctime>
#include <stdexcept>
#include <vector>

#include "Tests/Shared/Pairing/RegistryStoreFixture.hpp"

namespace zd::shared {
namespace {

using namespace testing;
using zd::testing::contentOf;
using zd::testing::modeOf;
using Case = RegistryStoreFailure::Case;
using DP = RegistryDirectoryProblem;
using FP = RegistryFileProblem;

// Handed to the store wherever it takes a time, so marker contents and quarantine names can be
// compared as exact strings.
const Date storeNow = Date::fromUnix(1741064767);  // 2025-03-04T05:06:07Z

// GoogleTest builds a new fixture object for each test, so no test sees files left by another.
class RegistryStore : public ::testing::Test {
protected:
    RegistryFolder folder_;
    // Built from folder_, so it must stay declared after it: members are initialised in
    // declaration order.
    PairingRegistryStore store_ = folder_.store();
};

// Each way the directory can be untrusted, through every operation, with nothing changed.
TEST_F(RegistryStore, RefusesAnUntrustedDirectoryInEveryOperationAndChangesNothing) {
    // With a good registry in place, only the state of the directory can explain a refusal below.
    folder_.writeRegistry(registryWith(1));
    const fs::path real = folder_.devices();
    const fs::path link = folder_.root() / "link";
    fs::create_directory_symlink(real, link);
    const fs::path file = folder_.root() / "file";
    plant(file, "x");

    // An empty before or after means the row needs no setup or undo; the loop tests both before
    // calling them, since calling an empty std::function throws.
    struct Row {
        std::string name;
        PairingRegistryStore store;
        std::function<void()> before, after;
        RegistryStoreFailure expected;
    };
    // Captures m by value because the returned lambda outlives this call, and real by reference
    // because it lives as long as the test.
    const auto chmodder = [&](mode_t m) { return [&real, m] { ::chmod(real.c_str(), m); }; };
    // The sticky row shows that bits above 0777 count too. The row with both a wrong owner and
    // mode 0755 fixes the order of the checks: the owner is reported first. Rows that chmod the
    // shared folder put 0700 back, or the next row would start from a wrong mode.
    std::vector<Row> rows{
        {"symbolic link to a good folder", PairingRegistryStore(link), {}, {}, directoryUntrusted(DP::symlink)},
        {"a file", PairingRegistryStore(file), {}, {}, directoryUntrusted(DP::notDirectory)},
        {"missing", PairingRegistryStore(folder_.root() / "none"), {}, {}, storeCase(Case::directoryMissing)},
        {"0750", store_, chmodder(0750), chmodder(0700), directoryUntrusted(DP::insecurePermissions)},
        {"0701", store_, chmodder(0701), chmodder(0700), directoryUntrusted(DP::insecurePermissions)},
        {"0700 and sticky", store_, chmodder(01700), chmodder(0700), directoryUntrusted(DP::insecurePermissions)},
        {"another owner", PairingRegistryStore(real, ::getuid() + 1), {}, {}, directoryUntrusted(DP::wrongOwner)},
        {"another owner and 0755", PairingRegistryStore(real, ::getuid() + 1), chmodder(0755), chmodder(0700),
         directoryUntrusted(DP::wrongOwner)},
    };
    // Only root may give a folder away, so this row is added just for root; the rows above get a
    // wrong owner by expecting getuid() + 1 instead.
    if (::geteuid() == 0) {
        rows.push_back({"given away with fchown", store_,
                        [&] {
                            const int fd = ::open(real.c_str(), O_RDONLY | O_DIRECTORY);
                            // An ASSERT inside a lambda leaves only the lambda, so a failure here
                            // is recorded but the row still runs.
                            ASSERT_EQ(::fchown(fd, nobodyID, nobodyID), 0);
                            ::close(fd);
                        },
                        [&] { ASSERT_EQ(::chown(real.c_str(), 0, 0), 0); }, directoryUntrusted(DP::wrongOwner)});
    }

    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.before) row.before();
        // Taken after before(), so that the row's own change belongs to the state that must stay
        // the same.
        const auto state = folderState(folder_.root());
        const auto inside = folderState(real);
        const auto& s = row.store;
        // These lambdas hold s by reference and must not outlive the current turn of the loop.
        const std::vector<std::function<void()>> calls{
            [&] { s.load(); },
            [&] { s.save(registryWith(2)); },
            [&] { s.hasRegistry(); },
            [&] { s.hasMigrationMarker(); },
            [&] { s.ensureMigrationMarker(storeNow); },
            [&] { s.quarantineRegistry(storeNow); },
            [&] { s.migrateIfAbsent(folder_.pairingURL(), storeNow); },
            [&] { s.writeSeen("video", deviceIDFor(1), Date::now()); },
        };
        for (std::size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(storeFailure(calls[i]), row.expected) << "call " << i;
        // Reading the seen files is the exception: it does not throw for a refused directory but
        // gives an empty result.
        EXPECT_TRUE(s.readAllSeen().empty());
        EXPECT_EQ(folderState(folder_.root()), state);
        EXPECT_EQ(folderState(real), inside);
        if (row.after) row.after();
    }
    // No operation may create the missing directory on the way, saves and marker writes included.
    EXPECT_FALSE(fs::exists(folder_.root() / "none"));
    EXPECT_EQ(storeCase(Case::directoryMissing).what(), std::string("配对登记表目录不存在，请先完成安装或升级。"));
    EXPECT_EQ(directoryUntrusted(DP::insecurePermissions).what(),
              std::string("配对登记表目录的权限必须是 0700，已拒绝访问。"));
}

TEST_F(RegistryStore, LoadsOnlyATrustedRegularFileWithinItsLimit) {
    // A registry that is not there is an ordinary answer, not a failure.
    EXPECT_EQ(store_.load(), std::nullopt);

    // Exactly at the limit is read, one byte more is not.
    const auto registry = registryWith(3);
    // Trailing spaces are legal JSON whitespace, so padding changes the size of the file but not
    // the registry read from it.
    std::string padded = registry.encoded();
    padded.resize(PairingRegistryStore::registryByteLimit, ' ');
    plant(folder_.registryPath(), padded);
    EXPECT_EQ(store_.load(), registry);

    const fs::path path = folder_.registryPath();
    struct Row {
        std::string name;
        std::function<void()> make;
        RegistryStoreFailure expected;
    };
    // Mode 0400 is refused although it is narrower than 0600, so the mode must match exactly. The
    // FIFO row also shows that load does not wait: a plain blocking open of a FIFO for reading
    // would hang here, as it has no writer.
    const std::vector<Row> rows{
        {"65537 bytes", [&] { plant(path, padded + " "); }, fileUntrusted(FP::tooLarge)},
        {"mode 0644", [&] { plant(path, registry.encoded(), 0644); }, fileUntrusted(FP::insecurePermissions)},
        {"mode 0400", [&] { plant(path, registry.encoded(), 0400); }, fileUntrusted(FP::insecurePermissions)},
        {"symbolic link",
         [&] {
             // The target holds a valid registry, so the link itself is the only reason to refuse.
             plant(folder_.root() / "elsewhere", registry.encoded());
             fs::create_symlink(folder_.root() / "elsewhere", path);
         },
         fileUntrusted(FP::symlink)},
        {"a folder", [&] { fs::create_directory(path); }, fileUntrusted(FP::notRegularFile)},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, fileUntrusted(FP::notRegularFile)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Clears what the previous row left, because creating a link, folder or FIFO fails when
        // the name is taken. It removes a link itself, not its target.
        fs::remove(path);
        row.make();
        const auto state = folderState(folder_.devices());
        EXPECT_EQ(storeFailure([&] { store_.load(); }), row.expected);
        // Presence and validity are separate questions: an entry that load refuses still counts as
        // a registry being there.
        EXPECT_TRUE(store_.hasRegistry());
        EXPECT_EQ(folderState(folder_.devices()), state);
    }
    fs::remove(path);

    // Another file owner: by the expected owner, and by a real fchown where we may.
    folder_.writeRegistry(registry);
    // The second argument is the owner expected for the directory and the third the one for files,
    // so here the directory passes and only the file is refused.
    const PairingRegistryStore otherFiles(folder_.devices(), ::getuid(), ::getuid() + 1);
    EXPECT_EQ(storeFailure([&] { otherFiles.load(); }), fileUntrusted(FP::wrongOwner));
    if (::geteuid() == 0) {
        const int fd = ::open(path.c_str(), O_RDONLY);
        ASSERT_EQ(::fchown(fd, nobodyID, nobodyID), 0);
        ::close(fd);
        EXPECT_EQ(storeFailure([&] { store_.load(); }), fileUntrusted(FP::wrongOwner));
    }

    // A trusted file that is no valid registry passes the registry's own failure on.
    fs::remove(path);
    // Valid JSON without the registry's content, so the failure comes from the registry and not
    // from the checks on the file.
    plant(path, "{}");
    EXPECT_EQ(thrownBy([&] { store_.load(); }).registry, RegistryFailureCase::invalid);
    auto bad = registry;
    // Only this field differs from a registry that loaded above, which ties the failure to it.
    bad.macID = "0123456789ABCDEF";
    plant(path, bad.encoded());
    EXPECT_EQ(thrownBy([&] { store_.load(); }).registry, RegistryFailureCase::invalidMacID);
}

// Root passes ordinary permission checks, so mode 0 would not stop it; the checks therefore run
// through runUnprivileged, with folders handed to that user.
TEST_F(RegistryStore, RefusalsThatNeedAnUnprivilegedUser) {
    const UnprivilegedFolder area;
    const fs::path closed = area.path() / "closed";
    const fs::path hidden = closed / "devices";
    ASSERT_EQ(::mkdir(closed.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(hidden.c_str(), 0700), 0);
    // Must come after the inner folder is made, since without search permission an ordinary user
    // could no longer create it.
    ASSERT_EQ(::chmod(closed.c_str(), 0), 0);  // nobody but root may enter
    const fs::path devices = area.path() / "devices";
    ASSERT_EQ(::mkdir(devices.c_str(), 0700), 0);
    area.give(devices);
    plant(devices / "registry.json", registryWith(1).encoded(), 0000);
    area.give(devices / "registry.json");
    const uid_t uid = area.uid();

    // The number returned tells which check failed, 1 to 4, and 0 means that they passed.
    const int result = runUnprivileged([&] {
        const PairingRegistryStore unreachable(hidden, uid);
        if (storeFailure([&] { unreachable.load(); }) != directoryUntrusted(DP::inaccessible)) return 1;
        if (!unreachable.readAllSeen().empty()) return 2;
        const PairingRegistryStore store(devices, uid);
        if (storeFailure([&] { store.load(); }) != fileUntrusted(FP::inaccessible)) return 3;
        // A parent folder that cannot be reached is reported as such, not as a missing record,
        // which would wrongly suggest that there is nothing to import.
        if (storeFailure([&] { store.loadLegacyPairing(hidden / "pairing.json"); }) !=
            directoryUntrusted(DP::inaccessible))
            return 4;
        return 0;
    });
    EXPECT_EQ(result, 0);
    // The store must not loosen the mode of a file to get at it.
    EXPECT_EQ(modeOf(devices / "registry.json"), 0u);
    ::chmod(closed.c_str(), 0700);
}

TEST_F(RegistryStore, SavePublishesCompactSortedJsonThroughAFreshTemporaryFile) {
    const auto registry = registryWith(2);
    EXPECT_EQ(store_.save(registry), PairingRegistryStore::SaveResult::published);
    EXPECT_EQ(contentOf(folder_.registryPath()), registry.encoded());
    EXPECT_EQ(modeOf(folder_.registryPath()), 0600u);
    EXPECT_EQ(store_.load(), registry);
    // The temporary file took the final name in the rename, so no second entry remains.
    EXPECT_EQ(files::Directory::open(folder_.devices()).names(), std::vector<std::string>{"registry.json"});

    // An invalid registry writes nothing, not even a temporary file.
    auto invalid = registryWith(2);
    // Two devices sharing one key make the registry invalid before any file is touched.
    invalid.devices[1].key = invalid.devices[0].key;
    const auto state = folderState(folder_.devices());
    EXPECT_EQ(thrownBy([&] { store_.save(invalid); }).registry, RegistryFailureCase::duplicateKey);
    EXPECT_EQ(folderState(folder_.devices()), state);

    // A rename that fails (a folder in the way) is an io failure with the errno, and cleans up.
    fs::remove(folder_.registryPath());
    // Renaming a regular file onto a directory fails with EISDIR, which gives a predictable errno
    // for the message.
    fs::create_directories(folder_.registryPath() / "inner");
    const auto failure = storeFailure([&] { store_.save(registry); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(*failure, RegistryStoreFailure::io("无法替换配对文件（errno " + std::to_string(EISDIR) + "）"));
    EXPECT_EQ(std::string(failure->what()), "配对登记表读写失败：无法替换配对文件（errno " + std::to_string(EISDIR) + "）。");
    // The name left is the folder in the way; the temporary file is gone.
    EXPECT_EQ(files::Directory::open(folder_.devices()).names(), std::vector<std::string>{"registry.json"});
}

TEST_F(RegistryStore, SavesOnlyWhatItsReaderAcceptsAgain) {
    const auto old = registryWith(1);
    folder_.writeRegistry(old);
    // Valid, with names that are long in bytes while they fit; the last name then lands the file on
    // the limit exactly.
    auto registry = registryWith(16);
    // Gives one device after another the heavy name until the file would reach the limit, then
    // puts that device's old name back and stops. The registry is now just below the limit, with
    // at least the last device still to be tuned.
    for (auto& d : registry.devices) {
        const auto before = d.name;
        d.name = heavyName();
        if (registry.encoded().size() < PairingRegistryStore::registryByteLimit) continue;
        d.name = before;
        break;
    }
    // Proves that the loop stopped early. Had every name become heavy, the limit would not have
    // been reached this way and the last name could not be used for fine tuning.
    ASSERT_NE(registry.devices.back().name, heavyName());
    registry.devices.back().name = "a";
    // Signed on purpose: the result is negative while there is room, and an unsigned difference
    // would wrap to a huge number.
    const auto over = static_cast<std::ptrdiff_t>(registry.encoded().size()) -
                      static_cast<std::ptrdiff_t>(PairingRegistryStore::registryByteLimit);
    ASSERT_LT(over, 0);
    // Fills the gap exactly: one 'b' if it is odd, then two bytes at a time. With 7 bytes free,
    // over is -7, so 7 % 2 adds one 'b' and 7 / 2 gives three inserts of two bytes, 1 + 6 = 7.
    registry.devices.back().name = "a" + std::string(static_cast<std::size_t>(-over % 2), 'b');
    // The two bytes are the UTF-8 form of the combining acute accent. They go in at index 1, right
    // behind the 'a', so the accents attach to it and add bytes without adding visible letters.
    for (std::ptrdiff_t i = 0; i < -over / 2; ++i) registry.devices.back().name.insert(1, "\xCC\x81");
    registry.validate();
    ASSERT_EQ(registry.encoded().size(), PairingRegistryStore::registryByteLimit);

    EXPECT_EQ(store_.save(registry), PairingRegistryStore::SaveResult::published);
    EXPECT_EQ(store_.load(), registry);

    // One byte more: refused with the reader's own failure, and nothing changes on disk.
    folder_.writeRegistry(old);
    const auto state = folderState(folder_.devices());
    // The longer name still passes validate(), so the refusal below can only be about the size of
    // the file.
    registry.devices.back().name += "c";
    registry.validate();
    EXPECT_EQ(storeFailure([&] { store_.save(registry); }), fileUntrusted(FP::tooLarge));
    EXPECT_EQ(folderState(folder_.devices()), state);
    EXPECT_EQ(store_.load(), old);

    // A date JSON cannot carry is an encoding failure, not a made-up number.
    auto undated = registryWith(1);
    // JSON has no way to write NaN.
    undated.devices[0].addedAt = Date{std::nan("")};
    EXPECT_EQ(storeFailure([&] { store_.save(undated); }), RegistryStoreFailure::io("无法编码配对登记表"));
    EXPECT_EQ(folderState(folder_.devices()), state);
}

TEST_F(RegistryStore, HooksReproduceTheMomentsAroundTheRename) {
    const auto old = registryWith(1);
    const auto next = registryWith(2);
    folder_.writeRegistry(old);

    const auto failing = [] { throw std::runtime_error("hook"); };
    // An exception from beforeRename passes through save to the caller, with the old registry kept
    // and the temporary file removed.
    EXPECT_THROW(folder_.store({.beforeRename = failing}).save(next), std::runtime_error);
    EXPECT_EQ(store_.load(), old);
    EXPECT_EQ(files::Directory::open(folder_.devices()).names(), std::vector<std::string>{"registry.json"});

    // Inside the hook the complete temporary file sits beside the old registry.
    std::vector<std::string> seenInHook;
    folder_.store({.beforeRename = [&] { seenInHook = files::Directory::open(folder_.devices()).names(); }}).save(next);
    ASSERT_EQ(seenInHook.size(), 2u);
    // A dot sorts before 'r', so the temporary name is expected first.
    EXPECT_TRUE(seenInHook[0].starts_with(".registry.json.") && seenInHook[0].ends_with(".tmp")) << seenInHook[0];
    // The prefix is 15 characters and \".tmp\" is 4, so the whole name has 15 + 36 + 4 = 55.
    EXPECT_EQ(seenInHook[0].size(), std::string(".registry.json.").size() + 36 + 4);

    folder_.writeRegistry(old);
    // After the rename the new registry is already visible, so an error at this point cannot be
    // reported as a failed save. It is swallowed and turned into a result saying that durability
    // is unknown.
    EXPECT_EQ(folder_.store({.afterRename = failing}).save(next),
              PairingRegistryStore::SaveResult::publishedDurabilityUnknown);
    EXPECT_EQ(store_.load(), next);

    // This hook runs in load as well as in save, and in save before the registry is replaced.
    EXPECT_THROW(folder_.store({.afterDirectoryOpened = failing}).load(), std::runtime_error);
    EXPECT_THROW(folder_.store({.afterDirectoryOpened = failing}).save(old), std::runtime_error);
    EXPECT_EQ(store_.load(), next);
}

TEST_F(RegistryStore, AProcessThatDiesBeforeTheRenameLeavesTheOldRegistry) {
    const auto old = registryWith(1);
    folder_.writeRegistry(old);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // _exit runs no destructors, so the temporary file stays as after a crash and the child
        // does not tear down the folder that the parent still uses. Status 0 can only come from
        // the hook; if save returned, the child would end with 1.
        folder_.store({.beforeRename = [] { ::_exit(0); }}).save(registryWith(2));
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(store_.load(), old);
    // Its leftover is hidden; readers never take it for a registry or a seen file.
    EXPECT_TRUE(store_.readAllSeen().empty());

    // The next save removes it once it is old enough that no live writer can own it.
    const auto names = files::Directory::open(folder_.devices()).names();
    // The leftover, listed first because of its leading dot, and the old registry.
    ASSERT_EQ(names.size(), 2u);
    const fs::path leftover = folder_.devices() / names[0];
    ASSERT_TRUE(names[0].starts_with(".registry.json.")) << names[0];
    // The leftover is only moments old here and might belong to a writer still at work, so this
    // save has to leave it.
    store_.save(registryWith(2));
    EXPECT_TRUE(fs::exists(leftover));
    // Sets the file's times back two minutes instead of waiting.
    const timespec minutesAgo{::time(nullptr) - 120, 0};
    const timespec times[2] = {minutesAgo, minutesAgo};
    ASSERT_EQ(::utimensat(AT_FDCWD, leftover.c_str(), times, 0), 0);
    store_.save(registryWith(3));
    EXPECT_EQ(files::Directory::open(folder_.devices()).names(), std::vector<std::string>{"registry.json"});
}

TEST_F(RegistryStore, QuarantineMovesTheRegistryAsideUnderNumberedNames) {
    // With no registry there is nothing to move, and the call must not leave an entry behind.
    EXPECT_EQ(store_.quarantineRegistry(storeNow), std::nullopt);
    EXPECT_TRUE(folderState(folder_.devices()).empty());

    const std::string base = "registry.json.broken-2025-03-04T05:06:07Z";
    // Mode 0644 would make load refuse this file, yet quarantine has to move it, since a refused
    // registry is just what needs setting aside.
    plant(folder_.registryPath(), "broken one", 0644);
    EXPECT_EQ(store_.quarantineRegistry(storeNow), folder_.devices() / base);
    plant(folder_.registryPath(), "broken two");
    // Half a second later still prints as the same second, so the name is taken and the copy gets
    // the suffix -1.
    EXPECT_EQ(store_.quarantineRegistry(storeNow.adding(0.5)), folder_.devices() / (base + "-1"));
    EXPECT_FALSE(fs::exists(folder_.registryPath()));
    // Moved unchanged, mode included.
    EXPECT_EQ(contentOf(folder_.devices() / base), "broken one");
    EXPECT_EQ(modeOf(folder_.devices() / base), 0644u);
    EXPECT_EQ(contentOf(folder_.devices() / (base + "-1")), "broken two");

    // Together with the plain name and -1 from above, this fills every name up to -99. The next
    // quarantine has to fail and leave the broken registry where it is, not overwrite an older
    // copy.
    for (int n = 2; n <= 99; ++n) plant(folder_.devices() / (base + "-" + std::to_string(n)), "old copy");
    plant(folder_.registryPath(), "broken three");
    const auto state = folderState(folder_.devices());
    EXPECT_EQ(storeFailure([&] { store_.quarantineRegistry(storeNow); }),
              RegistryStoreFailure::io("无法保留损坏的配对登记表：备份名已全部占用"));
    EXPECT_EQ(folderState(folder_.devices()), state);
}

TEST_F(RegistryStore, MigrationMarkerHasItsExactFormAndIsNeverRewritten) {
    EXPECT_FALSE(store_.hasMigrationMarker());
    store_.ensureMigrationMarker(storeNow);
    EXPECT_EQ(contentOf(folder_.markerPath()), "2025-03-04T05:06:07Z\n");
    EXPECT_EQ(modeOf(folder_.markerPath()), 0600u);
    EXPECT_TRUE(store_.hasMigrationMarker());
    // An hour later the text would differ, so unchanged contents prove that the first marker was
    // kept.
    store_.ensureMigrationMarker(storeNow.adding(3600));
    EXPECT_EQ(contentOf(folder_.markerPath()), "2025-03-04T05:06:07Z\n");
    EXPECT_EQ(files::Directory::open(folder_.devices()).names(), std::vector<std::string>{"migrated"});
    // Any entry of that name counts, a dangling link too.
    fs::remove(folder_.markerPath());
    // Writing through this link would create its target, so the later check that \"nowhere\" does
    // not exist shows that the link was not followed.
    fs::create_symlink(folder_.root() / "nowhere", folder_.markerPath());
    EXPECT_TRUE(store_.hasMigrationMarker());
    store_.ensureMigrationMarker(storeNow);
    EXPECT_TRUE(fs::is_symlink(folder_.markerPath()));
    EXPECT_FALSE(fs::exists(folder_.root() / "nowhere"));
}

TEST_F(RegistryStore, ReadsTheSharedPairingRecordUnderItsOwnRules) {
    EXPECT_EQ(store_.loadLegacyPairing(folder_.pairingURL()), RegistryFolder::pairing());
    // Its mode is not checked.
    ::chmod(folder_.pairingURL().c_str(), 0644);
    EXPECT_EQ(store_.loadLegacyPairing(folder_.pairingURL()), RegistryFolder::pairing());

    // The links lead to good data, so they are refused for being links and not for what lies
    // behind them.
    fs::create_directory_symlink(folder_.root(), folder_.root() / "linked");
    fs::create_symlink(folder_.pairingURL(), folder_.root() / "link.json");
    plant(folder_.root() / "big.json", std::string(4097, ' '));
    plant(folder_.root() / "notjson.json", "not json");
    // One byte short of the 32-byte key used for a well-formed record further down.
    plant(folder_.root() / "short.json", WirelessPairing{registryMacID, Data(31, 1)}.encoded());
    const PairingRegistryStore otherFiles(folder_.devices(), ::getuid(), ::getuid() + 1);

    const auto& r = folder_.root();
    EXPECT_EQ(storeFailure([&] { store_.loadLegacyPairing(r / "none.json"); }), storeCase(Case::missingLegacyPairing));
    EXPECT_EQ(storeFailure([&] { store_.loadLegacyPairing(r / "none" / "pairing.json"); }),
              storeCase(Case::missingLegacyPairing));
    // Here the parent in the path is a regular file; that counts as a missing record, just like a
    // parent that does not exist.
    EXPECT_EQ(storeFailure([&] { store_.loadLegacyPairing(r / "big.json" / "pairing.json"); }),
              storeCase(Case::missingLegacyPairing));
    EXPECT_EQ(storeFailure([&] { store_.loadLegacyPairing(r / "linked" / "pairing.json"); }),
              directoryUntrusted(DP::symlink));
    EXPECT_EQ(storeFailure([&] { store_.loadLegacyPairing(r / "link.json"); }), fileUntrusted(FP::symlink));
    EXPECT_EQ(storeFailure([&] { store_.loadLegacyPairing(r / "devices"); }), fileUntrusted(FP::notRegularFile));
    EXPECT_EQ(storeFailure([&] { store_.loadLegacyPairing(r / "big.json"); }), fileUntrusted(FP::tooLarge));
    EXPECT_EQ(storeFailure([&] { store_.loadLegacyPairing(r / "notjson.json"); }),
              storeCase(Case::invalidLegacyPairing));
    EXPECT_EQ(storeFailure([&] { store_.loadLegacyPairing(r / "short.json"); }), storeCase(Case::invalidLegacyPairing));
    // Although the mode is not checked for this record, the owner is.
    EXPECT_EQ(storeFailure([&] { otherFiles.loadLegacyPairing(folder_.pairingURL()); }), fileUntrusted(FP::wrongOwner));
}

TEST_F(RegistryStore, ImportFollowsTheRegistryAndTheMarker) {
    // Never imported: the shared record becomes the registry, published before the marker.
    const auto imported = store_.migrateIfAbsent(folder_.pairingURL(), storeNow);
    EXPECT_EQ(imported, PairingRegistry::migrating(RegistryFolder::pairing(), storeNow));
    EXPECT_EQ(store_.load(), imported);
    EXPECT_EQ(contentOf(folder_.markerPath()), "2025-03-04T05:06:07Z\n");
    EXPECT_EQ(files::Directory::open(folder_.devices()).names(),
              (std::vector<std::string>{"migrated", "registry.json"}));

    // In use: returned as it is, also with a broken shared record.
    const auto registry = registryWith(2);
    folder_.writeRegistry(registry);
    // If the import still read the shared record while a registry exists, this would make it fail.
    plant(folder_.pairingURL(), "broken");
    EXPECT_EQ(store_.migrateIfAbsent(folder_.pairingURL(), storeNow.adding(1)), registry);
    // Marker missing (a failed marker write): it is written now.
    fs::remove(folder_.markerPath());
    // The new marker carries the time of this call, two seconds after 05:06:07, and not the time
    // of the first import.
    EXPECT_EQ(store_.migrateIfAbsent(folder_.pairingURL(), storeNow.adding(2)), registry);
    EXPECT_EQ(contentOf(folder_.markerPath()), "2025-03-04T05:06:09Z\n");
    // A present but untrusted registry fails, and nothing is imported.
    ::chmod(folder_.registryPath().c_str(), 0644);
    EXPECT_EQ(storeFailure([&] { store_.migrateIfAbsent(folder_.pairingURL(), storeNow); }),
              fileUntrusted(FP::insecurePermissions));

    // Lost: the shared record is not even read.
    fs::remove(folder_.registryPath());
    // A marker without a registry means that an import once happened, so importing again would
    // bring back old pairings. The shared record is still \"broken\" here, so reading it would
    // have given a different failure.
    EXPECT_EQ(storeFailure([&] { store_.migrateIfAbsent(folder_.pairingURL(), storeNow); }), storeCase(Case::registryLost));
    EXPECT_FALSE(fs::exists(folder_.registryPath()));
}

TEST_F(RegistryStore, ImportRefusesABadSharedRecordAndWritesNothing) {
    struct Row {
        std::string name;
        std::function<void()> make;
        RegistryStoreFailure expected;
    };
    const auto p = folder_.pairingURL();
    const std::vector<Row> rows{
        {"missing", [&] { fs::remove(p); }, storeCase(Case::missingLegacyPairing)},
        {"4097 bytes", [&] { plant(p, std::string(4097, ' ')); }, fileUntrusted(FP::tooLarge)},
        {"not JSON", [&] { plant(p, "{"); }, storeCase(Case::invalidLegacyPairing)},
        {"31-byte key", [&] { plant(p, WirelessPairing{registryMacID, Data(31, 1)}.encoded()); },
         storeCase(Case::invalidLegacyPairing)},
    };
    // No row may leave a registry or marker, also because the next one has to start as never
    // imported.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        row.make();
        EXPECT_EQ(storeFailure([&] { store_.migrateIfAbsent(p, storeNow); }), row.expected);
        EXPECT_TRUE(folderState(folder_.devices()).empty());
    }
    // The shared record's key must still make a valid registry.
    plant(p, WirelessPairing{"0123456789ABCDEF", Data(32, 1)}.encoded());
    // The key has its full 32 bytes and only the identifier is bad. The registry's own failure is
    // reported as a bad shared record, whereas load passes it on as it is.
    EXPECT_EQ(storeFailure([&] { store_.migrateIfAbsent(p, storeNow); }), storeCase(Case::invalidLegacyPairing));

    // A failure just before the exclusive publish removes the temporary file and writes no marker.
    plant(p, RegistryFolder::pairing().encoded());
    EXPECT_THROW(folder_.store({.beforeMigrationPublish = [] { throw std::runtime_error("hook"); }})
                     .migrateIfAbsent(p, storeNow),
                 std::runtime_error);
    EXPECT_TRUE(folderState(folder_.devices()).empty());
}

TEST_F(RegistryStore, AnImportThatLosesTheRaceReturnsWhatWasPublished) {
    const auto first = registryWith(1);
    // The hook puts another registry in place at the last moment, so the publish finds the name
    // taken and has to return that one instead of its own.
    const auto store = folder_.store({.beforeMigrationPublish = [&] { folder_.writeRegistry(first); }});
    EXPECT_EQ(store.migrateIfAbsent(folder_.pairingURL(), storeNow), first);
    EXPECT_EQ(store_.load(), first);
    // The loser of the race still completes the import by making sure that the marker exists.
    EXPECT_TRUE(store_.hasMigrationMarker());
    EXPECT_EQ(files::Directory::open(folder_.devices()).names(),
              (std::vector<std::string>{"migrated", "registry.json"}));

    // Whatever took the name is read as it is, never imported over.
    fs::remove(folder_.registryPath());
    fs::remove(folder_.markerPath());
    // A folder takes the name this time. Reading it back fails, and no marker may follow, or the
    // state would claim an import that produced no registry.
    const auto taken = folder_.store({.beforeMigrationPublish = [&] { ::mkdir(folder_.registryPath().c_str(), 0700); }});
    EXPECT_EQ(storeFailure([&] { taken.migrateIfAbsent(folder_.pairingURL(), storeNow); }),
              fileUntrusted(FP::notRegularFile));
    EXPECT_FALSE(store_.hasMigrationMarker());
}

TEST_F(RegistryStore, ThreeProcessesImportingAtOnceAgreeOnOnePublish) {
    constexpr int count = 3;
    // Children report on ready and then wait on go; the parent does the reverse, which makes a
    // simple barrier.
    int ready[2], go[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(go), 0);
    std::vector<std::pair<pid_t, int>> children;
    for (int i = 0; i < count; ++i) {
        // One pipe for each child, so the registries they send back cannot mix.
        int result[2];
        ASSERT_EQ(::pipe(result), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(result[0]);
            // All three wait at the exclusive rename until every one has got there.
            const auto store = folder_.store({.beforeMigrationPublish = [&] {
                char c = 'r';
                // One byte says that this child has arrived, then the read blocks until the parent
                // sends a byte for it. Exit codes tell the failures apart: 2 for this barrier, 3
                // for sending the result, 4 for an exception.
                if (::write(ready[1], &c, 1) != 1 || ::read(go[0], &c, 1) != 1) ::_exit(2);
            }});
            try {
                // The dates differ by i seconds, which later shows whose registry was published.
                const std::string out = store.migrateIfAbsent(folder_.pairingURL(), storeNow.adding(i)).encoded();
                if (::write(result[1], out.data(), out.size()) != static_cast<ssize_t>(out.size())) ::_exit(3);
            } catch (...) {
                ::_exit(4);
            }
            ::_exit(0);
        }
        ::close(result[1]);
        // The parent has closed its copy of the write end, so reading can reach end of file, and
        // children forked later do not inherit it.
        children.emplace_back(child, result[0]);
    }
    char c;
    for (int i = 0; i < count; ++i) ASSERT_EQ(::read(ready[0], &c, 1), 1);
    // Nothing is released before three arrivals have been read, so no child can publish while
    // another has yet to reach the hook.
    for (int i = 0; i < count; ++i) ASSERT_EQ(::write(go[1], "g", 1), 1);

    std::vector<PairingRegistry> results;
    for (const auto& [pid, fd] : children) {
        std::string out;
        char buf[4096];
        // Reads to end of file before waiting for the child; the other way round, a child blocked
        // on a full pipe would never exit.
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
        ::close(fd);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
        results.push_back(PairingRegistry::load(out));
    }
    for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);

    const auto onDisk = store_.load();
    ASSERT_TRUE(onDisk);
    int winners = 0;
    for (int i = 0; i < count; ++i) {
        // Losers must return the published registry too, not the one they built themselves.
        EXPECT_EQ(results[static_cast<std::size_t>(i)], *onDisk);
        // Each built its registry with its own date: only the one that published returns its own.
        if (onDisk->devices[0].addedAt == storeNow.adding(i)) ++winners;
    }
    EXPECT_EQ(winners, 1);
    EXPECT_EQ(files::Directory::open(folder_.devices()).names(),
              (std::vector<std::string>{"migrated", "registry.json"}));
}

}  // namespace
}  // namespace zd::shared
