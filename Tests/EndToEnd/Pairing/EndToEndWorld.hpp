#pragma once

// The programs of the bundle together on one machine, in real mode over the simulated world
// (display world with one Sidecar iPad, the settings application, power, session) under private
// storage, configuration, simulation and system folders, inside the screen-sharing server's
// network namespace: the headless controller (or the application itself), the control tool, and
// the bridges the service script installs into the private system root and starts as plain
// processes. Everything the test starts ends with it.

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ControllerCore/Storage/ControllerStorage.hpp"
#include "Platform/HostNames.hpp"
#include "SimWorld/Accessibility.hpp"
#include "SimWorld/Bluetooth.hpp"
#include "SimWorld/DisplayWorld.hpp"
#include "SimWorld/Power.hpp"
#include "SimWorld/Session.hpp"
#include "SimWorld/Settings.hpp"
#include "SimWorld/SimStore.hpp"
#include "SimWorld/SystemJobs.hpp"
#include "SimWorld/WiFi.hpp"
#include "Support/Json.hpp"
#include "Support/SafeFile.hpp"
#include "Tests/Fixtures/ChildProgram.hpp"
#include "Tests/Fixtures/Configurations.hpp"
#include "Tests/Fixtures/PrivateFolder.hpp"
#include "Tests/Fixtures/PrivateHosts.hpp"
#include "Tests/Fixtures/ScreenSharingServer.hpp"
#include "Tests/ZendriftController/ControlService/SimulatedWorld.hpp"
#include "UCPreferencesBridge/UCPreferencesBridge.hpp"

namespace zd::testing {

class EndToEndWorld : public ::testing::Test {
protected:
    static core::Configuration worldConfiguration() { return controller::testing::worldConfiguration(); }

    EndToEndWorld() {
        sim::registerBuiltInServices();
        controller::testing::prepareSimulatedWorld(store, storageRoot());
        store.put(sim::AuthorizationState{"approve", 0});
        // The Universal Control framework the preferences reader finds in the system root.
        const auto framework = systemRoot() / ucprefs::frameworkRelativePath;
        std::filesystem::create_directories(framework.parent_path());
        std::filesystem::copy_file(ZD_UC_SIM_FRAMEWORK, framework);
    }
    ~EndToEndWorld() override {
        stopController();
        // The jobs the service script started.
        std::error_code missing;
        for (const auto& entry : std::filesystem::directory_iterator(simRoot(), missing)) {
            if (entry.path().filename().string().rfind("job-", 0) != 0) continue;
            const auto pid = std::stoi(files::readFileIfExists(entry.path(), 64).value_or("0"));
            if (pid > 0) ::kill(pid, SIGKILL);
        }
    }

    // Skips where the namespaces cannot be had; afterwards this thread and what it starts are
    // inside the screen-sharing server's network and see the Mac's ".local" name on loopback.
    bool enterWorld() {
        if (server.unavailable()) {
            reason = ScreenSharingServer::whyUnavailable;
            return false;
        }
        if (!server.running()) return false;
        inside.emplace(server.enter());
        hosts = std::make_unique<PrivateHosts>(folder.path() / "hosts",
                                               std::vector<std::string>{platform::shortHostName() + ".local"});
        if (!hosts->ready()) {
            reason = hosts->whyNot();
            return false;
        }
        return true;
    }

    std::map<std::string, std::string> environment() const {
        return {{"XDG_DATA_HOME", dataHome().string()},
                {"XDG_CONFIG_HOME", (folder.path() / "c").string()},
                {"XDG_RUNTIME_DIR", folder.path().string()},
                {"ZENDRIFT_SIM_ROOT", simRoot().string()},
                {"ZENDRIFT_SIM_TOOL", ZD_SIM_TOOL},
                {"ZENDRIFT_SYSTEM_ROOT", systemRoot().string()},
                {"ZENDRIFT_BUNDLE_ROOT", ZD_BUNDLE_DIR},
                {"ZENDRIFT_ALLOW_SOFTWARE_ENCODER", "1"},
                {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus"},
                {"QT_QPA_PLATFORM", "offscreen"}};
    }

    // Starts the controller and waits for its "started" line.
    void startController(std::map<std::string, std::string> extra = {}) {
        auto env = environment();
        for (auto& [k, v] : extra) env[k] = v;
        controller = std::make_unique<Program>(ZD_HEADLESS_CONTROLLER, std::vector<std::string>{}, env);
        ASSERT_TRUE(waitForLine("\"started\"")) << controller->readLines(0) << controller->wait(std::chrono::seconds(1)).err;
    }
    void stopController() {
        if (!controller) return;
        controller->signal(SIGTERM);
        stopped = controller->wait(std::chrono::seconds(20));
        controller.reset();
    }
    // The first line of the controller's output after the last one found that holds `needle` and
    // satisfies `also`, waiting for it.
    std::optional<Json> waitForLine(const std::string& needle, const std::function<bool(const Json&)>& also = {},
                                    std::chrono::seconds limit = std::chrono::seconds(60)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        std::size_t lines = 0;
        while (true) {
            const auto& out = controller->readLines(lines + 1, std::chrono::milliseconds(200));
            std::size_t start = 0, n = 0;
            for (auto at = out.find('\n'); at != std::string::npos; at = out.find('\n', start)) {
                const auto line = out.substr(start, at - start);
                start = at + 1;
                ++n;
                if (n <= seen || line.find(needle) == std::string::npos) continue;
                const auto parsed = json::parse(line);
                if (also && !also(parsed)) continue;
                seen = n;
                return parsed;
            }
            lines = n;
            if (std::chrono::steady_clock::now() > end || controller->finished()) return std::nullopt;
        }
    }

    // The control tool of the bundle, as a person runs it.
    static ProgramOutput controlTool(const std::vector<std::string>& arguments,
                                     const std::map<std::string, std::string>& env) {
        const auto path = std::filesystem::path(ZD_BUNDLE_DIR) / "Contents" / "MacOS" / "zendriftctl";
        Program program(path.string(), arguments, env);
        return program.wait(std::chrono::seconds(150));
    }

    std::filesystem::path dataHome() const { return folder.path() / "d"; }
    std::filesystem::path storageRoot() const { return dataHome() / "Zendrift Controller"; }
    std::filesystem::path simRoot() const { return folder.path() / "sim"; }
    std::filesystem::path systemRoot() const { return folder.path() / "sys"; }
    std::filesystem::path wirelessSupport() const {
        return systemRoot() / "Library" / "Application Support" / "Zendrift Wireless";
    }
    std::filesystem::path registryFolder() const { return wirelessSupport() / "devices"; }

    bool targetConnected() const {
        for (const auto& d : store.get<sim::DisplayWorldState>().sidecar.devices)
            if (d.identifier == worldConfiguration().deviceID) return d.connected;
        return false;
    }

    PrivateFolder folder{"zde"};
    sim::SimStore store{folder.path() / "sim"};
    ScreenSharingServer server;
    std::optional<ScreenSharingServer::Inside> inside;
    std::unique_ptr<PrivateHosts> hosts;
    std::string reason;
    std::unique_ptr<Program> controller;
    std::size_t seen = 0;
    ProgramOutput stopped;
};

}  // namespace zd::testing
