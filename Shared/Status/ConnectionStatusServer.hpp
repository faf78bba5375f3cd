#pragma once

#include <asio/any_io_executor.hpp>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "Shared/Net/Endpoint.hpp"
#include "Shared/Net/ServiceDiscovery.hpp"
#include "Shared/Pairing/WirelessPairing.hpp"
#include "Shared/Status/ConnectionObservation.hpp"
#include "Support/Queue.hpp"

namespace zd::shared {

// Where and how a ConnectionStatusServer listens.
struct ConnectionStatusServerOptions {
    // Default: ConnectionStatusServer::defaultRegistryPath().
    std::optional<std::filesystem::path> registryDirectory;
    // Default: "pairing.json" beside the registry folder.
    std::optional<std::filesystem::path> pairingURL;
    std::optional<net::Port> legacyPort;
    // A given device port is never moved by reconcile().
    std::optional<net::Port> devicePort;
    // When set, both listeners listen exactly on it.
    std::optional<net::Endpoint> requiredLocalEndpoint;
    // Publish the two Bonjour instance names.
    bool advertise = true;
    // Default: the system's (the null advertiser when no daemon runs).
    std::shared_ptr<net::ServiceDiscovery> discovery;
    // The server's queue, of the program's network context.
    std::shared_ptr<Queue> queue;
};

// The Mac side of the status exchange. For the shared pairing record in "pairing.json" it keeps two
// TLS pre-shared-key listeners, the shared-pairing one and the per-iPad one (device proof first),
// and answers every valid request with the observation its owner produces. At most 4 connections
// of one address are served at once (and 4 for each of the registry's iPads in all), each for at
// most 8 s from its acceptance; the waiting ones are bounded per address as well (PerSourceBound),
// so the iPads on other addresses never wait for one. The record is read afresh before
// serving, before replying and at every reconcile, so nobody is answered under a record that has
// just been replaced.
//
// All state lives on the server's serial queue. The public operations may be called from any
// thread and only queue work. The observe callback runs on the queue; its completion may come from
// any thread, once. onReady and onDeviceReady run on the owner's main executor.
class ConnectionStatusServer {
public:
    using ObserveCompletion = std::function<void(ConnectionObservation)>;
    using Observe = std::function<void(ObserveCompletion)>;
    using PortCallback = std::function<void(net::Port)>;

    static constexpr std::size_t maximumClients = 4;
    static constexpr double clientLifetime = 8;
    static constexpr int admissionLimit = 4;
    static constexpr double admissionTimeout = 5;
    static constexpr int deviceAdmissionLimit = 8;
    static constexpr double deviceAdmissionTimeout = 5;
    static constexpr std::size_t maximumPairingBytes = WirelessPairing::maximumBytes;
    static constexpr net::Port defaultLegacyPort = 51994;
    static constexpr net::Port defaultDevicePort = 52094;
    // The service under which the listener set records when each iPad was last seen.
    static constexpr std::string_view serviceName = "status";
    static constexpr std::string_view legacyInstancePrefix = "orvo-state-";
    static constexpr std::string_view deviceInstancePrefix = "orvo2-state-";
    static constexpr std::string_view queueLabel = "studio.halvek.zendrift.status";

    // The registry folder under the system-wide support folder ($ZENDRIFT_SYSTEM_ROOT, else "/").
    static constexpr std::string_view defaultRegistryDirectory = "/Library/Application Support/Zendrift Wireless/devices";
    static std::filesystem::path defaultRegistryPath();

    using Options = ConnectionStatusServerOptions;

    // Disabled: nothing listens until setEnabled(true).
    ConnectionStatusServer(Observe observe, asio::any_io_executor mainExecutor, Options options = {});
    // Tears everything down on the queue, which must outlive it.
    ~ConnectionStatusServer();
    ConnectionStatusServer(const ConnectionStatusServer&) = delete;
    ConnectionStatusServer& operator=(const ConnectionStatusServer&) = delete;

    void setEnabled(bool enabled);
    // Sets the shared-pairing port of the next listener build (none: the default one), then brings
    // the listeners in line with the record on disk. The any-port value moves a device port that
    // was not given along with it.
    void reconcile(std::optional<net::Port> port = std::nullopt);
    // Disabled and idle; a later setEnabled(true) starts again.
    void stop();

    // Told the actual port every time that listener reports ready. Any thread.
    void setOnReady(PortCallback callback);
    void setOnDeviceReady(PortCallback callback);

    // Connections being served now; on the queue only.
    std::size_t clientCount();

    Queue& queue() { return *queue_; }

    struct Core;

private:
    std::shared_ptr<Queue> queue_;
    std::shared_ptr<Core> core_;
};

}  // namespace zd::shared
