/*
 * Reads the iPad's control messages one at a time, ties a data connection to the session through a
 * relay, and brings the session to its end. start() opens the read loop and the timer; received()
 * handles a message and then asks for the next, while a lost connection or a foreign message leads
 * to close(). The relay's callbacks keep the byte count and the time of last movement, which
 * travel in the messages that send() builds. ended_ is set once and makes a later finish() or
 * close() do nothing; retaining_ stops reading and sending but still lets finish() through.
 */
#include "wireless-bridge/Bridge/HandoffPeer.hpp"

#include <cmath>

#include "Platform/Paths.hpp"
#include "Support/Error.hpp"
#include "Support/Output.hpp"
#include "wireless-bridge/Bridge/HelperWake.hpp"

namespace zd::wireless {

using shared::HandoffControllerStatus;
using shared::HandoffLease;
using shared::net::ConnectionState;

// The returned function owns the HelperWake through its shared pointer, so copies of the
// environment share one and keep it alive.
HandoffEnvironment HandoffEnvironment::forCurrentUser(std::shared_ptr<Queue> wakeQueue) {
    const auto support = userApplicationSupportDirectory();
    auto wake = std::make_shared<HelperWake>(HelperWake::Settings{.queue = std::move(wakeQueue)});
    return HandoffEnvironment{
        .store = shared::HandoffStore(shared::HandoffStore::rootIn(support)),
        .ownership = shared::MacControlOwnershipStore(shared::MacControlOwnershipStore::defaultURL(support)),
        .wakeHelper = [wake](WakeCompletion done) { wake->request(std::move(done)); },
    };
}

std::shared_ptr<HandoffPeer> HandoffPeer::make(Uuid id, std::shared_ptr<Connection> control, std::string deviceID,
                                               std::shared_ptr<Queue> queue,
                                               std::shared_ptr<shared::PerDeviceListenerSet> listeners,
                                               std::optional<Token> controlToken, bool startup,
                                               HandoffEnvironment environment) {
    // The constructor is private, out of reach of std::make_shared, hence the plain new. The
    // session must be held by a shared_ptr before start(), whose callbacks come from
    // weak_from_this().
    std::shared_ptr<HandoffPeer> peer(new HandoffPeer(id, std::move(control), std::move(deviceID), std::move(queue),
                                                      std::move(listeners), controlToken, std::move(environment)));
    if (startup) {
        try {
            // close() considers retention only for a session with a generation, so when the load
            // throws, a lost iPad simply finishes this one.
            peer->startupGeneration_ = peer->environment_.ownership.load(peer->wallNow()).generation;
        } catch (const std::exception&) {
            // Without the record the session is an ordinary one.
        }
    }
    return peer;
}

HandoffPeer::HandoffPeer(Uuid id, std::shared_ptr<Connection> control, std::string deviceID,
                         std::shared_ptr<Queue> queue, std::shared_ptr<shared::PerDeviceListenerSet> listeners,
                         std::optional<Token> controlToken, HandoffEnvironment environment)
    : id_(id),
      deviceID_(std::move(deviceID)),
      control_(std::move(control)),
      queue_(std::move(queue)),
      listeners_(std::move(listeners)),
      environment_(std::move(environment)),
      controlToken_(controlToken) {
    // Both times begin at creation; left at zero, the first quiet time would be the clock's whole
    // uptime.
    lastBytesAt_ = lastPing_ = now();
}

double HandoffPeer::now() const { return queue_->clock()->uptime(); }
Date HandoffPeer::wallNow() const { return queue_->clock()->wall(); }

// Seconds since the last movement, never negative: with the last bytes at 102.5, asking at 105
// gives 2.5 and asking at 100 gives 0.
double HandoffPeer::quietSeconds(double at) const {
    const double quiet = at - lastBytesAt_;
    return quiet >= 0 ? quiet : 0;  // also for not-a-number
}

bool HandoffPeer::nothingPendingToIPad() const { return !relay_ || relay_->pendingToIPad() == 0; }

std::optional<HandoffControllerStatus> HandoffPeer::controllerStatus() const {
    return environment_.store.read<HandoffControllerStatus>();
}

bool HandoffPeer::fresh(const HandoffControllerStatus& status) const {
    return shared::HandoffStore::fresh(status.updatedAt, wallNow());
}

// Works on its own copy of the fields; an "id" or "bytesToIPad" already among them is overwritten.
Json HandoffPeer::withSession(Json fields) const {
    fields["id"] = id_.string();
    fields["bytesToIPad"] = bytes_;
    return fields;
}

void HandoffPeer::start() {
    ZD_PRECONDITION(queue_->isCurrent(), "a handoff session is used off the bridge's queue");
    if (started_) return;
    started_ = true;
    std::weak_ptr<HandoffPeer> weak = weak_from_this();
    // After this claim, a cancel of the token by the listener set ends the whole session. Without
    // a token the claim counts as failed.
    const bool claimed = controlToken_ && listeners_->replaceCancel(*controlToken_, [weak] {
        if (auto self = weak.lock()) self->finish();
    });
    if (!claimed) {
        ended_ = true;
        control_->setStateHandler(nullptr);
        control_->cancel();
        controlToken_.reset();
        // The callback is moved to a local and the member cleared before the call, so it runs at
        // most once and may drop the session's owner while it runs.
        auto done = std::move(onClose);
        onClose = nullptr;
        if (done) done();
        return;
    }
    output::writeEvent("handoff.control_ready", {{"id", id_.string()}});
    // Goes through close() and not finish(), so that a start-up session can still enter retention
    // when its control connection drops.
    control_->setStateHandler([weak](ConnectionState state, const std::optional<shared::net::NetError>&) {
        if (state != ConnectionState::failed && state != ConnectionState::cancelled) return;
        if (auto self = weak.lock()) self->close();
    });
    send(HandoffKind::ready);
    receive();
    timer_ = RepeatingTimer(*queue_, 0, tickPeriod, [weak] {
        if (auto self = weak.lock()) self->tick();
    });
}

void HandoffPeer::receive() {
    HandoffWire::receive(control_, [weak = weak_from_this()](std::optional<HandoffMessage> message) {
        if (auto self = weak.lock()) self->received(std::move(message));
    });
}

// A message that comes after the end or during retention is dropped, and as no new read follows,
// the loop stops there.
void HandoffPeer::received(std::optional<HandoffMessage> message) {
    if (ended_ || retaining_) return;
    if (!message || message->id != id_) {
        close();
        return;
    }
    // Set before the kind is looked at, so any message of this session counts as a sign of life; a
    // ping therefore needs nothing more below.
    lastPing_ = now();
    const std::string& kind = message->kind;
    if (kind == HandoffKind::ping) {
    } else if (kind == HandoffKind::streaming) {
        streaming_ = true;
    } else if (kind == HandoffKind::paused) {
        // An acknowledgement in another phase is ignored, but reading goes on. Here the quiet time
        // starts anew: with the last bytes at 100 and the acknowledgement at 103, it is 1 at 104,
        // not 4.
        if (phase_ == Phase::preparing) {
            pauseAck_ = true;
            lastBytesAt_ = now();
            output::writeEvent("handoff.pause_ack", withSession(Json::object()));
        }
    } else if (kind == HandoffKind::wakeHelper) {
        wakeHelper();
    } else if (kind == HandoffKind::abort) {
        fallback(HandoffFallback::clientAbort);
    } else {
        close();
        return;
    }
    receive();
}

// Passed on only while a relay is open and the iPad has reported streaming; otherwise the iPad
// gets its answer at once and nothing is woken.
void HandoffPeer::wakeHelper() {
    if (!streaming_ || !relay_) {
        send(HandoffKind::helperWakeResult, std::string(noSharingSession));
        return;
    }
    output::writeEvent("handoff.helper_wake_requested");
    std::weak_ptr<Queue> queue = queue_;
    environment_.wakeHelper([weak = weak_from_this(), queue](std::string result) {
        // The answer may come from another thread; it is handled on the queue.
        auto q = queue.lock();
        if (!q) return;
        q->async([weak, result = std::move(result)] {
            auto self = weak.lock();
            // The session may have ended while the answer was on its way; then neither the event
            // nor the reply is sent.
            if (!self || self->ended_) return;
            output::writeEvent("handoff.helper_wake_result", {{"result", result}});
            self->send(HandoffKind::helperWakeResult, result);
        });
    });
}

// Sends nothing during retention. A failed send is treated like a lost connection and goes to
// close().
void HandoffPeer::send(std::string_view kind, std::optional<std::string> reason) {
    if (retaining_) return;
    HandoffMessage message(id_, std::string(kind), phase_, bytes_, quietSeconds(now()), std::move(reason));
    if (kind == HandoffKind::ready) message.helperWakeVersion = 1;
    if (kind == HandoffKind::status) {
        // A missing or stale controller status leaves both fields unset, so the iPad is not told
        // of a controller that has stopped reporting.
        if (const auto status = controllerStatus(); status && fresh(*status)) {
            message.launcher = status->launcher;
            message.offlineSwitchVersion = status->offlineSwitchVersion;
        }
    }
    HandoffWire::send(message, *control_, [weak = weak_from_this()](bool ok) {
        if (ok) return;
        if (auto self = weak.lock()) self->close();
    });
}

// Takes one data connection at a time, and only while waiting or after a fallback. One that is
// refused loses its token and is cancelled here, so the caller has nothing to clean up.
void HandoffPeer::attach(std::shared_ptr<Connection> connection, const Token& token) {
    ZD_PRECONDITION(queue_->isCurrent(), "a handoff session is used off the bridge's queue");
    if (ended_ || relay_ || (phase_ != Phase::waiting && phase_ != Phase::fallback)) {
        listeners_->unregister(token);
        connection->cancel();
        return;
    }
    auto relay = Relay::make(connection, queue_);
    relay_ = relay;
    std::weak_ptr<HandoffPeer> weak = weak_from_this();
    if (!listeners_->replaceCancel(token, [weak] {
            if (auto self = weak.lock()) self->finish();
        })) {
        listeners_->unregister(token);
        relay_.reset();
        connection->cancel();
        return;
    }
    // Kept only after the claim succeeded; the failure path above has already unregistered the
    // token itself.
    dataToken_ = token;
    relay->onServerBytes = [weak] {
        if (auto self = weak.lock()) self->lastBytesAt_ = self->now();
    };
    relay->onProgress = [weak](std::int64_t toIPad, std::int64_t) {
        auto self = weak.lock();
        if (!self) return;
        // A relay counts from zero, so the earlier ones are added: 1000 bytes from finished relays
        // and 250 from this one make 1250. A report that leaves the total unchanged does not
        // restart the quiet time.
        const std::uint64_t total = self->sentByFinishedRelays_ + static_cast<std::uint64_t>(toIPad);
        if (total != self->bytes_) {
            self->bytes_ = total;
            self->lastBytesAt_ = self->now();
        }
    };
    // The relay owns this callback, so a strong pointer to the relay in it would keep the relay
    // alive forever.
    std::weak_ptr<Relay> weakRelay = relay;
    relay->closed = [weak, weakRelay] {
        auto self = weak.lock();
        auto closedRelay = weakRelay.lock();
        if (self && closedRelay) self->relayClosed(closedRelay);
    };
    relay->startReady();
}

// A close from a relay that is no longer the current one is ignored, or it would release the token
// of its successor. The final count moves into the finished sum before relay_ is cleared, which
// lets attach() take the next connection.
void HandoffPeer::relayClosed(const std::shared_ptr<Relay>& relay) {
    if (relay != relay_) return;
    if (dataToken_) {
        listeners_->unregister(*dataToken_);
        dataToken_.reset();
    }
    sentByFinishedRelays_ += static_cast<std::uint64_t>(relay->bytesToIPad());
    bytes_ = sentByFinishedRelays_;
    relay_.reset();
    output::writeEvent("handoff.data_closed",
                       withSession({{"phase", std::string(json::rawValue(phase_))}}));
}

// Only the first reason counts; later calls do nothing. The phase changes before the send, so the
// resume message already carries it.
void HandoffPeer::fallback(std::string_view reason) {
    if (phase_ == Phase::fallback || ended_) return;
    phase_ = Phase::fallback;
    output::writeEvent("handoff.fallback", withSession({{"reason", std::string(reason)}}));
    send(HandoffKind::resume, std::string(reason));
}

void HandoffPeer::finish() {
    ZD_PRECONDITION(queue_->isCurrent(), "a handoff session is used off the bridge's queue");
    if (ended_) return;
    // Set before anything is torn down, so that callbacks set off by the steps below and leading
    // back here return at once.
    ended_ = true;
    // onClose may release the last outside reference to the session; this one keeps it alive until
    // the method returns.
    auto keep = shared_from_this();
    timer_.cancel();
    if (relay_) relay_->finish(RelayEnd::handoffControlEnded);
    control_->setStateHandler(nullptr);
    control_->cancel();
    if (controlToken_) {
        listeners_->unregister(*controlToken_);
        controlToken_.reset();
    }
    if (dataToken_) {
        listeners_->unregister(*dataToken_);
        dataToken_.reset();
    }
    // Written after the relay was told to finish, with the last phase and byte count. A write that
    // throws must not keep onClose from running.
    HandoffLease lease;
    lease.id = id_;
    lease.updatedAt = wallNow();
    lease.bytesToIPad = bytes_;
    lease.phase = phase_;
    try {
        environment_.store.write(lease);
    } catch (const std::exception&) {
        // Nobody to tell; the controller sees the old lease go stale.
    }
    output::writeEvent("handoff.control_closed", withSession({{"phase", std::string(json::rawValue(phase_))}}));
    auto done = std::move(onClose);
    onClose = nullptr;
    if (done) done();
}

void HandoffPeer::close() {
    if (ended_ || retaining_) return;
    if (startupGeneration_ && (phase_ == Phase::connecting || phase_ == Phase::confirmed)) {
        const auto status = controllerStatus();
        // Retention needs all of this at once: a fresh status that names this session and calls it
        // ready, an acknowledged pause, and an open relay with nothing left to deliver. If one is
        // missing, the session finishes.
        if (status && status->id == id_ && fresh(*status) && status->sessionReady && pauseAck_ && relay_ &&
            relay_->pendingToIPad() == 0) {
            beginRetention(*status);
            return;
        }
    }
    finish();
}

}  // namespace zd::wireless
