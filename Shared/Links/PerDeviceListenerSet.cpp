/*
 * Runs two listeners, one for the shared legacy key and one for per-device keys, and keeps them in
 * step with the pairing registry. A registry change sets the snapshot, disconnects revoked
 * identities and calls reconcile(), which starts, rebuilds or closes a listener; listener states
 * and retry timers lead back into that same function. Accepted connections are registered under a
 * token and then handed to the owner, device ones only after the proof gate admits them. The
 * owner's queue takes the place of locks, and events, connections and registry changes reach the
 * owner in a later turn. A stopped set cannot be started again.
 */
#include "Shared/Links/PerDeviceListenerSet.hpp"

#include <algorithm>
#include <set>

#include "Shared/Trust/WirelessTransportSecurity.hpp"
#include "Support/Error.hpp"

namespace zd::shared {

using net::Connection;
using net::Listener;
using net::ListenerState;

std::string_view name(PerDeviceListenerSet::SlotState state) {
    using S = PerDeviceListenerSet::SlotState;
    switch (state) {
        case S::idle: return "idle";
        case S::starting: return "starting";
        case S::ready: return "ready";
        case S::cancelling: return "cancelling";
        case S::backoff: return "backoff";
    }
    return "idle";
}

std::string_view name(PerDeviceListenerSet::Status::Registry registry) {
    using R = PerDeviceListenerSet::Status::Registry;
    switch (registry) {
        case R::ready: return "ready";
        case R::empty: return "empty";
        case R::unavailable: return "unavailable";
        case R::macMismatch: return "macMismatch";
    }
    return "unavailable";
}

namespace {

constexpr std::string_view macMismatchMessage =
    "配对登记表属于另一台 Mac，已关闭全部监听并断开连接；不会改动登记表。";
constexpr std::string_view proofRejectedMessage = "设备证明未通过，已断开连接";

std::string describe(const std::exception& error) { return error.what(); }

std::string describe(const std::optional<net::NetError>& error) {
    return error ? error->description() : std::string("未知错误");
}

}  // namespace

std::shared_ptr<PerDeviceListenerSet> PerDeviceListenerSet::make(Settings settings) {
    // The callbacks rely on weak_from_this(), which stays empty unless a shared_ptr owns the
    // object.
    return std::shared_ptr<PerDeviceListenerSet>(new PerDeviceListenerSet(std::move(settings)));
}

// Members are initialised in the order of their declaration, not of this list, so queue_ and
// registryDirectory_ have to be declared before store_ and connections_, which read them. The
// queue is checked only in the body, so the clock choice for the store has to allow for a null
// one. An admission limit below 1 becomes 1, and a timeout that is not above zero becomes 5.
PerDeviceListenerSet::PerDeviceListenerSet(Settings settings)
    : queue_(std::move(settings.queue)),
      registryDirectory_(std::move(settings.registryDirectory)),
      legacyPairingURL_(std::move(settings.legacyPairingURL)),
      serviceName_(std::move(settings.serviceName)),
      expectedMacID_(std::move(settings.expectedMacID)),
      configurations_{std::move(settings.legacyListener), std::move(settings.deviceListener)},
      admissionLimit_(settings.admissionLimit < 1 ? 1 : settings.admissionLimit),
      admissionTimeout_(settings.admissionTimeout > 0 ? settings.admissionTimeout : 5),
      now_(std::move(settings.now)),
      onLegacyConnection_(std::move(settings.onLegacyConnection)),
      onDeviceConnection_(std::move(settings.onDeviceConnection)),
      onEvent_(std::move(settings.onEvent)),
      onRegistryChange_(std::move(settings.onRegistryChange)),
      discovery_(std::move(settings.discovery)),
      store_(PairingRegistryStore(registryDirectory_).withClock(queue_ ? queue_->clock() : systemClock())),
      connections_(queue_) {
    ZD_PRECONDITION(queue_ != nullptr, "the per-device listener set needs its owner's queue");
    ZD_PRECONDITION(PairingRegistryStore::isValidService(serviceName_),
                    "the per-device listener set needs a service name of 1 to 16 letters a to z");
    if (!now_) now_ = [clock = queue_->clock()] { return clock->wall(); };
}

PerDeviceListenerSet::~PerDeviceListenerSet() = default;

void PerDeviceListenerSet::requireQueue() const {
    ZD_PRECONDITION(queue_->isCurrent(), "the per-device listener set runs only on its owner's queue");
}

std::string PerDeviceListenerSet::kindText(Kind kind) { return kind == Kind::legacy ? "legacy" : "device"; }

const PerDeviceListenerSet::ListenerConfiguration& PerDeviceListenerSet::configuration(Kind kind) const {
    // Kind doubles as an index: legacy must stay 0 and device 1, the order in which the
    // constructor fills configurations_ and in which startCounts_ is read.
    return configurations_[static_cast<std::size_t>(kind)];
}

// Events

void PerDeviceListenerSet::emit(std::string_view name, Json fields) {
    if (stopped_ || !onEvent_) return;
    if (!fields.is_object()) fields = Json::object();
    fields["service"] = serviceName_;
    toOwner([handler = onEvent_, name = std::string(name), fields = std::move(fields)](PerDeviceListenerSet&) {
        handler(name, fields);
    });
}

// Limits the lines told per reason. Four refusals for one reason within one interval give a line
// at once without a count, and a second line with count 3 when the window ends. Each reason has
// its own window.
void PerDeviceListenerSet::rejected(DeviceProofGate::Rejection rejection) {
    if (stopped_) return;
    const auto open = rejectionWindows_.find(rejection);
    if (open != rejectionWindows_.end()) {
        open->second.pending += 1;
        return;
    }
    emitRejection(rejection, std::nullopt);
    openRejectionWindow(rejection);
}

void PerDeviceListenerSet::emitRejection(DeviceProofGate::Rejection rejection, std::optional<int> count) {
    Json fields{{"reason", std::string(name(rejection))}, {"message", std::string(proofRejectedMessage)}};
    if (count) fields["count"] = *count;
    emit(EventName::deviceAdmissionRejected, std::move(fields));
}

void PerDeviceListenerSet::openRejectionWindow(DeviceProofGate::Rejection rejection) {
    rejectionWindows_[rejection].end = queue_->after(rejectionLineInterval, [weak = weak_from_this(), rejection] {
        if (auto self = weak.lock()) self->rejectionWindowEnded(rejection);
    });
}

void PerDeviceListenerSet::rejectionWindowEnded(DeviceProofGate::Rejection rejection) {
    const auto window = rejectionWindows_.find(rejection);
    if (stopped_ || window == rejectionWindows_.end()) return;
    const int pending = window->second.pending;
    rejectionWindows_.erase(window);
    // A quiet second closes the window, so that the next refusal is told at once.
    if (pending == 0) return;
    emitRejection(rejection, pending);
    openRejectionWindow(rejection);
}

void PerDeviceListenerSet::toOwner(std::function<void(PerDeviceListenerSet&)> call) {
    // In a later turn of the queue, so that an owner that stops the set does so between its steps.
    queue_->async([weak = weak_from_this(), call = std::move(call)] {
        if (auto self = weak.lock()) call(*self);
    });
}

// The connection is already in the table at this point, so it can be cancelled while it waits for
// the owner's turn. A token still in registered_ shows that this has not happened.
void PerDeviceListenerSet::handOver(Token token, std::shared_ptr<Connection> connection,
                                    std::function<void(std::shared_ptr<Connection>, Token)> deliver) {
    toOwner([token, connection = std::move(connection), deliver = std::move(deliver)](PerDeviceListenerSet& self) mutable {
        // Stopped, revoked or closed meanwhile: what the owner was to get is already cancelled.
        if (!self.registered_.contains(token)) return;
        deliver(std::move(connection), token);
    });
}

// Start and the registry

void PerDeviceListenerSet::start() {
    requireQueue();
    if (started_ || stopped_) return;
    started_ = true;

    // Owner callbacks run outside the try, so their own exceptions are never taken for a read error.
    std::optional<PairingRegistry> registry;
    std::optional<std::string> failure;
    // Migration runs only when no registry is on disk or its Mac ID matches. An exception leaves
    // the set running without a snapshot, so no listener opens until the watcher delivers a
    // registry.
    try {
        registry = store_.load();
        if (!registry || registry->macID == expectedMacID_) registry = store_.migrateIfAbsent(legacyPairingURL_, now_());
    } catch (const std::exception& error) {
        registry.reset();
        failure = describe(error);
    }
    if (failure) {
        emit(EventName::registryUnavailable, {{"message", "配对登记表不可用：" + *failure}});
    } else if (registry->macID != expectedMacID_) {
        // Nothing is imported for another Mac's registry.
        handleMacMismatch("migration");
    } else {
        emit(EventName::registryMigrated, {{"records", registry->devices.size()}});
        apply(*registry, "migration");
    }

    std::weak_ptr<PerDeviceListenerSet> weak = weak_from_this();
    // Made before the watcher, whose first delivery can already reach the gate through
    // reconcile(). The closures hold the set weakly, as the set owns the gate, and the snapshot is
    // read at the time of the call instead of being copied here, where it would go stale.
    gate_ = DeviceProofGate::make(
        *queue_, admissionLimit_, admissionTimeout_,
        [weak]() -> std::optional<PairingRegistry> {
            auto self = weak.lock();
            return self ? self->currentSnapshot_ : std::nullopt;
        },
        [weak](std::shared_ptr<Connection> connection, const std::string& deviceID) {
            auto self = weak.lock();
            if (!self) {
                connection->cancel();
                return;
            }
            self->admitted(std::move(connection), deviceID);
        },
        [weak](std::shared_ptr<Connection>, DeviceProofGate::Rejection rejection) {
            if (auto self = weak.lock()) self->rejected(rejection);
        });

    // The watcher delivers the registry on disk once from inside its construction.
    auto watcher = std::make_unique<PairingRegistryWatcher>(
        registryDirectory_, queue_, watcherFallbackInterval,
        [weak](const std::optional<PairingRegistry>& old, const PairingRegistry& now) {
            if (auto self = weak.lock()) self->registryChanged(old, now);
        },
        [weak](const std::exception& issue) {
            if (auto self = weak.lock())
                self->emit(EventName::registryReadIssue, {{"message", "读取配对登记表失败：" + describe(issue)}});
        });
    // Stored only after construction, so watcher_ is still empty while that first delivery runs.
    watcher_ = std::move(watcher);
}

void PerDeviceListenerSet::setSnapshot(std::optional<PairingRegistry> registry) {
    // Read before the move below. Setting both members together keeps the legacy credential
    // matched to the snapshot.
    legacyCredential_ = registry ? registry->legacyCredential() : std::nullopt;
    currentSnapshot_ = std::move(registry);
}

// Used by start(). It has no earlier registry to compare with, so it revokes nothing and gives the
// owner an empty old one; later changes go through registryChanged(), which does handle
// revocation.
void PerDeviceListenerSet::apply(const PairingRegistry& registry, std::string_view source) {
    if (stopped_) return;
    if (registry.macID != expectedMacID_) {
        handleMacMismatch(source);
        return;
    }
    registryMismatch_ = false;
    setSnapshot(registry);
    emit(EventName::registryApplied, {{"source", std::string(source)}, {"records", registry.devices.size()}});
    pruneSeenState(registry);
    reconcile(Kind::legacy);
    reconcile(Kind::device);
    registryChangeToOwner(std::nullopt, registry);
}

// The new snapshot goes in before connections are closed, so a cancel closure that asks
// isAuthorized() already gets the new answer. When a delivery repeats what start() applied, the
// credentials are equal and reconcile() leaves a running listener as it is.
void PerDeviceListenerSet::registryChanged(const std::optional<PairingRegistry>& old, const PairingRegistry& now) {
    if (!running()) return;
    if (now.macID != expectedMacID_) {
        handleMacMismatch("watcher");
        return;
    }
    registryMismatch_ = false;
    setSnapshot(now);
    emit(EventName::registryApplied, {{"source", "watcher"}, {"records", now.devices.size()}});
    const auto revoked = PerDeviceConnections::revokedIdentities(old, now);
    if (!revoked.empty()) {
        emit(EventName::devicesRevoked, {{"count", revoked.size()}});
        disconnect(revoked);
        // A device paired again under a new key keeps its ID and would survive the pruning below;
        // without this its first admission could be throttled by a write made under the old key.
        for (const auto& identity : revoked) lastSeenWrite_.erase(identity);
    }
    pruneSeenState(now);
    reconcile(Kind::legacy);
    reconcile(Kind::device);
    registryChangeToOwner(old, now);
}

// Shuts everything but does not stop the set. The watcher goes on, and a later registry with the
// expected Mac ID opens the listeners again through registryChanged().
void PerDeviceListenerSet::handleMacMismatch(std::string_view source) {
    // A moved-from optional still counts as holding a value, so the snapshot has to be cleared
    // explicitly next.
    auto old = std::move(currentSnapshot_);
    setSnapshot(std::nullopt);
    registryMismatch_ = true;
    lastSeenWrite_.clear();
    emit(EventName::registryMacMismatch, {{"source", std::string(source)}, {"message", std::string(macMismatchMessage)}});
    closeAllListeners();
    cancelPendingProofs();
    disconnectAllRegistered();
    registryChangeToOwner(old, std::nullopt);
}

void PerDeviceListenerSet::registryChangeToOwner(std::optional<PairingRegistry> old, std::optional<PairingRegistry> now) {
    if (stopped_ || !onRegistryChange_) return;
    toOwner([handler = onRegistryChange_, old = std::move(old), now = std::move(now)](PerDeviceListenerSet&) {
        handler(old, now);
    });
}

void PerDeviceListenerSet::closeAllListeners() {
    for (auto& s : slots_) {
        cancelRetry(s);
        if (s.listener) {
            // No handler is left, so no cancelled state comes back.
            s.listener->setNewConnectionHandler({});
            s.listener->setStateHandler({});
            s.listener->cancel();
        }
        // The slot starts over, but its token moves on instead of falling back to its default, so
        // a retry that is already on its way no longer matches.
        s = Slot{.retryToken = s.retryToken + 1};
    }
}

void PerDeviceListenerSet::cancelPendingProofs() {
    if (auto gate = gate_) gate->cancelAll();
}

// Listeners

std::vector<CredentialPair> PerDeviceListenerSet::desiredCredentials(Kind kind) const {
    if (!currentSnapshot_) return {};
    if (kind == Kind::legacy) {
        if (legacyCredential_) return {*legacyCredential_};
        return {};
    }
    auto credentials = currentSnapshot_->deviceCredentials();
    // Independent of record order, so that reordering rebuilds nothing.
    std::sort(credentials.begin(), credentials.end(), [](const CredentialPair& a, const CredentialPair& b) {
        if (a.identity != b.identity) return a.identity < b.identity;
        return a.key < b.key;
    });
    return credentials;
}

void PerDeviceListenerSet::cancelRetry(Slot& s) {
    s.retryWork.cancel();
    s.retryWork = {};
}

// Keys are fixed when a listener is made, so a changed set of keys needs a new listener. If A is
// installed and the registry now has A and B, the listener is cancelled and the slot waits in
// cancelling; the cancelled state calls this again, which works out the keys afresh and starts the
// replacement. A further change in between only updates desired. The old listener goes first
// because both are made from the same configured port or endpoint.
void PerDeviceListenerSet::reconcile(Kind kind) {
    if (!running()) return;
    auto desired = desiredCredentials(kind);
    Slot& s = slot(kind);
    // The pending retry reconciles with the snapshot of its own moment, so a registry change does
    // not cut the delay short.
    if (s.state == SlotState::backoff) {
        s.desired = std::move(desired);
        return;
    }
    if (s.listener) {
        if (s.state == SlotState::cancelling || s.installed == desired) {
            s.desired = std::move(desired);
            return;
        }
        cancelRetry(s);
        s.desired = std::move(desired);
        s.state = SlotState::cancelling;
        s.retryToken += 1;
        const auto listener = s.listener;
        emit(EventName::listenerRebuilding, {{"kind", kindText(kind)}});
        // Proofs still waiting came in under the old listener's keys and are dropped with it;
        // connections already admitted stay open.
        if (kind == Kind::device) cancelPendingProofs();
        // Connections still offered by the old listener go nowhere; its cancelled state rebuilds.
        listener->setNewConnectionHandler([](std::shared_ptr<Connection> connection) { connection->cancel(); });
        listener->cancel();
        return;
    }
    if (!desired.empty()) {
        s.installed.clear();
        startListener(kind, std::move(desired));
        return;
    }
    cancelRetry(s);
    s = Slot{.desired = std::move(desired), .retryToken = s.retryToken + 1};
}

// Fills the slot before the listener starts. If the listener cannot be made, the wanted keys stay
// in desired, so status() shows "failed" with the number expected and none installed while the
// retry waits.
void PerDeviceListenerSet::startListener(Kind kind, std::vector<CredentialPair> credentials) {
    Slot& s = slot(kind);
    cancelRetry(s);
    s.retryToken += 1;
    std::shared_ptr<Listener> listener;
    std::string failure;
    try {
        listener = makeListener(kind, credentials);
    } catch (const std::exception& error) {
        failure = describe(error);
    }
    if (!listener) {
        s.listener.reset();
        s.installed.clear();
        s.desired = std::move(credentials);
        s.state = SlotState::backoff;
        emit(EventName::listenerCreationFailed, {{"kind", kindText(kind)}, {"message", "无法创建监听：" + failure}});
        scheduleRetry(kind);
        return;
    }
    const auto count = credentials.size();
    s.listener = listener;
    s.installed = credentials;
    s.desired = std::move(credentials);
    s.state = SlotState::starting;
    startCounts_[static_cast<std::size_t>(kind)] += 1;
    emit(EventName::listenerStarting, {{"kind", kindText(kind)}, {"credentials", count}});
    listener->start(*queue_);
}

std::shared_ptr<Listener> PerDeviceListenerSet::makeListener(Kind kind, const std::vector<CredentialPair>& credentials) {
    const auto& config = configuration(kind);
    auto parameters = WirelessTransportSecurity::serverParameters(credentials, config.serviceClass);
    net::Port port = config.port;
    if (config.requiredLocalEndpoint) {
        parameters.requiredLocalEndpoint = config.requiredLocalEndpoint;
        port = net::anyPort;
    }
    auto listener = Listener::make(std::move(parameters), port);
    if (config.bonjourName) {
        if (!discovery_) discovery_ = net::systemServiceDiscovery();
        listener->setService(discovery_, net::ServiceName{*config.bonjourName, config.serviceType});
    }
    // The listener stores these closures, so holding the listener or the set strongly would make a
    // cycle of owners.
    std::weak_ptr<PerDeviceListenerSet> weakSet = weak_from_this();
    std::weak_ptr<Listener> weakListener = listener;
    listener->setNewConnectionHandler([weakSet, weakListener, kind](std::shared_ptr<Connection> connection) {
        auto self = weakSet.lock();
        auto l = weakListener.lock();
        if (!self || !l) {
            connection->cancel();
            return;
        }
        self->handleNewConnection(kind, l, std::move(connection));
    });
    // Handled in a later turn of the queue, as a listener reports its cancellation: a cancel
    // issued from inside the set's own work never re-enters it.
    listener->setStateHandler([weakSet, weakListener, kind](ListenerState state, const std::optional<net::NetError>& error) {
        auto self = weakSet.lock();
        if (!self) return;
        // The slot has to hold a cancelled listener until this turn runs. If it let go early, the
        // weak pointer could come back empty, the cancelled state would be lost and no rebuild
        // would follow.
        self->queue_->async([weakSet, weakListener, kind, state, error] {
            auto set = weakSet.lock();
            auto l = weakListener.lock();
            if (set && l) set->handleListenerState(kind, l, state, error);
        });
    });
    return listener;
}

void PerDeviceListenerSet::handleListenerState(Kind kind, const std::shared_ptr<Listener>& listener,
                                               ListenerState state, const std::optional<net::NetError>& error) {
    if (stopped_) return;
    Slot& s = slot(kind);
    // States arrive a turn late, so this one may come from a listener the slot has already let go;
    // acting on it would disturb its successor.
    if (s.listener != listener) return;
    switch (state) {
        case ListenerState::failed: {
            emit(EventName::listenerFailed,
                 {{"kind", kindText(kind)}, {"message", "监听失败：" + describe(error) + "，2 秒后重试"}});
            // The caller's pointer keeps the listener alive for the calls below. With the slot
            // emptied and the handlers removed, this cancellation does not come back as a
            // cancelled state, which would reconcile at once and bypass the delay.
            s.listener.reset();
            s.installed.clear();
            s.state = SlotState::backoff;
            listener->setNewConnectionHandler({});
            listener->setStateHandler({});
            listener->cancel();
            if (kind == Kind::device) cancelPendingProofs();
            scheduleRetry(kind);
            return;
        }
        case ListenerState::ready: {
            // Readiness queued before the cancel must not turn the slot back to ready, or
            // reconcile() would take the outgoing listener for a working one.
            if (s.state == SlotState::cancelling) return;
            s.state = SlotState::ready;
            const auto port = listener->port().value_or(0);
            emit(kind == Kind::legacy ? EventName::listenerReady : EventName::deviceListenerReady,
                 {{"kind", kindText(kind)}, {"port", port}, {"credentials", s.installed.size()}});
            if (s.installed != s.desired) reconcile(kind);
            return;
        }
        case ListenerState::cancelled: {
            emit(EventName::listenerCancelled, {{"kind", kindText(kind)}});
            s.listener.reset();
            s.installed.clear();
            // Idle and without a listener, the slot lets reconcile() either start one with the
            // current keys or close. A cancellation that the set did not ask for goes the same
            // way.
            s.state = SlotState::idle;
            if (kind == Kind::device) cancelPendingProofs();
            reconcile(kind);
            return;
        }
        case ListenerState::setup: return;
    }
}

// The timer carries the token the slot has after this call: from 4, it carries 5. If
// closeAllListeners() then moves the slot to 6, a late firing finds 5 unequal to 6 and does
// nothing, even when the cancel came too late to hold it back.
void PerDeviceListenerSet::scheduleRetry(Kind kind) {
    if (!running()) return;
    Slot& s = slot(kind);
    cancelRetry(s);
    const auto token = s.retryToken + 1;
    std::weak_ptr<PerDeviceListenerSet> weak = weak_from_this();
    s.retryWork = queue_->after(retryDelay, [weak, kind, token] {
        if (auto self = weak.lock()) self->retryFired(kind, token);
    });
    s.retryToken = token;
    s.state = SlotState::backoff;
    emit(EventName::listenerRetryScheduled, {{"kind", kindText(kind)}, {"seconds", static_cast<int>(retryDelay)}});
}

void PerDeviceListenerSet::retryFired(Kind kind, std::uint64_t token) {
    if (!running()) return;
    Slot& s = slot(kind);
    if (s.retryToken != token) return;
    s.retryWork = {};
    // reconcile() only takes note of the keys while a slot is in backoff, so the state has to
    // change first.
    s.state = SlotState::idle;
    reconcile(kind);
}

// Stop

void PerDeviceListenerSet::stop() { stopOnQueue(nullptr); }

void PerDeviceListenerSet::stop(std::function<void()> then) {
    // An empty completion still means "tell me", so it is never confused with plain stop().
    stopOnQueue(then ? std::move(then) : [] {});
}

void PerDeviceListenerSet::stopOnQueue(std::function<void()> completion) {
    requireQueue();
    if (stopped_) {
        // A repeated stop runs its completion inside this call and does not wait for listeners
        // that the first stop is still closing.
        if (completion) completion();
        return;
    }
    // Set before anything is torn down, so closures that run below can no longer raise events or
    // bring up a listener.
    stopped_ = true;
    started_ = false;

    // Counts what the completion waits for. It begins at 1 for stopOnQueue() itself and gains 1
    // for each listener not yet cancelled: with two it reaches 3, the last line takes it to 2, and
    // the second cancelled state to 0. The function's own share keeps a cancellation reported
    // during the loop from ending the count early. The group holds the queue itself, as the set
    // may be gone by then.
    struct Group {
        int remaining = 0;
        std::function<void()> completion;
        std::shared_ptr<Queue> queue;
        void leave() {
            if (--remaining == 0) queue->async(std::move(completion));
        }
    };
    std::shared_ptr<Group> group;
    if (completion) group = std::make_shared<Group>(Group{1, std::move(completion), queue_});

    for (auto& s : slots_) {
        cancelRetry(s);
        if (auto listener = s.listener) {
            listener->setNewConnectionHandler({});
            // A listener whose cancellation already came has nothing more to report.
            if (group && listener->state() != ListenerState::cancelled) {
                group->remaining += 1;
                listener->setStateHandler([group](ListenerState state, const std::optional<net::NetError>&) {
                    if (state == ListenerState::cancelled) group->leave();
                });
            } else {
                listener->setStateHandler({});
            }
            listener->cancel();
        }
        s = Slot{.retryToken = s.retryToken + 1};
    }

    if (auto gate = std::move(gate_)) gate->cancelAll();
    // What was counted for a line goes with the set: nothing is told after a stop.
    for (auto& [rejection, window] : rejectionWindows_) window.end.cancel();
    rejectionWindows_.clear();
    if (auto watcher = std::move(watcher_)) watcher->cancel();
    // This empties registered_ too, so a connection still waiting in handOver() is not delivered.
    disconnectAllRegistered();
    setSnapshot(std::nullopt);
    registryMismatch_ = false;
    // The group's own share: with no listener this queues the completion at once.
    if (group) group->leave();
}

// Connections

void PerDeviceListenerSet::handleNewConnection(Kind kind, const std::shared_ptr<Listener>& listener,
                                               std::shared_ptr<Connection> connection) {
    if (!running()) {
        connection->cancel();
        return;
    }
    const Slot& s = slot(kind);
    // An offer counts only if it comes from the slot's present listener and that listener is not
    // on its way out.
    if (!s.listener || s.listener != listener || s.state == SlotState::cancelling) {
        connection->cancel();
        return;
    }
    // A device connection is not registered yet; it gets its token only when the gate calls
    // admitted().
    if (kind == Kind::device) {
        if (auto gate = gate_)
            gate->accept(std::move(connection));
        else
            connection->cancel();
        return;
    }
    requireQueue();
    if (!legacyCredential_ || !onLegacyConnection_) {
        connection->cancel();
        return;
    }
    // Registered before the owner hears of it, so a revocation in between can already close it.
    const auto token = registerPending(legacyCredential_->identity, connection);
    handOver(token, std::move(connection), [handler = onLegacyConnection_](std::shared_ptr<Connection> c, Token t) {
        handler(std::move(c), t);
    });
}

bool PerDeviceListenerSet::admits(const std::string& deviceID) const {
    return running() && currentSnapshot_ &&
           std::any_of(currentSnapshot_->devices.begin(), currentSnapshot_->devices.end(),
                       [&](const PairedDevice& d) { return d.deviceID == deviceID; });
}

void PerDeviceListenerSet::admitted(std::shared_ptr<Connection> connection, const std::string& deviceID) {
    // The registry may have changed while the proof was under way, so the device is looked up
    // again.
    if (!admits(deviceID)) {
        connection->cancel();
        return;
    }
    // Done before the handler check, so a proven device counts as seen even when no handler takes
    // its connection.
    recordSeenIfThrottled(deviceID);
    emit(EventName::deviceAdmitted, {{"deviceID", deviceID}});
    if (!onDeviceConnection_) {
        connection->cancel();
        return;
    }
    const auto token = registerPending(deviceID, connection);
    handOver(token, std::move(connection),
             [handler = onDeviceConnection_, deviceID](std::shared_ptr<Connection> c, Token t) {
                 handler(std::move(c), deviceID, t);
             });
}

// The first closure only cancels the raw connection; once the owner has the token it can put its
// own in place with replaceCancel().
PerDeviceListenerSet::Token PerDeviceListenerSet::registerPending(const std::string& identity,
                                                                  const std::shared_ptr<Connection>& connection) {
    ZD_PRECONDITION(connections_.queue()->isCurrent(), "the per-device listener set runs only on its owner's queue");
    const auto token = connections_.registerConnection(identity, connection, [connection] { connection->cancel(); });
    // registered_ mirrors the table by token and has to change with it, since handOver() and
    // identity() read it.
    registered_[token] = identity;
    return token;
}

PerDeviceListenerSet::Token PerDeviceListenerSet::registerConnection(std::string deviceID,
                                                                     std::shared_ptr<void> connection,
                                                                     PerDeviceConnections::Cancel cancel) {
    requireQueue();
    const auto token = connections_.registerConnection(deviceID, std::move(connection), std::move(cancel));
    registered_[token] = std::move(deviceID);
    return token;
}

void PerDeviceListenerSet::unregister(const Token& token) {
    requireQueue();
    registered_.erase(token);
    connections_.unregister(token);
}

bool PerDeviceListenerSet::replaceCancel(const Token& token, PerDeviceConnections::Cancel cancel) {
    requireQueue();
    // False tells the caller that the table will not run the new closure, so closing is left to
    // them.
    if (stopped_) return false;
    return connections_.replaceCancel(token, std::move(cancel));
}

std::optional<std::string> PerDeviceListenerSet::identity(const Token& token) const {
    requireQueue();
    const auto it = registered_.find(token);
    if (it == registered_.end()) return std::nullopt;
    return it->second;
}

PerDeviceConnections& PerDeviceListenerSet::connections() {
    requireQueue();
    return connections_;
}

// Tokens go first and closures run second, so an owner called back from its own closure gets
// nothing from identity().
void PerDeviceListenerSet::disconnect(const std::set<std::string>& identities) {
    for (auto it = registered_.begin(); it != registered_.end();) {
        if (identities.count(it->second))
            it = registered_.erase(it);
        else
            ++it;
    }
    connections_.disconnect(identities);
}

void PerDeviceListenerSet::disconnectAllRegistered() {
    std::set<std::string> identities;
    for (const auto& [token, identity] : registered_) identities.insert(identity);
    registered_.clear();
    if (!identities.empty()) connections_.disconnect(identities);
}

// Last-seen records

void PerDeviceListenerSet::recordSeen(const std::string& deviceID) {
    requireQueue();
    recordSeenIfThrottled(deviceID);
}

// Writes at most one record per device and interval. A gap of exactly seenWriteInterval since the
// last write is enough for a new one; a shorter gap is skipped without an event.
void PerDeviceListenerSet::recordSeenIfThrottled(const std::string& deviceID) {
    const Date t = now_();
    const auto it = lastSeenWrite_.find(deviceID);
    // A clock set back makes the difference negative, which throttles too.
    if (it != lastSeenWrite_.end() && t.since(it->second) < seenWriteInterval) return;
    try {
        store_.writeSeen(serviceName_, deviceID, t);
    } catch (const std::exception& error) {
        // Not remembered, so the next admission tries again.
        emit(EventName::seenWriteFailed, {{"deviceID", deviceID}, {"message", "写入最近连接记录失败：" + describe(error)}});
        return;
    }
    lastSeenWrite_[deviceID] = t;
}

void PerDeviceListenerSet::pruneSeenState(const PairingRegistry& registry) {
    std::set<std::string> known;
    for (const auto& d : registry.devices) known.insert(d.deviceID);
    for (auto it = lastSeenWrite_.begin(); it != lastSeenWrite_.end();) {
        if (known.count(it->first))
            ++it;
        else
            it = lastSeenWrite_.erase(it);
    }
}

// Queries

bool PerDeviceListenerSet::isAuthorized(const std::string& deviceID) const {
    requireQueue();
    // Before start(), after stop() and during a Mac mismatch there is no snapshot, so no device is
    // authorized.
    if (!currentSnapshot_) return false;
    return std::any_of(currentSnapshot_->devices.begin(), currentSnapshot_->devices.end(),
                       [&](const PairedDevice& d) { return d.deviceID == deviceID; });
}

std::optional<PairingRegistry> PerDeviceListenerSet::currentRegistry() const {
    requireQueue();
    return currentSnapshot_;
}

std::optional<std::string> PerDeviceListenerSet::legacyIdentity() const {
    requireQueue();
    if (legacyCredential_) return legacyCredential_->identity;
    return std::nullopt;
}

// Wanted and installed keys are reported side by side: while a listener with two keys gives way to
// one with three, expected is 3 and credentials is still 2. Before start() and after stop() the
// registry reads as unavailable.
PerDeviceListenerSet::Status PerDeviceListenerSet::status() const {
    requireQueue();
    Status st;
    // Asked first, because a mismatch also leaves no snapshot and would otherwise read as
    // unavailable.
    if (registryMismatch_)
        st.registry = Status::Registry::macMismatch;
    else if (!currentSnapshot_)
        st.registry = Status::Registry::unavailable;
    else if (currentSnapshot_->devices.empty())
        st.registry = Status::Registry::empty;
    else
        st.registry = Status::Registry::ready;
    auto listenerStatus = [](const Slot& s) {
        Status::Listener l;
        switch (s.state) {
            // An idle slot that still wants keys is between listeners, not closed.
            case SlotState::idle: l.state = s.desired.empty() ? "closed" : "starting"; break;
            case SlotState::starting: l.state = "starting"; break;
            case SlotState::ready: l.state = "ready"; break;
            case SlotState::cancelling: l.state = "cancelling"; break;
            case SlotState::backoff: l.state = "failed"; break;
        }
        l.expected = static_cast<int>(s.desired.size());
        l.credentials = static_cast<int>(s.installed.size());
        return l;
    };
    st.legacy = listenerStatus(slot(Kind::legacy));
    st.device = listenerStatus(slot(Kind::device));
    return st;
}

std::optional<net::Port> PerDeviceListenerSet::readyPort(Kind kind) const {
    requireQueue();
    const Slot& s = slot(kind);
    // A slot in starting or cancelling gives no port, even though it still has a listener.
    if (s.state != SlotState::ready || !s.listener) return std::nullopt;
    return s.listener->port();
}

std::optional<net::Port> PerDeviceListenerSet::legacyListenerPort() const { return readyPort(Kind::legacy); }
std::optional<net::Port> PerDeviceListenerSet::deviceListenerPort() const { return readyPort(Kind::device); }

bool PerDeviceListenerSet::legacyListenerIsReady() const { return legacyListenerState() == SlotState::ready; }
bool PerDeviceListenerSet::deviceListenerIsReady() const { return deviceListenerState() == SlotState::ready; }

PerDeviceListenerSet::SlotState PerDeviceListenerSet::legacyListenerState() const {
    requireQueue();
    return slot(Kind::legacy).state;
}
PerDeviceListenerSet::SlotState PerDeviceListenerSet::deviceListenerState() const {
    requireQueue();
    return slot(Kind::device).state;
}

int PerDeviceListenerSet::legacyListenerStartCount() const {
    requireQueue();
    // Rebuilds count as starts too; a failed creation adds nothing, and stop() does not reset the
    // number.
    return startCounts_[0];
}
int PerDeviceListenerSet::deviceListenerStartCount() const {
    requireQueue();
    return startCounts_[1];
}

bool PerDeviceListenerSet::isStopped() const {
    requireQueue();
    return stopped_;
}

}  // namespace zd::shared
