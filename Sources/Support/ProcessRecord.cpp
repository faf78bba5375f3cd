/*
 * Builds a process record from the stat and status files under /proc, and uses it to tell whether
 * a process seen earlier is still there. Both files are read whole before parsing starts. A record
 * comes back only when each required part parsed; otherwise the result is empty and the caller's
 * error holds the reason. The liveness check reads a fresh record and compares it with the pid and
 * start ticks the caller kept.
 */
#include "Support/ProcessRecord.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <string_view>

namespace zd {

namespace {

// Small /proc files: one read is enough, but loop for safety.
bool readSmallFile(const std::string& path, std::string& out, int& error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        // A missing /proc entry means the process is gone, hence ESRCH rather than ENOENT.
        error = errno == ENOENT ? ESRCH : errno;
        return false;
    }
    char buffer[4096];
    out.clear();
    while (out.size() < 64 * 1024) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errno == ENOENT ? ESRCH : errno;
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return true;
}

template <class T>
bool number(std::string_view text, T& out) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    // Trailing characters fail too: "12x" parses as 12 but stops short of the end. Empty text also
    // fails.
    return ec == std::errc() && end == text.data() + text.size();
}

// Counts from zero, treats a run of blanks as one separator, and gives an empty view when the line
// has too few fields.
std::string_view field(std::string_view line, std::size_t index) {
    std::size_t i = 0;
    while (true) {
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        if (line.empty()) return {};
        std::size_t end = 0;
        while (end < line.size() && line[end] != ' ' && line[end] != '\t' && line[end] != '\n') ++end;
        if (i == index) return line.substr(0, end);
        line.remove_prefix(end);
        ++i;
    }
}

}  // namespace

std::optional<ProcessRecord> readProcessRecord(pid_t pid, int* error) {
    int ignored = 0;
    int& err = error ? *error : ignored;
    err = 0;
    if (pid <= 0) {
        err = EINVAL;
        return std::nullopt;
    }
    const std::string base = "/proc/" + std::to_string(pid);
    std::string stat, status;
    if (!readSmallFile(base + "/stat", stat, err) || !readSmallFile(base + "/status", status, err)) {
        return std::nullopt;
    }
    ProcessRecord record;
    // "pid (name) state …": the name may hold blanks and parentheses, so go by the last ')'.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) {
        err = EIO;
        return std::nullopt;
    }
    const std::string_view rest = std::string_view(stat).substr(close + 1);
    const auto state = field(rest, 0);
    // The state is the line's third field and index 0 here, so index 19 is the twenty-second, the
    // start time.
    if (state.size() != 1 || !number(field(rest, 19), record.startTicks)) {
        err = EIO;
        return std::nullopt;
    }
    record.state = state[0];

    bool haveGroup = false, haveUsers = false;
    std::string_view lines(status);
    while (!lines.empty()) {
        const auto end = lines.find('\n');
        const std::string_view line = lines.substr(0, end);
        lines = end == std::string_view::npos ? std::string_view() : lines.substr(end + 1);
        if (line.starts_with("Tgid:")) {
            haveGroup = number(field(line.substr(5), 0), record.pid);
        } else if (line.starts_with("Uid:")) {
            // Real comes first, then effective: "Uid: 1000 0 0 0" gives 1000 and 0.
            haveUsers = number(field(line.substr(4), 0), record.realUser) &&
                        number(field(line.substr(4), 1), record.effectiveUser);
        }
    }
    if (!haveGroup || !haveUsers) {
        err = EIO;
        return std::nullopt;
    }
    return record;
}

bool processIsRunning(pid_t pid, std::uint64_t startTicks) {
    const auto record = readProcessRecord(pid);
    // Any read failure counts as not running, and a thread identifier fails the pid comparison.
    return record && record->pid == pid && !record->isZombie() && record->startTicks == startTicks;
}

long clockTicksPerSecond() {
    static const long ticks = [] {
        const long t = ::sysconf(_SC_CLK_TCK);
        return t > 0 ? t : 100;
    }();
    return ticks;
}

}  // namespace zd
