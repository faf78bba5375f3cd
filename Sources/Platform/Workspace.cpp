/*
 * Opens locations, starts desktop settings programs and reveals files, either by recording the
 * request in the simulation store or by acting on the real desktop. openURL and
 * revealInFileManager ask simulated() first and return from that branch, so neither starts a
 * program nor calls D-Bus in a simulation. openDesktopSettings instead works from the
 * environment's desktop names and search path. Real programs are launched through ProcessHandle on
 * the caller's executor, and revealing tries the file manager over D-Bus before it falls back to
 * xdg-open on the parent folder.
 */
#include "Platform/Workspace.hpp"

#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>

#include "Platform/ChildProcess.hpp"
#include "Platform/ProcessHandle.hpp"
#include "SimWorld/Settings.hpp"
#include "SimWorld/SimStore.hpp"
#include "SimWorld/Workspace.hpp"

namespace zd::platform {

namespace {

// Only an absolute path turns the simulation on; an unset, empty or relative value means the real
// desktop.
bool simulated() {
    const char* root = std::getenv("ZENDRIFT_SIM_ROOT");
    return root && root[0] == '/';
}

// Hands the location to xdg-open, reaped when it ends so a long-running program leaves no zombie:
// its watch on the executor keeps the handle until then.
bool workspaceOpenExternally(const std::string& location, const asio::any_io_executor& watcher) {
    if (!watcher) return false;
    try {
        SpawnOptions options;
        options.executable = "/usr/bin/xdg-open";
        options.arguments = {location};
        options.ownSession = true;
        (void)ProcessHandle::launch(options, watcher, watcher);
        // True says that the launch did not throw, not that xdg-open found a program for the
        // location.
        return true;
    } catch (const LaunchError&) {
        return false;
    }
}

// The desktops' settings programs by pane. GNOME's and KDE's also open their remote desktop page;
// XFCE has none.
struct DesktopSettingsEntry {
    // Compared without regard to case, while pane must match the text after the scheme exactly.
    std::string_view desktop;
    std::string_view pane;
    std::string_view program;
    // Empty when the program is started without arguments; no empty argument is passed then.
    std::string_view argument;
};
constexpr std::string_view workspaceDisplaysPane = "com.apple.Displays-Settings.extension";
constexpr std::string_view workspaceSharingPane = "com.apple.Sharing-Settings.extension";
constexpr DesktopSettingsEntry desktopSettings[] = {
    {"GNOME", workspaceDisplaysPane, "gnome-control-center", "display"},
    {"GNOME", workspaceSharingPane, "gnome-control-center", "sharing"},
    {"KDE", workspaceDisplaysPane, "systemsettings", "kcm_kscreen"},
    {"KDE", workspaceSharingPane, "krfb", ""},
    {"XFCE", workspaceDisplaysPane, "xfce4-display-settings", ""},
};

// The size test comes first because std::equal reads as many characters from b as a has. The casts
// are needed since std::tolower is undefined for negative char values.
bool workspaceSameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// The parts of a list separated by `separator`, empty ones left out.
std::vector<std::string_view> workspaceParts(std::string_view list, char separator) {
    // The parts are views into the list, so the caller's text must outlive them. "a::b" gives "a"
    // and "b".
    std::vector<std::string_view> out;
    while (!list.empty()) {
        const auto end = list.find(separator);
        const auto part = list.substr(0, end);
        if (!part.empty()) out.push_back(part);
        // Must come before the removal below: for the last part end is npos, and end + 1 would
        // wrap to 0, remove nothing and loop forever.
        if (end == std::string_view::npos) break;
        list.remove_prefix(end + 1);
    }
    return out;
}

// The program in the first folder of the search path that holds it as an executable file; only
// absolute folders count, so the current folder is never searched.
std::optional<std::filesystem::path> workspaceFind(std::string_view name, std::string_view searchPath) {
    for (const auto folder : workspaceParts(searchPath, ':')) {
        const std::filesystem::path candidate = std::filesystem::path(folder) / name;
        std::error_code ec;
        // With the error_code form a folder that cannot be examined counts as not holding the
        // program, and the search goes on to the next one.
        if (candidate.is_absolute() && std::filesystem::is_regular_file(candidate, ec) &&
            ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return std::nullopt;
}

// org.freedesktop.FileManager1.ShowItems on the session bus.
bool workspaceShowItem(const std::string& url) {
    sd_bus* bus = nullptr;
    if (sd_bus_open_user(&bus) < 0) return false;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    // The signature "ass" is an array of strings followed by a string: 1 is the array's length,
    // the URL its only element, and the last, empty string the startup id.
    const int rc = sd_bus_call_method(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                      "org.freedesktop.FileManager1", "ShowItems", &error, &reply, "ass", 1,
                                      url.c_str(), "");
    // The result code is already kept in rc, so everything can be released on success and failure
    // alike; reply may still be null here, which the unref accepts.
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_flush_close_unref(bus);
    return rc >= 0;
}

}  // namespace

bool openURL(std::string_view url, const asio::any_io_executor& watcher) {
    const bool settingsPage = url.starts_with(settingsScheme);
    if (simulated()) {
        sim::registerBuiltInServices();
        try {
            const auto store = sim::SimStore::fromEnvironment();
            store.modify<sim::WorkspaceState>([&](sim::WorkspaceState& s) {
                s.opened.emplace_back(url);
                // The new location is added first and the oldest dropped after, so a full list
                // keeps its length and its newest entries.
                if (s.opened.size() > sim::WorkspaceState::maximumKept) s.opened.erase(s.opened.begin());
            });
            if (settingsPage) {
                store.modify<sim::UniversalControlState>([&](sim::UniversalControlState& s) {
                    s.running = true;
                    s.page = std::string(url);
                });
            }
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }
    if (settingsPage) return false;
    return workspaceOpenExternally(std::string(url), watcher);
}

std::optional<SettingsProgram> desktopSettingsProgram(std::string_view url, std::string_view desktops,
                                                      std::string_view searchPath) {
    if (!url.starts_with(settingsScheme)) return std::nullopt;
    const auto pane = url.substr(settingsScheme.size());
    // The user's order of desktops decides, not the table's. For "ubuntu:GNOME" and the Displays
    // pane, "ubuntu" matches no row and "GNOME" then gives gnome-control-center with "display". A
    // matching row whose program is not found does not end the search.
    for (const auto desktop : workspaceParts(desktops, ':')) {
        for (const auto& e : desktopSettings) {
            if (e.pane != pane || !workspaceSameName(e.desktop, desktop)) continue;
            if (auto program = workspaceFind(e.program, searchPath)) {
                SettingsProgram found{std::move(*program), {}};
                if (!e.argument.empty()) found.arguments.emplace_back(e.argument);
                return found;
            }
        }
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> openDesktopSettings(std::string_view url, const asio::any_io_executor& watcher) {
    if (!watcher) return std::nullopt;
    const char* desktops = std::getenv("XDG_CURRENT_DESKTOP");
    const char* searchPath = std::getenv("PATH");
    // An unset variable becomes an empty text, because a string_view must not be built from a null
    // pointer; without desktops or folders nothing is found.
    auto found = desktopSettingsProgram(url, desktops ? desktops : "", searchPath ? searchPath : "");
    if (!found) return std::nullopt;
    try {
        SpawnOptions options;
        options.executable = found->program;
        options.arguments = std::move(found->arguments);
        options.ownSession = true;
        (void)ProcessHandle::launch(options, watcher, watcher);
        // Only the arguments were moved out above; the program path was copied, so it is still
        // whole here.
        return found->program;
    } catch (const LaunchError&) {
        return std::nullopt;
    }
}

std::string fileURL(const std::filesystem::path& item) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string url = "file://";
    // The path is normalized by its text alone, without resolving links: "/a/./b/../c" becomes
    // "/a/c". Bytes are taken as unsigned so that the shift below gives an index from 0 to 15: a
    // space (0x20) becomes "%20", and the byte 0xC3 becomes "%C3".
    for (const unsigned char c : std::filesystem::absolute(item).lexically_normal().string()) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '.' || c == '_' || c == '~' || c == '/';
        if (plain) {
            url += static_cast<char>(c);
        } else {
            url += '%';
            url += hex[c >> 4];
            url += hex[c & 15];
        }
    }
    return url;
}

bool revealInFileManager(const std::filesystem::path& item, const asio::any_io_executor& watcher) {
    if (simulated()) {
        sim::registerBuiltInServices();
        try {
            sim::SimStore::fromEnvironment().modify<sim::WorkspaceState>([&](sim::WorkspaceState& s) {
                // The path is recorded as the caller gave it, neither made absolute nor encoded as
                // the real branch does.
                s.revealed.push_back(item.string());
                if (s.revealed.size() > sim::WorkspaceState::maximumKept) s.revealed.erase(s.revealed.begin());
            });
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }
    if (workspaceShowItem(fileURL(item))) return true;
    return workspaceOpenExternally(fileURL(std::filesystem::absolute(item).parent_path()), watcher);
}

}  // namespace zd::platform
