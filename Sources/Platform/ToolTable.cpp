/*
 * Finds the program for a logical tool path in a fixed table: an executable system candidate comes
 * first, then the bundle's shim, and otherwise the path itself comes back.
 */
#include "Platform/ToolTable.hpp"

#include <unistd.h>

#include <array>

#include "Platform/Paths.hpp"

namespace zd::tools {

namespace {

struct Entry {
    std::string_view logical;
    // The first of these that is executable, tried in order.
    std::array<std::string_view, 2> system;
    // Else this shim under "Contents/Resources/Tools" of the bundle.
    std::string_view shim;
};

// Empty candidates stand for "no system tool" and are turned down by executable(); an empty shim
// means the bundle has none.
constexpr std::array entries{
    Entry{netcat, {"/usr/bin/nc", "/bin/nc"}, ""},
    Entry{systemProfiler, {"", ""}, "system_profiler"},
    Entry{applicationOpener, {"", ""}, "open"},
    Entry{powerManager, {"", ""}, "pmset"},
    Entry{firewall, {"", ""}, "socketfilterfw"},
    Entry{registry, {"", ""}, "ioreg"},
    Entry{jobService, {"", ""}, "launchctl"},
    Entry{diskEncryption, {"", ""}, "fdesetup"},
    Entry{administratorScriptRunner, {"", ""}, "osascript"},
    Entry{systemConfiguration, {"", ""}, "scutil"},
};

bool executable(const std::filesystem::path& p) { return !p.empty() && ::access(p.c_str(), X_OK) == 0; }

}  // namespace

std::filesystem::path resolve(std::string_view logicalPath, const std::optional<std::filesystem::path>& bundle) {
    for (const auto& e : entries) {
        if (e.logical != logicalPath) continue;
        for (auto candidate : e.system)
            if (executable(std::filesystem::path(candidate))) return std::filesystem::path(candidate);
        // The shim is not checked for existence. With the bundle "/opt/x", "/usr/bin/pmset" gives
        // "/opt/x/Contents/Resources/Tools/pmset".
        if (!e.shim.empty() && bundle) return *bundle / "Contents" / "Resources" / "Tools" / std::string(e.shim);
        // A known tool with neither a candidate nor a usable shim is treated like an unknown path.
        break;
    }
    return std::filesystem::path(logicalPath);
}

std::filesystem::path resolve(std::string_view logicalPath) { return resolve(logicalPath, bundleRoot()); }

}  // namespace zd::tools
