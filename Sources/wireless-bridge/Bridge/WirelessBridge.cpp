#include "wireless-bridge/Bridge/WirelessBridge.hpp"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>

#include "Shared/Pairing/WirelessPairing.hpp"
#include "Support/Output.hpp"
#include "Support/Queue.hpp"
#include "Support/SafeFile.hpp"
#include "wireless-bridge/Bridge/BridgeStatusReporter.hpp"
#include "wireless-bridge/Bridge/RelayCoordinator.hpp"

namespace zd::wireless {

namespace fs = std::filesystem;

namespace {

// Stands for the handoff service until it has a listener set of its own.
class IdleListeners final : public ListenerStatusSource {
public:
    shared::PerDeviceListenerSet::Status listenerStatus() const override { return {}; }
};

}  // namespace

int runWirelessBridge(const std::vector<std::string>& arguments) {
    auto queue = std::make_shared<Queue>(std::string(queueLabel));
    if (arguments.size() != 1) {
        std::fwrite(usageText.data(), 1, usageText.size(), stderr);
        return exitUsage;
    }
    std::error_code ignored;
    const fs::path pairingURL = fs::absolute(arguments.front(), ignored);

    shared::WirelessPairing pairing;
    try {
        pairing = shared::WirelessPairing::decode(files::readFile(pairingURL, shared::WirelessPairing::maximumBytes));
    } catch (const std::exception&) {
        output::writeEvent("pairing_configuration_invalid");
        return exitConfiguration;
    }

    auto relayCoordinator = RelayCoordinator::make(queue, pairing, pairingURL);
    auto handoff = std::make_shared<IdleListeners>();
    const fs::path devicesDirectory = pairingURL.parent_path() / "devices";
    auto statusReporter = BridgeStatusReporter::make(queue, devicesDirectory, relayCoordinator, handoff);

    queue->sync([&] {
        std::weak_ptr<BridgeStatusReporter> weak = statusReporter;
        relayCoordinator->statusDidChange = [weak] {
            if (auto reporter = weak.lock()) reporter->schedule();
        };
        relayCoordinator->start();
    });

    // The queue's own thread serves from here on; this one only waits.
    for (;;) ::pause();
}

}  // namespace zd::wireless
