/*
 * Stands between a listener and its user: a connection is taken on the queue, started, read for
 * one proof and then handed on or closed. Control runs from accept through takeOver and
 * acceptLocked to the state handler, then to beginProofRead, proofReceived and admit. While the
 * gate lives, a session that fails ends in finish, and a connection refused before it has a
 * session ends in reject. Callbacks recheck isCurrent, because the session may have ended before
 * they run. The client half at the end sends one proof when its connection becomes ready.
 */
#include "Shared/Trust/DeviceProofGate.hpp"

#include <algorithm>
#include <vector>

#include "Shared/Trust/DeviceProof.hpp"
#include "Shared/Trust/WirelessTransportSecurity.hpp"

namespace zd::shared {

std::optional<Data> deviceProofFor(const net::Connection& connection, std::string_view deviceID, const Data& key) {
    // This check comes first, so keying material from a session outside the profile never goes
    // into a proof.
    if (!WirelessTransportSecurity::negotiatedSecurely(connection)) return std::nullopt;
    const auto exporter = WirelessTransportSecurity::exporter(connection);
    if (!exporter) return std::nullopt;
    return DeviceProof::make(deviceID, key, *exporter);
}

using net::Connection;
using net::ConnectionState;
using Rejection = DeviceProofGate::Rejection;

std::string_view name(Rejection rejection) {
    switch (rejection) {
        case Rejection::alreadyStarted: return "alreadyStarted";
        case Rejection::capacity: return "capacity";
        case Rejection::timeout: return "timeout";
        case Rejection::cancelled: return "cancelled";
        case Rejection::connectionFailed: return "connectionFailed";
        case Rejection::handshakeFailed: return "handshakeFailed";
        case Rejection::insecureTransport: return "insecureTransport";
        case Rejection::invalidProof: return "invalidProof";
    }
    // The switch covers each enumerator; this line only answers for a value outside the
    // enumeration.
    return "invalidProof";
}

namespace {

Rejection failureOf(const std::optional<net::NetError>& error) {
    // A missing error counts as a failed connection, since only an error that says it is TLS
    // points to the handshake.
    return error && error->isTls() ? Rejection::handshakeFailed : Rejection::connectionFailed;
}

}  // namespace

// The state of one connection from accept to its end. The gate holds it in two maps, by connection
// and by place, and close removes it from both.
struct DeviceProofGate::Session {
    std::shared_ptr<Connection> stream;
    KeylessPlaces::Id place = 0;
    // Measured on the uptime of the queue's clock, so it may only be compared with that clock.
    double deadline = 0;
    bool proofStarted = false;
    // Set once by close or by the destructor's queued work; from then on isCurrent is false and
    // late callbacks do nothing.
    bool finished = false;
    TimerHandle timeoutWork;
};

std::shared_ptr<DeviceProofGate> DeviceProofGate::make(Queue& queue, int limit, double timeout, RegistrySource registry,
                                                       AdmittedHandler onAdmitted, RejectedHandler onRejected,
                                                       std::optional<KeylessPlaces::Limits> places) {
    // The test comes before the cast, because a negative int would turn into a huge size_t. A
    // limit of 0 or -3 gives 1.
    const std::size_t perSource = limit < 1 ? 1 : static_cast<std::size_t>(limit);
    auto limits = places.value_or(KeylessPlaces::defaults(perSource));
    // Limits passed by the caller also get this share, so limit() and places().perSource agree.
    limits.perSource = perSource;
    return std::shared_ptr<DeviceProofGate>(new DeviceProofGate(queue, static_cast<int>(perSource), timeout,
                                                                std::move(registry), std::move(onAdmitted),
                                                                std::move(onRejected), limits));
}

// The newcomerRefused policy makes a source that has used up its share lose its new connection,
// not one that is already in its handshake.
DeviceProofGate::DeviceProofGate(Queue& queue, int limit, double timeout, RegistrySource registry,
                                 AdmittedHandler onAdmitted, RejectedHandler onRejected, KeylessPlaces::Limits places)
    : queue_(queue),
      limit_(limit),
      timeout_(timeout > 0 ? timeout : 5),
      registry_(std::move(registry)),
      onAdmitted_(std::move(onAdmitted)),
      onRejected_(std::move(onRejected)),
      places_(places, KeylessPlaces::WhenSourceFull::newcomerRefused) {}

// The handlers hold the gate weakly, so none of them can reach it once destruction has begun. On
// the queue the sessions can be finished directly; elsewhere they are moved out and ended by
// queued work.
DeviceProofGate::~DeviceProofGate() {
    {
        std::lock_guard lock(generationLock_);
        ++generation_;
    }
    if (queue_.isCurrent()) {
        cancelAllLocked();
        return;
    }
    // Off the queue the sessions end there, as they would have here.
    std::vector<std::shared_ptr<Session>> left;
    for (auto& [key, session] : sessions_) left.push_back(std::move(session));
    sessions_.clear();
    // The work owns the sessions and a copy of the rejection handler and does not capture the
    // gate, whose members may be gone when it runs.
    queue_.async([left = std::move(left), onRejected = onRejected_] {
        for (const auto& session : left) {
            if (session->finished) continue;
            session->finished = true;
            session->timeoutWork.cancel();
            session->stream->setStateHandler({});
            session->stream->setHandshakeProgressHandler({});
            session->stream->cancel();
            if (onRejected) onRejected(session->stream, Rejection::cancelled);
        }
    });
}

void DeviceProofGate::accept(std::shared_ptr<Connection> connection) {
    long generation;
    {
        std::lock_guard lock(generationLock_);
        // Read at accept, not when the hop runs. If 3 is captured and cancelAll raises the counter
        // to 4 before the hop, takeOver sees the difference and rejects the connection as
        // cancelled.
        generation = generation_;
    }
    // A hop that finds the gate gone still closes the connection.
    auto work = [weak = weak_from_this(), connection, generation] {
        auto self = weak.lock();
        if (!self) {
            connection->setStateHandler({});
            connection->cancel();
            return;
        }
        self->takeOver(connection, generation);
    };
    // On the queue the work runs at once, so the session is already counted or refused when accept
    // returns. The session maps have no lock, which is why other threads must hop.
    if (queue_.isCurrent())
        work();
    else
        queue_.async(std::move(work));
}

void DeviceProofGate::takeOver(const std::shared_ptr<Connection>& connection, long generation) {
    bool stale;
    {
        std::lock_guard lock(generationLock_);
        stale = generation != generation_;
    }
    if (stale) {
        reject(connection, Rejection::cancelled);
        return;
    }
    acceptLocked(connection);
}

void DeviceProofGate::acceptLocked(const std::shared_ptr<Connection>& connection) {
    // The gate has to start the connection itself, so that its handlers are in place before the
    // first change of state.
    if (sessions_.count(connection.get()) || connection->isStarted() || connection->state() != ConnectionState::setup) {
        reject(connection, Rejection::alreadyStarted);
        return;
    }
    // Its own source full: the newcomer is refused and never started.
    auto placement = places_.place(KeylessPlaces::sourceOf(*connection));
    if (!placement.admitted) {
        reject(connection, Rejection::capacity);
        return;
    }
    // Those let go are finished before the newcomer is stored. The places have already dropped
    // their IDs, but byPlace_ still leads to their sessions.
    letGo(placement.evicted);
    auto session = std::make_shared<Session>();
    session->stream = connection;
    session->place = *placement.admitted;
    // Accepted at uptime 100 with a time-out of 5, the session has until 105. The timer enforces
    // this, and proofReceived checks it again.
    session->deadline = queue_.clock()->uptime() + timeout_;
    sessions_[connection.get()] = session;
    byPlace_[session->place] = session;

    // The session owns the stream and the stream holds these handlers, so strong captures would
    // form a cycle that keeps both alive.
    std::weak_ptr<DeviceProofGate> weak = weak_from_this();
    std::weak_ptr<Session> weakSession = session;
    session->timeoutWork = queue_.after(timeout_, [weak, weakSession] {
        auto self = weak.lock();
        auto s = weakSession.lock();
        if (self && s && self->isCurrent(s)) self->finish(s, Rejection::timeout);
    });
    connection->setStateHandler([weak, weakSession](ConnectionState state, const std::optional<net::NetError>& error) {
        auto self = weak.lock();
        auto s = weakSession.lock();
        if (self && s) self->handle(s, state, error);
    });
    connection->setHandshakeProgressHandler([weak, weakSession](net::HandshakeProgress progress) {
        auto self = weak.lock();
        auto s = weakSession.lock();
        if (self && s && progress == net::HandshakeProgress::helloAnswered)
            self->advance(s, KeylessPlaces::Stage::greeted);
    });
    // Comes last: the session is stored, and the timer and both handlers are set, before any event
    // can arrive.
    connection->start(queue_);
}

void DeviceProofGate::advance(const std::shared_ptr<Session>& session, KeylessPlaces::Stage stage) {
    // The places never pick the session that is moving up, so only others are let go here.
    if (isCurrent(session)) letGo(places_.advance(session->place, stage));
}

void DeviceProofGate::letGo(const std::vector<KeylessPlaces::Id>& evicted) {
    for (const auto id : evicted) {
        const auto it = byPlace_.find(id);
        if (it == byPlace_.end()) continue;
        // The copy keeps the session alive while finish erases this map entry.
        auto session = it->second;
        if (isCurrent(session)) finish(session, Rejection::capacity);
    }
}

void DeviceProofGate::handle(const std::shared_ptr<Session>& session, ConnectionState state,
                             const std::optional<net::NetError>& error) {
    if (!isCurrent(session)) return;
    switch (state) {
        // Waiting ends the session just as failure does; the gate does not hold a place for a
        // connection that might recover.
        case ConnectionState::waiting:
        case ConnectionState::failed: finish(session, failureOf(error)); break;
        case ConnectionState::ready: beginProofRead(session); break;
        case ConnectionState::cancelled: finish(session, Rejection::cancelled); break;
        case ConnectionState::setup:
        case ConnectionState::preparing: break;
    }
}

void DeviceProofGate::beginProofRead(const std::shared_ptr<Session>& session) {
    // A repeated ready report must not start a second read.
    if (session->proofStarted) return;
    session->proofStarted = true;
    // Only a peer that holds a key gets here: it no longer competes with those that do not.
    advance(session, KeylessPlaces::Stage::secured);
    // Letting others go runs the rejection handler, which may call back into the gate, for
    // instance cancelAll, and end this session too.
    if (!isCurrent(session)) return;
    const auto& stream = *session->stream;
    std::optional<Data> exporter;
    if (WirelessTransportSecurity::negotiatedSecurely(stream)) exporter = WirelessTransportSecurity::exporter(stream);
    if (!exporter) {
        finish(session, Rejection::insecureTransport);
        return;
    }
    std::weak_ptr<DeviceProofGate> weak = weak_from_this();
    std::weak_ptr<Session> weakSession = session;
    // Minimum and maximum are both 53, so the read asks for one whole proof and nothing the client
    // sends after it. The exporter value travels with the callback for the check.
    session->stream->receive(DeviceProof::messageLength, DeviceProof::messageLength,
                             [weak, weakSession, exporter = std::move(*exporter)](net::Received received) {
                                 auto self = weak.lock();
                                 auto s = weakSession.lock();
                                 if (self && s) self->proofReceived(s, std::move(received), exporter);
                             });
}

void DeviceProofGate::proofReceived(const std::shared_ptr<Session>& session, net::Received received,
                                    const Data& exporter) {
    if (!isCurrent(session)) return;
    // The order decides the reason: 10 bytes with an error are an invalid proof, 53 bytes with an
    // error a failed connection or handshake, and neither data nor error an invalid proof again.
    if (received.data && received.data->size() != DeviceProof::messageLength)
        return finish(session, Rejection::invalidProof);
    if (received.error) return finish(session, failureOf(received.error));
    if (!received.data) return finish(session, Rejection::invalidProof);
    // The registry is asked for when the proof has arrived, not at accept. Without a source, or
    // without a registry from it, nobody is admitted.
    const auto registry = registry_ ? registry_() : std::nullopt;
    if (!registry) return finish(session, Rejection::invalidProof);
    const auto deviceID = DeviceProof::verify(*received.data, exporter, *registry);
    if (!deviceID) return finish(session, Rejection::invalidProof);
    // The timer needs its own turn on the queue, so a proof can be handled first although time is
    // up. At exactly the deadline it is too late.
    if (queue_.clock()->uptime() >= session->deadline) return finish(session, Rejection::timeout);
    admit(session, *deviceID);
}

void DeviceProofGate::admit(const std::shared_ptr<Session>& session, const std::string& deviceID) {
    // The gate lets go of its handlers, timer and place before the new owner gets the stream, so
    // later state changes no longer reach it. The stream itself stays open.
    close(session);
    if (onAdmitted_)
        onAdmitted_(session->stream, deviceID);
    else
        session->stream->cancel();
}

void DeviceProofGate::finish(const std::shared_ptr<Session>& session, Rejection rejection) {
    // Closing first clears the handlers, so the cancel below cannot come back as a second
    // rejection, and the rejection handler already sees the place free.
    close(session);
    session->stream->cancel();
    if (onRejected_) onRejected_(session->stream, rejection);
}

void DeviceProofGate::close(const std::shared_ptr<Session>& session) {
    session->finished = true;
    const auto it = sessions_.find(session->stream.get());
    // Entries are removed only if they still belong to this session. For one the places evicted
    // themselves, places_.remove finds nothing and returns.
    if (it != sessions_.end() && it->second == session) {
        sessions_.erase(it);
        byPlace_.erase(session->place);
        places_.remove(session->place);
    }
    session->timeoutWork.cancel();
    session->timeoutWork = {};
    session->stream->setStateHandler({});
    session->stream->setHandshakeProgressHandler({});
}

// For connections without a session of their own: there is no timer, place or map entry to release
// here.
void DeviceProofGate::reject(const std::shared_ptr<Connection>& connection, Rejection rejection) {
    connection->setStateHandler({});
    connection->cancel();
    if (onRejected_) onRejected_(connection, rejection);
}

bool DeviceProofGate::isCurrent(const std::shared_ptr<Session>& session) const {
    if (session->finished) return false;
    const auto it = sessions_.find(session->stream.get());
    return it != sessions_.end() && it->second == session;
}

void DeviceProofGate::cancelAll() {
    {
        std::lock_guard lock(generationLock_);
        // Raised before the sessions end, so connections still on their way to the queue are
        // covered as well.
        ++generation_;
    }
    if (queue_.isCurrent()) {
        cancelAllLocked();
        return;
    }
    // The strong reference keeps the gate alive until its sessions have been cancelled.
    queue_.async([self = shared_from_this()] { self->cancelAllLocked(); });
}

void DeviceProofGate::cancelAllLocked() {
    // finish erases from sessions_, which would break a loop over the map itself. The recheck
    // below skips sessions that a rejection handler has ended in the meantime.
    std::vector<std::shared_ptr<Session>> snapshot;
    for (const auto& [key, session] : sessions_) snapshot.push_back(session);
    for (const auto& session : snapshot)
        if (isCurrent(session)) finish(session, Rejection::cancelled);
}

std::size_t DeviceProofGate::pendingCount() {
    ZD_PRECONDITION(queue_.isCurrent(), "the gate's sessions are counted on its queue");
    return sessions_.size();
}

namespace {

// One attempt to send a proof. The mutex guards the two flags only and is released before the
// stream or the completion is called, so either may call back into the session.
struct ClientSession : std::enable_shared_from_this<ClientSession> {
    std::shared_ptr<Connection> stream;
    std::string deviceID;
    Data key;
    std::function<void(bool)> completion;
    std::mutex lock;
    bool finished = false;
    bool readyHandled = false;

    // True for the one caller that may end the session.
    bool claimFinish() {
        std::lock_guard guard(lock);
        if (finished) return false;
        finished = true;
        return true;
    }

    // Whoever wins claimFinish reports the result; later failures and a late send callback return
    // without a second completion. cancel is false when the stream has reported its own
    // cancellation.
    void fail(bool cancel) {
        if (!claimFinish()) return;
        stream->setStateHandler({});
        if (cancel) stream->cancel();
        completion(false);
    }

    void stateChanged(ConnectionState state) {
        switch (state) {
            case ConnectionState::waiting:
            case ConnectionState::failed: fail(true); break;
            case ConnectionState::cancelled: fail(false); break;
            case ConnectionState::ready: sendOnce(); break;
            case ConnectionState::setup:
            case ConnectionState::preparing: break;
        }
    }

    void sendOnce() {
        {
            std::lock_guard guard(lock);
            // Ready can be seen twice, by the state handler and by the direct call in sendProof,
            // but only one proof may go out.
            if (readyHandled || finished) return;
            readyHandled = true;
        }
        // The proof is made only now because the exporter value comes from the finished handshake.
        // A malformed ID or key also ends here as a failure.
        auto message = deviceProofFor(*stream, deviceID, key);
        if (!message) return fail(true);
        stream->send(std::move(*message), [weak = weak_from_this()](const std::optional<net::NetError>& error) {
            auto self = weak.lock();
            if (!self || !self->claimFinish()) return;
            // Clearing the handler drops its hold on the session; self keeps the session alive
            // until the completion has returned.
            self->stream->setStateHandler({});
            if (error) self->stream->cancel();
            self->completion(!error);
        });
    }
};

}  // namespace

void DeviceProofAdmission::sendProof(std::shared_ptr<Connection> stream, std::string deviceID, Data key,
                                     std::function<void(bool)> completion) {
    // Session and stream hold each other through the state handler. Both ways of ending the
    // session clear that handler and so break the cycle.
    auto session = std::make_shared<ClientSession>();
    session->stream = stream;
    session->deviceID = std::move(deviceID);
    session->key = std::move(key);
    session->completion = std::move(completion);
    // The handler keeps the session alive until it is cleared.
    stream->setStateHandler(
        [session](ConnectionState state, const std::optional<net::NetError>&) { session->stateChanged(state); });
    // If the stream was ready or had failed before the handler was set, no further change might
    // come, so the present state is handled directly. A stream still in setup is left alone.
    session->stateChanged(stream->state());
}

}  // namespace zd::shared
