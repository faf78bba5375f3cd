#pragma once

// The shared-pairing connections of a listener set until their TLS handshake is done. Each comes
// unstarted, registered under its token, and waits in a pool of its own (a
// SecureConnectionAdmission: at most `limit` of one source address at once, the oldest of that
// source giving way to its newer one, each for at most `timeout` seconds); it reaches onReady,
// with its token, only once it negotiated the transport profile, that is once its peer showed it
// holds the shared pairing's key. One that does not get through is cancelled and its token given
// to onDropped. So a limit that an owner keeps for authenticated work is never held by a peer
// that has no key. Everything, callers included, runs on the set's queue.

#include <functional>
#include <memory>
#include <unordered_map>

#include "Shared/Links/PerDeviceConnections.hpp"
#include "Shared/Net/Connection.hpp"
#include "Shared/Trust/SecureConnectionAdmission.hpp"
#include "Support/Queue.hpp"

namespace zd::shared {

class LegacyAdmission : public std::enable_shared_from_this<LegacyAdmission> {
public:
    using Token = PerDeviceConnections::Token;
    using ReadyHandler = std::function<void(std::shared_ptr<net::Connection>, Token)>;
    using DroppedHandler = std::function<void(Token)>;

    // Precondition: limit > 0 and timeout > 0.
    static std::shared_ptr<LegacyAdmission> make(Queue& queue, int limit, double timeout);
    LegacyAdmission(const LegacyAdmission&) = delete;
    LegacyAdmission& operator=(const LegacyAdmission&) = delete;

    // Without a ready handler a connection that got through is cancelled and dropped.
    ReadyHandler onReady;
    DroppedHandler onDropped;

    void accept(std::shared_ptr<net::Connection> connection, Token token);
    std::size_t pendingCount() const { return admission_->pendingCount(); }

private:
    explicit LegacyAdmission(std::shared_ptr<SecureConnectionAdmission> admission) : admission_(std::move(admission)) {}
    std::optional<Token> take(const net::Connection* connection);

    std::shared_ptr<SecureConnectionAdmission> admission_;
    std::unordered_map<const net::Connection*, Token> tokens_;
};

}  // namespace zd::shared
