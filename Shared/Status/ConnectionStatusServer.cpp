/*
 * Answers status requests arriving on two listeners, with the working state held in a Core that
 * lives on one serial queue. Enabling, reconciling and stopping are posted to that queue; there
 * the Core compares the pairing record on disk with the one it listens under and rebuilds the
 * listener set when they differ. A shared-pairing connection waits in the admission first, while a
 * per-device one goes straight to serve(). From there both take the same path: one request, one
 * observation from the owner, one final reply. closeClient() ends that path in every case and
 * gives back the connection's place and token.
 */
#include "Shared/Status/ConnectionStatusServer.hpp"

#include <asio/post.hpp>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Shared/Links/PerDeviceListenerSet.hpp"
#include "Shared/Net/Connection.hpp"
#include "Shared/Status/ConnectionStatusWire.hpp"
#include "Shared/Trust/PerSourceBound.hpp"
#include "Shared/Trust/SecureConnectionAdmission.hpp"
#include "Shared/Trust/WirelessTransportSecurity.hpp"
#include "Support/Error.hpp"
#include "Support/SafeFile.hpp"
#include "Support/Uuid.hpp"

namespace zd::shared {

namespace fs = std::filesystem;
using net::Connection;
using net::ConnectionState;
using net::Port;
namespace Wire = ConnectionStatusWire;

namespace {

using Token = PerDeviceListenerSet::Token;
using ListenerConfiguration = PerDeviceListenerSet::ListenerConfiguration;

// Brings work from any thread onto the queue while the server lives.
struct QueueHop {
    std::mutex lock;
    Queue* queue = nullptr;

    void post(std::function<void()> work) {
        // The lock is held across the post, so close() cannot return while another thread is still
        // using the raw queue pointer. After close() work is dropped silently.
        std::lock_guard guard(lock);
        if (queue) queue->async(std::move(work));
    }
    void close() {
        std::lock_guard guard(lock);
        queue = nullptr;
    }
};

// The owner's ready callbacks, looked up when the main executor runs them.
struct ReadyCallbacks {
    // Guards both callbacks: they are set from any thread and copied out on the main executor.
    std::mutex lock;
    ConnectionStatusServer::PortCallback onReady;
    ConnectionStatusServer::PortCallback onDeviceReady;
};

}  // namespace

// Only an absolute value of the variable replaces "/". The leading slash of the default folder is
// stripped first, because appending an absolute path would discard the root: with "/tmp/x" the
// result is "/tmp/x/Library/Application Support/Zendrift Wireless/devices".
fs::path ConnectionStatusServer::defaultRegistryPath() {
    fs::path root = "/";
    if (const char* r = std::getenv("ZENDRIFT_SYSTEM_ROOT"); r && r[0] == '/') root = r;
    return root / fs::path(defaultRegistryDirectory).relative_path();
}

// Held by shared_ptr so that callbacks can keep a weak reference and turn into no-ops once it is
// gone. Apart from the hop and the callbacks, which have locks of their own, its changing state is
// touched on the queue only and needs no lock.
struct ConnectionStatusServer::Core : std::enable_shared_from_this<Core> {
    struct Client {
        std::shared_ptr<Connection> stream;
        Token token;
        TimerHandle timeout;
        // The key under which the place was counted, kept so that closeClient() removes exactly
        // what serve() added.
        std::string source;
    };

    Core(std::shared_ptr<Queue> shared, asio::any_io_executor main, Observe observe, Options& options)
        : sharedQueue(std::move(shared)), queue(*sharedQueue), main(std::move(main)), observe(std::move(observe)) {
        registryDirectory = options.registryDirectory.value_or(defaultRegistryPath());
        // The record sits beside the registry folder, not in it: for ".../Zendrift
        // Wireless/devices" this gives ".../Zendrift Wireless/pairing.json".
        pairingURL = options.pairingURL.value_or(registryDirectory.parent_path() / "pairing.json");
        pairingFolder = pairingURL.parent_path();
        defaultLegacyPort = options.legacyPort.value_or(ConnectionStatusServer::defaultLegacyPort);
        // Remembered because reconcile(port) may move only a device port that nobody chose.
        devicePortWasInjected = options.devicePort.has_value();
        requiredLocalEndpoint = options.requiredLocalEndpoint;
        advertise = options.advertise;
        discovery = options.discovery ? options.discovery : net::systemServiceDiscovery();
        legacyPort = defaultLegacyPort;
        devicePort = options.devicePort.value_or(ConnectionStatusServer::defaultDevicePort);
        hop->queue = &queue;
    }

    std::shared_ptr<Queue> sharedQueue;
    // Bound to *sharedQueue, so it must stay declared after it: members are initialized in
    // declaration order.
    Queue& queue;
    asio::any_io_executor main;
    Observe observe;
    std::shared_ptr<SecureConnectionAdmission> admission;
    fs::path registryDirectory;
    fs::path pairingURL;
    fs::path pairingFolder;
    Port defaultLegacyPort = ConnectionStatusServer::defaultLegacyPort;
    bool devicePortWasInjected = false;
    std::optional<net::Endpoint> requiredLocalEndpoint;
    bool advertise = true;
    std::shared_ptr<net::ServiceDiscovery> discovery;
    bool enabled = false;
    // True from rebuild() until the old set has stopped. reconcile() does nothing meanwhile, since
    // the completion reads the record afresh anyway.
    bool rebuilding = false;
    // Raised by every rebuild and stop, so that a completion carrying an older number knows it has
    // been overtaken.
    std::uint64_t generation = 0;
    // Empty while nothing listens, including the time in which an old set is still stopping.
    std::shared_ptr<PerDeviceListenerSet> listeners;
    // The record the present listeners were built with, not necessarily the one on disk now.
    std::optional<WirelessPairing> pairing;
    std::unordered_map<Uuid, Client> clients;
    // Where the clients come from: each address has the 4 places of its own.
    PerSourceBound clientSources{maximumClients, PerSourceBound::defaultOverall(maximumClients)};
    // Shared-pairing connections waiting in the admission, by connection identity.
    std::unordered_map<const Connection*, Token> legacyTokens;
    Port legacyPort = ConnectionStatusServer::defaultLegacyPort;
    Port devicePort = ConnectionStatusServer::defaultDevicePort;
    std::shared_ptr<ReadyCallbacks> callbacks = std::make_shared<ReadyCallbacks>();
    std::shared_ptr<QueueHop> hop = std::make_shared<QueueHop>();
    // The stamps of "pairing.json" and its folder when it was last read, and what that read gave.
    std::optional<std::pair<files::FileStamp, files::FileStamp>> recordStamp;
    std::optional<WirelessPairing> recordRead;

    // Separate from the constructor because weak_from_this() gives an empty pointer until a
    // shared_ptr owns the Core. It must run before any other work reaches the Core, as tearDown()
    // and legacyConnection() use the admission unchecked.
    void installAdmission() {
        admission = SecureConnectionAdmission::make(queue, admissionLimit, admissionTimeout);
        std::weak_ptr<Core> weak = weak_from_this();
        admission->onReady = [weak](std::shared_ptr<Connection> c) {
            if (auto self = weak.lock()) self->admitted(std::move(c));
            else c->cancel();
        };
        admission->onFailed = [weak](std::shared_ptr<Connection> c, const std::optional<net::NetError>&) {
            if (auto self = weak.lock()) self->admissionFailed(c);
        };
    }

    // The record on disk when it is a regular file of at most 4096 bytes holding a valid credential.
    // Checked up to three times a query: while the file and its folder keep their stamps, what was
    // read last still stands, so only a record that changed is read and decoded again.
    std::optional<WirelessPairing> readRecord() { return *freshRecord(); }

    // The record as readRecord() gives it, kept here: the checks compare it in place.
    const std::optional<WirelessPairing>* freshRecord() {
        const auto stamp = recordStampNow();
        // Without a stamp the cache is never used. An absent record is cached like a present one,
        // so recordRead may be empty here.
        if (stamp && recordStamp == stamp) return &recordRead;
        auto record = readRecordFromDisk();
        // The stamp is taken again after the read. If the file was replaced in between, the two
        // differ, the cache is marked stale and the next call reads again.
        if (stamp && recordStampNow() == stamp) {
            recordStamp = stamp;
        } else {
            recordStamp.reset();
        }
        recordRead = std::move(record);
        // Points at the member, which the next call may overwrite, so callers compare at once and
        // do not keep it.
        return &recordRead;
    }

    // Both stamps or none: if either is unavailable, freshRecord() reads the file itself.
    std::optional<std::pair<files::FileStamp, files::FileStamp>> recordStampNow() const {
        const Date now = Date::now();
        auto file = files::settledStamp(pairingURL, now);
        if (!file) return std::nullopt;
        auto folder = files::settledStamp(pairingFolder, now);
        if (!folder) return std::nullopt;
        return std::pair{*file, *folder};
    }

    // A missing file, a failed read or decode and an invalid record all come out as "no record",
    // which reconcile() takes as nothing to listen under.
    std::optional<WirelessPairing> readRecordFromDisk() const {
        try {
            auto bytes = files::readFileIfExists(pairingURL, maximumPairingBytes);
            if (!bytes) return std::nullopt;
            auto record = WirelessPairing::decode(*bytes);
            if (!record.isValid()) return std::nullopt;
            return record;
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }

    // Only the id and the key count, so a record rewritten with the same two leaves the listeners
    // and their clients alone.
    static bool sameCredential(const WirelessPairing& a, const WirelessPairing& b) {
        return a.id == b.id && a.key == b.key;
    }

    // False during a rebuild too, because pairing is cleared first. It only refuses service under
    // a replaced record; bringing the listeners in line is left to reconcile().
    bool currentRecordHolds() {
        if (!pairing) return false;
        const auto& record = *freshRecord();
        return record && sameCredential(*record, *pairing);
    }

    void setEnabled(bool value) {
        const bool was = enabled;
        enabled = value;
        // Disabling twice does nothing, while enabling twice acts as another reconcile and picks
        // up a changed record.
        if (value || was) reconcile();
    }

    void reconcile(std::optional<Port> port) {
        // Only stored here: if the credential is unchanged, the running listeners keep their port
        // until the next rebuild.
        legacyPort = port.value_or(defaultLegacyPort);
        if (port == net::anyPort && !devicePortWasInjected) devicePort = net::anyPort;
        reconcile();
    }

    // Rebuilds only on a difference. The same credential, or none on either side, changes nothing.
    // When disabled the record counts as absent, so a running set is torn down and not replaced.
    void reconcile() {
        if (rebuilding) return;
        auto record = enabled ? readRecord() : std::nullopt;
        if (record && pairing && sameCredential(*record, *pairing)) return;
        if (!record && !pairing) return;
        rebuild();
    }

    void rebuild() {
        const auto expected = ++generation;
        rebuilding = true;
        // Cleared before the teardown so that currentRecordHolds() refuses whatever arrives during
        // it.
        pairing.reset();
        std::weak_ptr<Core> weak = weak_from_this();
        // With no set to stop, the completion runs inside this call, so the generation and the
        // flag have to be set beforehand.
        tearDown([weak, expected] {
            auto self = weak.lock();
            if (!self || self->generation != expected) return;
            self->rebuilding = false;
            if (!self->enabled) return;
            // Read again rather than passed in, as the record may have changed or vanished while
            // the old set was stopping.
            auto record = self->readRecord();
            if (!record) return;
            self->pairing = record;
            self->startListeners(*record);
        });
    }

    // Clients are closed while the set is still in place, because closeClient() needs it to
    // unregister their tokens. The completion runs once the set has stopped, or at once if there
    // was none.
    void tearDown(std::function<void()> completion) {
        admission->cancelAll();
        legacyTokens.clear();
        // The ids are copied first: closeClient() erases from the map, which would invalidate the
        // iterator of a loop over it.
        std::vector<Uuid> ids;
        for (const auto& [id, client] : clients) ids.push_back(id);
        for (const auto& id : ids) closeClient(id);
        if (auto set = std::move(listeners)) {
            listeners.reset();
            if (completion)
                set->stop(std::move(completion));
            else
                set->stop();
        } else if (completion) {
            completion();
        }
    }

    void stop() {
        enabled = false;
        ++generation;
        // The raised generation makes a pending rebuild's completion return early, so the flag
        // must be cleared here or reconcile() would stay blocked.
        rebuilding = false;
        pairing.reset();
        tearDown({});
    }

    ListenerConfiguration configuration(Port port, std::string_view prefix, const WirelessPairing& record) const {
        ListenerConfiguration c;
        c.port = port;
        // The name carries the pairing id after the prefix: the id "ab" gives "orvo-state-ab" for
        // the shared listener and "orvo2-state-ab" for the per-device one.
        if (advertise) c.bonjourName = std::string(prefix) + record.id;
        c.serviceType = std::string(Wire::serviceType);
        c.serviceClass = net::ServiceClass::bestEffort;
        c.requiredLocalEndpoint = requiredLocalEndpoint;
        return c;
    }

    void startListeners(const WirelessPairing& record) {
        std::weak_ptr<Core> weak = weak_from_this();
        PerDeviceListenerSet::Settings settings;
        settings.queue = sharedQueue;
        settings.registryDirectory = registryDirectory;
        settings.legacyPairingURL = pairingURL;
        settings.serviceName = std::string(serviceName);
        settings.expectedMacID = record.id;
        settings.legacyListener = configuration(legacyPort, legacyInstancePrefix, record);
        settings.deviceListener = configuration(devicePort, deviceInstancePrefix, record);
        settings.admissionLimit = deviceAdmissionLimit;
        settings.admissionTimeout = deviceAdmissionTimeout;
        // The set hands over the connection, so when the Core is gone it is cancelled here instead
        // of being left open with no one to serve it.
        settings.onLegacyConnection = [weak](std::shared_ptr<Connection> c, Token token) {
            if (auto self = weak.lock()) self->legacyConnection(std::move(c), token);
            else c->cancel();
        };
        settings.onDeviceConnection = [weak](std::shared_ptr<Connection> c, const std::string&, Token token) {
            if (auto self = weak.lock()) self->serve(std::move(c), token);
            else c->cancel();
        };
        settings.onEvent = [weak](const std::string& name, const Json&) {
            if (auto self = weak.lock()) self->listenerEvent(name);
        };
        settings.discovery = discovery;
        // Stored before start(), because listenerEvent() and legacyConnection() drop whatever
        // comes while listeners is empty.
        listeners = PerDeviceListenerSet::make(std::move(settings));
        listeners->start();
    }

    void legacyConnection(std::shared_ptr<Connection> connection, const Token& token) {
        if (!listeners) {
            connection->cancel();
            return;
        }
        // Refuses early when the address already has all its places. Connections waiting in the
        // admission are not counted here, so serve() checks again.
        if (clientsFull(*connection)) {
            listeners->unregister(token);
            connection->cancel();
            return;
        }
        // Stored before accept(), since both outcomes of the admission look the token up by this
        // pointer.
        legacyTokens[connection.get()] = token;
        admission->accept(std::move(connection));
    }

    // Removes the token as it returns it, so only one of admitted() and admissionFailed() can
    // claim it.
    std::optional<Token> takeLegacyToken(const Connection* connection) {
        auto it = legacyTokens.find(connection);
        if (it == legacyTokens.end()) return std::nullopt;
        auto token = it->second;
        legacyTokens.erase(it);
        return token;
    }

    void admitted(std::shared_ptr<Connection> connection) {
        auto token = takeLegacyToken(connection.get());
        // No token means a teardown cleared it, so the connection belongs to a listener set that
        // is gone.
        if (!token) {
            connection->cancel();
            return;
        }
        serve(std::move(connection), *token);
    }

    void admissionFailed(const std::shared_ptr<Connection>& connection) {
        auto token = takeLegacyToken(connection.get());
        if (token && listeners) listeners->unregister(*token);
    }

    // Served clients are never displaced: a newcomer finds a place or is refused.
    bool clientsFull(const Connection& connection) const {
        return !clientSources.hasRoomFor(KeylessPlaces::sourceOf(connection));
    }

    // Both kinds of connection meet here. Everything is checked at this moment, as the server may
    // have been disabled, filled up or given a new record since the connection was accepted.
    void serve(std::shared_ptr<Connection> connection, const Token& token) {
        if (!enabled || clientsFull(*connection) || !currentRecordHolds() ||
            !WirelessTransportSecurity::negotiatedSecurely(*connection)) {
            if (listeners) listeners->unregister(token);
            connection->cancel();
            return;
        }
        const Uuid id = Uuid::random();
        std::weak_ptr<Core> weak = weak_from_this();
        // Holds the id and a weak Core, not the connection, so the handlers and the timer that
        // keep it create no ownership cycle. Calling it after the client is closed is harmless.
        auto closeThis = [weak, id] {
            if (auto self = weak.lock()) self->closeClient(id);
        };
        auto source = KeylessPlaces::sourceOf(*connection);
        // The place and the entry are made before replaceCancel(), so that the failure branch can
        // undo both through closeClient().
        clientSources.add(source);
        clients.emplace(id, Client{connection, token, {}, std::move(source)});
        if (!listeners || listeners->isStopped() || !listeners->replaceCancel(token, closeThis)) {
            closeClient(id);
            return;
        }
        connection->setStateHandler([closeThis](ConnectionState state, const std::optional<net::NetError>&) {
            if (state == ConnectionState::failed || state == ConnectionState::cancelled) closeThis();
        });
        // One timer covers the request, the observation and the reply together; no step restarts
        // it.
        clients.at(id).timeout = queue.after(clientLifetime, closeThis);
        Wire::receive<Wire::Request>(connection, [weak, id](std::optional<Wire::Request> request) {
            if (auto self = weak.lock()) self->requestReceived(id, std::move(request));
        });
    }

    void requestReceived(const Uuid& id, std::optional<Wire::Request> request) {
        // The client may have been closed, for example by its timer, before the request came in.
        if (!clients.count(id)) return;
        if (!request || !request->valid() || !enabled || !currentRecordHolds()) return closeClient(id);
        std::weak_ptr<Core> weak = weak_from_this();
        std::weak_ptr<QueueHop> hopping = hop;
        // Shared by all copies of the completion. The exchange lets the first call through and
        // drops later ones, even from different threads.
        auto answered = std::make_shared<std::atomic<bool>>(false);
        observe([weak, hopping, answered, id, requestID = request->id](ConnectionObservation observation) {
            if (answered->exchange(true)) return;
            // The owner may keep the completion longer than the server lives, so it holds only
            // weak references. The hop brings the observation back to the queue, where the clients
            // may be touched.
            if (auto h = hopping.lock())
                h->post([weak, id, requestID, observation = std::move(observation)] {
                    if (auto self = weak.lock()) self->observationReady(id, requestID, observation);
                });
        });
    }

    void observationReady(const Uuid& id, const Uuid& requestID, const ConnectionObservation& observation) {
        if (!enabled) return;
        auto it = clients.find(id);
        if (it == clients.end()) return;
        // Checked again because the observation may have taken a while: the token must still have
        // an identity in the set and the record must still be the one listened under.
        if (!listeners || !listeners->identity(it->second.token) || !currentRecordHolds()) return closeClient(id);
        std::weak_ptr<Core> weak = weak_from_this();
        // The reply is all the client gets: the close_notify goes out with it.
        Wire::sendLast(Wire::Reply(requestID, observation), it->second.stream, [weak, id] {
            if (auto self = weak.lock()) self->closeClient(id);
        });
    }

    // May be called any number of times for one id. The entry leaves the map before anything is
    // cancelled, so a nested call finds nothing and the place is given back once.
    void closeClient(const Uuid& id) {
        auto it = clients.find(id);
        if (it == clients.end()) return;
        Client client = std::move(it->second);
        clients.erase(it);
        clientSources.remove(client.source);
        client.timeout.cancel();
        // Cleared before cancel(), so that the cancelled state does not call back into here.
        client.stream->setStateHandler({});
        client.stream->cancel();
        if (listeners) listeners->unregister(client.token);
    }

    // Passes on the port the set reports, which matters when the any-port value was asked for.
    // Other event names are ignored.
    void listenerEvent(std::string_view event) {
        if (!listeners) return;
        if (event == PerDeviceListenerSet::EventName::listenerReady) {
            if (auto port = listeners->legacyListenerPort()) report(&ReadyCallbacks::onReady, *port);
        } else if (event == PerDeviceListenerSet::EventName::deviceListenerReady) {
            if (auto port = listeners->deviceListenerPort()) report(&ReadyCallbacks::onDeviceReady, *port);
        }
    }

    // Takes a pointer to the member rather than the callback itself, so the callback looked up is
    // the one set when the main executor gets to it, not when the event came.
    void report(PortCallback ReadyCallbacks::*which, Port port) {
        std::weak_ptr<ReadyCallbacks> weak = callbacks;
        asio::post(main, [weak, which, port] {
            auto box = weak.lock();
            if (!box) return;
            PortCallback callback;
            {
                // Only the copy is made under the lock. Calling it outside lets the callback use
                // setOnReady() without deadlocking.
                std::lock_guard guard(box->lock);
                callback = (*box).*which;
            }
            if (callback) callback(port);
        });
    }
};

ConnectionStatusServer::ConnectionStatusServer(Observe observe, asio::any_io_executor mainExecutor, Options options)
    : queue_(options.queue) {
    // Checked before the Core is made, because its constructor dereferences the queue.
    ZD_PRECONDITION(queue_ != nullptr, "the status server needs its queue");
    ZD_PRECONDITION(static_cast<bool>(observe), "the status server needs an observe callback");
    core_ = std::make_shared<Core>(queue_, std::move(mainExecutor), std::move(observe), options);
    core_->installAdmission();
}

ConnectionStatusServer::~ConnectionStatusServer() {
    // Closed first, so that late observations from other threads are no longer queued.
    core_->hop->close();
    {
        std::lock_guard guard(core_->callbacks->lock);
        // Reports already posted to the main executor but not yet run then find no callback.
        core_->callbacks->onReady = nullptr;
        core_->callbacks->onDeviceReady = nullptr;
    }
    // On the queue. Listeners and connections must not outlive it: the core, which holds it, stays
    // for the turns in which the stopped set's listeners, then what their cancellation released,
    // report.
    queue_->async([core = core_] {
        core->stop();
        // Only after stop(), whose teardown still calls the admission.
        core->admission.reset();
        // Two further turns of the queue, each holding the core until it has run.
        core->queue.async([core] { core->queue.async([core] {}); });
    });
}

// Like reconcile() and stop(), it queues a weak reference: a call still waiting when the core goes
// does nothing.
void ConnectionStatusServer::setEnabled(bool enabled) {
    std::weak_ptr<Core> weak = core_;
    queue_->async([weak, enabled] {
        if (auto core = weak.lock()) core->setEnabled(enabled);
    });
}

void ConnectionStatusServer::reconcile(std::optional<net::Port> port) {
    std::weak_ptr<Core> weak = core_;
    queue_->async([weak, port] {
        if (auto core = weak.lock()) core->reconcile(port);
    });
}

void ConnectionStatusServer::stop() {
    std::weak_ptr<Core> weak = core_;
    queue_->async([weak] {
        if (auto core = weak.lock()) core->stop();
    });
}

std::size_t ConnectionStatusServer::clientCount() {
    ZD_PRECONDITION(queue_->isCurrent(), "the status server's clients are counted on its queue");
    return core_->clients.size();
}

// A port reported earlier is not repeated, so set it before enabling to hear the first one.
void ConnectionStatusServer::setOnReady(PortCallback callback) {
    std::lock_guard guard(core_->callbacks->lock);
    core_->callbacks->onReady = std::move(callback);
}

void ConnectionStatusServer::setOnDeviceReady(PortCallback callback) {
    std::lock_guard guard(core_->callbacks->lock);
    core_->callbacks->onDeviceReady = std::move(callback);
}

}  // namespace zd::shared
