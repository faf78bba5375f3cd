#pragma once

// Where the controller keeps its files, and how its JSON records are written and read: pretty,
// sorted keys, atomically, folders 0700 and files 0600.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ControllerCore/Model/Configuration.hpp"
#include "ControllerCore/Readiness/UpdatePolicy.hpp"
#include "Support/Json.hpp"
#include "Support/SafeFile.hpp"

namespace zd::core {

// The facts the storage root is chosen from.
struct StorageEnvironment {
    std::vector<std::string> arguments;
    std::optional<std::string> bundleIdentifier;
    int processIdentifier = 0;
    std::filesystem::path applicationSupport;
    std::filesystem::path temporary;

    // This process's own facts, read afresh.
    static StorageEnvironment current();
};

namespace ControllerStorage {

inline constexpr const char* folderName = "Zendrift Controller";
inline constexpr std::string_view designPreviewBundleIdentifier = UpdatePolicy::designPreviewBundleIdentifier;
// Far above any record; only there so a runaway file cannot exhaust memory.
inline constexpr std::size_t maxRecordBytes = 16 * 1024 * 1024;

// An isolated demo keeps to a private folder of its own and never touches the user's files.
bool isIsolatedDemo(const StorageEnvironment& environment);
bool isIsolatedDemo();

// Computed at every call; creates nothing.
std::filesystem::path root(const StorageEnvironment& environment);
std::filesystem::path root();

// Creates the folder (and missing parents) 0700 and narrows the folder itself to 0700. A storage
// root that is a symbolic link or belongs to another user is refused, also for folders below it.
void prepare(const std::filesystem::path& folder);

// The log a child program writes its output to: its folder prepared, the file 0600 and appended
// to, never truncated, so earlier runs' lines stay for diagnosis. Closed when this goes.
class ChildLog {
public:
    // A log that cannot be opened is thrown as a FileError with `failure` as its message.
    ChildLog(const std::filesystem::path& folder, const std::string& fileName, const std::string& failure);
    ~ChildLog();
    ChildLog(const ChildLog&) = delete;
    ChildLog& operator=(const ChildLog&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

// The byte level of write and read.
void writeBytes(const std::string& bytes, const std::filesystem::path& to);
std::string readBytes(const std::filesystem::path& at);
// As readBytes, but a missing file (or folder above it) is absent rather than an error.
std::optional<std::string> readBytesIfExists(const std::filesystem::path& at);
// False when there was no file to remove.
bool removeFile(const std::filesystem::path& at);

// Encodes, prepares the destination's folder, then replaces the file in one step. An encoding
// failure leaves the destination untouched.
template <class T>
void write(const T& value, const std::filesystem::path& to) {
    writeBytes(json::dumpPretty(json::encode(value)), to);
}

// A missing, unreadable or undecodable file is thrown (FileError or DecodeError).
template <class T>
T read(const std::filesystem::path& at) {
    return json::decodeText<T>(readBytes(at));
}

// "configuration.json" in the root; the defaults on any failure, with nothing reported or written.
Configuration configuration(const std::filesystem::path& storageRoot);
Configuration configuration();

}  // namespace ControllerStorage
}  // namespace zd::core
