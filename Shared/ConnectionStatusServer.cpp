/*
 * Answers connection status requests on a listener keyed by the pairing record on disk. A
 * connection goes from the listener's book through the admission into the client table, where it
 * sends one request, gets one reply and is closed. This state is handled on the server queue; the
 * public methods hop there, and ready reports hop out to the main executor. The record file is
 * read again before serving, observing and replying, so a credential changed on disk stops being
 * honoured before the listener is rebuilt. A change of credential tears everything down before a
 * new listener starts.
 */
#include "Shared/ConnectionStatusServer.hpp"

#include <asio/post.hpp>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "Shared/ConnectionStatusWire.hpp"
#include "Shared/Net/Connection.hpp"
#include "Shared/Net/Listener.hpp"
#include "Shared/SecureConnectionAdmission.hpp"
#include "Shared/WirelessTransportSecurity.hpp"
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

using Token = Uuid;

// Without a `bonjourName` the listener runs unadvertised. A `requiredLocalEndpoint` takes over
// from `port`, which then plays no part.
struct ListenerConfiguration {
    Port port = 0;
    std::optional<std::string> bonjourName;
    std::string serviceType;
    net::ServiceClass serviceClass = net::ServiceClass::bestEffort;
    std::optional<net::Endpoint> requiredLocalEndpoint;
};

// The shared-pairing listener with its book of registered connections: a connection is
// registered under the record's identity and handed over unstarted; stopping cancels the listener
// and disconnects everything still registered.
class StatusListeners : public std::enable_shared_from_this<StatusListeners> {
public:
    using LegacyHandler = std::function<void(std::shared_ptr<Connection>, Token)>;
    using EventHandler = std::function<void(std::string_view)>;

    StatusListeners(Queue& queue, std::shared_ptr<net::ServiceDiscovery> discovery, WirelessPairing pairing,
                    ListenerConfiguration legacy, LegacyHandler onLegacy, EventHandler onEvent)
        : queue_(queue),
          discovery_(std::move(discovery)),
          pairing_(std::move(pairing)),
          legacy_(std::move(legacy)),
          onLegacy_(std::move(onLegacy)),
          onEvent_(std::move(onEvent)) {}

    // Has an effect once at most: a second call, or one after stopping, returns at once. A stopped
    // instance cannot be started again, so each rebuild makes a new one.
    void start() {
        ZD_PRECONDITION(queue_.isCurrent(), "the status listeners run on the server queue");
        if (started_ || stopped_) return;
        started_ = true;
        auto parameters = WirelessTransportSecurity::serverParameters({CredentialPair{pairing_.id, pairing_.key}},
                                                                      legacy_.serviceClass);
        Port port = legacy_.port;
        if (legacy_.requiredLocalEndpoint) {
            parameters.requiredLocalEndpoint = legacy_.requiredLocalEndpoint;
            port = net::anyPort;
        }
        listener_ = net::Listener::make(std::move(parameters), port);
        if (legacy_.bonjourName)
            listener_->setService(discovery_, net::ServiceName{*legacy_.bonjourName, legacy_.serviceType});
        // The handlers hold this object weakly because it owns the listener, and a strong
        // reference would form a cycle. A connection that arrives once the object has gone is
        // cancelled, since nothing would take it on.
        std::weak_ptr<StatusListeners> weak = weak_from_this();
        listener_->setNewConnectionHandler([weak](std::shared_ptr<Connection> c) {
            if (auto self = weak.lock()) self->offered(std::move(c));
            else c->cancel();
        });
        listener_->setStateHandler([weak](net::ListenerState state, const std::optional<net::NetError>&) {
            if (auto self = weak.lock()) self->stateChanged(state);
        });
        listener_->start(queue_);
    }

    // The completion runs at once when already stopped, on the listener's cancelled state when
    // there is a listener, and through the queue when none was started. Connections still in the
    // book are cancelled in this same call, without waiting for the listener to report.
    void stopLocked(std::function<void()> completion) {
        ZD_PRECONDITION(queue_.isCurrent(), "the status listeners run on the server queue");
        if (stopped_) {
            if (completion) completion();
            return;
        }
        stopped_ = true;
        started_ = false;
        auto listener = std::move(listener_);
        if (listener) {
            // From here new connections no longer reach offered(). The state handler is swapped
            // too and must be in place before cancel(), or the cancelled report that runs the
            // completion could be missed.
            listener->setNewConnectionHandler({});
            if (completion)
                listener->setStateHandler(
                    [completion](net::ListenerState state, const std::optional<net::NetError>&) {
                        if (state == net::ListenerState::cancelled) completion();
                    });
            else
                listener->setStateHandler({});
            listener->cancel();
        } else if (completion) {
            queue_.async(completion);
        }
        // The book is emptied before the cancel callbacks run, so one that leads back to
        // unregister() finds an empty map instead of changing the one being walked.
        auto entries = std::move(entries_);
        entries_.clear();
        for (auto& [token, entry] : entries)
            if (entry.cancel) entry.cancel();
    }

    // Erasing drops the book's hold on the connection but does not cancel it; a caller that needs
    // it closed does that itself.
    void unregister(const Token& token) { entries_.erase(token); }
    // Nothing for an unknown token. observationReady() uses this to ask whether the connection
    // still belongs to the current listener.
    std::optional<std::string> identity(const Token& token) const {
        auto it = entries_.find(token);
        if (it == entries_.end()) return std::nullopt;
        return it->second.identity;
    }
    // False when stopping has begun or the token is no longer registered. The new callback is then
    // not kept, and the caller has to close the client itself.
    bool replaceCancel(const Token& token, std::function<void()> cancel) {
        if (stopped_) return false;
        auto it = entries_.find(token);
        if (it == entries_.end()) return false;
        it->second.cancel = std::move(cancel);
        return true;
    }
    bool isStopped() const { return stopped_; }
    // Nothing until the listener is ready, because a listener asked for any port learns its real
    // one only when it is bound.
    std::optional<Port> legacyListenerPort() const {
        if (!listener_ || listener_->state() != net::ListenerState::ready) return std::nullopt;
        return listener_->port();
    }
    std::optional<Port> deviceListenerPort() const { return std::nullopt; }

private:
    struct Entry {
        std::string identity;
        std::shared_ptr<Connection> connection;
        std::function<void()> cancel;
    };

    // The connection is registered before it is handed on, so that stopping can cancel it while it
    // still waits in the admission.
    void offered(std::shared_ptr<Connection> connection) {
        if (!started_ || stopped_) {
            connection->cancel();
            return;
        }
        // The entries all carry the same identity, the pairing's id, so a random token is what
        // tells the connections apart.
        const Token token = Uuid::random();
        std::weak_ptr<Connection> weak = connection;
        // At first the callback cancels just the connection. Once the connection is served,
        // replaceCancel() swaps it for one that closes the whole client.
        entries_.emplace(token, Entry{pairing_.id, connection, [weak] {
                                          if (auto c = weak.lock()) c->cancel();
                                      }});
        onLegacy_(std::move(connection), token);
    }

    void stateChanged(net::ListenerState state) {
        if (stopped_) return;
        if (state == net::ListenerState::ready) onEvent_("listener_ready");
    }

    Queue& queue_;
    std::shared_ptr<net::ServiceDiscovery> discovery_;
    WirelessPairing pairing_;
    ListenerConfiguration legacy_;
    LegacyHandler onLegacy_;
    EventHandler onEvent_;
    std::shared_ptr<net::Listener> listener_;
    std::unordered_map<Token, Entry> entries_;
    bool started_ = false;
    bool stopped_ = false;
};

// Brings work from any thread onto the queue while the server lives.
struct QueueHop {
    std::mutex lock;
    Queue* queue = nullptr;

    // The lock is held across async(), so close() cannot return while a post is still using the
    // queue. Work posted after close() is dropped.
    void post(std::function<void()> work) {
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
    std::mutex lock;
    ConnectionStatusServer::PortCallback onReady;
    ConnectionStatusServer::PortCallback onDeviceReady;
};

}  // namespace

// An absolute ZENDRIFT_SYSTEM_ROOT moves the default under another root; an unset, empty or
// relative value is ignored. The default directory is made relative first, because joining an
// absolute path with `/` would discard the root: /tmp/x and /a/b give /tmp/x/a/b.
fs::path ConnectionStatusServer::defaultRegistryPath() {
    fs::path root = "/";
    if (const char* r = std::getenv("ZENDRIFT_SYSTEM_ROOT"); r && r[0] == '/') root = r;
    return root / fs::path(defaultRegistryDirectory).relative_path();
}

// The server's state, used on its queue. The server owns it through a shared pointer while the
// callbacks hold it weakly, so a late timer, connection or listener event does nothing to a core
// that has gone.
struct ConnectionStatusServer::Core : std::enable_shared_from_this<Core> {
    // One admitted connection. The token leads back to its entry in the listener's book, and the
    // timeout limits its whole life.
    struct Client {
        std::shared_ptr<Connection> stream;
        Token token;
        TimerHandle timeout;
    };

    Core(Queue& queue, asio::any_io_executor main, Observe observe, Options& options)
        : queue(queue), main(std::move(main)), observe(std::move(observe)) {
        registryDirectory = options.registryDirectory.value_or(defaultRegistryPath());
        // With no path given, the record sits beside the registry directory and not inside it:
        // /a/registry leads to /a/pairing.json.
        pairingURL = options.pairingURL.value_or(registryDirectory.parent_path() / "pairing.json");
        defaultLegacyPort = options.legacyPort.value_or(ConnectionStatusServer::defaultLegacyPort);
        // Remembered so that reconcile() with the any-port value leaves an explicitly chosen
        // device port alone.
        devicePortWasInjected = options.devicePort.has_value();
        requiredLocalEndpoint = options.requiredLocalEndpoint;
        advertise = options.advertise;
        discovery = options.discovery ? options.discovery : net::systemServiceDiscovery();
        legacyPort = defaultLegacyPort;
        devicePort = options.devicePort.value_or(ConnectionStatusServer::defaultDevicePort);
        hop->queue = &queue;
    }

    Queue& queue;
    asio::any_io_executor main;
    Observe observe;
    std::shared_ptr<SecureConnectionAdmission> admission;
    fs::path registryDirectory;
    fs::path pairingURL;
    Port defaultLegacyPort = ConnectionStatusServer::defaultLegacyPort;
    bool devicePortWasInjected = false;
    std::optional<net::Endpoint> requiredLocalEndpoint;
    bool advertise = true;
    std::shared_ptr<net::ServiceDiscovery> discovery;
    bool enabled = false;
    // True from the start of a rebuild until the old listener has finished stopping. reconcile()
    // returns early meanwhile, as the completion looks at `enabled` and the record afresh.
    bool rebuilding = false;
    // Raised by each rebuild and each stop. A tear-down completion that carries an older number
    // does nothing.
    std::uint64_t generation = 0;
    std::shared_ptr<StatusListeners> listeners;
    std::optional<WirelessPairing> pairing;
    std::unordered_map<Uuid, Client> clients;
    // Shared-pairing connections waiting in the admission, by connection identity.
    std::unordered_map<const Connection*, Token> legacyTokens;
    Port legacyPort = ConnectionStatusServer::defaultLegacyPort;
    Port devicePort = ConnectionStatusServer::defaultDevicePort;
    std::shared_ptr<ReadyCallbacks> callbacks = std::make_shared<ReadyCallbacks>();
    std::shared_ptr<QueueHop> hop = std::make_shared<QueueHop>();

    // Kept out of the constructor because weak_from_this() gives an empty pointer until a shared
    // pointer owns the object, and the callbacks would then never reach the core.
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
    std::optional<WirelessPairing> readRecord() const {
        try {
            auto bytes = files::readFileIfExists(pairingURL, maximumPairingBytes);
            if (!bytes) return std::nullopt;
            auto record = WirelessPairing::decode(*bytes);
            if (!record.isValid()) return std::nullopt;
            return record;
        } catch (const std::exception&) {
            // A file that fails to read or decode counts as no record, so a damaged one turns the
            // service off just as a missing one does.
            return std::nullopt;
        }
    }

    // Only the id and key count, so a file rewritten with both unchanged causes no rebuild.
    static bool sameCredential(const WirelessPairing& a, const WirelessPairing& b) {
        return a.id == b.id && a.key == b.key;
    }

    bool currentRecordHolds() const {
        if (!pairing) return false;
        auto record = readRecord();
        return record && sameCredential(*record, *pairing);
    }

    // Enabling a server that is already on reconciles again and so picks up a changed record.
    // Disabling one that is already off does nothing.
    void setEnabled(bool value) {
        const bool was = enabled;
        enabled = value;
        if (value || was) reconcile();
    }

    // Without a port the default comes back. The value is stored here and takes effect when the
    // next listener is built.
    void reconcile(std::optional<Port> port) {
        legacyPort = port.value_or(defaultLegacyPort);
        if (port == net::anyPort && !devicePortWasInjected) devicePort = net::anyPort;
        reconcile();
    }

    // A disabled server counts as having no record. Equal credentials on both sides, or none on
    // either, leave things as they are; a record that appeared, changed or vanished leads to a
    // rebuild.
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
        // Cleared before the tear-down, so that currentRecordHolds() refuses everything until a
        // new listener is being started.
        pairing.reset();
        std::weak_ptr<Core> weak = weak_from_this();
        tearDown([weak, expected] {
            auto self = weak.lock();
            // A stop() during the wait has raised the generation, and this completion must then
            // leave the newer state alone. If the rebuild made it 3 and stop() made it 4, the
            // completion still expects 3 and returns.
            if (!self || self->generation != expected) return;
            self->rebuilding = false;
            if (!self->enabled) return;
            // Read again instead of being handed over by reconcile(), since the file may have
            // changed while the old listener was closing.
            auto record = self->readRecord();
            if (!record) return;
            self->pairing = record;
            self->startListeners(*record);
        });
    }

    // Waiting connections go first, then the served clients, and the listener last. The completion
    // runs at once when there is no listener to stop.
    void tearDown(std::function<void()> completion) {
        admission->cancelAll();
        legacyTokens.clear();
        // The ids are copied because closeClient() erases from `clients`, which would invalidate
        // the iterator of a loop over the map itself.
        std::vector<Uuid> ids;
        for (const auto& [id, client] : clients) ids.push_back(id);
        for (const auto& id : ids) closeClient(id);
        // Moving the set out leaves `listeners` null while it stops, so callbacks that run
        // meanwhile behave as with no listener, and the local pointer keeps the set alive through
        // the call.
        if (auto set = std::move(listeners)) {
            listeners.reset();
            set->stopLocked(std::move(completion));
        } else if (completion) {
            completion();
        }
    }

    // The raised generation makes the completion of a pending rebuild give up. Clearing
    // `rebuilding` lets a later enable begin afresh without waiting for it.
    void stop() {
        enabled = false;
        ++generation;
        rebuilding = false;
        pairing.reset();
        tearDown({});
    }

    ListenerConfiguration configuration(Port port, std::string_view prefix, const WirelessPairing& record) const {
        ListenerConfiguration c;
        c.port = port;
        if (advertise) c.bonjourName = std::string(prefix) + record.id;
        c.serviceType = std::string(Wire::serviceType);
        c.serviceClass = net::ServiceClass::bestEffort;
        c.requiredLocalEndpoint = requiredLocalEndpoint;
        return c;
    }

    void startListeners(const WirelessPairing& record) {
        std::weak_ptr<Core> weak = weak_from_this();
        listeners = std::make_shared<StatusListeners>(
            queue, discovery, record, configuration(legacyPort, legacyInstancePrefix, record),
            [weak](std::shared_ptr<Connection> c, Token token) {
                if (auto self = weak.lock()) self->legacyConnection(std::move(c), token);
                else c->cancel();
            },
            [weak](std::string_view event) {
                if (auto self = weak.lock()) self->listenerEvent(event);
            });
        // Started only after `listeners` is assigned, since legacyConnection() and listenerEvent()
        // turn away whatever arrives while it is null.
        listeners->start();
    }

    void legacyConnection(std::shared_ptr<Connection> connection, const Token& token) {
        if (!listeners) {
            connection->cancel();
            return;
        }
        // Counts served clients and not those waiting in the admission, so serve() repeats the
        // check after one is admitted.
        if (clients.size() >= maximumClients) {
            listeners->unregister(token);
            connection->cancel();
            return;
        }
        // Stored before accept(), so that the admission's callbacks find the token however soon
        // they come. The raw address can serve as the key because the listener's book keeps the
        // connection alive meanwhile.
        legacyTokens[connection.get()] = token;
        admission->accept(std::move(connection));
    }

    // The token is removed as it is returned, so a connection can leave the admission only once.
    std::optional<Token> takeLegacyToken(const Connection* connection) {
        auto it = legacyTokens.find(connection);
        if (it == legacyTokens.end()) return std::nullopt;
        auto token = it->second;
        legacyTokens.erase(it);
        return token;
    }

    // The token is missing when tearDown() cleared the table while the connection waited. It then
    // belongs to a listener that has been stopped, and is cancelled.
    void admitted(std::shared_ptr<Connection> connection) {
        auto token = takeLegacyToken(connection.get());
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

    // The last gate before a client exists. Time has passed in the admission, so the switch, the
    // client limit and the record are checked now, along with the negotiated security; failing one
    // of them drops the connection without an answer.
    void serve(std::shared_ptr<Connection> connection, const Token& token) {
        if (!enabled || clients.size() >= maximumClients || !currentRecordHolds() ||
            !WirelessTransportSecurity::negotiatedSecurely(*connection)) {
            if (listeners) listeners->unregister(token);
            connection->cancel();
            return;
        }
        const Uuid id = Uuid::random();
        std::weak_ptr<Core> weak = weak_from_this();
        auto closeThis = [weak, id] {
            if (auto self = weak.lock()) self->closeClient(id);
        };
        // The client enters the table before its cancel callback, state handler and timeout are
        // installed, so whichever fires first finds something to close.
        clients.emplace(id, Client{connection, token, {}});
        // From here stopping the listener closes the whole client. When the listener has gone, or
        // no longer knows the token, nothing would track the client, so it is closed at once.
        if (!listeners || listeners->isStopped() || !listeners->replaceCancel(token, closeThis)) {
            closeClient(id);
            return;
        }
        connection->setStateHandler([closeThis](ConnectionState state, const std::optional<net::NetError>&) {
            if (state == ConnectionState::failed || state == ConnectionState::cancelled) closeThis();
        });
        // Set once and not extended by progress, so it covers receiving, observing and replying
        // together.
        clients.at(id).timeout = queue.after(clientLifetime, closeThis);
        Wire::receive<Wire::Request>(connection, [weak, id](std::optional<Wire::Request> request) {
            if (auto self = weak.lock()) self->requestReceived(id, std::move(request));
        });
    }

    void requestReceived(const Uuid& id, std::optional<Wire::Request> request) {
        // The client may have timed out or been closed while its request was on the way, and there
        // is nothing left to close then.
        if (!clients.count(id)) return;
        if (!request || !request->valid() || !enabled || !currentRecordHolds()) return closeClient(id);
        std::weak_ptr<Core> weak = weak_from_this();
        std::weak_ptr<QueueHop> hopping = hop;
        // The observer may answer from another thread or more than once. exchange(true) gives
        // false to the first caller alone, so later answers are dropped.
        auto answered = std::make_shared<std::atomic<bool>>(false);
        observe([weak, hopping, answered, id, requestID = request->id](ConnectionObservation observation) {
            if (answered->exchange(true)) return;
            // Goes through the hop and not straight to the queue, because the answer may come
            // after the server has been destroyed.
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
        // Observing took time, so the checks are made again: the observation is withheld when the
        // listener no longer knows the connection or the record has changed.
        if (!listeners || !listeners->identity(it->second.token) || !currentRecordHolds()) return closeClient(id);
        std::weak_ptr<Core> weak = weak_from_this();
        // The reply repeats the request's id, and the completion closes the client, so a
        // connection carries a single exchange.
        Wire::send(Wire::Reply(requestID, observation), it->second.stream, [weak, id] {
            if (auto self = weak.lock()) self->closeClient(id);
        });
    }

    // May be called repeatedly: the timeout, the state handler, a tear-down and a finished reply
    // can each ask, and after the first the id is no longer found.
    void closeClient(const Uuid& id) {
        auto it = clients.find(id);
        if (it == clients.end()) return;
        Client client = std::move(it->second);
        // Erased, and the state handler cleared, before the stream is cancelled, so a callback
        // caused by the cancellation finds no client and returns.
        clients.erase(it);
        client.timeout.cancel();
        client.stream->setStateHandler({});
        client.stream->cancel();
        if (listeners) listeners->unregister(client.token);
    }

    void listenerEvent(std::string_view event) {
        if (!listeners) return;
        if (event == "listener_ready") {
            if (auto port = listeners->legacyListenerPort()) report(&ReadyCallbacks::onReady, *port);
        } else if (event == "device_listener_ready") {
            if (auto port = listeners->deviceListenerPort()) report(&ReadyCallbacks::onDeviceReady, *port);
        }
    }

    void report(PortCallback ReadyCallbacks::*which, Port port) {
        std::weak_ptr<ReadyCallbacks> weak = callbacks;
        asio::post(main, [weak, which, port] {
            auto box = weak.lock();
            if (!box) return;
            PortCallback callback;
            {
                std::lock_guard guard(box->lock);
                // Copied under the lock and called after its release, so that the callback may
                // itself call setOnReady() without a deadlock.
                callback = (*box).*which;
            }
            if (callback) callback(port);
        });
    }
};

ConnectionStatusServer::ConnectionStatusServer(Observe observe, asio::any_io_executor mainExecutor, Options options)
    : queue_(options.queue ? options.queue : std::make_shared<Queue>(std::string(queueLabel))) {
    ZD_PRECONDITION(static_cast<bool>(observe), "the status server needs an observe callback");
    core_ = std::make_shared<Core>(*queue_, std::move(mainExecutor), std::move(observe), options);
    core_->installAdmission();
}

// The order matters. Closing the hop keeps late observations off the queue, clearing the callbacks
// leaves reports already posted with nothing to call, and only then is the core stopped.
ConnectionStatusServer::~ConnectionStatusServer() {
    core_->hop->close();
    {
        std::lock_guard guard(core_->callbacks->lock);
        core_->callbacks->onReady = nullptr;
        core_->callbacks->onDeviceReady = nullptr;
    }
    queue_->sync([core = core_] {
        core->stop();
        core->admission.reset();
    });
    // Lets the cancellations report before the queue goes, since listeners and connections must
    // not outlive it.
    queue_->sync([] {});
}

// Returns before the change is made. The weak reference drops the work when the core has gone by
// then.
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

// Blocks until the queue has run the count, since `clients` belongs to that queue.
std::size_t ConnectionStatusServer::clientCount() {
    return queue_->sync([core = core_] { return core->clients.size(); });
}

// A report posted but not yet run uses the new callback. A port already reported is not repeated
// for a callback set afterwards, so it belongs before enabling.
void ConnectionStatusServer::setOnReady(PortCallback callback) {
    std::lock_guard guard(core_->callbacks->lock);
    core_->callbacks->onReady = std::move(callback);
}

void ConnectionStatusServer::setOnDeviceReady(PortCallback callback) {
    std::lock_guard guard(core_->callbacks->lock);
    core_->callbacks->onDeviceReady = std::move(callback);
}

}  // namespace zd::shared
