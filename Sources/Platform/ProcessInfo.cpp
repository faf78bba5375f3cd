#include "Platform/ProcessInfo.hpp"

#include <plist/plist.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "Platform/Paths.hpp"
#include "Support/SafeFile.hpp"

namespace zd {

namespace {
constexpr std::size_t maxArgumentBytes = 4 * 1024 * 1024;
constexpr std::size_t maxInfoPlistBytes = 1024 * 1024;

// getpid is a system call, dear on a virtual machine, and the journal asks for it on every line.
// A forked child forgets the parent's number before it runs any of our code.
std::atomic<int> cachedProcessIdentifier{0};
void forgetProcessIdentifier() { cachedProcessIdentifier.store(0, std::memory_order_relaxed); }
}  // namespace

bool awaitOnlyThread(double seconds) {
    const auto threads = [] {
        std::size_t count = 0;
        std::error_code gone;
        for (std::filesystem::directory_iterator it("/proc/self/task", gone), end; !gone && it != end; it.increment(gone))
            ++count;
        return count;
    };
    // Nothing tells of a thread's leaving but its entry going.
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (threads() > 1) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

std::vector<std::string> processArguments() {
    std::vector<std::string> out;
    std::optional<std::string> raw;
    try {
        // By number: "/proc/self" is a link, which the guarded reader will not follow.
        raw = files::readFileIfExists("/proc/" + std::to_string(::getpid()) + "/cmdline", maxArgumentBytes);
    } catch (const FileError&) {
        return out;
    }
    if (!raw) return out;
    // NUL-terminated arguments, one after another.
    std::size_t start = 0;
    while (start < raw->size()) {
        const std::size_t end = raw->find('\0', start);
        if (end == std::string::npos) {
            out.push_back(raw->substr(start));
            break;
        }
        out.push_back(raw->substr(start, end - start));
        start = end + 1;
    }
    return out;
}

int processIdentifier() {
    int pid = cachedProcessIdentifier.load(std::memory_order_relaxed);
    if (pid != 0) return pid;
    static const bool forgetsInChildren = ::pthread_atfork(nullptr, nullptr, forgetProcessIdentifier) == 0;
    pid = static_cast<int>(::getpid());
    if (forgetsInChildren) cachedProcessIdentifier.store(pid, std::memory_order_relaxed);
    return pid;
}

namespace {

// One value of the bundle's information dictionary, handed to `read` while the parsed dictionary
// lives; absent when there is no bundle, no readable dictionary or no such key.
template <class T, class Read>
std::optional<T> bundleInfoValue(const std::string& key, Read read) {
    const auto root = bundleRoot();
    if (!root) return std::nullopt;
    std::optional<std::string> text;
    try {
        text = files::readFileIfExists(*root / "Contents" / "Info.plist", maxInfoPlistBytes);
    } catch (const FileError&) {
        return std::nullopt;
    }
    if (!text || text->empty()) return std::nullopt;

    plist_t parsed = nullptr;
    plist_from_memory(text->data(), static_cast<uint32_t>(text->size()), &parsed);
    const std::unique_ptr<void, decltype(&plist_free)> info(parsed, &plist_free);
    if (!parsed || plist_get_node_type(parsed) != PLIST_DICT) return std::nullopt;
    plist_t node = plist_dict_get_item(parsed, key.c_str());
    if (!node) return std::nullopt;
    return read(node);
}

}  // namespace

std::optional<std::string> bundleInfoString(const std::string& key) {
    return bundleInfoValue<std::string>(key, [](plist_t node) -> std::optional<std::string> {
        if (plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
        char* value = nullptr;
        plist_get_string_val(node, &value);
        if (!value) return std::nullopt;
        std::string text(value);
        std::free(value);
        return text;
    });
}

std::optional<bool> bundleInfoBoolean(const std::string& key) {
    return bundleInfoValue<bool>(key, [](plist_t node) -> std::optional<bool> {
        if (plist_get_node_type(node) != PLIST_BOOLEAN) return std::nullopt;
        uint8_t value = 0;
        plist_get_bool_val(node, &value);
        return value != 0;
    });
}

std::optional<std::string> bundleIdentifier() { return bundleInfoString("CFBundleIdentifier"); }

namespace {

constexpr std::size_t osReleaseMaxBytes = 64 * 1024;

// One assignment's value in the shell-like os-release syntax: quoted with " or ', where inside
// double quotes a backslash escapes the next character.
std::string osReleaseValue(std::string_view raw) {
    std::string out;
    char quote = 0;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (quote == 0 && (c == '"' || c == '\'')) {
            quote = c;
        } else if (c == quote) {
            quote = 0;
        } else if (c == '\\' && quote != '\'' && i + 1 < raw.size()) {
            out += raw[++i];
        } else {
            out += c;
        }
    }
    return out;
}

std::optional<std::string> osReleaseField(std::string_view text, std::string_view key) {
    std::optional<std::string> found;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        auto line = text.substr(start, end - start);
        start = end + 1;
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
        if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == '=')
            found = osReleaseValue(line.substr(key.size() + 1));
    }
    if (found && found->empty()) return std::nullopt;
    return found;
}

}  // namespace

std::string operatingSystemVersionString(std::string_view osRelease, std::string_view kernelRelease) {
    auto name = osReleaseField(osRelease, "PRETTY_NAME");
    if (!name) name = osReleaseField(osRelease, "NAME");
    std::string out = name.value_or("Linux");
    if (!kernelRelease.empty()) out += " (Kernel " + std::string(kernelRelease) + ")";
    return out;
}

std::string operatingSystemVersionString() {
    // /etc's copy wins; on most systems it is a link to the one in /usr/lib, which the guarded
    // reader does not follow, so that one is read instead.
    std::string text;
    for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
        try {
            if (auto read = files::readFileIfExists(path, osReleaseMaxBytes)) {
                text = std::move(*read);
                break;
            }
        } catch (const FileError&) {
            // This one cannot be read: the next is tried.
        }
    }
    struct utsname kernel {};
    const std::string release = ::uname(&kernel) == 0 ? kernel.release : "";
    return operatingSystemVersionString(text, release);
}

std::size_t raiseOpenFileLimit(std::size_t wanted) {
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return 0;
    const rlim_t target = files.rlim_max == RLIM_INFINITY ? wanted : std::min<rlim_t>(wanted, files.rlim_max);
    if (files.rlim_cur != RLIM_INFINITY && files.rlim_cur < target) {
        files.rlim_cur = target;
        if (::setrlimit(RLIMIT_NOFILE, &files) != 0) ::getrlimit(RLIMIT_NOFILE, &files);
    }
    return files.rlim_cur == RLIM_INFINITY ? wanted : static_cast<std::size_t>(files.rlim_cur);
}

}  // namespace zd
