#include "Platform/Workspace.hpp"

#include <cstdlib>
#include <string>
#include <thread>

#include "Platform/ChildProcess.hpp"
#include "SimWorld/Settings.hpp"
#include "SimWorld/SimStore.hpp"
#include "SimWorld/Workspace.hpp"

namespace zd::platform {

namespace {

bool simulated() {
    const char* root = std::getenv("ZENDRIFT_SIM_ROOT");
    return root && root[0] == '/';
}

}  // namespace

bool openURL(std::string_view url) {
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
    try {
        SpawnOptions options;
        options.executable = "/usr/bin/xdg-open";
        options.arguments = {std::string(url)};
        options.ownSession = true;
        // Reaped when it ends, so a long-running program leaves no zombie behind.
        std::thread([child = ChildProcess::spawn(options)]() mutable { child.reap(); }).detach();
        return true;
    } catch (const LaunchError&) {
        return false;
    }
}

}  // namespace zd::platform
