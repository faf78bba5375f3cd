#include "zendrift-native/Agent/Record.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>

#include "Support/SafeFile.hpp"
#include "zendrift-native/Agent/Reply.hpp"

namespace zd::native {

namespace {

constexpr const char* recordName = "agent.json";
constexpr std::size_t maximumRecordBytes = 65536;

void setError(std::string* error, const char* text) {
    if (error) *error = text;
}

}  // namespace

Json OVRecoveryAgentRecord::toJson() const {
    Json o = Json::object();
    o["pid"] = pid;
    o["displayID"] = displayID;
    o["width"] = width;
    o["height"] = height;
    o["serial"] = serial;
    o["version"] = version;
    return o;
}

bool OVIntegerInRange(const Json& value, std::int64_t low, std::int64_t high) {
    if (!value.is_number()) return false;
    if (value.is_number_integer() && !value.is_number_unsigned()) {
        const auto v = value.get<std::int64_t>();
        return v >= low && v <= high;
    }
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        return high >= 0 && v <= static_cast<std::uint64_t>(high) && static_cast<std::int64_t>(v) >= low;
    }
    const double d = value.get<double>();
    return std::isfinite(d) && std::floor(d) == d && d >= static_cast<double>(low) && d <= static_cast<double>(high);
}

std::optional<OVRecoveryAgentRecord> agentRecordFromJson(const Json& object) {
    if (!object.is_object()) return std::nullopt;
    const auto field = [&](const char* key, std::int64_t low, std::int64_t high) -> std::optional<std::int64_t> {
        const auto it = object.find(key);
        if (it == object.end() || !OVIntegerInRange(*it, low, high)) return std::nullopt;
        return static_cast<std::int64_t>(it->get<double>());
    };
    const auto pid = field("pid", 1, 2147483647);
    const auto display = field("displayID", 1, 4294967295LL);
    const auto width = field("width", 640, 4096);
    const auto height = field("height", 480, 4096);
    const auto serial = field("serial", 0, 4294967295LL);
    const auto version = field("version", 1, 1);
    if (!pid || !display || !width || !height || !serial || !version || *width % 2 || *height % 2) return std::nullopt;
    return OVRecoveryAgentRecord{*pid, *display, *width, *height, *serial, *version};
}

std::filesystem::path prepareAgentDirectory(const std::filesystem::path& directory, uid_t realUser) {
    try {
        const auto dir = files::ensureDirectory(directory);
        struct stat st {};
        if (::fstat(dir.fd(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != realUser) throw Error("");
    } catch (const Error&) {
        fail(FailureCode::agentStorageFailed, "无法准备备用屏幕进程的本用户目录");
    }
    return directory;
}

std::optional<OVRecoveryAgentRecord> OVRecoveryReadAgentRecord(const std::filesystem::path& directory, uid_t realUser,
                                                               std::string* error) {
    const std::string path = (directory / recordName).string();
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        setError(error, "无法打开备用屏幕状态文件");
        return std::nullopt;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != realUser) {
        ::close(fd);
        setError(error, "备用屏幕状态文件不是当前用户的普通文件");
        return std::nullopt;
    }
    std::string bytes;
    char buffer[4096];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || bytes.size() + static_cast<std::size_t>(n) > maximumRecordBytes) {
            ::close(fd);
            setError(error, "无法完整读取备用屏幕状态文件");
            return std::nullopt;
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    try {
        if (auto record = agentRecordFromJson(json::parse(bytes))) return record;
    } catch (const DecodeError&) {
    }
    setError(error, "备用屏幕状态文件内容无效");
    return std::nullopt;
}

bool OVRecoveryWriteAgentRecord(const std::filesystem::path& directory, const Json& record, uid_t realUser,
                                std::string* error) {
    if (directory.empty() || !record.is_object()) {
        setError(error, "备用屏幕状态写入参数无效");
        return false;
    }
    const std::string bytes = encodeCompact(record);
    std::optional<files::Directory> dir;
    try {
        dir.emplace(files::Directory::open(directory));
    } catch (const FileError&) {
        setError(error, "无法打开当前用户的备用屏幕目录");
        return false;
    }
    struct stat st {};
    if (::fstat(dir->fd(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != realUser || (st.st_mode & 07777) != 0700) {
        setError(error, "备用屏幕目录不是当前用户的普通目录");
        return false;
    }
    try {
        auto staged = [&] {
            try {
                return dir->stage(recordName, bytes);
            } catch (const FileError& e) {
                // Refused at creation, or lost while writing.
                const bool created = e.kind() == FileError::Kind::io && e.errorNumber() != EACCES &&
                                     e.errorNumber() != EROFS && e.errorNumber() != EDQUOT;
                setError(error, created ? "无法完整写入备用屏幕状态文件" : "无法创建备用屏幕临时状态文件");
                throw;
            }
        }();
        try {
            staged.replace();
        } catch (const FileError&) {
            setError(error, "无法原子替换备用屏幕状态文件");
            throw;
        }
    } catch (const FileError&) {
        return false;
    }
    if (::fstatat(dir->fd(), recordName, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != realUser || (st.st_mode & 07777) != 0600) {
        setError(error, "备用屏幕状态文件权限或类型不符合要求");
        return false;
    }
    return true;
}

bool OVRecoveryAgentRecordMatches(const OVRecoveryAgentRecord& read, const OVRecoveryAgentRecord& expected,
                                  std::uint32_t serial) {
    return read.version == 1 && read.pid == expected.pid && read.displayID == expected.displayID &&
           read.width == expected.width && read.height == expected.height &&
           read.serial == static_cast<std::int64_t>(serial);
}

}  // namespace zd::native
