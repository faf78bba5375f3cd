#pragma once

// The simulated world a real-mode controller meets: accessibility granted, the console session
// this user's, Wi-Fi and Bluetooth on, the configured iPad known to Sidecar and shown in the
// settings application, and the configuration of a finished real setup.

#include <filesystem>

#include "ControllerCore/Storage/ControllerStorage.hpp"
#include "SimWorld/Accessibility.hpp"
#include "SimWorld/Bluetooth.hpp"
#include "SimWorld/DisplayWorld.hpp"
#include "SimWorld/Power.hpp"
#include "SimWorld/Session.hpp"
#include "SimWorld/Settings.hpp"
#include "SimWorld/SimStore.hpp"
#include "SimWorld/WiFi.hpp"
#include "Tests/Fixtures/Configurations.hpp"

namespace zd::controller::testing {

inline core::Configuration worldConfiguration() {
    auto c = zd::testing::realConfiguration();
    c.setupComplete = true;
    // No serving agent to outlive a test.
    c.spareDisplayEnabled = false;
    return c;
}

// `storageRoot` is the controller's storage root.
inline void prepareSimulatedWorld(sim::SimStore& store, const std::filesystem::path& storageRoot) {
    store.put(sim::AccessibilityState{true, 0});
    store.put(sim::SessionState{});
    store.put(sim::WiFiState{true});
    store.put(sim::BluetoothState{});
    store.put(sim::PowerState{});
    store.modify<sim::DisplayWorldState>([](sim::DisplayWorldState& w) {
        sim::SidecarDevice ipad;
        ipad.identifier = worldConfiguration().deviceID;
        ipad.model = "iPad13,4";
        ipad.name = worldConfiguration().deviceName;
        w.sidecar.devices.push_back(ipad);
    });
    auto settings = sim::UniversalControlState::initial();
    settings.windows = {sim::displaysWindow({sim::menuRow(worldConfiguration().deviceName)},
                                            {sim::menuRow(worldConfiguration().deviceName)})};
    store.put(settings);
    core::ControllerStorage::write(worldConfiguration(), storageRoot / "configuration.json");
}

}  // namespace zd::controller::testing
