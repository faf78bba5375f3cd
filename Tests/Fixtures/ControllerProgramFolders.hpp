#pragma once

// The private folders a started controller program keeps its state in, the environment that
// points it there (no buses, the software encoder allowed, the Qt platform given), a finished
// demo set-up so that no sheet holds the control tool's requests back, and its journal as text.
//
//   zd::testing::ControllerProgramFolders folders("offscreen");
//   folders.writeFinishedDemo();
//   zd::testing::Program controller(ZD_CONTROLLER_PROGRAM, {"--demo"}, folders.environment());

#include <filesystem>
#include <map>
#include <string>

#include "ControllerCore/Model/Configuration.hpp"
#include "ControllerCore/Storage/ControllerStorage.hpp"
#include "Support/SafeFile.hpp"
#include "Tests/Fixtures/Configurations.hpp"
#include "Tests/Fixtures/PrivateFolder.hpp"

namespace zd::testing {

class ControllerProgramFolders {
public:
    // platform: the Qt platform plugin ("offscreen", or "xcb" on the display of $DISPLAY).
    explicit ControllerProgramFolders(std::string platform) : platform_(std::move(platform)) {}

    std::map<std::string, std::string> environment() const {
        std::map<std::string, std::string> e{{"QT_QPA_PLATFORM", platform_},
                                             {"XDG_DATA_HOME", (folder_.path() / "data").string()},
                                             {"XDG_CONFIG_HOME", (folder_.path() / "config").string()},
                                             {"XDG_RUNTIME_DIR", folder_.path().string()},
                                             {"ZENDRIFT_SIM_ROOT", (folder_.path() / "sim").string()},
                                             {"ZENDRIFT_SYSTEM_ROOT", (folder_.path() / "system").string()},
                                             {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus"},
                                             {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"},
                                             {"ZENDRIFT_ALLOW_SOFTWARE_ENCODER", "1"}};
        // Drawn without a GPU on a display of its own.
        if (platform_ == "xcb") e["QT_QUICK_BACKEND"] = "software";
        return e;
    }
    const std::filesystem::path& path() const { return folder_.path(); }
    std::filesystem::path storage() const { return folder_.path() / "data" / "Zendrift Controller"; }
    std::string journal() const {
        return files::readFileIfExists(storage() / "diagnostics" / "runtime.jsonl", 1 << 22).value_or("");
    }
    void writeFinishedDemo() const {
        std::filesystem::create_directories(storage());
        core::ControllerStorage::write(finishedDemoConfiguration(), storage() / "configuration.json");
    }

private:
    std::string platform_;
    PrivateFolder folder_{"zdcp"};
};

}  // namespace zd::testing
