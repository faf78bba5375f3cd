/*
 * Takes each accepted connection through its handshake under a time-out and hands it on once. The
 * id that places_ gives out is also the key in pending_, and the two are kept in step: accept
 * fills both, remove clears both. State changes, hello progress, the timer and evictions all
 * arrive by id, and whichever ends the wait first removes the entry, so a later one finds nothing
 * and does nothing.
 */
#include "Shared/Trust/SecureConnectionAdmission.hpp"

#include "Shared/Trust/WirelessTransportSecurity.hpp"
#include "Support/Error.hpp"

namespace zd::shared {

using net::Connection;
using net::ConnectionState;

std::shared_ptr<SecureConnectionAdmission> SecureConnectionAdmission::make(Queue& queue, int limit, double timeout) {
    // Checked before the cast below, as a negative limit would wrap to a huge per-source share.
    ZD_PRECONDITION(limit > 0, "the secure connection admission needs a limit of at least 1");
    return make(queue, limit, timeout, KeylessPlaces::defaults(static_cast<std::size_t>(limit)));
}

std::shared_ptr<SecureConnectionAdmission> SecureConnectionAdmission::make(Queue& queue, int limit, double timeout,
                                                                           KeylessPlaces::Limits places) {
    ZD_PRECONDITION(limit > 0, "the secure connection admission needs a limit of at least 1");
    // `limit` replaces whatever per-source share the given places carried.
    places.perSource = static_cast<std::size_t>(limit);
    // The constructor is private, so std::make_shared cannot reach it; accept needs a shared owner
    // for weak_from_this.
    return std::shared_ptr<SecureConnectionAdmission>(new SecureConnectionAdmission(queue, limit, timeout, places));
}

SecureConnectionAdmission::SecureConnectionAdmission(Queue& queue, int limit, double timeout,
                                                     KeylessPlaces::Limits places)
    : queue_(queue),
      limit_(limit),
      timeout_(timeout),
      places_(places, KeylessPlaces::WhenSourceFull::oldestGoes) {
    ZD_PRECONDITION(timeout > 0, "the secure connection admission needs a positive time-out");
}

SecureConnectionAdmission::~SecureConnectionAdmission() {
    for (auto& [id, entry] : pending_) {
        entry.timeout.cancel();
        entry.stream->setStateHandler({});
        entry.stream->setHandshakeProgressHandler({});
        entry.stream->cancel();
    }
}

void SecureConnectionAdmission::accept(std::shared_ptr<Connection> connection) {
    ZD_PRECONDITION(queue_.isCurrent(), "the secure connection admission runs on its owner's queue");
    // Those let go for it go first, as one source's newcomer makes its own oldest go.
    auto placement = places_.place(KeylessPlaces::sourceOf(*connection));
    // places_ has already forgotten these, but pending_ still has them. onFailed runs here for
    // each, before the newcomer has an entry.
    discardAll(placement.evicted);
    // Under oldestGoes a full source gives up its oldest and the newcomer is not refused, hence no
    // check for an empty id.
    const Id id = *placement.admitted;

    // A strong pointer in the handlers would make a cycle: admission, entry, connection, handler,
    // admission. Locking it also keeps the admission alive through a callback that drops its last
    // other owner.
    std::weak_ptr<SecureConnectionAdmission> weak = weak_from_this();
    auto& entry = pending_[id];
    entry.stream = connection;
    connection->setStateHandler([weak, id](ConnectionState state, const std::optional<net::NetError>& error) {
        if (auto self = weak.lock()) self->stateChanged(id, state, error);
    });
    connection->setHandshakeProgressHandler([weak, id](net::HandshakeProgress progress) {
        if (auto self = weak.lock()) self->progressed(id, progress);
    });
    entry.timeout = queue_.after(timeout_, [weak, id] {
        if (auto self = weak.lock()) self->discard(id);
    });
    // Started last, so that no state change can come before its handler, entry and time-out are in
    // place.
    connection->start(queue_);
}

void SecureConnectionAdmission::stateChanged(Id id, ConnectionState state, const std::optional<net::NetError>& error) {
    const auto it = pending_.find(id);
    if (it == pending_.end()) return;
    switch (state) {
        // A connection that waits for a better network is given up at once, like a failed one,
        // instead of holding its place until the time-out.
        case ConnectionState::waiting:
        case ConnectionState::failed: finish(id, error); break;
        case ConnectionState::ready: {
            if (!WirelessTransportSecurity::negotiatedSecurely(*it->second.stream)) {
                finish(id, std::nullopt);
                break;
            }
            // Removed before onReady is called, so the handler sees a pool without this
            // connection, and the pending time-out can no longer cancel it.
            auto connection = remove(id);
            if (onReady)
                onReady(std::move(connection));
            else
                connection->cancel();
            break;
        }
        case ConnectionState::cancelled: finish(id, std::nullopt); break;
        case ConnectionState::setup:
        case ConnectionState::preparing: break;
    }
}

void SecureConnectionAdmission::progressed(Id id, net::HandshakeProgress progress) {
    // Only the greeted stage is ever entered from here: a connection whose handshake is done
    // leaves the pool, so nothing advances to secured.
    if (progress != net::HandshakeProgress::helloAnswered || !pending_.count(id)) return;
    discardAll(places_.advance(id, KeylessPlaces::Stage::greeted));
}

void SecureConnectionAdmission::discard(Id id) {
    if (pending_.count(id)) finish(id, std::nullopt);
}

void SecureConnectionAdmission::discardAll(const std::vector<Id>& ids) {
    for (const auto id : ids) discard(id);
}

void SecureConnectionAdmission::finish(Id id, const std::optional<net::NetError>& error) {
    // remove clears the handlers first, so the cancel below cannot come back through stateChanged
    // and report the connection twice.
    auto connection = remove(id);
    if (!connection) return;
    connection->cancel();
    if (onFailed) onFailed(std::move(connection), error);
}

std::shared_ptr<Connection> SecureConnectionAdmission::remove(Id id) {
    places_.remove(id);
    const auto it = pending_.find(id);
    if (it == pending_.end()) return nullptr;
    it->second.timeout.cancel();
    // Moved out before the erase, which would otherwise release the entry's hold on the connection
    // that is to be returned.
    auto connection = std::move(it->second.stream);
    pending_.erase(it);
    connection->setStateHandler({});
    connection->setHandshakeProgressHandler({});
    return connection;
}

void SecureConnectionAdmission::cancelAll() {
    ZD_PRECONDITION(queue_.isCurrent(), "the secure connection admission runs on its owner's queue");
    // The ids are copied because each discard erases from pending_ and onFailed may change it
    // further. A connection accepted by onFailed meanwhile is not in the copy and stays.
    std::vector<Id> ids;
    for (const auto& [id, entry] : pending_) ids.push_back(id);
    discardAll(ids);
}

std::size_t SecureConnectionAdmission::pendingCount() const {
    ZD_PRECONDITION(queue_.isCurrent(), "the secure connection admission runs on its owner's queue");
    return pending_.size();
}

}  // namespace zd::shared
