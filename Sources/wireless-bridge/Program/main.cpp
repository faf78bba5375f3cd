// zendrift-wireless: relays the iPads' screen-sharing connections over Wi-Fi to the Mac's own
// screen-sharing server, serves the handoff control channel and keeps the bridge status current.
#include <string>
#include <vector>

#include "wireless-bridge/Bridge/WirelessBridge.hpp"

int main(int argc, char** argv) {
    return zd::wireless::runWirelessBridge(std::vector<std::string>(argv + 1, argv + argc));
}
