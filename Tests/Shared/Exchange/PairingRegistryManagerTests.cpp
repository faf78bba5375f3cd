/*
 * Drives the registry manager against real files and compares its answers with what is on disk
 * afterwards. An outcome depends on the shared pairing record, the device folder, the registry
 * file and the migration marker, so tests write or remove these through folder_ and then call the
 * manager. The calls go through ManagerOnQueue, which runs them on the manager's own queue and
 * waits, because the manager stops the program when an internal step runs elsewhere. Refused
 * changes are checked by comparing the folder's state before and after. The last test covers the
 * replacement proof, on which replacing a device depends.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <stdexcept>

#include "Shared/Exchange/PairingRegistryManager.hpp"
#include "Shared/Trust/DeviceProof.hpp"
#include "Support/Runtime.hpp"
#include "Support/VirtualRuntime.hpp"
#include "Tests/Shared/Expect.hpp"
#include "Tests/Shared/Pairing/RegistryStoreFixture.hpp"

namespace zd::shared {

// Reaches into the manager for two jobs: putting in a store that fails on cue, and running an
// internal step outside the queue.
struct PairingRegistryManagerTestPeer {
    static void useStore(PairingRegistryManager& m, PairingRegistryStore store) {
        m.store_ = std::move(store).withClock(m.queue_->clock());
    }
    static void snapshotOffQueue(PairingRegistryManager& m) { m.snapshotLocked(); }
};

namespace {

using namespace testing;
using zd::testing::contentOf;
using StateCase = PairingRegistryManager::State::Case;
using ManagerError = PairingRegistryManager::ManagerError;
using IssueCase = PairingIssueFailureCase;

const Date managerNow = Date::fromUnix(1741064767);  // 2025-03-04T05:06:07Z

// Forwards each call to the manager from its queue and waits for it there.
struct ManagerOnQueue {
    // Both members are references, so the manager and the queue must outlive this object.
    PairingRegistryManager& manager;
    Queue& queue;
// Arguments are captured by reference, which holds because sync returns only after the call has
// run. The plain auto return types hand results back by value, so no reference into the manager
// leaves its queue. Being a template, each wrapper also serves overloads such as the two forms of
// issueLegacy.
#define ZD_FROM_QUEUE(name)                                                     \
    template <class... A>                                                       \
    auto name(A&&... a) {                                                       \
        return queue.sync([&] { return manager.name(std::forward<A>(a)...); }); \
    }
    ZD_FROM_QUEUE(state)
    ZD_FROM_QUEUE(devicesForDisplay)
    ZD_FROM_QUEUE(previousDeviceIDs)
    ZD_FROM_QUEUE(issueLegacy)
    ZD_FROM_QUEUE(issueDevice)
    ZD_FROM_QUEUE(add)
    ZD_FROM_QUEUE(confirm)
    ZD_FROM_QUEUE(confirmDevice)
    ZD_FROM_QUEUE(remove)
    ZD_FROM_QUEUE(rename)
    ZD_FROM_QUEUE(removeFreshLegacy)
    ZD_FROM_QUEUE(removeAll)
    ZD_FROM_QUEUE(commitSeen)
    ZD_FROM_QUEUE(recover)
#undef ZD_FROM_QUEUE
};

class RegistryManager : public ::testing::Test {
protected:
    PairingRegistryManager::State state() { return manager.state(); }
    // Reads through a store of its own, so a test sees the file and not what the manager may hold.
    std::optional<PairingRegistry> onDisk() const { return folder_.store().load(); }

    // Declared first and so destroyed last, after the manager that works in it.
    RegistryFolder folder_;
    // Ends after everything that holds its queue.
    Runtime runtime_;
    std::shared_ptr<Queue> queue_ = runtime_.makeBlockingQueue("studio.halvek.orvo.pairing-registry");
    // Must come before manager_, whose callback appends to it.
    std::vector<std::string> diagnostics_;
    PairingRegistryManager manager_{folder_.devices(), folder_.pairingURL(), queue_,
                                    [this](const std::string& text) { diagnostics_.push_back(text); }};
    // The manager's calls made on its queue, as every caller makes them.
    ManagerOnQueue manager{manager_, *queue_};
};

template <class F>
std::optional<IssueCase> issueFailure(F&& f) {
    return caseThrown<PairingIssueFailure>(std::forward<F>(f));
}

// The states are reached in one folder, each step building on the last, so the order of the
// manager's checks shows as well: the shared record first, then the folder, then the registry
// file's mode before its content.
TEST_F(RegistryManager, StateFollowsTheTwoFiles) {
    const auto store = folder_.store();
    EXPECT_EQ(state(), PairingRegistryManager::State::of(StateCase::absent));
    store.ensureMigrationMarker(managerNow);
    // The marker alone turns a missing registry from absent into lost.
    EXPECT_EQ(state(), PairingRegistryManager::State::of(StateCase::lost));

    store.save(PairingRegistry(registryMacID));
    EXPECT_EQ(state(), PairingRegistryManager::State::empty(PairingRegistry(registryMacID)));
    const auto two = registryWith(2);
    store.save(two);
    EXPECT_EQ(state(), PairingRegistryManager::State::ready(two));

    auto other = registryWith(1);
    other.macID = "fedcba9876543210";
    store.save(other);
    EXPECT_EQ(state(), PairingRegistryManager::State::of(StateCase::macMismatch));

    ::chmod(folder_.registryPath().c_str(), 0644);
    EXPECT_EQ(state(), PairingRegistryManager::State::unavailable(
                           RegistryStoreFailure::fileUntrusted(RegistryFileProblem::insecurePermissions).what()));
    plant(folder_.registryPath(), "{}");
    EXPECT_EQ(state(), PairingRegistryManager::State::unavailable(
                           PairingRegistry::Failure(RegistryFailureCase::invalid).what()));

    ::chmod(folder_.devices().c_str(), 0755);
    // The unreadable registry is still in place, so the folder's mode is checked before the file.
    EXPECT_EQ(state(), PairingRegistryManager::State::unavailable(
                           RegistryStoreFailure::directoryUntrusted(RegistryDirectoryProblem::insecurePermissions).what()));
    fs::remove_all(folder_.devices());
    EXPECT_EQ(state(), PairingRegistryManager::State::of(StateCase::directoryMissing));
    EXPECT_EQ(caseThrown<ManagerError>([&] { manager.recover(managerNow); }), ManagerError::Case::recoveryNotAllowed);

    // The folder is still missing, but the broken shared record is reported before it.
    plant(folder_.pairingURL(), "{");
    EXPECT_EQ(state(), PairingRegistryManager::State::unavailable(
                           RegistryStoreFailure(RegistryStoreFailure::Case::invalidLegacyPairing).what()));
}

TEST_F(RegistryManager, WithoutTheSharedRecordNothingChanges) {
    folder_.writeRegistry(registryWith(2));
    fs::remove(folder_.pairingURL());
    const std::string missing = RegistryStoreFailure(RegistryStoreFailure::Case::missingLegacyPairing).what();
    EXPECT_EQ(state(), PairingRegistryManager::State::unavailable(missing));

    const auto before = folderState(folder_.devices());
    const PairingRedemptionRequest request("iPad");
    const Data exporter(32, 7);
    const std::vector<std::function<void()>> changes{
        [&] { manager.issueLegacy(managerNow, std::nullopt); },
        [&] { manager.issueDevice(request, exporter, registryMacID); },
        [&] { manager.confirm(deviceIDFor(1)); },
        [&] { manager.remove(deviceIDFor(1)); },
        [&] { manager.rename(deviceIDFor(1), "新"); },
        [&] { manager.removeFreshLegacy(deviceIDFor(1), true); },
        [&] { manager.removeAll(); },
        [&] { manager.commitSeen(managerNow); },
    };
    for (std::size_t i = 0; i < changes.size(); ++i) EXPECT_EQ(issueFailure(changes[i]), IssueCase::unavailable) << i;
    EXPECT_TRUE(manager.devicesForDisplay().empty());
    EXPECT_TRUE(manager.previousDeviceIDs(deviceIDFor(1)).empty());
    // With the flag false the call gives up before it needs the shared record; with true, in the
    // list above, it throws.
    EXPECT_FALSE(manager.removeFreshLegacy(deviceIDFor(1), false));
    try {
        manager.recover(managerNow);
        FAIL() << "expected a refusal";
    } catch (const ManagerError& e) {
        EXPECT_EQ(e, ManagerError::unavailable(missing));
        EXPECT_EQ(std::string(e.what()), "无法恢复 iPad 配对登记表：" + missing);
    }
    EXPECT_EQ(folderState(folder_.devices()), before);
}

TEST_F(RegistryManager, RecoveryRebuildsAnEmptyRegistryOnlyWhereAllowed) {
    // Lost: no copy to keep, an empty registry of this Mac afterwards.
    folder_.store().ensureMigrationMarker(managerNow);
    manager.recover(managerNow);
    EXPECT_EQ(state(), PairingRegistryManager::State::empty(PairingRegistry(registryMacID)));
    EXPECT_EQ(files::Directory::open(folder_.devices()).names(), (std::vector<std::string>{"migrated", "registry.json"}));

    // In use: refused.
    try {
        // The registry left empty by the first call is usable, so the second call is refused and
        // cannot wipe it.
        manager.recover(managerNow);
        FAIL() << "expected a refusal";
    } catch (const ManagerError& e) {
        EXPECT_EQ(std::string(e.what()), "当前配对登记表仍可使用，不需要恢复。");
    }

    // Unreadable: moved aside under its time, then empty; the marker comes first.
    folder_.writeRegistry(registryWith(1));
    ::chmod(folder_.registryPath().c_str(), 0644);
    // With the marker gone too, recover has to write it again; the check below finds it.
    fs::remove(folder_.markerPath());
    manager.recover(managerNow);
    EXPECT_EQ(state().kind, StateCase::empty);
    // The suffix is managerNow in UTC, and the content is kept byte for byte.
    EXPECT_EQ(contentOf(folder_.devices() / "registry.json.broken-2025-03-04T05:06:07Z"), registryWith(1).encoded());
    EXPECT_TRUE(fs::exists(folder_.markerPath()));

    // Another Mac's registry.
    auto other = registryWith(1);
    other.macID = "fedcba9876543210";
    folder_.writeRegistry(other);
    // Same time as before, so the name is taken and the copy gets the suffix -1.
    manager.recover(managerNow);
    EXPECT_EQ(state().kind, StateCase::empty);
    EXPECT_TRUE(fs::exists(folder_.devices() / "registry.json.broken-2025-03-04T05:06:07Z-1"));

    // Never imported: that is the listener sets' import, not a recovery.
    fs::remove(folder_.registryPath());
    // Removing the marker as well turns lost into absent; with the marker kept, recover would be
    // allowed.
    fs::remove(folder_.markerPath());
    EXPECT_EQ(caseThrown<ManagerError>([&] { manager.recover(managerNow); }), ManagerError::Case::recoveryNotAllowed);
}

TEST_F(RegistryManager, IssuesTheLegacyRecordOnce) {
    folder_.store().save(PairingRegistry(registryMacID));
    // The id handed in must be that of this Mac's registry; another one is refused before anything
    // is issued.
    EXPECT_EQ(issueFailure([&] { manager.issueLegacy("fedcba9876543210"); }), IssueCase::unavailable);
    const auto pairing = manager.issueLegacy(registryMacID);
    EXPECT_EQ(pairing.id, registryMacID);
    EXPECT_EQ(pairing.key.size(), 32u);
    const auto record = onDisk()->devices.at(0);
    EXPECT_TRUE(record.legacy && record.confirmed);
    EXPECT_EQ(record.name, PairingRegistry::issuedLegacyName);

    // Present already: returned as it is, nothing written.
    const auto before = folderState(folder_.devices());
    EXPECT_EQ(manager.issueLegacy(managerNow, std::nullopt), record);
    EXPECT_EQ(folderState(folder_.devices()), before);
}

TEST_F(RegistryManager, IssuesDevicesAndReplacesOnlyWithAValidProof) {
    folder_.store().save(PairingRegistry(registryMacID));
    // Stands for the value that belongs to one connection; a proof counts only when it was made
    // over the same bytes.
    const Data exporter(32, 0x42);
    const auto first =
        manager.issueDevice(PairingRedemptionRequest(" 书房的 iPad ", "iPad Pro"), exporter, registryMacID);
    auto registry = *onDisk();
    ASSERT_EQ(registry.devices.size(), 1u);
    EXPECT_EQ(registry.devices[0].deviceID, first.deviceID);
    EXPECT_EQ(registry.devices[0].key, first.key);
    EXPECT_EQ(registry.devices[0].name, "书房的 iPad");
    // New devices wait unconfirmed, and one of them is already enough for the state ready.
    EXPECT_FALSE(registry.devices[0].confirmed);
    EXPECT_EQ(state().kind, StateCase::ready);

    // No proof, or one made over another connection: a new iPad, the old record stays.
    const auto otherProof = *DeviceProof::makeReplacementProof(first.key, Data(32, 0x43));
    // A missing or wrong proof is no error: the replaces id is dropped and a new device is issued.
    // Otherwise a claim alone could push out another iPad's record.
    manager.issueDevice(PairingRedemptionRequest("iPad", std::nullopt, first.deviceID), exporter, registryMacID);
    manager.issueDevice(PairingRedemptionRequest("iPad", std::nullopt, first.deviceID, otherProof), exporter,
                        registryMacID);
    registry = *onDisk();
    ASSERT_EQ(registry.devices.size(), 3u);
    EXPECT_FALSE(registry.devices[1].replaces || registry.devices[2].replaces);

    // A valid proof: a pending replacement under the old name.
    const auto proof = *DeviceProof::makeReplacementProof(first.key, exporter);
    const auto replacement = manager.add(PairingRedemptionRequest("新名字", std::nullopt, first.deviceID, proof),
                                         exporter, managerNow, registryMacID);
    EXPECT_EQ(replacement.replaces, first.deviceID);
    EXPECT_EQ(replacement.name, "书房的 iPad");
    EXPECT_EQ(onDisk()->devices.back(), replacement);

    // Confirming commits it: the old record goes, its identifier moves into the trail.
    manager.confirmDevice(replacement.deviceID);
    // confirmDevice reports failure only through the diagnostics callback, so an empty list is the
    // sign of success.
    EXPECT_TRUE(diagnostics_.empty());
    EXPECT_EQ(manager.previousDeviceIDs(replacement.deviceID), std::vector<std::string>{first.deviceID});
    EXPECT_FALSE(folder_.store().load()->devices.front().deviceID == first.deviceID);
}

TEST_F(RegistryManager, MapsTheRegistryFailuresForTheExchange) {
    // With sixteen devices there is no room for another.
    folder_.store().save(registryWith(16));
    const Data exporter(32, 1);
    const auto before = folderState(folder_.devices());
    EXPECT_EQ(issueFailure([&] { manager.issueDevice(PairingRedemptionRequest("iPad"), exporter, registryMacID); }),
              IssueCase::full);
    // The legacy record takes a place like any other. In the call after this one the registry is
    // still full, so unavailable shows that the Mac id is checked before the room left.
    EXPECT_EQ(issueFailure([&] { manager.issueLegacy(registryMacID); }), IssueCase::full);
    // Another Mac id than the registry's writes nothing either.
    EXPECT_EQ(
        issueFailure([&] { manager.issueDevice(PairingRedemptionRequest("iPad"), exporter, "fedcba9876543210"); }),
        IssueCase::unavailable);
    EXPECT_EQ(folderState(folder_.devices()), before);

    auto other = registryWith(1);
    other.macID = "fedcba9876543210";
    folder_.writeRegistry(other);
    EXPECT_EQ(issueFailure([&] { manager.issueDevice(PairingRedemptionRequest("iPad"), exporter, registryMacID); }),
              IssueCase::unavailable);
    EXPECT_EQ(onDisk(), other);
}

TEST_F(RegistryManager, AChangeThatWouldOutgrowTheRegistryFileIsRefused) {
    // Names long in bytes fill the file to just under its limit.
    auto registry = registryWith(14);
    // 13 of the 14 names are heavy, which leaves too little room for one more.
    for (int i = 0; i < 13; ++i) registry.devices[static_cast<std::size_t>(i)].name = heavyName();
    // This assertion and the next pin the setup: if the encoding or the limit changes, the test
    // stops here instead of passing for the wrong reason.
    ASSERT_LT(registry.encoded().size(), PairingRegistryStore::registryByteLimit);
    auto renamed = registry;
    renamed.devices.back().name = heavyName();
    ASSERT_GT(renamed.encoded().size(), PairingRegistryStore::registryByteLimit);
    folder_.store().save(registry);
    const auto before = folderState(folder_.devices());

    // These come out as the store's own failure, not turned into a PairingIssueFailure as a full
    // registry is.
    const auto tooLarge = RegistryStoreFailure::fileUntrusted(RegistryFileProblem::tooLarge);
    EXPECT_EQ(storeFailure([&] { manager.rename(deviceIDFor(14), heavyName()); }), tooLarge);
    // A fifteenth device is within the count, so the byte size alone stands in its way.
    EXPECT_EQ(storeFailure([&] {
                  manager.add(PairingRedemptionRequest(heavyName()), Data(32, 1), Date::fromReference(790000000),
                              registryMacID);
              }),
              tooLarge);
    // The size must be judged before the file is replaced, so that the old registry stays
    // readable.
    EXPECT_EQ(folderState(folder_.devices()), before);
    EXPECT_EQ(state(), PairingRegistryManager::State::ready(registry));
}

TEST_F(RegistryManager, ConfirmationFailuresBecomeOneDiagnostic) {
    folder_.store().save(registryWith(1));
    // No exception leaves confirmDevice: the failure becomes a line with its kind and the first
    // four characters of the device id.
    manager.confirmDevice("b123456789abcdef");
    EXPECT_EQ(diagnostics_, std::vector<std::string>{"确认 iPad 配对记录失败：missing（设备 b123）"});

    fs::remove(folder_.pairingURL());
    manager.confirmDevice(deviceIDFor(1));
    EXPECT_EQ(diagnostics_.back(), "确认 iPad 配对记录失败：unavailable（设备 a000）");

    EXPECT_EQ(PairingRegistryManager::diagnostic(ManagerError::recoveryNotAllowed(), "abcdef"),
              "确认 iPad 配对记录失败：manager（设备 abcd）");
    // A store failure of kind io is named unknown, and its text x is left out of the message.
    EXPECT_EQ(PairingRegistryManager::diagnostic(RegistryStoreFailure::io("x"), "abcdef"),
              "确认 iPad 配对记录失败：unknown（设备 abcd）");

    // Built without a callback. The shared record is still missing, so confirming fails with
    // nowhere to report it and must still not throw.
    PairingRegistryManager silent(folder_.devices(), folder_.pairingURL(), queue_);
    EXPECT_NO_THROW((ManagerOnQueue{silent, *queue_}.confirmDevice(deviceIDFor(1))));
}

TEST_F(RegistryManager, RenamesRemovesAndEmpties) {
    auto registry = registryWith(3);
    registry.devices[1].previousDeviceIDs = std::vector<std::string>{"b000000000000001"};
    folder_.store().save(registry);

    manager.rename(deviceIDFor(1), "  客厅  ");
    EXPECT_EQ(onDisk()->devices[0].name, "客厅");
    EXPECT_EQ(caseThrown<PairingRegistry::Failure>([&] { manager.rename(deviceIDFor(1), " "); }),
              RegistryFailureCase::invalidName);
    // The empty name is bad as well, but the unknown device is reported first.
    EXPECT_EQ(caseThrown<PairingRegistry::Failure>([&] { manager.rename("b000000000000009", ""); }),
              RegistryFailureCase::missing);

    // The earlier ids come back with the removed one, since afterwards the registry no longer
    // holds them.
    EXPECT_EQ(manager.remove(deviceIDFor(2)),
              (PairingRegistryManager::RemovedDevice{deviceIDFor(2), {"b000000000000001"}}));
    EXPECT_EQ(caseThrown<PairingRegistry::Failure>([&] { manager.remove(deviceIDFor(2)); }),
              RegistryFailureCase::missing);
    EXPECT_EQ(onDisk()->devices.size(), 2u);

    // The registry file stays, with no devices and the same Mac id, so the state is empty and not
    // lost.
    manager.removeAll();
    EXPECT_EQ(state(), PairingRegistryManager::State::empty(PairingRegistry(registryMacID)));
}

TEST_F(RegistryManager, RemovesAFreshLegacyRecordOnlyWhenNeverSeen) {
    // migrating makes a registry with the legacy record in it, which has no last-seen date at
    // first.
    auto registry = PairingRegistry::migrating(RegistryFolder::pairing(), managerNow);
    registry.devices.push_back(pairedDevice(1));
    folder_.store().save(registry);

    // With the flag false nothing is removed, although the record qualifies: the same call
    // succeeds below with true.
    EXPECT_FALSE(manager.removeFreshLegacy(registryMacID, false));
    EXPECT_FALSE(manager.removeFreshLegacy(deviceIDFor(1), true));  // not legacy
    EXPECT_FALSE(manager.removeFreshLegacy("b000000000000009", true));

    // Seen by any service: kept, nothing written.
    folder_.store().writeSeen("relay", registryMacID, Date::now());
    const auto before = folderState(folder_.devices());
    EXPECT_FALSE(manager.removeFreshLegacy(registryMacID, true));
    EXPECT_EQ(folderState(folder_.devices()), before);

    fs::remove(folder_.devices() / "seen-relay.json");
    EXPECT_TRUE(manager.removeFreshLegacy(registryMacID, true));
    EXPECT_EQ(onDisk()->devices, std::vector<PairedDevice>{pairedDevice(1)});

    // A legacy record with its own last-seen date stays.
    auto seenLegacy = PairingRegistry::migrating(RegistryFolder::pairing(), managerNow);
    seenLegacy.devices[0].lastSeenAt = managerNow;
    folder_.store().save(seenLegacy);
    EXPECT_FALSE(manager.removeFreshLegacy(registryMacID, true));
}

TEST_F(RegistryManager, CommitsSeenDatesLaterThanTheRecordsCreation) {
    // Creation an hour back leaves room for seen dates after it that are not in the future.
    const Date recent = Date::now().adding(-3600);
    auto registry = registryWith(3);
    for (auto& d : registry.devices) {
        d.confirmed = false;
        d.addedAt = recent;
    }
    folder_.store().save(registry);
    const auto store = folder_.store();
    store.writeSeen("video", deviceIDFor(1), recent);              // not later than its creation
    store.writeSeen("relay", deviceIDFor(3), recent.adding(-10));  // earlier
    const auto before = folderState(folder_.devices());
    EXPECT_TRUE(manager.commitSeen(Date::now()).empty());
    EXPECT_EQ(folderState(folder_.devices()), before);

    store.writeSeen("video", deviceIDFor(2), recent.adding(1));  // one second later
    EXPECT_EQ(manager.commitSeen(Date::now()), std::vector<std::string>{deviceIDFor(2)});
    const auto after = *onDisk();
    EXPECT_TRUE(after.devices[1].confirmed);
    EXPECT_EQ(after.devices[1].lastSeenAt, recent.adding(1));
    EXPECT_FALSE(after.devices[0].confirmed || after.devices[2].confirmed);
    // The stored date now equals the seen one, so a second run has nothing to report.
    EXPECT_TRUE(manager.commitSeen(Date::now()).empty());
}

TEST_F(RegistryManager, CommittedReplacementsDropTheirTargetsFromTheResult) {
    // Target T, pending replacement P; both seen: T's commit comes first (lower ID), then P's
    // commit removes T, so only P is reported.
    auto registry = PairingRegistry(registryMacID);
    auto target = pairedDevice(1);
    target.confirmed = false;
    auto pending = pairedDevice(2);
    pending.confirmed = false;
    pending.replaces = target.deviceID;
    registry.devices = {target, pending};
    folder_.store().save(registry);
    // One date for both, so the order of the commits comes from the ids and not from the times.
    const Date seen = Date::now();
    folder_.store().writeSeen("video", target.deviceID, seen);
    folder_.store().writeSeen("video", pending.deviceID, seen);
    EXPECT_EQ(manager.commitSeen(seen), std::vector<std::string>{pending.deviceID});
    const auto after = *onDisk();
    ASSERT_EQ(after.devices.size(), 1u);
    EXPECT_EQ(after.devices[0].previousDeviceIDs, std::vector<std::string>{target.deviceID});
}

TEST_F(RegistryManager, ShowsDevicesNewestFirstWithTheLegacyRecordLast) {
    // The legacy record is the newest of the four, 500 s after managerNow, so its last place
    // cannot come from its date.
    auto registry = PairingRegistry::migrating(RegistryFolder::pairing(), managerNow.adding(500));
    auto a = pairedDevice(1), b = pairedDevice(2), c = pairedDevice(3);
    a.addedAt = managerNow;
    b.addedAt = managerNow.adding(100);
    c.addedAt = managerNow;  // same as a: by identifier
    c.lastSeenAt = managerNow.adding(50);
    // Stored order becomes c, a, legacy, b, which differs from the order expected for display: b,
    // a, c, legacy.
    registry.devices.insert(registry.devices.begin(), {c, a});
    registry.devices.push_back(b);
    folder_.store().save(registry);
    // Later than c's own lastSeenAt, 50 s after managerNow; of the two dates the later is shown.
    const Date seenLater = Date::now();
    folder_.store().writeSeen("video", c.deviceID, seenLater);

    const auto shown = manager.devicesForDisplay();
    ASSERT_EQ(shown.size(), 4u);
    EXPECT_EQ(shown[0].deviceID, b.deviceID);
    EXPECT_EQ(shown[1].deviceID, a.deviceID);
    EXPECT_EQ(shown[2].deviceID, c.deviceID);
    EXPECT_EQ(shown[3].deviceID, registryMacID);
    EXPECT_EQ(shown[2].lastSeenAt, seenLater);
    EXPECT_EQ(shown[1].lastSeenAt, std::nullopt);
    EXPECT_TRUE(shown[1].previousDeviceIDs.empty());
}

TEST_F(RegistryManager, AnUncertainSaveIsBelievedOnlyAfterReadingItBack) {
    folder_.store().save(PairingRegistry(registryMacID));
    // afterRename runs when the new file is already in place, so throwing there leaves the change
    // written but the save reported as failed.
    const auto failing = [] { throw std::runtime_error("sync"); };

    // The folder sync failed but the file reads back: success.
    PairingRegistryManagerTestPeer::useStore(manager_, folder_.store({.afterRename = failing}));
    const auto record = manager.issueLegacy(managerNow, registryMacID);
    EXPECT_EQ(onDisk()->devices.at(0), record);

    // What reads back lacks the change: unavailable, and the file stays as it is.
    const PairingRegistry unchanged(registryMacID, {record});
    // The hook puts the old registry back before it throws, so the renamed content is gone when
    // the manager reads again.
    PairingRegistryManagerTestPeer::useStore(manager_, folder_.store({.afterRename = [&] {
                                                 folder_.writeRegistry(unchanged);
                                                 throw std::runtime_error("sync");
                                             }}));
    EXPECT_EQ(issueFailure([&] { manager.rename(registryMacID, "新名字"); }), IssueCase::unavailable);
    EXPECT_EQ(onDisk(), unchanged);

    // What reads back is another Mac's registry.
    auto other = registryWith(1);
    other.macID = "fedcba9876543210";
    PairingRegistryManagerTestPeer::useStore(manager_, folder_.store({.afterRename = [&] {
                                                 folder_.writeRegistry(other);
                                                 throw std::runtime_error("sync");
                                             }}));
    EXPECT_EQ(issueFailure([&] { manager.rename(registryMacID, "新名字"); }), IssueCase::unavailable);
    EXPECT_EQ(onDisk(), other);
}

TEST_F(RegistryManager, CallsFromItsOwnQueueRunAtOnce) {
    folder_.store().save(registryWith(1));
    // From the manager's thread: would deadlock if it queued and waited.
    const auto fromQueue = queue_->sync([&] {
        manager_.rename(deviceIDFor(1), "队列里");
        return manager_.state();
    });
    EXPECT_EQ(fromQueue.registry->devices[0].name, "队列里");

    // A hand-driven queue too.
    test::VirtualRuntime rt;
    auto manual = rt.makeQueue("manual");
    PairingRegistryManager onManual(folder_.devices(), folder_.pairingURL(), manual);
    std::optional<PairingRegistryManager::State> seen;
    // The lambda only runs in runReady below; until then seen is empty and must not be read.
    manual->async([&] { seen = onManual.state(); });
    rt.runReady();
    EXPECT_EQ(seen->kind, StateCase::ready);
}

TEST(RegistryManagerDeathTest, InternalStepsOffTheQueueStopTheProgram) {
    // Other tests in this program may have started threads; the threadsafe style runs the child
    // afresh instead of carrying on from a fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const RegistryFolder folder;
    test::VirtualRuntime rt;
    auto manual = rt.makeQueue("manual");
    PairingRegistryManager manager(folder.devices(), folder.pairingURL(), manual);
    // The child runs the test again from its start and dies without unwinding: its own folder goes
    // before it does.
    EXPECT_DEATH(
        {
            std::error_code ignored;
            fs::remove_all(folder.root(), ignored);
            PairingRegistryManagerTestPeer::snapshotOffQueue(manager);
        },
        "only on its queue");
}

TEST(ReplacementProof, VerifiesOnlyTheRecordsKeyOverTheSameExporter) {
    auto registry = PairingRegistry::migrating(RegistryFolder::pairing(), managerNow);
    registry.devices.push_back(pairedDevice(1));
    const Data exporter(32, 9);
    const auto proof = *DeviceProof::makeReplacementProof(keyFor(1), exporter);
    EXPECT_EQ(proof.size(), 32u);
    EXPECT_TRUE(DeviceProof::verifyReplacement(deviceIDFor(1), proof, exporter, registry));
    // Device 2 is not in the registry, so there is no key to check against.
    EXPECT_FALSE(DeviceProof::verifyReplacement(deviceIDFor(2), proof, exporter, registry));
    EXPECT_FALSE(DeviceProof::verifyReplacement(deviceIDFor(1), proof, Data(32, 8), registry));
    EXPECT_FALSE(DeviceProof::verifyReplacement(deviceIDFor(1), Data(proof.begin(), proof.end() - 1), exporter, registry));
    // This proof is right for the legacy key, so the refusal comes from the record being legacy.
    const auto legacyProof = *DeviceProof::makeReplacementProof(RegistryFolder::pairing().key, exporter);
    EXPECT_FALSE(DeviceProof::verifyReplacement(registryMacID, legacyProof, exporter, registry));
    // The device and proof are unchanged; the version alone makes the registry invalid, and then
    // the proof no longer counts.
    auto invalid = registry;
    invalid.version = 2;
    EXPECT_FALSE(DeviceProof::verifyReplacement(deviceIDFor(1), proof, exporter, invalid));
    // Key and exporter must each have 32 bytes, or no proof is made.
    EXPECT_EQ(DeviceProof::makeReplacementProof(Data(31, 1), exporter), std::nullopt);
    EXPECT_EQ(DeviceProof::makeReplacementProof(keyFor(1), Data(33, 1)), std::nullopt);
}

}  // namespace
}  // namespace zd::shared
