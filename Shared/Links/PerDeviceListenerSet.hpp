#pragma once

// The two wireless listeners of one service of one program, kept equal to the pairing registry:
// the legacy listener carries the registry's shared-pairing credential (identity: the Mac ID) and
// hands its connections to the owner unstarted; the device listener carries the key of every
// paired iPad and hands a connection over only once its device proof checked out. The set loads
// (or once imports) the registry at start, follows it through the registry watcher, rebuilds a
// listener whose keys changed, retries a failed listener every 2 s for as long as it runs, closes
// everything while the registry names another Mac, and reports each step as an event.
//
// Everything runs on the owner's serial queue: every call (but construction), every listener,
// gate, watcher and timer callback, and every owner callback. An owner callback comes in a later
// turn of the queue, never inside a step of the set, so it may call back into the set (stop it,
// say) as any other work of the owner does; a connection whose registration ended before its
// callback came is not handed over. Closures handed out hold the set weakly; the owner keeps it
// alive while it runs.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Shared/Links/PerDeviceConnections.hpp"
#include "Shared/Net/Connection.hpp"
#include "Shared/Net/Endpoint.hpp"
#include "Shared/Net/Listener.hpp"
#include "Shared/Net/Parameters.hpp"
#include "Shared/Net/ServiceDiscovery.hpp"
#include "Shared/Pairing/PairingRegistry.hpp"
#include "Shared/Pairing/PairingRegistryStore.hpp"
#include "Shared/Pairing/PairingRegistryWatcher.hpp"
#include "Shared/Trust/DeviceProofGate.hpp"
#include "Support/Clock.hpp"
#include "Support/Date.hpp"
#include "Support/Json.hpp"
#include "Support/Queue.hpp"

namespace zd::shared {

class PerDeviceListenerSet : public std::enable_shared_from_this<PerDeviceListenerSet> {
public:
    using Token = PerDeviceConnections::Token;

    // How one of the two listeners is built.
    struct ListenerConfiguration {
        net::Port port = net::anyPort;
        // When present, the listener is advertised under this instance name and serviceType.
        std::optional<std::string> bonjourName;
        std::string serviceType;
        net::ServiceClass serviceClass = net::ServiceClass::bestEffort;
        // When present, the listener listens on exactly this address and port, not on `port`.
        std::optional<net::Endpoint> requiredLocalEndpoint;
    };

    enum class SlotState { idle, starting, ready, cancelling, backoff };

    struct Status {
        enum class Registry { ready, empty, unavailable, macMismatch };
        struct Listener {
            // "closed", "starting", "ready", "cancelling" or "failed".
            std::string state = "closed";
            int expected = 0;
            int credentials = 0;
            friend bool operator==(const Listener&, const Listener&) = default;
        };
        Registry registry = Registry::unavailable;
        Listener legacy;
        Listener device;
        friend bool operator==(const Status&, const Status&) = default;
    };

    // The events, each with the field "service" besides its own. A connection the device-proof
    // gate refuses is reported at once only when its reason had no line in the past second; the
    // ones that come within that second are told in one line at its end, whose field "count" says
    // how many it stands for (absent: one). So a peer without a key gets at most a line a second
    // for each reason, however fast it connects.
    struct EventName {
        static constexpr std::string_view registryMigrated = "registry_migrated";
        static constexpr std::string_view registryUnavailable = "registry_unavailable";
        static constexpr std::string_view registryReadIssue = "registry_read_issue";
        static constexpr std::string_view registryApplied = "registry_applied";
        static constexpr std::string_view registryMacMismatch = "registry_mac_mismatch";
        static constexpr std::string_view devicesRevoked = "devices_revoked";
        static constexpr std::string_view listenerStarting = "listener_starting";
        static constexpr std::string_view listenerReady = "listener_ready";
        static constexpr std::string_view deviceListenerReady = "device_listener_ready";
        static constexpr std::string_view listenerWaiting = "listener_waiting";
        static constexpr std::string_view listenerFailed = "listener_failed";
        static constexpr std::string_view listenerCreationFailed = "listener_creation_failed";
        static constexpr std::string_view listenerRebuilding = "listener_rebuilding";
        static constexpr std::string_view listenerCancelled = "listener_cancelled";
        static constexpr std::string_view listenerRetryScheduled = "listener_retry_scheduled";
        static constexpr std::string_view deviceAdmitted = "device_admitted";
        static constexpr std::string_view deviceAdmissionRejected = "device_admission_rejected";
        static constexpr std::string_view seenWriteFailed = "seen_write_failed";
    };

    using LegacyConnectionHandler = std::function<void(std::shared_ptr<net::Connection>, Token)>;
    using DeviceConnectionHandler =
        std::function<void(std::shared_ptr<net::Connection>, const std::string& deviceID, Token)>;
    // The event name and its fields (a JSON object of integers and texts).
    using EventHandler = std::function<void(const std::string& name, const Json& fields)>;
    using RegistryChangeHandler =
        std::function<void(const std::optional<PairingRegistry>& old, const std::optional<PairingRegistry>& now)>;

    static constexpr int defaultAdmissionLimit = 8;
    static constexpr double defaultAdmissionTimeout = 5;

    struct Settings {
        std::shared_ptr<Queue> queue;
        // The registry directory ("devices").
        std::filesystem::path registryDirectory;
        // The shared pairing record, read only by the one-time import at start.
        std::filesystem::path legacyPairingURL;
        // Names the seen file and tags every event; 1 to 16 letters "a" to "z", or the process stops.
        std::string serviceName;
        // The Mac ID the registry must name.
        std::string expectedMacID;
        ListenerConfiguration legacyListener;
        ListenerConfiguration deviceListener;
        // Of the device-proof gate, per source address; below 1 becomes 1, 0 or less seconds
        // becomes 5.
        int admissionLimit = defaultAdmissionLimit;
        double admissionTimeout = defaultAdmissionTimeout;
        // The clock of the seen dates; the queue's wall clock when empty.
        std::function<Date()> now;
        // A legacy connection as offered, unstarted, registered under the Mac ID.
        LegacyConnectionHandler onLegacyConnection;
        // A device connection whose proof verified for that device ID, registered under it.
        DeviceConnectionHandler onDeviceConnection;
        EventHandler onEvent;
        // After every change of the applied registry, and after a Mac mismatch (now: none).
        RegistryChangeHandler onRegistryChange;
        // Advertises listeners that have a Bonjour name; the system's when empty.
        std::shared_ptr<net::ServiceDiscovery> discovery;
    };

    static constexpr double retryDelay = 2;
    static constexpr double seenWriteInterval = 60;
    // The least time between two lines of one reason of refused connections.
    static constexpr double rejectionLineInterval = 1;
    static constexpr double watcherFallbackInterval = 2;

    // Starts nothing; may run anywhere.
    static std::shared_ptr<PerDeviceListenerSet> make(Settings settings);
    ~PerDeviceListenerSet();
    PerDeviceListenerSet(const PerDeviceListenerSet&) = delete;
    PerDeviceListenerSet& operator=(const PerDeviceListenerSet&) = delete;

    // Once: loads or imports the registry, applies it, creates the gate and starts the watcher.
    void start();
    // Once and for good: closes both listeners, the gate, the watcher and every registered
    // connection. With a completion, it runs on the queue once both listeners reported cancelled,
    // always after stop returned; a second stop runs it at once.
    void stop();
    void stop(std::function<void()> then);

    Status status() const;
    // While that listener is ready.
    std::optional<net::Port> legacyListenerPort() const;
    std::optional<net::Port> deviceListenerPort() const;
    bool legacyListenerIsReady() const;
    bool deviceListenerIsReady() const;
    SlotState legacyListenerState() const;
    SlotState deviceListenerState() const;
    // Listeners created so far.
    int legacyListenerStartCount() const;
    int deviceListenerStartCount() const;
    bool isStopped() const;

    // The book of registered connections. A connection that reached the owner by another way
    // (a USB link) is registered like the listeners' own; `cancel` closes it.
    Token registerConnection(std::string deviceID, std::shared_ptr<void> connection, PerDeviceConnections::Cancel cancel);
    void unregister(const Token& token);
    // False once stopped, or for a token no longer registered.
    bool replaceCancel(const Token& token, PerDeviceConnections::Cancel cancel);
    std::optional<std::string> identity(const Token& token) const;
    // The table itself, for owners that replace closing actions directly.
    PerDeviceConnections& connections();

    // Notes a sighting of an iPad that reached the owner by another way; written at most once a
    // minute per device.
    void recordSeen(const std::string& deviceID);
    // The applied registry has a record with exactly this device ID (the legacy one included).
    bool isAuthorized(const std::string& deviceID) const;
    std::optional<PairingRegistry> currentRegistry() const;
    // The applied registry's legacy identity (its Mac ID) when it has a legacy record.
    std::optional<std::string> legacyIdentity() const;

    const std::string& serviceName() const { return serviceName_; }
    const std::shared_ptr<Queue>& queue() const { return queue_; }

private:
    friend struct PerDeviceListenerSetTestPeer;

    enum class Kind { legacy = 0, device = 1 };

    struct Slot {
        std::shared_ptr<net::Listener> listener;
        std::vector<CredentialPair> installed;
        std::vector<CredentialPair> desired;
        SlotState state = SlotState::idle;
        TimerHandle retryWork;
        std::uint64_t retryToken = 0;
    };

    explicit PerDeviceListenerSet(Settings settings);

    static std::string kindText(Kind kind);
    void requireQueue() const;
    bool running() const { return started_ && !stopped_; }
    Slot& slot(Kind kind) { return slots_[static_cast<std::size_t>(kind)]; }
    const Slot& slot(Kind kind) const { return slots_[static_cast<std::size_t>(kind)]; }
    const ListenerConfiguration& configuration(Kind kind) const;
    std::optional<net::Port> readyPort(Kind kind) const;

    void emit(std::string_view name, Json fields);
    void toOwner(std::function<void(PerDeviceListenerSet&)> call);
    void handOver(Token token, std::shared_ptr<net::Connection> connection,
                  std::function<void(std::shared_ptr<net::Connection>, Token)> deliver);
    void registryChangeToOwner(std::optional<PairingRegistry> old, std::optional<PairingRegistry> now);

    void setSnapshot(std::optional<PairingRegistry> registry);
    void apply(const PairingRegistry& registry, std::string_view source);
    void registryChanged(const std::optional<PairingRegistry>& old, const PairingRegistry& now);
    void handleMacMismatch(std::string_view source);
    void closeAllListeners();
    std::vector<CredentialPair> desiredCredentials(Kind kind) const;
    void reconcile(Kind kind);
    void startListener(Kind kind, std::vector<CredentialPair> credentials);
    std::shared_ptr<net::Listener> makeListener(Kind kind, const std::vector<CredentialPair>& credentials);
    void handleListenerState(Kind kind, const std::shared_ptr<net::Listener>& listener, net::ListenerState state,
                             const std::optional<net::NetError>& error);
    void scheduleRetry(Kind kind);
    void retryFired(Kind kind, std::uint64_t token);
    static void cancelRetry(Slot& slot);
    void cancelPendingProofs();
    void stopOnQueue(std::function<void()> completion);

    void rejected(DeviceProofGate::Rejection rejection);
    void emitRejection(DeviceProofGate::Rejection rejection, std::optional<int> count);
    void openRejectionWindow(DeviceProofGate::Rejection rejection);
    void rejectionWindowEnded(DeviceProofGate::Rejection rejection);

    void handleNewConnection(Kind kind, const std::shared_ptr<net::Listener>& listener,
                             std::shared_ptr<net::Connection> connection);
    void admitted(std::shared_ptr<net::Connection> connection, const std::string& deviceID);
    bool admits(const std::string& deviceID) const;
    Token registerPending(const std::string& identity, const std::shared_ptr<net::Connection>& connection);
    void recordSeenIfThrottled(const std::string& deviceID);
    void pruneSeenState(const PairingRegistry& registry);

    void disconnect(const std::set<std::string>& identities);
    void disconnectAllRegistered();

    std::shared_ptr<Queue> queue_;
    std::filesystem::path registryDirectory_;
    std::filesystem::path legacyPairingURL_;
    std::string serviceName_;
    std::string expectedMacID_;
    std::array<ListenerConfiguration, 2> configurations_;
    int admissionLimit_;
    double admissionTimeout_;
    std::function<Date()> now_;
    LegacyConnectionHandler onLegacyConnection_;
    DeviceConnectionHandler onDeviceConnection_;
    EventHandler onEvent_;
    RegistryChangeHandler onRegistryChange_;
    std::shared_ptr<net::ServiceDiscovery> discovery_;
    PairingRegistryStore store_;

    std::array<Slot, 2> slots_;
    std::array<int, 2> startCounts_{0, 0};
    std::optional<PairingRegistry> currentSnapshot_;
    // Worked out once per registry: checking the registry costs more than a connection that has shown nothing.
    std::optional<CredentialPair> legacyCredential_;
    bool registryMismatch_ = false;
    std::unique_ptr<PairingRegistryWatcher> watcher_;
    std::shared_ptr<DeviceProofGate> gate_;
    PerDeviceConnections connections_;
    std::unordered_map<Token, std::string> registered_;
    std::unordered_map<std::string, Date> lastSeenWrite_;
    // Per reason, while a line of it is less than a second old: the refusals since, for the next.
    struct RejectionWindow {
        TimerHandle end;
        int pending = 0;
    };
    std::map<DeviceProofGate::Rejection, RejectionWindow> rejectionWindows_;
    bool started_ = false;
    bool stopped_ = false;
};

std::string_view name(PerDeviceListenerSet::SlotState state);
// "ready", "empty", "unavailable", "macMismatch".
std::string_view name(PerDeviceListenerSet::Status::Registry registry);

}  // namespace zd::shared
