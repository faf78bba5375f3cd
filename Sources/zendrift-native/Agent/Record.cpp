/*
 * Stores the serving agent's identity and display size as one small JSON file and reads it back
 * under checks. A single field list gives both the written keys and the limits applied on reading.
 * Writing goes through a staged file that replaces the old one and then inspects the result;
 * reading goes from an opened descriptor through parsing to the field limits. Both directions
 * require the given user as owner and report trouble as a text in an optional error string, while
 * preparing the directory ends in a failure code.
 */
#include "zendrift-native/Agent/Record.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>

#include "Support/JsonFields.hpp"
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

namespace {

// A check of a record field: within [low, high], and even where asked.
auto agentRecordRange(std::int64_t low, std::int64_t high, bool even = false) {
    return [=](std::int64_t v) {
        if (v < low || v > high || (even && v % 2 != 0)) json::fail("超出范围");
    };
}

}  // namespace

// Both toJson and agentRecordFromJson walk this list, so a new field is added here once for both
// directions.
template <class Self, class Field>
void OVRecoveryAgentRecord::fields(Self& self, Field&& field) {
    field("pid", self.pid, agentRecordRange(1, 2147483647));
    field("displayID", self.displayID, agentRecordRange(1, 4294967295LL));
    // A width of 1921 lies within the range and is still refused on reading, because it is odd.
    field("width", self.width, agentRecordRange(640, 4096, true));
    field("height", self.height, agentRecordRange(480, 4096, true));
    field("serial", self.serial, agentRecordRange(0, 4294967295LL));
    field("version", self.version, agentRecordRange(1, 1));
}

Json OVRecoveryAgentRecord::toJson() const {
    return json::writeFields(*this);
}

bool OVIntegerInRange(const Json& value, std::int64_t low, std::int64_t high) {
    if (!value.is_number()) return false;
    if (value.is_number_integer() && !value.is_number_unsigned()) {
        const auto v = value.get<std::int64_t>();
        return v >= low && v <= high;
    }
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        // A negative high would turn into a huge unsigned limit, hence the test before the cast.
        // Once v is at most high it also fits a signed 64-bit integer, so the comparison with low
        // is exact.
        return high >= 0 && v <= static_cast<std::uint64_t>(high) && static_cast<std::int64_t>(v) >= low;
    }
    const double d = value.get<double>();
    // A number written as 1920.0 passes as 1920, while 1920.5 fails the floor test.
    return std::isfinite(d) && std::floor(d) == d && d >= static_cast<double>(low) && d <= static_cast<double>(high);
}

std::optional<OVRecoveryAgentRecord> agentRecordFromJson(const Json& object) {
    try {
        return json::readRecord<OVRecoveryAgentRecord>(object);
    } catch (const DecodeError&) {
        // Any key missing, of another type or out of range: no record.
        return std::nullopt;
    }
}

std::filesystem::path prepareAgentDirectory(const std::filesystem::path& directory, uid_t realUser) {
    try {
        const auto dir = files::ensureDirectory(directory);
        struct stat st {};
        // Checks the descriptor that was opened, not the path a second time. The empty Error only
        // has to reach the catch below, which supplies the failure code and text.
        if (::fstat(dir.fd(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != realUser) throw Error("");
    } catch (const Error&) {
        fail(FailureCode::agentStorageFailed, "无法准备备用屏幕进程的本用户目录");
    }
    return directory;
}

std::optional<OVRecoveryAgentRecord> OVRecoveryReadAgentRecord(const std::filesystem::path& directory, uid_t realUser,
                                                               std::string* error) {
    const std::string path = (directory / recordName).string();
    // O_NOFOLLOW refuses a symbolic link as the last path component, and O_NONBLOCK keeps the open
    // from hanging on a FIFO, which the regular-file test below then turns down.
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
        // The error test comes first, so the cast sees no negative count. A file of exactly 65536
        // bytes is still accepted; one byte more ends the read.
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
        // Not JSON: as invalid as a record that does not decode.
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
    // The mask takes in the set-id and sticky bits, so the mode must be exactly 0700: 0750 and
    // 01700 are both refused.
    if (::fstat(dir->fd(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != realUser || (st.st_mode & 07777) != 0700) {
        setError(error, "备用屏幕目录不是当前用户的普通目录");
        return false;
    }
    try {
        // The inner handlers choose the error text and rethrow; the outer one turns the exception
        // into false.
        auto staged = [&] {
            try {
                return dir->stage(recordName, bytes);
            } catch (const FileError& e) {
                // Refused at creation, or lost while writing.
                const bool created = e.kind() == FileError::Kind::io && e.errorNumber() != EACCES &&
                                     e.errorNumber() != EROFS && e.errorNumber() != EDQUOT;
                // An io error with ENOSPC yields the incomplete-write text, one with EACCES the
                // cannot-create text.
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
    // Looks at what the name now holds, without following a link. The replacement has already
    // happened, so false from this step does not mean that the earlier record is still there.
    if (::fstatat(dir->fd(), recordName, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != realUser || (st.st_mode & 07777) != 0600) {
        setError(error, "备用屏幕状态文件权限或类型不符合要求");
        return false;
    }
    return true;
}

// The stored serial is compared with the separate argument, not with expected.serial; the
// recovering client relies on this and leaves that member 0.
bool OVRecoveryAgentRecordMatches(const OVRecoveryAgentRecord& read, const OVRecoveryAgentRecord& expected,
                                  std::uint32_t serial) {
    return read.version == 1 && read.pid == expected.pid && read.displayID == expected.displayID &&
           read.width == expected.width && read.height == expected.height &&
           read.serial == static_cast<std::int64_t>(serial);
}

}  // namespace zd::native
