#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <ostream>
#include <optional>
#include <string>

#include "Shared/Pairing/PairingRegistryStore.hpp"
#include "Support/SafeFile.hpp"
#include "Tests/Fixtures/FileChecks.hpp"
#include "Tests/Shared/Pairing/RegistryFixtures.hpp"

namespace zd::shared {
inline void PrintTo(const RegistryStoreFailure& f, std::ostream* os) { *os << f.what(); }
}  // namespace zd::shared

namespace zd::shared::testing {

namespace fs = std::filesystem;

inline constexpr uid_t nobodyID = 65534;

inline void plant(const fs::path& p, const std::string& content, mode_t mode = 0600) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
    ::chmod(p.c_str(), mode);
}

// Every entry of a folder with its type, mode and content: what a rejected call must leave alone.
inline std::map<std::string, std::string> folderState(const fs::path& folder) {
    std::map<std::string, std::string> state;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        struct stat st {};
        ::lstat(entry.path().c_str(), &st);
        std::string value = std::to_string(st.st_mode) + ":" + std::to_string(st.st_uid);
        if (S_ISREG(st.st_mode)) value += ":" + zd::testing::contentOf(entry.path());
        if (S_ISLNK(st.st_mode)) value += ":" + fs::read_symlink(entry.path()).string();
        state[entry.path().filename().string()] = value;
    }
    return state;
}

// The store's failure, its registry failure, or nothing when the call returned.
struct Thrown {
    std::optional<RegistryStoreFailure> store;
    std::optional<RegistryFailureCase> registry;
};
template <class F>
Thrown thrownBy(F&& f) {
    try {
        std::forward<F>(f)();
    } catch (const RegistryStoreFailure& e) {
        return {e, std::nullopt};
    } catch (const PairingRegistry::Failure& e) {
        return {std::nullopt, e.kind()};
    }
    return {};
}
template <class F>
std::optional<RegistryStoreFailure> storeFailure(F&& f) {
    return thrownBy(std::forward<F>(f)).store;
}

inline RegistryStoreFailure directoryUntrusted(RegistryDirectoryProblem p) {
    return RegistryStoreFailure::directoryUntrusted(p);
}
inline RegistryStoreFailure fileUntrusted(RegistryFileProblem p) { return RegistryStoreFailure::fileUntrusted(p); }
inline RegistryStoreFailure storeCase(RegistryStoreFailure::Case c) { return RegistryStoreFailure(c); }

// A registry directory "devices" (0700) beside a valid shared pairing record, in a private folder.
class RegistryFolder {
public:
    RegistryFolder() : tmp_(files::TemporaryDirectory::create("zendrift-test-")) {
        files::ensureDirectory(devices());
        plant(pairingURL(), pairing().encoded());
    }

    const fs::path& root() const { return tmp_.path(); }
    fs::path devices() const { return root() / "devices"; }
    fs::path pairingURL() const { return root() / "pairing.json"; }
    fs::path registryPath() const { return devices() / "registry.json"; }
    fs::path markerPath() const { return devices() / "migrated"; }

    static WirelessPairing pairing() { return WirelessPairing{registryMacID, Data(32, 0x5A)}; }
    PairingRegistryStore store(PairingRegistryStore::Hooks hooks = {}) const {
        return PairingRegistryStore(devices(), ::getuid(), std::move(hooks));
    }

    void writeRegistry(const PairingRegistry& r) const { plant(registryPath(), r.encoded()); }

private:
    files::TemporaryDirectory tmp_;
};

// Runs a check as an unprivileged user. As root (as in CI) it runs in a forked child that drops to
// nobody and reports through its exit status; otherwise in this process as the current user.
inline int runUnprivileged(const std::function<int()>& check) {
    if (::geteuid() != 0) return check();
    const pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(nobodyID) != 0 || ::setuid(nobodyID) != 0) ::_exit(100);
        ::_exit(check());
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// A folder the unprivileged user of runUnprivileged owns and can reach. As root it has to live
// where nobody can traverse the path: a fresh mkdtemp folder (unguessable, 0700) in /tmp.
class UnprivilegedFolder {
public:
    UnprivilegedFolder() {
        if (::geteuid() != 0) {
            tmp_.emplace(files::TemporaryDirectory::create("zendrift-test-"));
            path_ = tmp_->path();
            uid_ = ::geteuid();
            return;
        }
        char pattern[] = "/tmp/zendrift-test-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) std::abort();
        path_ = pattern;
        uid_ = nobodyID;
        give(path_);
    }
    ~UnprivilegedFolder() {
        if (!tmp_) {
            std::error_code ignored;
            fs::remove_all(path_, ignored);
        }
    }
    UnprivilegedFolder(const UnprivilegedFolder&) = delete;
    UnprivilegedFolder& operator=(const UnprivilegedFolder&) = delete;

    const fs::path& path() const { return path_; }
    uid_t uid() const { return uid_; }
    // Hands an entry made by this process to the unprivileged user.
    void give(const fs::path& p) const {
        if (::geteuid() == 0 && ::lchown(p.c_str(), nobodyID, nobodyID) != 0) std::abort();
    }

private:
    std::optional<files::TemporaryDirectory> tmp_;
    fs::path path_;
    uid_t uid_ = 0;
};

}  // namespace zd::shared::testing
