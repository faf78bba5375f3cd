#include "wireless-bridge/Bridge/WirelessBridge.hpp"

#include <asio/signal_set.hpp>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "Platform/ProcessInfo.hpp"
#include "Shared/Pairing/WirelessPairing.hpp"
#include "Support/Output.hpp"
#include "Support/Runtime.hpp"
#include "Support/SafeFile.hpp"
#include "Support/Signals.hpp"
#include "wireless-bridge/Bridge/BridgeStatusReporter.hpp"
#include "wireless-bridge/Bridge/HandoffServer.hpp"
#include "wireless-bridge/Bridge/HelperWake.hpp"
#include "wireless-bridge/Bridge/RelayCoordinator.hpp"

namespace zd::wireless {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t openFilesWanted = 4096;

// How serving ended: the exit status of a start that failed, or the signal that ended it.
struct Served {
    int status = 0;
    int signal = 0;
};

// Serves until SIGTERM or SIGINT comes, then ends in the runtime's order.
Served serve(const std::vector<std::string>& arguments) {
    if (arguments.size() != 1) {
        std::fwrite(usageText.data(), 1, usageText.size(), stderr);
        return {exitUsage};
    }
    std::error_code ignored;
    const fs::path pairingURL = fs::absolute(arguments.front(), ignored);

    shared::WirelessPairing pairing;
    try {
        pairing = shared::WirelessPairing::decode(files::readFile(pairingURL, shared::WirelessPairing::maximumBytes));
    } catch (const std::exception&) {
        output::writeEvent("pairing_configuration_invalid");
        return {exitConfiguration};
    }

    // Four pools of connections that have shown no key yet, of at most 512 each, beside the relays.
    raiseOpenFileLimit(openFilesWanted);
    Runtime runtime;
    asio::signal_set signals(runtime.mainContext(), SIGTERM, SIGINT);
    auto queue = runtime.makeQueue(std::string(queueLabel));
    auto relayCoordinator = RelayCoordinator::make(queue, pairing, pairingURL);
    auto handoffServer = HandoffServer::make(
        pairing, pairingURL, queue,
        HandoffEnvironment::forCurrentUser(runtime.makeBlockingQueue(std::string(HelperWake::queueLabel))));
    const fs::path devicesDirectory = pairingURL.parent_path() / "devices";
    auto statusReporter =
        BridgeStatusReporter::make(queue, runtime.makeBlockingQueue(std::string(statusQueueLabel)), devicesDirectory,
                                   relayCoordinator, handoffServer);

    queue->async([relayCoordinator, handoffServer, weak = std::weak_ptr<BridgeStatusReporter>(statusReporter)] {
        const auto schedule = [weak] {
            if (auto reporter = weak.lock()) reporter->schedule();
        };
        relayCoordinator->statusDidChange = schedule;
        handoffServer->statusDidChange = schedule;
        relayCoordinator->start();
        handoffServer->start();
    });

    Served served;
    signals.async_wait([&served](const std::error_code& error, int number) {
        if (!error) served.signal = number;
    });
    // The network thread serves; this one waits for the signal.
    runtime.mainContext().run();
    runtime.shutdown();
    return served;
}

}  // namespace

int runWirelessBridge(const std::vector<std::string>& arguments) {
    const auto served = serve(arguments);
    if (served.signal == 0) return served.status;
    endBySignal(served.signal);
}

}  // namespace zd::wireless
