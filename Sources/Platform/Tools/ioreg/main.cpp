// Lists the USB devices as an XML property list, hubs holding the devices behind them:
//   ioreg -a -r -c IOUSBHostDevice
// From the simulated USB service when one was written, else from the kernel's device folder.
#include <cstdio>
#include <string>

#include "Platform/UsbRegistry.hpp"
#include "SimWorld/SimStore.hpp"
#include "SimWorld/Usb.hpp"

int main(int argc, char** argv) {
    bool xml = false;
    std::string className;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "-a") {
            xml = true;
        } else if (word == "-r") {
        } else if (word == "-c" && i + 1 < argc) {
            className = argv[++i];
        } else {
            std::fprintf(stderr, "ioreg: 不支持的参数“%s”\n", argv[i]);
            return 1;
        }
    }
    if (!xml || className.empty()) {
        std::fputs("用法：ioreg -a -r -c IOUSBHostDevice\n", stderr);
        return 1;
    }
    zd::sim::registerBuiltInServices();
    try {
        std::vector<zd::sim::UsbDevice> devices;
        const auto store = zd::sim::SimStore::fromEnvironment();
        if (store.read(zd::sim::UsbState::service)) {
            const auto state = store.get<zd::sim::UsbState>();
            if (state.output) {
                std::fputs(state.output->c_str(), stdout);
                return state.exitStatus;
            }
            if (state.exitStatus != 0) return state.exitStatus;
            devices = state.devices;
        } else {
            devices = zd::platform::usb::fromSysfs();
        }
        // Only USB devices are known here; any other class has no entries.
        if (className != "IOUSBHostDevice") devices.clear();
        std::fputs(zd::platform::usb::registryXml(devices).c_str(), stdout);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ioreg: %s\n", e.what());
        return 1;
    }
}
