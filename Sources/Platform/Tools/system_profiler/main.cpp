// Prints the Bluetooth section of the system profile as JSON:
//   {"SPBluetoothDataType":[{"controller_properties":{"controller_state":"attrib_on"}}]}
// The power state comes from the simulation folder when its "bluetooth" state was set, else from
// BlueZ's first adapter over the system bus. An unknown state prints an empty section, which
// readers take as "cannot tell" rather than "off".
#include <systemd/sd-bus.h>

#include <cstdio>
#include <optional>
#include <string>

#include "SimWorld/Bluetooth.hpp"
#include "SimWorld/SimStore.hpp"
#include "Support/Json.hpp"

namespace {

std::optional<bool> bluezPowered() {
    sd_bus* bus = nullptr;
    if (sd_bus_open_system(&bus) < 0) return std::nullopt;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int powered = 0;
    const int rc = sd_bus_get_property_trivial(bus, "org.bluez", "/org/bluez/hci0", "org.bluez.Adapter1", "Powered",
                                               &error, 'b', &powered);
    sd_bus_error_free(&error);
    sd_bus_unref(bus);
    if (rc < 0) return std::nullopt;
    return powered != 0;
}

std::string profile(std::optional<bool> powered) {
    zd::Json section = zd::Json::array();
    if (powered)
        section.push_back({{"controller_properties", {{"controller_state", *powered ? "attrib_on" : "attrib_off"}}}});
    return zd::json::dumpPretty(zd::Json{{"SPBluetoothDataType", section}});
}

}  // namespace

int main(int argc, char** argv) {
    bool bluetooth = false;
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]) == "SPBluetoothDataType") bluetooth = true;
    if (!bluetooth) {
        std::puts("{}");
        return 0;
    }
    zd::sim::registerBuiltInServices();
    try {
        const auto store = zd::sim::SimStore::fromEnvironment();
        if (store.read(zd::sim::BluetoothState::service)) {
            const auto state = store.get<zd::sim::BluetoothState>();
            std::fputs(state.output ? state.output->c_str() : (profile(state.powered) + "\n").c_str(), stdout);
            return state.exitStatus;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "system_profiler: %s\n", e.what());
        return 1;
    }
    std::puts(profile(bluezPowered()).c_str());
    return 0;
}
