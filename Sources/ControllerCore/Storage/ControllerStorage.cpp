/*
 * Chooses the storage root from the process's own facts and does the guarded file work beneath it.
 * Reads, writes, removals and child logs first pass guardRoot, which refuses a root that is a link
 * or has another owner; writes and logs reach it through prepare, which also creates the folder.
 * The root is worked out afresh at each call, and nothing is cached.
 */
#include "ControllerCore/Storage/ControllerStorage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "Platform/Paths.hpp"
#include "Platform/ProcessInfo.hpp"
#include "Support/Uuid.hpp"

namespace zd::core {

namespace fs = std::filesystem;

StorageEnvironment StorageEnvironment::current() {
    return StorageEnvironment{zd::processArguments(), zd::bundleIdentifier(), zd::processIdentifier(),
                              userApplicationSupportDirectory(), files::userTemporaryDirectory()};
}

namespace ControllerStorage {

// Either sign is enough: the argument anywhere in the list, or the design preview's bundle
// identifier.
bool isIsolatedDemo(const StorageEnvironment& environment) {
    const auto& args = environment.arguments;
    if (std::find(args.begin(), args.end(), "--isolated-demo") != args.end()) return true;
    return environment.bundleIdentifier == designPreviewBundleIdentifier;
}

bool isIsolatedDemo() {
    return isIsolatedDemo(StorageEnvironment::current());
}

// A demo given a valid session UUID gets a folder named after it, so processes started with the
// same UUID share their files. Without one, process 412 gets "zendrift-demo-412" to itself.
fs::path root(const StorageEnvironment& environment) {
    if (!isIsolatedDemo(environment)) return environment.applicationSupport / folderName;
    const auto& args = environment.arguments;
    // Only the first "--acceptance-session" counts.
    const auto session = std::find(args.begin(), args.end(), "--acceptance-session");
    // The second test keeps a flag that is the last argument from being read past the end; it then
    // falls back to the process identifier, as an invalid UUID does.
    if (session != args.end() && session + 1 != args.end()) {
        if (const auto id = Uuid::parse(*(session + 1)))
            return environment.temporary / ("zendrift-demo-session-" + id->string());
    }
    return environment.temporary / ("zendrift-demo-" + std::to_string(environment.processIdentifier));
}

fs::path root() {
    return root(StorageEnvironment::current());
}

namespace {

// Compares whole components, so "/a/bc" is not within "/a/b", while a folder is within itself. The
// test is purely lexical and resolves no links.
bool isWithin(const fs::path& path, const fs::path& folder) {
    const fs::path p = path.lexically_normal(), f = folder.lexically_normal();
    auto pi = p.begin();
    for (auto fi = f.begin(); fi != f.end(); ++fi, ++pi) {
        if (fi->empty()) continue;  // a trailing separator
        if (pi == p.end() || *pi != *fi) return false;
    }
    return true;
}

// Whatever lies below the root, the root itself must be a real folder of ours.
void guardRoot(const fs::path& path) {
    // This is the running process's root, so paths outside it are not checked here.
    const fs::path storageRoot = root();
    if (!isWithin(path, storageRoot)) return;
    // lstat looks at the link itself; stat would follow it and hide it from the test below.
    struct stat st {};
    if (::lstat(storageRoot.c_str(), &st) != 0) return;  // not there yet: prepare creates it
    if (S_ISLNK(st.st_mode))
        throw FileError(FileError::Kind::symbolicLink, storageRoot,
                        "拒绝使用存储位置“" + storageRoot.string() + "”：是符号链接");
    if (st.st_uid != ::geteuid())
        throw FileError(FileError::Kind::wrongOwner, storageRoot,
                        "拒绝使用存储位置“" + storageRoot.string() + "”：属于其他用户");
}

}  // namespace

void prepare(const fs::path& folder) {
    // Guarding comes before creation, so no folder is made below a refused root.
    guardRoot(folder);
    files::ensureDirectory(folder);
}

ChildLog::ChildLog(const fs::path& folder, const std::string& fileName, const std::string& failure) {
    prepare(folder);
    const auto path = folder / fileName;
    // O_NOFOLLOW refuses a link in the log's place. O_CLOEXEC closes this descriptor on exec, so a
    // child keeps the log only through a duplicate, such as dup2 makes.
    fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    // A throw here skips the destructor, so close never sees a negative descriptor.
    if (fd_ < 0) throw FileError(FileError::Kind::io, path, failure, errno);
}

ChildLog::~ChildLog() { ::close(fd_); }

void writeBytes(const std::string& bytes, const fs::path& to) {
    prepare(to.parent_path());
    files::writeFileAtomic(to, bytes);
}

std::string readBytes(const fs::path& at) {
    guardRoot(at);
    return files::readFile(at, maxRecordBytes);
}

std::optional<std::string> readBytesIfExists(const fs::path& at) {
    try {
        return readBytes(at);
    } catch (const FileError& e) {
        // Only a missing file counts as absent; a refused root or another read failure still
        // reaches the caller.
        if (e.kind() == FileError::Kind::notFound) return std::nullopt;
        throw;
    }
}

bool removeFile(const fs::path& at) {
    // Outside the try, so a refused root is thrown and never reported as false.
    guardRoot(at);
    try {
        return files::Directory::open(at.parent_path()).remove(at.filename().string());
    } catch (const FileError& e) {
        if (e.kind() == FileError::Kind::notFound) return false;  // not even the folder is there
        throw;
    }
}

Configuration configuration(const fs::path& storageRoot) {
    try {
        return read<Configuration>(storageRoot / "configuration.json");
    } catch (const std::exception&) {
        return Configuration();
    }
}

Configuration configuration() {
    return configuration(root());
}

}  // namespace ControllerStorage
}  // namespace zd::core
