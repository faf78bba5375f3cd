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
#include "wireless-bridge/Bridge/HandoffServer.hpp"
#include "wireless-bridge/Bridge/RelayCoordinator.hpp"

namespace zd::wireless {

namespace fs = std::filesystem;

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
    auto handoffServer = HandoffServer::make(pairing, pairingURL, queue, HandoffEnvironment::forCurrentUser());
    const fs::path devicesDirectory = pairingURL.parent_path() / "devices";
    auto statusReporter = BridgeStatusReporter::make(queue, devicesDirectory, relayCoordinator, handoffServer);

    queue->sync([&] {
        std::weak_ptr<BridgeStatusReporter> weak = statusReporter;
        const auto schedule = [weak] {
            if (auto reporter = weak.lock()) reporter->schedule();
        };
        relayCoordinator->statusDidChange = schedule;
        handoffServer->statusDidChange = schedule;
        relayCoordinator->start();
        handoffServer->start();
    });

    // The queue's own thread serves from here on; this one only waits.
    for (;;) ::pause();
}

}  // namespace zd::wireless
