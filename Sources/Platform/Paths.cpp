/*
 * Works out the user, system and bundle folders from environment variables, with fixed defaults,
 * and finds the enclosing bundle by walking up from the running executable. Nothing is kept
 * between calls, so a changed variable shows in the next answer.
 */
#include "Platform/Paths.hpp"

#include <cstdlib>
#include <string_view>
#include <system_error>

#include "Support/SafeFile.hpp"

namespace zd {

namespace fs = std::filesystem;

namespace {
std::optional<fs::path> absoluteFromEnvironment(const char* name) {
    const char* value = std::getenv(name);
    // An empty or relative value counts as unset, so the callers fall back to the home directory.
    if (!value || value[0] != '/') return std::nullopt;
    return fs::path(value);
}
}  // namespace

fs::path userApplicationSupportDirectory() {
    if (auto data = absoluteFromEnvironment("XDG_DATA_HOME")) return *data;
    return files::homeDirectory() / ".local" / "share";
}

fs::path userConfigurationDirectory() {
    if (auto config = absoluteFromEnvironment("XDG_CONFIG_HOME")) return *config;
    return files::homeDirectory() / ".config";
}

fs::path systemRoot() {
    const char* root = std::getenv("ZENDRIFT_SYSTEM_ROOT");
    return root && root[0] != '\0' ? fs::path(root) : fs::path("/");
}

fs::path systemApplicationSupportDirectory() {
    return systemRoot() / "Library" / "Application Support";
}

fs::path systemJobDirectory() {
    return systemRoot() / "Library" / "LaunchDaemons";
}

fs::path executablePath() {
    std::error_code error;
    auto path = fs::read_symlink("/proc/self/exe", error);
    // An empty path on failure makes the walk in bundleRootContaining end at once with no bundle.
    return error ? fs::path() : path;
}

std::optional<fs::path> bundleRoot() {
    if (const char* root = std::getenv("ZENDRIFT_BUNDLE_ROOT"); root && root[0] != '\0') return fs::path(root);
    return bundleRootContaining(executablePath());
}

std::optional<fs::path> bundleRootContaining(const fs::path& executable) {
    fs::path below;  // the component just under the candidate
    // For /opt/Z.app/Contents/MacOS/z the walk visits MacOS, Contents and then Z.app, where
    // `below` is "Contents". It stops at "/", which has no relative part.
    for (fs::path folder = executable.parent_path(); folder.has_relative_path(); folder = folder.parent_path()) {
        const std::string name = folder.filename().string();
        // The length test rules out a folder named just ".app".
        if (name.size() > 4 && std::string_view(name).ends_with(".app") && below == "Contents") return folder;
        below = folder.filename();
    }
    return std::nullopt;
}

fs::path controllerExecutable(const fs::path& bundle) {
    return bundle / "Contents" / "MacOS" / "zendrift-controller";
}

}  // namespace zd
