/*
 * Reads and writes the registry directory and turns file errors into a RegistryStoreFailure with a
 * text for the user. An operation opens the directory, which must have the expected owner and mode
 * 0700, and reaches its files through that handle. Writes are staged under a temporary name, moved
 * into place and followed by a sync of the folder. The migration marker records that a registry
 * has existed, so that migrateIfAbsent() does not rebuild a lost one from the old shared pairing.
 */
#include "Shared/Pairing/PairingRegistryStore.hpp"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "Support/SafeFile.hpp"

namespace zd::shared {

namespace fs = std::filesystem;

namespace {

using Case = RegistryStoreFailure::Case;
using DP = RegistryDirectoryProblem;
using FP = RegistryFileProblem;
using Kind = FileError::Kind;
using Step = FileError::Step;

std::string_view describe(DP p) {
    switch (p) {
        case DP::symlink: return "配对登记表目录是符号链接，已拒绝访问。";
        case DP::notDirectory: return "配对登记表路径不是目录，已拒绝访问。";
        case DP::insecurePermissions: return "配对登记表目录的权限必须是 0700，已拒绝访问。";
        case DP::wrongOwner: return "配对登记表目录的属主不是当前用户，已拒绝访问。";
        case DP::inaccessible: return "没有权限访问配对登记表目录。";
    }
    return {};
}

std::string_view describe(FP p) {
    switch (p) {
        case FP::symlink: return "配对文件是符号链接，已拒绝访问。";
        case FP::notRegularFile: return "配对文件不是普通文件，已拒绝访问。";
        case FP::insecurePermissions: return "配对文件的权限必须是 0600，已拒绝访问。";
        case FP::wrongOwner: return "配对文件的属主不是当前用户，已拒绝访问。";
        case FP::inaccessible: return "没有权限访问配对文件。";
        case FP::tooLarge: return "配对文件超过允许的大小，已拒绝读取。";
        case FP::tooManyEntries: return "配对文件包含过多记录，已拒绝读取。";
        case FP::malformed: return "配对文件格式无效，已跳过。";
    }
    return {};
}

// For directoryUntrusted the directory problem must be given, and for fileUntrusted the file
// problem, since each is dereferenced here. The static functions that make these two cases supply
// them.
std::string describe(Case c, std::optional<DP> d, std::optional<FP> f, const std::string& detail) {
    switch (c) {
        case Case::directoryUntrusted: return std::string(describe(*d));
        case Case::fileUntrusted: return std::string(describe(*f));
        case Case::io: return "配对登记表读写失败：" + detail + "。";
        case Case::directoryMissing: return "配对登记表目录不存在，请先完成安装或升级。";
        case Case::registryLost:
            return "iPad 配对登记表已丢失。为避免恢复已撤销的旧密钥，不会重新导入升级前的配对。";
        case Case::invalidService: return "服务名只能由 1—16 个小写字母组成。";
        case Case::invalidDeviceID: return "iPad 配对编号格式无效。";
        case Case::invalidSeenDate: return "最近连接时间不在允许范围内。";
        case Case::missingLegacyPairing: return "找不到升级前的配对文件，无法迁移。";
        case Case::invalidLegacyPairing: return "升级前的配对文件无效，无法迁移。";
    }
    return {};
}

RegistryStoreFailure io(std::string_view detail) { return RegistryStoreFailure::io(std::string(detail)); }

// A detail that ends in "（errno " gets the number and the closing bracket.
RegistryStoreFailure ioErrno(std::string_view prefix, int err) {
    return RegistryStoreFailure::io(std::string(prefix) + std::to_string(err) + "）");
}

bool denied(const FileError& e) { return e.errorNumber() == EPERM || e.errorNumber() == EACCES; }

// The kind is looked at first because it names a definite finding. Permission errors come next,
// and what is left becomes an io failure with a text for the step that failed.
RegistryStoreFailure directoryFailure(const FileError& e) {
    switch (e.kind()) {
        case Kind::notFound: return RegistryStoreFailure(Case::directoryMissing);
        case Kind::symbolicLink: return RegistryStoreFailure::directoryUntrusted(DP::symlink);
        case Kind::notDirectory: return RegistryStoreFailure::directoryUntrusted(DP::notDirectory);
        case Kind::wrongOwner: return RegistryStoreFailure::directoryUntrusted(DP::wrongOwner);
        case Kind::wrongMode: return RegistryStoreFailure::directoryUntrusted(DP::insecurePermissions);
        default: break;
    }
    if (denied(e)) return RegistryStoreFailure::directoryUntrusted(DP::inaccessible);
    if (e.step() == Step::status) return io("无法读取配对登记表目录状态");
    return ioErrno("无法打开配对登记表目录（errno ", e.errorNumber());
}

RegistryStoreFailure readFailure(const FileError& e) {
    switch (e.kind()) {
        case Kind::symbolicLink: return RegistryStoreFailure::fileUntrusted(FP::symlink);
        case Kind::notRegularFile: return RegistryStoreFailure::fileUntrusted(FP::notRegularFile);
        case Kind::wrongOwner: return RegistryStoreFailure::fileUntrusted(FP::wrongOwner);
        case Kind::wrongMode: return RegistryStoreFailure::fileUntrusted(FP::insecurePermissions);
        case Kind::tooLarge: return RegistryStoreFailure::fileUntrusted(FP::tooLarge);
        default: break;
    }
    // Only an open that was denied counts as inaccessible. The same error number while reading or
    // fetching the status ends in one of the io texts below.
    if (e.step() == Step::open && denied(e)) return RegistryStoreFailure::fileUntrusted(FP::inaccessible);
    if (e.step() == Step::status) return io("无法读取配对文件状态");
    if (e.step() == Step::read) return ioErrno("读取配对文件失败（errno ", e.errorNumber());
    return ioErrno("无法打开配对文件（errno ", e.errorNumber());
}

// The texts of one kind of write: a published file or the marker.
struct WriteTexts {
    // create, setMode and rename hold texts that end in "（errno ", which ioErrno completes with
    // the number and the bracket. sync and close hold whole phrases for io(). A text put in the
    // wrong group would lack its closing bracket or its number.
    std::string_view create, setMode, sync, close, rename;
};
constexpr WriteTexts publishTexts{"无法创建配对临时文件（errno ", "无法设置配对临时文件权限（errno ", "无法同步配对临时文件",
                                  "无法关闭配对临时文件", "无法替换配对文件（errno "};
constexpr WriteTexts markerTexts{"无法写入迁移标记（errno ", "无法设置迁移标记权限（errno ", "无法同步迁移标记",
                                 "无法关闭迁移标记", "无法写入迁移标记（errno "};

RegistryStoreFailure writeFailure(const FileError& e, const WriteTexts& texts) {
    switch (e.step()) {
        case Step::setMode: return ioErrno(texts.setMode, e.errorNumber());
        case Step::write: return ioErrno("写入配对文件失败（errno ", e.errorNumber());
        case Step::sync: return io(texts.sync);
        case Step::close: return io(texts.close);
        case Step::rename: return ioErrno(texts.rename, e.errorNumber());
        // Covers the creation of the temporary file along with any step that has no text of its
        // own.
        default: return ioErrno(texts.create, e.errorNumber());
    }
}

// Nothing appears under the final name yet: that takes a later replace() or publish() on the
// returned file, so the caller must keep hold of it until then.
files::StagedFile staged(const files::Directory& dir, std::string_view name, std::string_view bytes,
                         const WriteTexts& texts) {
    try {
        return dir.stage(name, bytes);
    } catch (const FileError& e) {
        throw writeFailure(e, texts);
    }
}

// The bytes every publish of "registry.json" writes: never a file its own reader would refuse, nor a
// value JSON cannot carry.
std::string publishable(const PairingRegistry& registry) {
    std::string bytes;
    try {
        bytes = registry.encoded();
    } catch (const EncodeError&) {
        throw io("无法编码配对登记表");
    }
    if (bytes.size() > PairingRegistryStore::registryByteLimit)
        throw RegistryStoreFailure::fileUntrusted(FP::tooLarge);
    return bytes;
}

// After a rename: a failed folder sync only makes the durability unknown.
bool synced(const files::Directory& dir) {
    try {
        dir.sync();
        return true;
    } catch (const FileError&) {
        return false;
    }
}

}  // namespace

// RegistryStoreFailure

RegistryStoreFailure::RegistryStoreFailure(Case c, std::optional<DirectoryProblem> d, std::optional<FileProblem> f,
                                           std::string detail)
    : Error(describe(c, d, f, detail)),
      case_(c),
      directoryProblem_(d),
      fileProblem_(f),
      detail_(std::move(detail)) {}

RegistryStoreFailure::RegistryStoreFailure(Case c) : RegistryStoreFailure(c, std::nullopt, std::nullopt, {}) {
    ZD_PRECONDITION(c != Case::directoryUntrusted && c != Case::fileUntrusted && c != Case::io,
                    "this case carries a payload");
}

RegistryStoreFailure RegistryStoreFailure::directoryUntrusted(DirectoryProblem problem) {
    return RegistryStoreFailure(Case::directoryUntrusted, problem, std::nullopt, {});
}

RegistryStoreFailure RegistryStoreFailure::fileUntrusted(FileProblem problem) {
    return RegistryStoreFailure(Case::fileUntrusted, std::nullopt, problem, {});
}

RegistryStoreFailure RegistryStoreFailure::io(std::string detail) {
    return RegistryStoreFailure(Case::io, std::nullopt, std::nullopt, std::move(detail));
}

// PairingRegistryStore

PairingRegistryStore::PairingRegistryStore(fs::path directory)
    : PairingRegistryStore(std::move(directory), ::getuid(), ::getuid()) {}

// Expects the same owner for the directory and for its files; the constructor below takes the two
// separately.
PairingRegistryStore::PairingRegistryStore(fs::path directory, uid_t expectedOwner, Hooks hooks)
    : PairingRegistryStore(std::move(directory), expectedOwner, expectedOwner, std::move(hooks)) {}

PairingRegistryStore::PairingRegistryStore(fs::path directory, uid_t expectedOwner, uid_t expectedFileOwner,
                                           Hooks hooks)
    : directory_(std::move(directory)),
      hooks_(std::move(hooks)),
      expectedOwner_(expectedOwner),
      expectedFileOwner_(expectedFileOwner) {}

// Works on a copy, so the store it is called on keeps its own clock.
PairingRegistryStore PairingRegistryStore::withClock(std::shared_ptr<Clock> clock) const {
    PairingRegistryStore copy = *this;
    copy.clock_ = std::move(clock);
    return copy;
}

files::Directory PairingRegistryStore::openDirectory() const {
    // The lambda lets dir be initialized straight from open() while errors are translated on the
    // way out.
    files::Directory dir = [&] {
        try {
            return files::Directory::open(directory_, {expectedOwner_, 0700});
        } catch (const FileError& e) {
            throw directoryFailure(e);
        }
    }();
    // Runs with the directory already open but before the caller touches a file. An exception from
    // the hook passes through to the caller untranslated.
    if (hooks_.afterDirectoryOpened) hooks_.afterDirectoryOpened();
    return dir;
}

std::optional<std::string> PairingRegistryStore::readRegularFile(const files::Directory& dir, std::string_view name,
                                                                 std::size_t maxBytes) const {
    try {
        // An absent file gives an empty optional, which callers treat as an ordinary state. A file
        // that is refused or cannot be read throws instead.
        return dir.readIfExists(name, maxBytes, {expectedFileOwner_, 0600});
    } catch (const FileError& e) {
        throw readFailure(e);
    }
}

// Asks for no owner or mode, so a file that readRegularFile() would refuse can still count as
// present.
bool PairingRegistryStore::fileExists(const files::Directory& dir, std::string_view name) {
    try {
        return dir.entry(name).has_value();
    } catch (const FileError& e) {
        throw ioErrno("无法检查配对文件（errno ", e.errorNumber());
    }
}

std::vector<std::string> PairingRegistryStore::directoryEntryNames(const files::Directory& dir) {
    try {
        return dir.names();
    } catch (const FileError& e) {
        if (e.step() == Step::open) throw ioErrno("无法复制配对目录描述符（errno ", e.errorNumber());
        throw ioErrno("无法读取配对目录（errno ", e.errorNumber());
    }
}

// The old file stays in place until replace() succeeds, and an exception up to that point means
// nothing was published. From then on the new content is in place, so a failing afterRename or
// folder sync no longer throws but is reported as unknown durability.
PairingRegistryStore::WriteResult PairingRegistryStore::atomicWrite(std::string_view bytes, const files::Directory& dir,
                                                                    std::string_view name,
                                                                    const std::function<void()>& beforeRename,
                                                                    const std::function<void()>& afterRename) {
    auto file = staged(dir, name, bytes, publishTexts);
    // A failing callback drops the staged file, which removes the temporary name.
    if (beforeRename) beforeRename();
    try {
        // byCaller leaves the folder sync to synced() below, so that a failed sync is not mistaken
        // for a failed rename.
        file.replace(files::StagedFile::FolderSync::byCaller);
    } catch (const FileError& e) {
        throw writeFailure(e, publishTexts);
    }
    if (afterRename) {
        try {
            afterRename();
        } catch (...) {
            // This path returns without syncing the folder, which is why the result cannot claim
            // more.
            return WriteResult::publishedDurabilityUnknown;
        }
    }
    return synced(dir) ? WriteResult::published : WriteResult::publishedDurabilityUnknown;
}

// Differs from atomicWrite in that it does not overwrite: when the name is already taken,
// publish() returns false, the existing file stays and the caller is told alreadyExists.
PairingRegistryStore::WriteResult PairingRegistryStore::atomicWriteExclusive(std::string_view bytes,
                                                                             const files::Directory& dir,
                                                                             std::string_view name,
                                                                             const std::function<void()>& beforePublish) {
    auto file = staged(dir, name, bytes, publishTexts);
    if (beforePublish) beforePublish();
    bool published = false;
    try {
        published = file.publish(files::StagedFile::FolderSync::byCaller);
    } catch (const FileError& e) {
        // The rename step gets its own text here, because publishTexts speaks of replacing a file
        // and this call does not replace one.
        if (e.step() != Step::rename) throw writeFailure(e, publishTexts);
        throw ioErrno("无法独占发布配对登记表（errno ", e.errorNumber());
    }
    if (!published) return WriteResult::alreadyExists;
    return synced(dir) ? WriteResult::published : WriteResult::publishedDurabilityUnknown;
}

// An empty optional means there is no registry, whereas an unusable one throws. Callers have to
// expect two failure types: RegistryStoreFailure for trouble with the directory or file, and
// PairingRegistry::Failure for content that does not decode or validate.
std::optional<PairingRegistry> PairingRegistryStore::load() const {
    const auto dir = openDirectory();
    const auto bytes = readRegularFile(dir, registryName, registryByteLimit);
    if (!bytes) return std::nullopt;
    return PairingRegistry::load(*bytes);
}

PairingRegistryStore::SaveResult PairingRegistryStore::save(const PairingRegistry& registry) const {
    // Validation and encoding come before the directory is opened, so a registry that fails either
    // leaves the disk untouched.
    registry.validate();
    const std::string bytes = publishable(registry);
    const auto dir = openDirectory();
    switch (atomicWrite(bytes, dir, registryName, hooks_.beforeRename, hooks_.afterRename)) {
        case WriteResult::published: return SaveResult::published;
        case WriteResult::publishedDurabilityUnknown: return SaveResult::publishedDurabilityUnknown;
        // atomicWrite replaces an existing file and does not return this value. The case completes
        // the switch and leads to the throw below.
        case WriteResult::alreadyExists: break;
    }
    throw io("配对登记表发布状态异常");
}

bool PairingRegistryStore::hasRegistry() const { return fileExists(openDirectory(), registryName); }

bool PairingRegistryStore::hasMigrationMarker() const { return fileExists(openDirectory(), migrationMarkerName); }

void PairingRegistryStore::ensureMigrationMarker(Date now) const { ensureMigrationMarker(openDirectory(), now); }

// Published whole, so a marker is never empty or partial; any entry of the name counts as the marker.
void PairingRegistryStore::ensureMigrationMarker(const files::Directory& dir, Date now) {
    // An existing marker is left as it is, so it keeps the date it was first written with.
    if (fileExists(dir, migrationMarkerName)) return;
    auto file = staged(dir, migrationMarkerName, now.iso8601() + "\n", markerTexts);
    try {
        // False means another writer created the marker after the check above, and that one serves
        // just as well.
        if (!file.publish(files::StagedFile::FolderSync::byCaller)) return;
    } catch (const FileError& e) {
        throw writeFailure(e, markerTexts);
    }
    // Unlike the registry writes, which report unknown durability, a failed folder sync is thrown
    // here.
    try {
        dir.sync();
    } catch (const FileError&) {
        throw io("无法同步配对目录");
    }
}

// Moves the registry aside under a dated name instead of deleting it, and returns the new path, or
// nothing when there was no registry. The migration marker is not touched, so where one exists a
// following migrateIfAbsent() reports registryLost rather than importing the old pairing.
std::optional<fs::path> PairingRegistryStore::quarantineRegistry(Date now) const {
    const auto dir = openDirectory();
    if (!fileExists(dir, registryName)) return std::nullopt;
    const std::string base = std::string(registryName) + ".broken-" + now.iso8601();
    // The first try uses the plain dated name and later ones add "-1" to "-99", so 100 names are
    // tried before giving up.
    for (int n = 0; n <= 99; ++n) {
        const std::string name = n == 0 ? base : base + "-" + std::to_string(n);
        bool moved = false;
        try {
            // A false result means the backup name is taken, so the next number is tried and
            // earlier backups are kept.
            moved = dir.renameExclusive(registryName, name);
        } catch (const FileError& e) {
            throw ioErrno("无法保留损坏的配对登记表（errno ", e.errorNumber());
        }
        if (moved) {
            // The result is ignored because the move has already happened, and the caller needs
            // the new path either way.
            synced(dir);
            return directory_ / name;
        }
    }
    throw io("无法保留损坏的配对登记表：备份名已全部占用");
}

std::string PairingRegistryStore::readLegacyData(const fs::path& url) const {
    // A bare file name such as "old.json" has no parent path, so it is looked up in the current
    // directory.
    const fs::path parent = url.has_parent_path() ? url.parent_path() : fs::path(".");
    const files::Directory dir = [&] {
        try {
            // No owner or mode is demanded of this folder, unlike the registry's own directory.
            return files::Directory::open(parent);
        } catch (const FileError& e) {
            // A missing folder is reported like a missing file, since in both cases there is
            // nothing to migrate.
            if (e.kind() == Kind::notFound || e.kind() == Kind::notDirectory)
                throw RegistryStoreFailure(Case::missingLegacyPairing);
            if (e.kind() == Kind::symbolicLink) throw RegistryStoreFailure::directoryUntrusted(DP::symlink);
            if (denied(e)) throw RegistryStoreFailure::directoryUntrusted(DP::inaccessible);
            throw ioErrno("无法打开升级前的配对目录（errno ", e.errorNumber());
        }
    }();
    std::optional<std::string> bytes;
    try {
        // The owner counts here, the mode does not.
        bytes = dir.readIfExists(url.filename().string(), legacyByteLimit, {expectedFileOwner_, std::nullopt});
    } catch (const FileError& e) {
        throw readFailure(e);
    }
    if (!bytes) throw RegistryStoreFailure(Case::missingLegacyPairing);
    // The string sits inside an optional, so without the move it would be copied on return.
    return std::move(*bytes);
}

WirelessPairing PairingRegistryStore::loadLegacyPairing(const fs::path& url) const {
    const std::string bytes = readLegacyData(url);
    // Whatever makes decoding fail, the caller sees the single case invalidLegacyPairing. Failures
    // to read the file were thrown earlier and keep their own cases.
    try {
        return WirelessPairing::decode(bytes);
    } catch (const Error&) {
        throw RegistryStoreFailure(Case::invalidLegacyPairing);
    }
}

// Tells three states apart in a fixed order: a registry that is present is adopted, a marker
// without a registry means a loss, and only when neither exists is the old pairing converted. If
// the marker were tested first, every registry that has one would be reported as lost.
PairingRegistry PairingRegistryStore::migrateIfAbsent(const fs::path& legacyPairingURL, Date now) const {
    const auto dir = openDirectory();
    // Loads before marking, so an unusable registry throws without this call adding a marker. A
    // usable registry that has no marker yet gets one here.
    const auto adopt = [&](const std::string& bytes) {
        auto registry = PairingRegistry::load(bytes);
        ensureMigrationMarker(dir, now);
        return registry;
    };
    if (const auto bytes = readRegularFile(dir, registryName, registryByteLimit)) return adopt(*bytes);
    // A registry existed once: never rebuild it from the old shared key.
    if (fileExists(dir, migrationMarkerName)) throw RegistryStoreFailure(Case::registryLost);

    const auto registry = PairingRegistry::migrating(loadLegacyPairing(legacyPairingURL), now);
    registry.validate();
    // The publish is exclusive because another program may have created a registry since the read
    // above, and overwriting it would lose the keys it holds.
    switch (atomicWriteExclusive(publishable(registry), dir, registryName, hooks_.beforeMigrationPublish)) {
        case WriteResult::alreadyExists: {
            // Another program published first: what it published counts.
            const auto bytes = readRegularFile(dir, registryName, registryByteLimit);
            // The name was taken a moment ago, so an absent file now is treated as a loss and not
            // as a first start.
            if (!bytes) throw RegistryStoreFailure(Case::registryLost);
            return adopt(*bytes);
        }
        case WriteResult::published:
        // In both cases the file is in place, so migration goes on even when its durability is
        // unknown.
        case WriteResult::publishedDurabilityUnknown: break;
    }
    // The marker must follow the registry. Written first, it could be left alone by an
    // interruption, and the next call would report registryLost although no registry had ever
    // existed. In this order the next call finds the registry, adopts it and adds the marker.
    ensureMigrationMarker(dir, now);
    return registry;
}

}  // namespace zd::shared
