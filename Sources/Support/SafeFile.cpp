/*
 * Reads, lists, writes and locks files through folder descriptors, turning failed system calls and
 * refused checks into FileError. A write runs through Directory::stage, which clears old
 * temporaries, creates and syncs a new one and hands it to a StagedFile; replace or publish then
 * renames it, and the destructor deletes it if neither was called. The StagedFile holds its own
 * duplicate of the folder descriptor, so it doesn't depend on the Directory that made it. The path
 * functions at the end open the parent folder first and then use the same Directory methods.
 */
#include "Support/SafeFile.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>

#include "Support/Uuid.hpp"

namespace zd {

FileError::FileError(Kind kind, std::filesystem::path path, const std::string& message, int errorNumber, Step step)
    : Error(message), kind_(kind), step_(step), path_(std::move(path)), errorNumber_(errorNumber) {}

namespace files {
namespace {

namespace fs = std::filesystem;

// These are passed to mkdir and openat and then set again with fchmod, because the umask can only
// be counted on to take bits away at creation.
constexpr mode_t privateFolderMode = 0700;
constexpr mode_t privateFileMode = 0600;

// Errors without a case of their own, such as EACCES or ENOSPC, become io; callers tell those
// apart by errorNumber().
FileError::Kind kindOf(int err) {
    switch (err) {
        case ENOENT:
            return FileError::Kind::notFound;
        case EEXIST:
            return FileError::Kind::alreadyExists;
        case ELOOP:
            return FileError::Kind::symbolicLink;
        case ENOTDIR:
            return FileError::Kind::notDirectory;
        default:
            return FileError::Kind::io;
    }
}

std::string quoted(const fs::path& path) {
    return "“" + path.string() + "”";
}

using Step = FileError::Step;

// Joins the seconds and nanoseconds of each time into one integer, so stamps compare exactly: 2 s
// and 5 ns become 2,000,000,005.
FileStamp stampOf(const struct stat& st) {
    const auto nanoseconds = [](const timespec& t) {
        return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(t.tv_nsec);
    };
    return FileStamp{st.st_dev,  st.st_ino,  st.st_size, st.st_mode, st.st_uid, st.st_gid, nanoseconds(st.st_mtim),
                     nanoseconds(st.st_ctim)};
}

// Takes the error number as an argument because errno may change while the message is built. The
// three cases with fixed wording are also the ones with a kind of their own in kindOf, apart from
// EEXIST, which falls to strerror.
[[noreturn]] void failSystem(std::string_view action, const fs::path& path, int err, Step step) {
    std::string problem;
    switch (err) {
        case ENOENT:
            problem = "不存在";
            break;
        case ELOOP:
            problem = "是符号链接";
            break;
        case ENOTDIR:
            problem = "不是文件夹";
            break;
        default:
            problem = std::strerror(err);
            break;
    }
    throw FileError(kindOf(err), path, std::string(action) + quoted(path) + "：" + problem, err, step);
}

// For refusals where no system call failed: the error keeps the defaults errorNumber 0 and
// Step::check.
[[noreturn]] void failCheck(FileError::Kind kind, std::string_view action, const fs::path& path,
                            std::string_view problem) {
    throw FileError(kind, path, std::string(action) + quoted(path) + "：" + std::string(problem));
}

// Owns one descriptor and closes it on every way out, exceptions included. A value of -1 means it
// owns nothing.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    // Gives up ownership: the caller must close the descriptor or pass it to another owner, and
    // the destructor then does nothing.
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// Keeps the *at calls inside the held folder: a slash or ".." would lead out of it. A NUL is
// refused because c_str() ends there, so "a\0b" would act on "a" while the messages and checks saw
// the longer name.
void checkName(const fs::path& folder, std::string_view name) {
    const bool bad = name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
                     name.find('\0') != std::string_view::npos;
    if (bad) failCheck(FileError::Kind::invalidName, "文件名无效：", folder / std::string(name), "只能是单个名称");
}

// Keep the base short enough that the whole temporary name stays within NAME_MAX.
std::string_view temporaryBase(std::string_view name) { return name.substr(0, 200); }

// The longest result is 1 + 200 + 1 + 36 + 4 = 242 bytes, below the usual limit of 255. The random
// UUID keeps writers of the same name from sharing a temporary file.
std::string temporaryNameFor(std::string_view name) {
    return "." + std::string(temporaryBase(name)) + "." + Uuid::random().string() + ".tmp";
}

// Exactly a name temporaryNameFor makes for `name`.
bool isTemporaryNameFor(std::string_view candidate, std::string_view name) {
    // Must follow the layout in temporaryNameFor. For the name "a.json" (6 bytes) a candidate
    // needs exactly 1 + 6 + 1 + 36 + 4 = 48 bytes. The length is checked first, so the indexing
    // and substr calls below stay in range.
    const std::string_view base = temporaryBase(name);
    constexpr std::size_t uuidLength = 36;
    constexpr std::string_view suffix = ".tmp";
    if (candidate.size() != 1 + base.size() + 1 + uuidLength + suffix.size()) return false;
    if (candidate[0] != '.' || candidate.substr(1, base.size()) != base || candidate[1 + base.size()] != '.' ||
        !candidate.ends_with(suffix))
        return false;
    // The UUID starts after the dot, the base and the second dot, at 2 + base.size(). Parsing it
    // and printing it again must give the same text, so another spelling of the same UUID doesn't
    // count as one of our names, and the file is not deleted.
    const std::string uuid(candidate.substr(2 + base.size(), uuidLength));
    const auto parsed = Uuid::parse(uuid);
    return parsed && parsed->string() == uuid;
}

// Renames only if `to` is free: 0 or the errno. A file system that cannot rename without
// replacing gets a hard link, just as exclusive, and the old name removed.
int renameExclusiveAt(int dirFd, const char* from, const char* to) {
    // The kernel checks and renames in one step, so no other process can create the target in
    // between, as it could after a separate existence check.
    if (::renameat2(dirFd, from, dirFd, to, RENAME_NOREPLACE) == 0) return 0;
    const int err = errno;
    // These errors mean the flag or the call is not supported here. Others, EEXIST among them, are
    // the real answer and go back to the caller.
    if (err != EINVAL && err != ENOSYS && err != ENOTSUP) return err;
    // linkat fails with EEXIST if the new name is taken, which gives the same answer as the
    // exclusive rename. For a moment both names refer to the same file.
    if (::linkat(dirFd, from, dirFd, to, 0) != 0) return errno;
    ::unlinkat(dirFd, from, 0);
    return 0;
}

// Works on a stat result the caller already has; when that came from fstat, the check is about the
// opened file itself and not about whatever the path names later. The owner is compared before the
// mode, so a file failing both reports wrongOwner.
void checkRequirement(const struct stat& st, const Requirement& required, std::string_view action,
                      const fs::path& path) {
    if (required.owner && st.st_uid != *required.owner)
        failCheck(FileError::Kind::wrongOwner, action, path, "属于其他用户");
    // The mask drops the file type: a regular file with st_mode 0100600 compares as 0600. The
    // match is exact, so stricter permissions are refused too.
    if (required.mode && (st.st_mode & 07777) != *required.mode)
        failCheck(FileError::Kind::wrongMode, action, path, "权限不符");
}

// write may take fewer bytes than asked, so the view shrinks by what was written: of 10 bytes with
// 4 accepted, the next call gets the other 6. An empty input makes no call at all.
void writeAll(int fd, std::string_view bytes, const fs::path& path) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            // A signal interrupted the call before anything was written, so the same bytes are
            // tried again.
            if (errno == EINTR) continue;
            failSystem("无法写入", path, errno, Step::write);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

Fd openFolder(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // Saved before lstat, which may overwrite errno.
        int err = errno;
        // A link to a folder is refused as "not a folder"; say what it really is.
        struct stat st {};
        if (err == ENOTDIR && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) err = ELOOP;
        failSystem("无法打开文件夹", path, err, Step::open);
    }
    return Fd(fd);
}

// Tries the folder itself first and climbs only on ENOENT. With only "a" present, "a/b/c" fails,
// the recursion makes "a/b", and the second mkdir makes "a/b/c". Folders that already exist are
// left as they are, including their mode; an existing entry that is not a folder is not noticed
// here, but when ensureDirectory opens the path.
void makeFolders(const fs::path& path) {
    if (path.empty()) return;
    if (::mkdir(path.c_str(), privateFolderMode) != 0) {
        if (errno == EEXIST) return;
        if (errno != ENOENT) failSystem("无法创建文件夹", path, errno, Step::create);
        makeFolders(path.parent_path());
        if (::mkdir(path.c_str(), privateFolderMode) != 0) {
            // Another process created it between the two attempts, which serves just as well.
            if (errno == EEXIST) return;
            failSystem("无法创建文件夹", path, errno, Step::create);
        }
    }
    // The umask may have taken bits away; a folder we create is exactly 0700.
    Fd fd = openFolder(path);
    if (::fchmod(fd.get(), privateFolderMode) != 0) failSystem("无法设置文件夹权限", path, errno, Step::setMode);
}

}  // namespace

// Directory

Directory Directory::open(const fs::path& path, const Requirement& required) {
    Fd fd = openFolder(path);
    if (required.owner || required.mode) {
        struct stat st {};
        // The status is taken from the open descriptor, so the folder checked is the folder the
        // Directory will hold even if the path is replaced meanwhile.
        if (::fstat(fd.get(), &st) != 0) failSystem("无法打开文件夹", path, errno, Step::status);
        checkRequirement(st, required, "拒绝使用文件夹", path);
    }
    return Directory(fd.release(), path);
}

Directory::Directory(Directory&& other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

Directory& Directory::operator=(Directory&& other) noexcept {
    // Without this test a self-move would close the descriptor and then keep its number.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
    }
    return *this;
}

Directory::~Directory() {
    if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> Directory::readIfExists(std::string_view name, std::size_t maxBytes,
                                                   const Requirement& required) const {
    checkName(path_, name);
    const fs::path full = pathOf(name);
    const std::string n(name);
    // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below.
    Fd fd(::openat(fd_, n.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ENOENT) return std::nullopt;
        // A socket (or a device without a driver) cannot be opened at all.
        if (errno == ENXIO) failCheck(FileError::Kind::notRegularFile, "无法读取", full, "不是普通文件");
        failSystem("无法读取", full, errno, Step::open);
    }
    // Type, owner, mode and size come from the opened descriptor, so the file can't be swapped
    // between the checks and the read.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) failSystem("无法读取", full, errno, Step::status);
    if (!S_ISREG(st.st_mode)) failCheck(FileError::Kind::notRegularFile, "无法读取", full, "不是普通文件");
    checkRequirement(st, required, "拒绝读取", full);
    const auto tooLarge = [&] {
        failCheck(FileError::Kind::tooLarge, "无法读取", full, "超过 " + std::to_string(maxBytes) + " 字节的上限");
    };
    // Refuses a file already known to be too big before any buffer is allocated.
    if (static_cast<std::uintmax_t>(st.st_size) > maxBytes) tooLarge();

    // The file may grow while we read: read at most one byte past the limit to notice. Files of the
    // proc file system report no size, so a page is asked for at least.
    std::string out;
    // The extra byte leaves room for the read that finds the end without growing the buffer: a
    // 10,000-byte file with a larger limit gets 10,001. An empty file with a limit of 1,000 gets
    // min(4096, 1000) + 1 = 1,001.
    out.resize(std::min<std::size_t>(std::max<std::size_t>(static_cast<std::size_t>(st.st_size), 4096), maxBytes) + 1);
    std::size_t used = 0;
    while (true) {
        if (used == out.size()) {
            if (out.size() > maxBytes) tooLarge();
            // Doubling keeps the number of reads small for a file that grows or reports no size:
            // 4,097 becomes 8,194, and so on, but never past one byte over the limit.
            out.resize(std::min(maxBytes + 1, out.size() * 2));
        }
        const ssize_t got = ::read(fd.get(), out.data() + used, out.size() - used);
        if (got < 0) {
            if (errno == EINTR) continue;
            failSystem("无法读取", full, errno, Step::read);
        }
        // Only a read of zero bytes is the end of the file; a short read just goes round again.
        if (got == 0) break;
        used += static_cast<std::size_t>(got);
        if (used > maxBytes) tooLarge();
    }
    out.resize(used);
    return out;
}

std::string Directory::read(std::string_view name, std::size_t maxBytes, const Requirement& required) const {
    auto content = readIfExists(name, maxBytes, required);
    // Produces the same kind, notFound, and step, open, as a failed openat would.
    if (!content) failSystem("无法读取", pathOf(name), ENOENT, Step::open);
    return std::move(*content);
}

namespace {

// A writer killed between creating its temporary file and the rename leaves it behind, a complete
// copy of what it wrote. Before writing, each writer removes the ones of its own name that are old
// enough that no live writer can still be filling them. Best effort: nothing here fails a write.
constexpr double staleTemporaryAge = 60;

// Called by stage before it creates its own temporary file. If the folder can't be listed, nothing
// is cleaned and the write goes on.
void removeStaleTemporaries(const Directory& dir, std::string_view name) {
    std::vector<std::string> names;
    try {
        names = dir.names();
    } catch (const FileError&) {
        return;
    }
    // Taken once for all candidates. A file dated in the future gives a negative age and is
    // therefore kept.
    const double now = Date::now().unix();
    for (const auto& candidate : names) {
        if (!isTemporaryNameFor(candidate, name)) continue;
        try {
            const auto info = dir.entry(candidate);
            if (info && info->type == EntryInfo::Type::regular && now - info->modified.unix() > staleTemporaryAge)
                dir.remove(candidate);
        } catch (const FileError&) {
            // One that cannot be checked or removed is left for a later clean-up.
        }
    }
}

}  // namespace

StagedFile Directory::stage(std::string_view name, std::string_view bytes) const {
    checkName(path_, name);
    // The duplicate lets the StagedFile outlive this Directory. It is made before the temporary
    // file exists, so a failure here leaves nothing to remove.
    Fd dirFd(::fcntl(fd_, F_DUPFD_CLOEXEC, 0));
    if (dirFd.get() < 0) failSystem("无法写入", pathOf(name), errno, Step::open);

    removeStaleTemporaries(*this, name);
    const std::string temporary = temporaryNameFor(name);
    const fs::path temporaryPath = pathOf(temporary);
    // O_EXCL makes the call fail if anything, even a link, already has the name, so the bytes
    // can't end up in an existing file.
    Fd file(::openat(fd_, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, privateFileMode));
    if (file.get() < 0) failSystem("无法写入", temporaryPath, errno, Step::create);
    StagedFile staged(dirFd.release(), path_, std::string(name), temporary);
    // From here on the staged value removes the temporary file if anything fails.
    if (::fchmod(file.get(), privateFileMode) != 0)
        failSystem("无法设置文件权限", temporaryPath, errno, Step::setMode);
    writeAll(file.get(), bytes, temporaryPath);
    // Must come before the rename: otherwise the destination could point to content that had not
    // reached the disk when power was lost.
    if (::fsync(file.get()) != 0) failSystem("无法写入", temporaryPath, errno, Step::sync);
    // Closed by hand because some file systems report a write error only at close. release() keeps
    // the Fd destructor from closing the same number a second time.
    if (::close(file.release()) != 0) failSystem("无法写入", temporaryPath, errno, Step::close);
    return staged;
}

void Directory::writeAtomic(std::string_view name, std::string_view bytes) const {
    stage(name, bytes).replace();
}

bool Directory::publishExclusive(std::string_view name, std::string_view bytes) const {
    return stage(name, bytes).publish();
}

// Shared by entry and stamp. Only ENOENT counts as absent; other errors throw.
std::optional<struct stat> Directory::status(std::string_view name) const {
    checkName(path_, name);
    const std::string n(name);
    struct stat st {};
    if (::fstatat(fd_, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return std::nullopt;
        failSystem("无法读取", pathOf(name), errno, Step::status);
    }
    return st;
}

std::optional<EntryInfo> Directory::entry(std::string_view name) const {
    const auto found = status(name);
    if (!found) return std::nullopt;
    const struct stat& st = *found;
    EntryInfo info;
    // A FIFO, socket or device matches none of these and keeps the default type, other.
    if (S_ISREG(st.st_mode))
        info.type = EntryInfo::Type::regular;
    else if (S_ISDIR(st.st_mode))
        info.type = EntryInfo::Type::directory;
    else if (S_ISLNK(st.st_mode))
        info.type = EntryInfo::Type::symbolicLink;
    info.size = static_cast<std::uintmax_t>(st.st_size);
    info.modified =
        Date::fromUnix(static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) * 1e-9);
    return info;
}

std::optional<FileStamp> Directory::stamp(std::string_view name) const {
    const auto found = status(name);
    if (!found) return std::nullopt;
    return stampOf(*found);
}

bool Directory::renameExclusive(std::string_view from, std::string_view to) const {
    checkName(path_, from);
    checkName(path_, to);
    const std::string f(from), t(to);
    // For a symbolic link the link itself is moved, as neither call behind this follows it.
    const int err = renameExclusiveAt(fd_, f.c_str(), t.c_str());
    if (err == 0) return true;
    if (err == EEXIST) return false;
    failSystem("无法重命名", pathOf(from), err, Step::rename);
}

void Directory::sync() const {
    if (::fsync(fd_) != 0) failSystem("无法同步文件夹", path_, errno, Step::syncFolder);
}

bool Directory::remove(std::string_view name) const {
    checkName(path_, name);
    const std::string n(name);
    // With no flags unlinkat removes files and links but not folders; a folder ends in the error
    // below.
    if (::unlinkat(fd_, n.c_str(), 0) != 0) {
        if (errno == ENOENT) return false;
        failSystem("无法删除", pathOf(name), errno, Step::remove);
    }
    return true;
}

std::vector<std::string> Directory::names() const {
    // A fresh open of "." so listing does not move a shared directory offset.
    const int fd = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) failSystem("无法列出文件夹", path_, errno, Step::open);
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        // close may change errno. After a successful fdopendir the stream owns the descriptor, and
        // closedir closes it.
        const int err = errno;
        ::close(fd);
        failSystem("无法列出文件夹", path_, err, Step::open);
    }
    std::vector<std::string> out;
    // readdir returns null both at the end and on failure, and only errno tells them apart. It is
    // cleared before each call so that a leftover value doesn't look like a failed listing.
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view n(entry->d_name);
        if (n != "." && n != "..") out.emplace_back(n);
        errno = 0;
    }
    // Kept before closedir, which may overwrite it. The stream is closed before the error is
    // thrown, so a failed listing leaks nothing.
    const int err = errno;
    ::closedir(dir);
    if (err != 0) failSystem("无法列出文件夹", path_, err, Step::list);
    std::sort(out.begin(), out.end());
    return out;
}

// StagedFile

StagedFile::StagedFile(StagedFile&& other) noexcept
    : dirFd_(std::exchange(other.dirFd_, -1)),
      dirPath_(std::move(other.dirPath_)),
      name_(std::move(other.name_)),
      temporaryName_(std::move(other.temporaryName_)),
      pending_(std::exchange(other.pending_, false)) {}

StagedFile::~StagedFile() {
    // Has to come before the close, since the removal goes through dirFd_.
    discard();
    if (dirFd_ >= 0) ::close(dirFd_);
}

void StagedFile::discard() noexcept {
    // pending_ is true while the temporary file still waits for its rename. Clearing it first
    // makes a second discard, by the destructor for instance, do nothing.
    if (!pending_) return;
    pending_ = false;
    ::unlinkat(dirFd_, temporaryName_.c_str(), 0);
}

void StagedFile::syncDirectory() const {
    if (::fsync(dirFd_) != 0) failSystem("无法同步文件夹", dirPath_, errno, Step::syncFolder);
}

// Can be used once; a moved-from value or a second call breaks the precondition.
void StagedFile::replace(FolderSync folderSync) {
    ZD_PRECONDITION(pending_, "staged file already used");
    if (::renameat(dirFd_, temporaryName_.c_str(), dirFd_, name_.c_str()) != 0) {
        // Kept because the unlink in discard may change errno.
        const int err = errno;
        discard();
        failSystem("无法写入", dirPath_ / name_, err, Step::rename);
    }
    // The temporary name is gone after the rename, so this is cleared before the sync. If the sync
    // throws, the new content is already in place under its final name.
    pending_ = false;
    if (folderSync == FolderSync::now) syncDirectory();
}

bool StagedFile::publish(FolderSync folderSync) {
    ZD_PRECONDITION(pending_, "staged file already used");
    const int err = renameExclusiveAt(dirFd_, temporaryName_.c_str(), name_.c_str());
    if (err == 0) {
        pending_ = false;
        if (folderSync == FolderSync::now) syncDirectory();
        return true;
    }
    // Both outcomes below leave the destination untouched, so the staged copy goes first; err is a
    // local and survives the unlink.
    discard();
    if (err == EEXIST) return false;
    failSystem("无法写入", dirPath_ / name_, err, Step::rename);
}

// FileLock

FileLock FileLock::acquire(const Directory& folder, std::string_view name) {
    checkName(folder.path(), name);
    const std::string n(name);
    Fd fd(::openat(folder.fd(), n.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, privateFileMode));
    if (fd.get() < 0) failSystem("无法打开锁文件", folder.pathOf(name), errno, Step::open);
    if (::fchmod(fd.get(), privateFileMode) != 0)
        failSystem("无法设置文件权限", folder.pathOf(name), errno, Step::setMode);
    // A signal can interrupt the wait, which then starts again. There is no time limit.
    while (::flock(fd.get(), LOCK_EX) != 0)
        if (errno != EINTR) failSystem("无法锁定", folder.pathOf(name), errno, Step::lock);
    return FileLock(fd.release());
}

FileLock::~FileLock() {
    // Closing the descriptor releases the lock, and so does the end of the process, so a crashed
    // holder doesn't block others.
    if (fd_ >= 0) ::close(fd_);
}

// Folders and paths

Directory ensureDirectory(const fs::path& path) {
    // "/a/b/" becomes "/a/b": with a trailing slash the system would follow a link in the last
    // component despite O_NOFOLLOW. The root has no file name either and stays as it is.
    fs::path folder = path.lexically_normal();
    if (!folder.has_filename() && folder.has_parent_path() && folder != folder.root_path())
        folder = folder.parent_path();
    if (folder.empty()) failCheck(FileError::Kind::invalidName, "文件夹路径无效：", path, "为空");
    makeFolders(folder);
    Directory dir = Directory::open(folder);
    struct stat st {};
    if (::fstat(dir.fd(), &st) != 0) failSystem("无法打开文件夹", folder, errno, Step::status);
    // Checked before the mode is touched. Both the check and the fchmod use the held descriptor,
    // so they apply to the same folder.
    if (st.st_uid != ::geteuid()) failCheck(FileError::Kind::wrongOwner, "拒绝使用文件夹", folder, "属于其他用户");
    if ((st.st_mode & 07777) != privateFolderMode && ::fchmod(dir.fd(), privateFolderMode) != 0)
        failSystem("无法设置文件夹权限", folder, errno, Step::setMode);
    return dir;
}

namespace {
// A bare name such as "notes.json" has an empty parent, which open would reject, so it means the
// current folder.
Directory parentOf(const fs::path& path) {
    const fs::path parent = path.parent_path();
    return Directory::open(parent.empty() ? fs::path(".") : parent);
}
}  // namespace

std::string readFile(const fs::path& path, std::size_t maxBytes) {
    return parentOf(path).read(path.filename().string(), maxBytes);
}

std::optional<std::string> readFileIfExists(const fs::path& path, std::size_t maxBytes) {
    std::optional<Directory> parent;
    try {
        parent.emplace(parentOf(path));
    } catch (const FileError& e) {
        // A folder not made yet holds no file (the system folder before its first install).
        if (e.kind() == FileError::Kind::notFound && e.step() == FileError::Step::open) return std::nullopt;
        throw;
    }
    return parent->readIfExists(path.filename().string(), maxBytes);
}

void writeFileAtomic(const fs::path& path, std::string_view bytes) {
    parentOf(path).writeAtomic(path.filename().string(), bytes);
}

// Judges by the change time, which the system also updates when the owner, mode or modification
// time is set. With the limit of 2 s, a file changed at 100.0 gives no stamp at 101.5 and gives
// one at 102.0. A failed lstat gives none, so a caller simply reads again.
std::optional<FileStamp> settledStamp(const fs::path& path, Date now) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) return std::nullopt;
    const auto stamp = stampOf(st);
    // A change time ahead of the clock (which was set back) is not settled either.
    if (now.unix() - static_cast<double>(stamp.changedNanoseconds) / 1e9 < settledFileSeconds) return std::nullopt;
    return stamp;
}

// A relative or empty HOME is ignored, as it would make the result depend on the current folder.
// The last resort is the root folder, so the result is never empty through a missing entry.
fs::path homeDirectory() {
    if (const char* home = std::getenv("HOME"); home && home[0] == '/') return home;
    if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/";
}

fs::path userTemporaryDirectory() {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/') {
        struct stat st {};
        // The folder is used only if it is no link, belongs to the effective user and gives group
        // and others nothing: 0700 passes, 0750 leaves 050 and falls through to the cache folder.
        if (::lstat(runtime, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0)
            return runtime;
    }
    fs::path cache;
    if (const char* xdgCache = std::getenv("XDG_CACHE_HOME"); xdgCache && xdgCache[0] == '/')
        cache = xdgCache;
    else
        cache = homeDirectory() / ".cache";
    return cache / "zendrift" / "runtime";
}

TemporaryDirectory TemporaryDirectory::create(std::string_view prefix) {
    const Directory base = ensureDirectory(userTemporaryDirectory());
    const std::string name = std::string(prefix) + Uuid::random().string();
    // Refuses a prefix with a slash in it, which would otherwise place the folder somewhere else.
    checkName(base.path(), name);
    // mkdirat fails if the name exists, so the result is new and never someone else's folder.
    if (::mkdirat(base.fd(), name.c_str(), privateFolderMode) != 0)
        failSystem("无法创建文件夹", base.pathOf(name), errno, Step::create);
    // Built before the mode is set, so that its destructor removes the folder if the next step
    // throws.
    TemporaryDirectory made(base.pathOf(name));
    ensureDirectory(made.path());  // exact mode whatever the umask
    return made;
}

TemporaryDirectory::~TemporaryDirectory() {
    // A moved-from value has an empty path and must not delete the folder that now belongs to the
    // other value.
    if (path_.empty()) return;
    std::error_code ignored;
    // The error_code overload reports failures without throwing file system errors out of the
    // destructor; what can't be deleted stays behind.
    fs::remove_all(path_, ignored);
}

}  // namespace files
}  // namespace zd
