/*
 * Turns a bridge status record into compact JSON, reads such JSON back, and replaces the status
 * file on disk. Each record type lists its keys once in a fields template, which serves both
 * reading and writing. A write encodes first, then opens the folder, stages a temporary file, puts
 * it in place and syncs the folder. Each of these stages turns its own exceptions into a
 * BridgeStatusFailure, whose user text is put together here.
 */
#include "Shared/Links/BridgeStatus.hpp"

#include <unistd.h>

#include <exception>
#include <utility>

#include "Support/JsonFields.hpp"
#include "Support/SafeFile.hpp"

namespace zd::shared {

namespace {

using BridgeCase = BridgeStatusFailure::Case;
using Step = FileError::Step;

std::string describe(BridgeCase c, const std::string& detail) {
    switch (c) {
        case BridgeCase::io: return "写入无线桥状态失败：" + detail + "。";
        case BridgeCase::directoryMissing: return "无线桥状态目录不存在。";
        case BridgeCase::directoryUntrusted: return "无线桥状态目录不安全，已拒绝写入。";
    }
    // Reached only by a value outside the enum.
    return {};
}

// The prefix has to end with an open full-width bracket, which this closes. With the prefix for
// writing and errno 28 the detail is "无法写入临时文件（errno 28）", and describe() then sets that into its
// own sentence.
BridgeStatusFailure ioErrno(std::string_view prefix, int err) {
    return BridgeStatusFailure::io(std::string(prefix) + std::to_string(err) + "）");
}

// What the safe-file module reports for a step of the temporary file, in this file's words.
BridgeStatusFailure stagingFailure(const FileError& e) {
    // A step not named here is reported as a failure to create the file; sync and close are told
    // without an errno.
    switch (e.step()) {
        case Step::setMode: return ioErrno("无法设置临时文件权限（errno ", e.errorNumber());
        case Step::write: return ioErrno("无法写入临时文件（errno ", e.errorNumber());
        case Step::sync: return BridgeStatusFailure::io("无法同步临时文件");
        case Step::close: return BridgeStatusFailure::io("无法关闭临时文件");
        default: return ioErrno("无法创建临时文件（errno ", e.errorNumber());
    }
}

}  // namespace

// Self lets one list serve a const record being written and a mutable one being read. A new member
// has to be added here to reach the file.
template <class Self, class Field>
void BridgeStatus::Listener::fields(Self& self, Field&& field) {
    field("state", self.state);
    field("expected", self.expected);
    field("credentials", self.credentials);
}

BridgeStatus::Listener BridgeStatus::Listener::fromJson(const Json& j) {
    return json::readRecord<BridgeStatus::Listener>(j);
}
Json BridgeStatus::Listener::toJson() const {
    return json::writeFields(*this);
}

template <class Self, class Field>
void BridgeStatus::Service::fields(Self& self, Field&& field) {
    field("legacy", self.legacy);
    field("device", self.device);
}

BridgeStatus::Service BridgeStatus::Service::fromJson(const Json& j) {
    return json::readRecord<BridgeStatus::Service>(j);
}
Json BridgeStatus::Service::toJson() const {
    return json::writeFields(*this);
}

template <class Self, class Field>
void BridgeStatus::fields(Self& self, Field&& field) {
    field("pid", self.pid);
    field("bridgeRevision", self.bridgeRevision);
    field("registry", self.registry);
    field("services", self.services);
    field("updatedAt", self.updatedAt);
}

BridgeStatus BridgeStatus::fromJson(const Json& j) {
    return json::readRecord<BridgeStatus>(j);
}
Json BridgeStatus::toJson() const {
    return json::writeFields(*this);
}

// Json objects keep their keys sorted, so the compact dump is the file's exact form.
std::string BridgeStatus::encoded() const {
    return json::dumpCompact(toJson());
}

BridgeStatus BridgeStatus::decode(std::string_view text) {
    return json::decodeText<BridgeStatus>(text);
}

BridgeStatusFailure::BridgeStatusFailure(BridgeCase c) : BridgeStatusFailure(c, {}) {}

// The base class is built before the members, so describe() reads the detail before the last
// initializer moves it away.
BridgeStatusFailure::BridgeStatusFailure(BridgeCase c, std::string detail)
    : Error(describe(c, detail)), case_(c), detail_(std::move(detail)) {}

BridgeStatusFailure BridgeStatusFailure::io(std::string detail) {
    return BridgeStatusFailure(BridgeCase::io, std::move(detail));
}

void BridgeStatusStore::write(const BridgeStatus& status, const std::filesystem::path& directory) {
    std::string bytes;
    // Encoding comes before any file work, so a status that cannot be encoded leaves the folder
    // untouched.
    try {
        bytes = status.encoded();
    } catch (const std::exception&) {
        throw Failure::io("无法编码状态");
    }

    // The folder is opened without following a link and must be ours alone; anything but a plain
    // absence is a folder we do not trust.
    const files::Directory dir = [&] {
        try {
            return files::Directory::open(directory, {::getuid(), 0700});
        } catch (const FileError& e) {
            if (e.kind() == FileError::Kind::notFound) throw Failure(BridgeCase::directoryMissing);
            throw Failure(BridgeCase::directoryUntrusted);
        }
    }();

    auto staged = [&] {
        try {
            return dir.stage(fileName, bytes);
        } catch (const FileError& e) {
            throw stagingFailure(e);
        }
    }();
    try {
        // The folder sync is left to the step below, so that a failed replacement and a failed
        // sync reach the caller as different failures.
        staged.replace(files::StagedFile::FolderSync::byCaller);
    } catch (const FileError& e) {
        throw ioErrno("无法发布状态文件（errno ", e.errorNumber());
    }
    try {
        dir.sync();
    } catch (const FileError&) {
        throw Failure::io("无法同步状态目录");
    }
}

}  // namespace zd::shared
