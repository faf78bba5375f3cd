#include "Platform/Workspace.hpp"

#include <systemd/sd-bus.h>

#include <cstdlib>
#include <string>

#include "Platform/ChildProcess.hpp"
#include "Platform/ProcessHandle.hpp"
#include "SimWorld/Settings.hpp"
#include "SimWorld/SimStore.hpp"
#include "SimWorld/Workspace.hpp"

namespace zd::platform {

namespace {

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
        return true;
    } catch (const LaunchError&) {
        return false;
    }
}

// org.freedesktop.FileManager1.ShowItems on the session bus.
bool workspaceShowItem(const std::string& url) {
    sd_bus* bus = nullptr;
    if (sd_bus_open_user(&bus) < 0) return false;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    const int rc = sd_bus_call_method(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                      "org.freedesktop.FileManager1", "ShowItems", &error, &reply, "ass", 1,
                                      url.c_str(), "");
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

std::string fileURL(const std::filesystem::path& item) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string url = "file://";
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
