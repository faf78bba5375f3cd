#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Shared/Net/Connection.hpp"
#include "Shared/Trust/KeylessPlaces.hpp"
#include "Support/Queue.hpp"

namespace zd::shared {

// Holds newly accepted TLS connections until they are ready, so unfinished handshakes cannot pile
// up: at most `limit` from one source address wait at once (a newer one of that source evicts
// its oldest), and all of them in the places of a KeylessPlaces, which says whom a full stage lets
// go; each waits for at most `timeout` seconds. Each connection is handed on exactly once: to
// onReady when it is ready and negotiated the transport profile, else to onFailed (with the
// connection's own error for the waiting and failed states, none otherwise). Everything, callers
// included, runs on the owner's queue. Releasing the admission cancels every waiting connection
// without callbacks.
class SecureConnectionAdmission : public std::enable_shared_from_this<SecureConnectionAdmission> {
public:
    using ReadyHandler = std::function<void(std::shared_ptr<net::Connection>)>;
    using FailedHandler = std::function<void(std::shared_ptr<net::Connection>, const std::optional<net::NetError>&)>;

    // Precondition: limit > 0 and timeout > 0. Without places of its own, the pools' defaults
    // (KeylessPlaces::defaults); their per-source share is `limit`.
    static std::shared_ptr<SecureConnectionAdmission> make(Queue& queue, int limit, double timeout);
    static std::shared_ptr<SecureConnectionAdmission> make(Queue& queue, int limit, double timeout,
                                                           KeylessPlaces::Limits places);
    ~SecureConnectionAdmission();
    SecureConnectionAdmission(const SecureConnectionAdmission&) = delete;
    SecureConnectionAdmission& operator=(const SecureConnectionAdmission&) = delete;

    // Without a ready handler an admitted connection is cancelled; without a failed handler a
    // dropped one goes unreported.
    ReadyHandler onReady;
    FailedHandler onFailed;

    // A new, unstarted connection; the admission starts it on the queue.
    void accept(std::shared_ptr<net::Connection> connection);
    // Drops every waiting connection, oldest first.
    void cancelAll();
    std::size_t pendingCount() const;

    int limit() const { return limit_; }
    const KeylessPlaces::Limits& places() const { return places_.limits(); }
    double timeout() const { return timeout_; }

private:
    SecureConnectionAdmission(Queue& queue, int limit, double timeout, KeylessPlaces::Limits places);

    using Id = KeylessPlaces::Id;
    struct Pending {
        std::shared_ptr<net::Connection> stream;
        TimerHandle timeout;
    };

    void stateChanged(Id id, net::ConnectionState state, const std::optional<net::NetError>& error);
    void progressed(Id id, net::HandshakeProgress progress);
    void discard(Id id);
    void discardAll(const std::vector<Id>& ids);
    void finish(Id id, const std::optional<net::NetError>& error);
    // Forgets the entry and cancels its time-out; its connection, if it was waiting.
    std::shared_ptr<net::Connection> remove(Id id);

    Queue& queue_;
    int limit_;
    double timeout_;
    // Ids grow with each connection, so this is oldest first.
    std::map<Id, Pending> pending_;
    KeylessPlaces places_;
};

}  // namespace zd::shared
