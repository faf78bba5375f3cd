#include "Shared/Links/BridgeStatus.hpp"

#include <unistd.h>

#include <exception>
#include <utility>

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
    return {};
}

BridgeStatusFailure ioErrno(std::string_view prefix, int err) {
    return BridgeStatusFailure::io(std::string(prefix) + std::to_string(err) + "）");
}

// What the safe-file module reports for a step of the temporary file, in this file's words.
BridgeStatusFailure stagingFailure(const FileError& e) {
    switch (e.step()) {
        case Step::setMode: return ioErrno("无法设置临时文件权限（errno ", e.errorNumber());
        case Step::write: return ioErrno("无法写入临时文件（errno ", e.errorNumber());
        case Step::sync: return BridgeStatusFailure::io("无法同步临时文件");
        case Step::close: return BridgeStatusFailure::io("无法关闭临时文件");
        default: return ioErrno("无法创建临时文件（errno ", e.errorNumber());
    }
}

}  // namespace

BridgeStatus::Listener BridgeStatus::Listener::fromJson(const Json& j) {
    return Listener{json::req<std::string>(j, "state"), json::req<std::int64_t>(j, "expected"),
                    json::req<std::int64_t>(j, "credentials")};
}

Json BridgeStatus::Listener::toJson() const {
    Json j = Json::object();
    json::put(j, "state", state);
    json::put(j, "expected", expected);
    json::put(j, "credentials", credentials);
    return j;
}

BridgeStatus::Service BridgeStatus::Service::fromJson(const Json& j) {
    return Service{json::req<Listener>(j, "legacy"), json::req<Listener>(j, "device")};
}

Json BridgeStatus::Service::toJson() const {
    Json j = Json::object();
    json::put(j, "legacy", legacy);
    json::put(j, "device", device);
    return j;
}

BridgeStatus BridgeStatus::fromJson(const Json& j) {
    BridgeStatus s;
    s.pid = json::req<std::int32_t>(j, "pid");
    s.bridgeRevision = json::req<std::int64_t>(j, "bridgeRevision");
    s.registry = json::req<std::string>(j, "registry");
    s.services = json::req<std::map<std::string, Service>>(j, "services");
    s.updatedAt = json::req<std::string>(j, "updatedAt");
    return s;
}

Json BridgeStatus::toJson() const {
    Json j = Json::object();
    json::put(j, "pid", pid);
    json::put(j, "bridgeRevision", bridgeRevision);
    json::put(j, "registry", registry);
    json::put(j, "services", services);
    json::put(j, "updatedAt", updatedAt);
    return j;
}

// Json objects keep their keys sorted, so the compact dump is the file's exact form.
std::string BridgeStatus::encoded() const {
    return json::dumpCompact(toJson());
}

BridgeStatus BridgeStatus::decode(std::string_view text) {
    return json::decodeText<BridgeStatus>(text);
}

BridgeStatusFailure::BridgeStatusFailure(BridgeCase c) : BridgeStatusFailure(c, {}) {}

BridgeStatusFailure::BridgeStatusFailure(BridgeCase c, std::string detail)
    : Error(describe(c, detail)), case_(c), detail_(std::move(detail)) {}

BridgeStatusFailure BridgeStatusFailure::io(std::string detail) {
    return BridgeStatusFailure(BridgeCase::io, std::move(detail));
}

void BridgeStatusStore::write(const BridgeStatus& status, const std::filesystem::path& directory) {
    std::string bytes;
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
