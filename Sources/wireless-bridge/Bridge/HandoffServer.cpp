/*
 * Takes connections from the listener set, waits for the first message of each and turns it into a
 * new session or into the data stream of the running one. Shared-pairing connections pass
 * legacyConnection(), the handshake pool and legacyReady(); per-device ones enter at
 * deviceConnection(), and both meet in registerPending() and readHello(). An entry leaves pending_
 * through its hello or through discard(), whichever comes first, and the later one finds nothing
 * to do. handle() then decides by the kind of the hello. A refused connection has its token
 * unregistered and is cancelled.
 */
#include "wireless-bridge/Bridge/HandoffServer.hpp"

#include <algorithm>

#include "Shared/Links/PerDeviceWire.hpp"
#include "Support/Error.hpp"
#include "Support/Output.hpp"

namespace zd::wireless {

using shared::PerDeviceListenerSet;
using shared::net::ConnectionState;

std::shared_ptr<HandoffServer> HandoffServer::make(shared::WirelessPairing pairing, std::filesystem::path pairingURL,
                                                   std::shared_ptr<Queue> queue, HandoffEnvironment environment,
                                                   std::shared_ptr<shared::net::ServiceDiscovery> discovery) {
    auto made = std::shared_ptr<HandoffServer>(new HandoffServer(std::move(pairing), std::move(pairingURL),
                                                                 std::move(queue), std::move(environment),
                                                                 std::move(discovery)));
    // Needs the server as a shared_ptr, which does not exist until the constructor has returned.
    made->handshakes_ = makeLegacyHandshakes(made, *made->queue_);
    return made;
}

HandoffServer::HandoffServer(shared::WirelessPairing pairing, std::filesystem::path pairingURL,
                             std::shared_ptr<Queue> queue, HandoffEnvironment environment,
                             std::shared_ptr<shared::net::ServiceDiscovery> discovery)
    : queue_(std::move(queue)),
      pairing_(std::move(pairing)),
      pairingURL_(std::move(pairingURL)),
      environment_(std::move(environment)),
      discovery_(std::move(discovery)) {}

// Built at first use and then kept, as shared_from_this() cannot be used in the constructor.
const std::shared_ptr<PerDeviceListenerSet>& HandoffServer::listenerSet() {
    if (!listenerSet_)
        listenerSet_ = makeBridgeListenerSet(shared_from_this(), queue_, pairing_, pairingURL_,
                                             {"handoff", HandoffWire::legacyPort, shared::PerDeviceWire::handoffPort,
                                              std::string(HandoffWire::serviceType)},
                                             discovery_);
    return listenerSet_;
}

// The ready event of the shared-pairing listener goes out with the protocol number as its only
// field; other events pass unchanged.
void HandoffServer::writeEvent(const std::string& name, const Json& fields) {
    if (isLegacyListenerReady(name, fields)) {
        output::writeEvent("handoff.listener_ready", {{"protocol", 1}});
    } else {
        output::writeEvent(name, fields);
    }
}

void HandoffServer::start() {
    ZD_PRECONDITION(queue_->isCurrent(), "the handoff server is used off the bridge's queue");
    listenerSet()->start();
}

// Does not build the listener set: before the first use of listenerSet() it answers with an empty
// status.
PerDeviceListenerSet::Status HandoffServer::listenerStatus() const {
    return listenerSet_ ? listenerSet_->status() : PerDeviceListenerSet::Status{};
}

// For connections that are not in pending_; discard() does the same work for those that are.
void HandoffServer::reject(const std::shared_ptr<Connection>& connection, const Token& token) {
    listenerSet()->unregister(token);
    connection->cancel();
}

// The identity is asked for here to spare a handshake for an unknown token, and again in
// legacyReady(), since the registration may have gone during the handshake.
void HandoffServer::legacyConnection(std::shared_ptr<Connection> connection, const Token& token) {
    if (!listenerSet()->identity(token)) {
        reject(connection, token);
        return;
    }
    handshakes_->accept(std::move(connection), token);
}

void HandoffServer::legacyDropped(const Token& token) { listenerSet()->unregister(token); }

void HandoffServer::legacyReady(std::shared_ptr<Connection> connection, const Token& token) {
    const auto identity = listenerSet()->identity(token);
    if (!identity) {
        reject(connection, token);
        return;
    }
    // Counts shared-pairing entries only, so waiting per-device connections do not keep a
    // shared-pairing one out.
    const auto waiting = std::count_if(pending_.begin(), pending_.end(), [](const auto& p) { return p.second->isLegacy; });
    if (static_cast<std::size_t>(waiting) >= legacyPendingLimit) {
        reject(connection, token);
        return;
    }
    auto entry = std::make_shared<Incoming>(Incoming{Uuid::random(), connection, *identity, token, true, {}});
    registerPending(entry);
    std::weak_ptr<HandoffServer> weak = weak_from_this();
    std::weak_ptr<Incoming> weakEntry = entry;
    // A connection lost during the wait frees its place at once instead of holding it until the
    // time-out. The entry owns the connection and the connection this handler, so the entry is
    // held weakly to avoid a cycle.
    connection->setStateHandler([weak, weakEntry](ConnectionState state, const std::optional<shared::net::NetError>&) {
        auto self = weak.lock();
        auto entry = weakEntry.lock();
        if (self && entry && (state == ConnectionState::failed || state == ConnectionState::cancelled))
            self->discard(entry);
    });
    readHello(entry);
}

void HandoffServer::deviceConnection(std::shared_ptr<Connection> connection, const std::string& deviceID,
                                     const Token& token) {
    // Counts both kinds: with 4 shared-pairing and 4 per-device entries waiting, the next
    // per-device connection is refused.
    if (pending_.size() >= pendingLimit) {
        reject(connection, token);
        return;
    }
    auto entry = std::make_shared<Incoming>(Incoming{Uuid::random(), std::move(connection), deviceID, token, false, {}});
    registerPending(entry);
    readHello(entry);
}

void HandoffServer::registerPending(const std::shared_ptr<Incoming>& entry) {
    pending_[entry->key] = entry;
    std::weak_ptr<HandoffServer> weak = weak_from_this();
    std::weak_ptr<Incoming> weakEntry = entry;
    entry->timeout = queue_->after(helloTimeout, [weak, weakEntry] {
        auto self = weak.lock();
        auto entry = weakEntry.lock();
        if (self && entry) self->discard(entry);
    });
}

// Erasing comes first, so a second call for the same entry returns early. The state handler is
// removed before the cancel, which would otherwise report back here.
void HandoffServer::discard(const std::shared_ptr<Incoming>& entry) {
    const auto it = pending_.find(entry->key);
    if (it == pending_.end()) return;
    pending_.erase(it);
    entry->timeout.cancel();
    entry->stream->setStateHandler(nullptr);
    listenerSet()->unregister(entry->registration);
    entry->stream->cancel();
}

void HandoffServer::readHello(const std::shared_ptr<Incoming>& entry) {
    std::weak_ptr<HandoffServer> weak = weak_from_this();
    std::weak_ptr<Incoming> weakEntry = entry;
    HandoffWire::receive(entry->stream, [weak, weakEntry](std::optional<HandoffMessage> hello) {
        auto self = weak.lock();
        auto entry = weakEntry.lock();
        // A hello that arrives after the entry was discarded is ignored; its token and connection
        // have already been given up.
        if (!self || !entry || !self->pending_.contains(entry->key)) return;
        self->pending_.erase(entry->key);
        entry->timeout.cancel();
        // The connection leaves the waiting stage here; a session that takes it over sets a
        // handler of its own.
        entry->stream->setStateHandler(nullptr);
        if (!hello) {
            self->reject(entry->stream, entry->registration);
            return;
        }
        self->handle(*hello, entry->stream, entry->deviceID, entry->registration);
    });
}

void HandoffServer::handle(const HandoffMessage& hello, const std::shared_ptr<Connection>& stream,
                           const std::string& deviceID, const Token& token) {
    // Asked again now because the device may have lost its authorization while its hello was
    // awaited.
    if (!listenerSet()->isAuthorized(deviceID)) {
        reject(stream, token);
        return;
    }
    if (hello.kind == HandoffKind::control || hello.kind == HandoffKind::startup) {
        // There is one session at a time: a live one stays and the newcomer is refused, while a
        // retaining one is finished to make room.
        if (peer_) {
            if (!peer_->retaining()) {
                reject(stream, token);
                return;
            }
            peer_->finish();
        }
        peer_.reset();
        auto peer = HandoffPeer::make(hello.id, stream, deviceID, queue_, listenerSet(), token,
                                      hello.kind == HandoffKind::startup, environment_);
        // The session is stored and its onClose set before start(), because start() may end it at
        // once; set later, a finished session would stay in peer_ and block the next.
        peer_ = peer;
        std::weak_ptr<HandoffServer> weak = weak_from_this();
        peer->onClose = [weak, raw = peer.get()] {
            auto self = weak.lock();
            // The raw pointer is only compared, never followed: a late close of an old session
            // must not clear its successor.
            if (self && self->peer_.get() == raw) self->peer_.reset();
        };
        peer->start();
    } else if (hello.kind == HandoffKind::data) {
        // Both the session id and the device must match. attach() may still turn the connection
        // away, and then releases the token itself.
        if (peer_ && peer_->id() == hello.id && peer_->deviceID() == deviceID) {
            peer_->attach(stream, token);
        } else {
            reject(stream, token);
        }
    } else {
        reject(stream, token);
    }
}

}  // namespace zd::wireless
