#pragma once

// The guarded store of the registry directory ("devices" beside the shared pairing record): the
// registry file, one seen file per service, the migration marker and quarantined broken registries.
//
// It trusts nothing it finds on disk. Every operation opens the directory again without following
// a link and requires it to be a directory of the expected owner with mode exactly 0700; every file
// is opened relative to it without following a link and read only when it is a regular file of the
// expected owner with mode exactly 0600 within its size limit. Files are published by renaming a
// complete, synced temporary file, so a reader in any program sees the old or the new file. The
// store never creates or repairs the directory (installation does), never deletes a registry, a
// quarantined copy or the marker, and keeps no state between calls.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Shared/Pairing/PairingRegistry.hpp"
#include "Shared/Pairing/WirelessPairing.hpp"
#include "Support/Clock.hpp"
#include "Support/Date.hpp"
#include "Support/Error.hpp"

namespace zd::files {
class Directory;
}

namespace zd::shared {

enum class RegistryDirectoryProblem { symlink, notDirectory, insecurePermissions, wrongOwner, inaccessible };
enum class RegistryFileProblem {
    symlink,
    notRegularFile,
    insecurePermissions,
    wrongOwner,
    inaccessible,
    tooLarge,
    tooManyEntries,
    malformed,
};

// The store's failures; what() is the user text. Equal when the cases and their payloads are.
class RegistryStoreFailure : public Error {
public:
    enum class Case {
        directoryUntrusted,
        fileUntrusted,
        io,
        directoryMissing,
        registryLost,
        invalidService,
        invalidDeviceID,
        invalidSeenDate,
        missingLegacyPairing,
        invalidLegacyPairing,
    };
    using DirectoryProblem = RegistryDirectoryProblem;
    using FileProblem = RegistryFileProblem;

    // One of the cases without a payload.
    explicit RegistryStoreFailure(Case c);
    static RegistryStoreFailure directoryUntrusted(DirectoryProblem problem);
    static RegistryStoreFailure fileUntrusted(FileProblem problem);
    // A failed system call or encoding; the detail is a short Chinese text.
    static RegistryStoreFailure io(std::string detail);

    Case kind() const noexcept { return case_; }
    std::optional<DirectoryProblem> directoryProblem() const { return directoryProblem_; }
    std::optional<FileProblem> fileProblem() const { return fileProblem_; }
    const std::string& detail() const { return detail_; }

    friend bool operator==(const RegistryStoreFailure& a, const RegistryStoreFailure& b) noexcept {
        return a.case_ == b.case_ && a.directoryProblem_ == b.directoryProblem_ && a.fileProblem_ == b.fileProblem_ &&
               a.detail_ == b.detail_;
    }

private:
    RegistryStoreFailure(Case c, std::optional<DirectoryProblem> d, std::optional<FileProblem> f, std::string detail);

    Case case_;
    std::optional<DirectoryProblem> directoryProblem_;
    std::optional<FileProblem> fileProblem_;
    std::string detail_;
};

class PairingRegistryStore {
public:
    using Failure = RegistryStoreFailure;
    using DirectoryProblem = RegistryDirectoryProblem;
    using FileProblem = RegistryFileProblem;

    // Callbacks at fixed points of an operation, for tests of the moments in between; a callback
    // fails by throwing. No program sets them.
    struct Hooks {
        // After every successful opening of the directory: the operation fails with its error.
        std::function<void()> afterDirectoryOpened;
        // In save, once the temporary file is complete: it is removed, the registry untouched.
        std::function<void()> beforeRename;
        // In save, just after the rename: its error is dropped and the folder is not synced.
        std::function<void()> afterRename;
        // In the import, once the temporary file is complete: it is removed, no marker written.
        std::function<void()> beforeMigrationPublish;
    };

    // Both mean that readers now see the new file; the second that the folder sync failed.
    enum class SaveResult { published, publishedDurabilityUnknown };

    // Device identifier to the moment this or every service last saw it.
    using Seen = std::map<std::string, Date>;

    static constexpr std::string_view registryName = "registry.json";
    static constexpr std::string_view migrationMarkerName = "migrated";
    static constexpr std::size_t registryByteLimit = 65536;
    static constexpr std::size_t seenByteLimit = 16384;
    static constexpr std::size_t legacyByteLimit = 4096;
    static constexpr std::size_t maximumSeenEntries = 32;

    // Directory and files owned by the real user of the process.
    explicit PairingRegistryStore(std::filesystem::path directory);
    PairingRegistryStore(std::filesystem::path directory, uid_t expectedOwner, Hooks hooks = {});
    PairingRegistryStore(std::filesystem::path directory, uid_t expectedOwner, uid_t expectedFileOwner,
                         Hooks hooks = {});

    // The same store reading the current time (of seen dates) from this clock.
    PairingRegistryStore withClock(std::shared_ptr<Clock> clock) const;

    const std::filesystem::path& directory() const { return directory_; }
    std::filesystem::path registryURL() const { return directory_ / std::string(registryName); }
    uid_t expectedOwner() const { return expectedOwner_; }
    uid_t expectedFileOwner() const { return expectedFileOwner_; }

    // Registry operations. Those that decode or validate a registry also pass its
    // PairingRegistry::Failure on unchanged.

    // The validated registry; none when there is no "registry.json".
    std::optional<PairingRegistry> load() const;
    // Validates, then publishes "registry.json". A registry whose file would be larger than
    // registryByteLimit is refused as fileUntrusted(tooLarge), with nothing touched.
    SaveResult save(const PairingRegistry& registry) const;
    // Whether any entry of that name exists, whatever it is.
    bool hasRegistry() const;
    bool hasMigrationMarker() const;
    // Creates "migrated" (the date and a line feed) unless an entry of that name exists.
    void ensureMigrationMarker(Date now) const;
    // Moves "registry.json" aside as "registry.json.broken-" + time [+ "-" + n], never over an
    // existing copy; none when there was no "registry.json".
    std::optional<std::filesystem::path> quarantineRegistry(Date now) const;
    // The shared pairing record.
    WirelessPairing loadLegacyPairing(const std::filesystem::path& url) const;
    // The registry on disk, or the one imported from the shared pairing record when none has ever
    // existed. Of several programs importing at once exactly one publishes; the others return
    // what it published.
    PairingRegistry migrateIfAbsent(const std::filesystem::path& legacyPairingURL, Date now) const;

    // Seen records: "seen-" + service + ".json", written by the one program that owns the service.

    // Sets the device's date (older or newer) and keeps the newest 32 entries. An existing file
    // that cannot be read is replaced.
    void writeSeen(std::string_view service, std::string_view deviceID, Date at) const;
    // The newest date of every seen file per device; with a registry, only its records' devices and
    // nothing when it is invalid. Never fails: what cannot be read does not count.
    Seen readAllSeen(const std::optional<PairingRegistry>& validFor, Date now) const;
    Seen readAllSeen() const;

    // 1 to 16 letters "a" to "z".
    static bool isValidService(std::string_view service);
    // From 2020-01-01T00:00:00Z to a day after now, both included.
    static bool isValidSeenDate(Date date, Date now);

    // The body of a seen file: a JSON object of device identifiers and dates. Not an object of
    // numbers is malformed, more than 32 entries tooManyEntries; invalid entries are dropped.
    static Seen decodeSeen(std::string_view bytes, Date now);
    // Compact, keys sorted.
    static std::string encodeSeen(const Seen& seen);

private:
    enum class WriteResult { published, publishedDurabilityUnknown, alreadyExists };

    files::Directory openDirectory() const;
    // Absent when there is no such file.
    std::optional<std::string> readRegularFile(const files::Directory& dir, std::string_view name,
                                               std::size_t maxBytes) const;
    static bool fileExists(const files::Directory& dir, std::string_view name);
    static std::vector<std::string> directoryEntryNames(const files::Directory& dir);
    static WriteResult atomicWrite(std::string_view bytes, const files::Directory& dir, std::string_view name,
                                   const std::function<void()>& beforeRename,
                                   const std::function<void()>& afterRename);
    static WriteResult atomicWriteExclusive(std::string_view bytes, const files::Directory& dir, std::string_view name,
                                            const std::function<void()>& beforePublish);
    std::string readLegacyData(const std::filesystem::path& url) const;
    static void ensureMigrationMarker(const files::Directory& dir, Date now);
    Seen readSeen(const files::Directory& dir, std::string_view name, Date now) const;
    Date currentTime() const { return clock_->wall(); }

    std::filesystem::path directory_;
    Hooks hooks_;
    uid_t expectedOwner_;
    uid_t expectedFileOwner_;
    std::shared_ptr<Clock> clock_ = systemClock();
};

}  // namespace zd::shared
