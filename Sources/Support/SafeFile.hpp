#pragma once

// The one way every program writes and reads its files.
//
// Folders are created 0700 and files 0600. A write goes to a hidden temporary name in the same
// folder (never ending in ".json", so a crash leaves nothing a reader of "*.json" would pick up),
// is synced, renamed over the destination and the folder synced, so a reader sees the old or the
// new content and a power loss cannot leave an empty file. The next write of a name removes the
// temporary files a killed writer of that name left, once they are a minute old. Reads are
// relative to a held folder descriptor, never follow a symbolic link, never block on a FIFO and
// accept only regular files within a size limit.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Support/Date.hpp"
#include "Support/Error.hpp"

namespace zd {

class FileError : public Error {
public:
    enum class Kind {
        notFound,
        alreadyExists,
        symbolicLink,
        notRegularFile,
        notDirectory,
        tooLarge,
        wrongOwner,
        wrongMode,
        invalidName,
        io,
    };
    // The system call that failed, for callers that word their own messages; `check` when one of
    // our checks refused.
    enum class Step {
        check,
        open,
        status,
        create,
        setMode,
        read,
        write,
        sync,
        close,
        rename,
        syncFolder,
        list,
        remove,
        lock,
    };

    FileError(Kind kind, std::filesystem::path path, const std::string& message, int errorNumber = 0,
              Step step = Step::check);

    Kind kind() const { return kind_; }
    Step step() const { return step_; }
    const std::filesystem::path& path() const { return path_; }
    // The system's errno, 0 when the failure was a check of ours.
    int errorNumber() const { return errorNumber_; }

private:
    Kind kind_;
    Step step_;
    std::filesystem::path path_;
    int errorNumber_;
};

namespace files {

class StagedFile;

// What the folder says of one of its entries, the entry itself (a link is not followed).
struct EntryInfo {
    enum class Type { regular, directory, symbolicLink, other };
    Type type = Type::other;
    std::uintmax_t size = 0;
    Date modified;
};

// What a shared folder or file must be besides its type: owned by this user and with exactly these
// permission bits (all twelve, so set-id and sticky bits count). Parts left unset are not checked.
struct Requirement {
    std::optional<uid_t> owner;
    std::optional<mode_t> mode;
};

// An open folder. Every name given to it is one path component: no "/", no "." or "..".
// One state of a file: it differs once the file is replaced, written or changed in its owner or
// mode. Equal stamps let a reader keep what it made of the file instead of reading it again.
struct FileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    mode_t mode = 0;
    uid_t owner = 0;
    gid_t group = 0;
    std::int64_t modifiedNanoseconds = 0;
    std::int64_t changedNanoseconds = 0;
    friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

class Directory {
public:
    // Opens an existing folder; the last component must not be a symbolic link. Fails with
    // wrongOwner or wrongMode when the folder does not meet the requirement.
    static Directory open(const std::filesystem::path& path, const Requirement& required = {});

    Directory(Directory&& other) noexcept;
    Directory& operator=(Directory&& other) noexcept;
    Directory(const Directory&) = delete;
    Directory& operator=(const Directory&) = delete;
    ~Directory();

    int fd() const { return fd_; }
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path pathOf(std::string_view name) const { return path_ / std::string(name); }

    // The whole file, at most maxBytes. Fails with notFound, symbolicLink, notRegularFile, then
    // wrongOwner and wrongMode for the requirement, then tooLarge.
    std::string read(std::string_view name, std::size_t maxBytes, const Requirement& required = {}) const;
    // As read, but a missing file is absent instead of an error.
    std::optional<std::string> readIfExists(std::string_view name, std::size_t maxBytes,
                                            const Requirement& required = {}) const;

    // Replaces the file in one step (mode 0600).
    void writeAtomic(std::string_view name, std::string_view bytes) const;
    // Creates the file with this content only if no file of that name exists; false if one does.
    bool publishExclusive(std::string_view name, std::string_view bytes) const;
    // The first half of both: a complete, synced hidden file waiting to be put in place.
    StagedFile stage(std::string_view name, std::string_view bytes) const;

    // Absent when there is no such entry.
    std::optional<EntryInfo> entry(std::string_view name) const;
    // The stamp of the entry itself (a symbolic link is not followed); absent when there is none.
    std::optional<FileStamp> stamp(std::string_view name) const;
    // Renames an entry only if nothing has the new name; false (and nothing moved) if something has.
    bool renameExclusive(std::string_view from, std::string_view to) const;
    // Syncs the folder itself, so that renames in it survive a power loss.
    void sync() const;

    // False when there was nothing to remove.
    bool remove(std::string_view name) const;
    // Entry names in byte order, without "." and "..".
    std::vector<std::string> names() const;

private:
    Directory(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
    // The entry's own status (a symbolic link is not followed); absent when there is none.
    std::optional<struct stat> status(std::string_view name) const;

    int fd_ = -1;
    std::filesystem::path path_;
};

// A written and synced temporary file "." + name + "." + UUID + ".tmp". Dropping it without
// committing removes it.
class StagedFile {
public:
    // byCaller leaves the folder sync to the caller (Directory::sync), who wants to do something
    // between the rename and the sync or to tell a failed sync from a failed rename.
    enum class FolderSync { now, byCaller };

    StagedFile(StagedFile&& other) noexcept;
    StagedFile& operator=(StagedFile&&) = delete;
    StagedFile(const StagedFile&) = delete;
    ~StagedFile();

    const std::string& temporaryName() const { return temporaryName_; }

    // Renames over the destination and syncs the folder.
    void replace(FolderSync folderSync = FolderSync::now);
    // Puts the file in place only if the destination does not exist; false (and the staged file
    // removed) if it does.
    bool publish(FolderSync folderSync = FolderSync::now);

private:
    friend class Directory;
    StagedFile(int dirFd, std::filesystem::path dirPath, std::string name, std::string temporaryName)
        : dirFd_(dirFd),
          dirPath_(std::move(dirPath)),
          name_(std::move(name)),
          temporaryName_(std::move(temporaryName)) {}
    void discard() noexcept;
    void syncDirectory() const;

    int dirFd_ = -1;  // our own descriptor of the folder
    std::filesystem::path dirPath_;
    std::string name_;
    std::string temporaryName_;
    bool pending_ = true;
};

// An exclusive flock on a lock file in a folder, held until the value goes away: serialises the
// read-modify-write of a file between processes.
class FileLock {
public:
    // Creates the lock file (0600) when needed and waits for the lock.
    static FileLock acquire(const Directory& folder, std::string_view name);

    FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileLock& operator=(FileLock&&) = delete;
    FileLock(const FileLock&) = delete;
    ~FileLock();

private:
    explicit FileLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// Creates the folder and any missing parents, each new one 0700, and narrows the folder itself to
// 0700. The folder must be ours: a symbolic link, a non-folder or a folder of another user is refused.
Directory ensureDirectory(const std::filesystem::path& path);

// Path forms of the Directory operations, for a file in an existing folder; readFileIfExists also
// answers nothing when the folder does not exist.
std::string readFile(const std::filesystem::path& path, std::size_t maxBytes);
std::optional<std::string> readFileIfExists(const std::filesystem::path& path, std::size_t maxBytes);
void writeFileAtomic(const std::filesystem::path& path, std::string_view bytes);


// A file's time stamps are coarser than its writes, so two writes close together can leave the
// same stamp: only a file unchanged for this long has one to trust.
inline constexpr double settledFileSeconds = 2;

// The stamp of the regular file or folder at the path (a final symbolic link is not followed), when
// it has been left unchanged for settledFileSeconds; none otherwise. A folder's stamp changes when
// an entry is added, removed or renamed in it, or its owner or mode changes.
std::optional<FileStamp> settledStamp(const std::filesystem::path& path, Date now = Date::now());

// The user's home: $HOME, else the password database.
std::filesystem::path homeDirectory();

// The per-user temporary folder: $XDG_RUNTIME_DIR when it is an absolute path to a folder of this
// user closed to others; otherwise a folder under the user's cache ("~/.cache/zendrift/runtime"),
// never a guessable name in a shared /tmp. Creates nothing; ensureDirectory makes it private.
std::filesystem::path userTemporaryDirectory();

// A fresh private folder (prefix + UUID) in the per-user temporary folder, removed with its contents
// when the value goes away.
class TemporaryDirectory {
public:
    static TemporaryDirectory create(std::string_view prefix);

    TemporaryDirectory(TemporaryDirectory&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
    TemporaryDirectory& operator=(TemporaryDirectory&&) = delete;
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    ~TemporaryDirectory();

    const std::filesystem::path& path() const { return path_; }

private:
    explicit TemporaryDirectory(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
};

}  // namespace files
}  // namespace zd
