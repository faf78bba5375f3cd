#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Shared/Net/Connection.hpp"
#include "Shared/Trust/PerSourceBound.hpp"
#include "Support/Queue.hpp"
#include "Support/Uuid.hpp"

namespace zd::shared {

// Holds newly accepted TLS connections until they are ready, so unfinished handshakes cannot pile
// up: at most `limit` from one source address wait at once (a newer one of that source evicts
// its oldest), at most `overall` from all of them (a newcomer then evicts the oldest of the source
// that holds the most, as PerSourceBound decides), and each for at most `timeout` seconds. Each
// connection is handed on exactly once: to onReady when it is ready and negotiated the transport
// profile, else to onFailed (with the connection's own error for the waiting and failed states,
// none otherwise). Everything, callers included, runs on the owner's queue. Releasing the
// admission cancels every waiting connection without callbacks.
class SecureConnectionAdmission : public std::enable_shared_from_this<SecureConnectionAdmission> {
public:
    using ReadyHandler = std::function<void(std::shared_ptr<net::Connection>)>;
    using FailedHandler = std::function<void(std::shared_ptr<net::Connection>, const std::optional<net::NetError>&)>;

    // Precondition: limit > 0, overall >= limit and timeout > 0. Without an overall bound, the
    // pool's default (PerSourceBound::defaultOverall).
    static std::shared_ptr<SecureConnectionAdmission> make(Queue& queue, int limit, double timeout);
    static std::shared_ptr<SecureConnectionAdmission> make(Queue& queue, int limit, double timeout, std::size_t overall);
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
    std::size_t overall() const { return sources_.overall(); }
    double timeout() const { return timeout_; }

private:
    SecureConnectionAdmission(Queue& queue, int limit, double timeout, std::size_t overall);

    struct Pending {
        Uuid id;
        std::shared_ptr<net::Connection> stream;
        TimerHandle timeout;
        std::string source;
    };

    void stateChanged(const Uuid& id, net::ConnectionState state, const std::optional<net::NetError>& error);
    void discard(const Uuid& id);
    void finish(const Uuid& id, const std::optional<net::NetError>& error);
    // Forgets the entry and cancels its time-out; its connection, if it was waiting.
    std::shared_ptr<net::Connection> remove(const Uuid& id);
    bool isWaiting(const Uuid& id) const;

    Queue& queue_;
    int limit_;
    double timeout_;
    std::vector<Pending> pending_;
    PerSourceBound sources_;
};

}  // namespace zd::shared
