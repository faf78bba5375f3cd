/*
 * Delivers a stored receipt token over a fresh connection and waits for a one-byte answer. Control
 * runs from start() through stateChanged() to the send, the receive and acknowledgementReceived(),
 * and every way of ending an attempt that has begun goes through finish(). That method lets the
 * first outcome win, whether it comes from the timer, a cancellation, the connection or the
 * answer. The coroutine behind retry() checks the stored ticket and proof again before it creates
 * a client.
 */
#include "Shared/Exchange/PairingReceiptClient.hpp"

#include <algorithm>
#include <cerrno>

#include "Shared/Exchange/PairingExchangeServer.hpp"
#include "Shared/Trust/WirelessTransportSecurity.hpp"

namespace zd::shared {

namespace wire = PairingExchangeWire;
using net::ConnectionState;
using Confirmation = PairingPersistenceConfirmation;

std::shared_ptr<PairingReceiptClient> PairingReceiptClient::make(Queue& queue, PairingTicket ticket, Data proof) {
    return std::shared_ptr<PairingReceiptClient>(new PairingReceiptClient(queue, std::move(ticket), std::move(proof)));
}

PairingReceiptClient::PairingReceiptClient(Queue& queue, PairingTicket ticket, Data proof)
    : queue_(queue), expiresAt_(ticket.expiresAt) {
    stream_ = exchangeConnection(ticket);
    // The message is put together once: the receipt type byte, then the proof. Its length is not
    // checked here; attempt() does that before it makes a client.
    packet_.push_back(wire::receipt);
    packet_.insert(packet_.end(), proof.begin(), proof.end());
}

PairingReceiptClient::~PairingReceiptClient() {
    // This also runs after finish() has already closed the exchange, so closeExchange() must bear
    // a second call with the same timer and stream.
    closeExchange(timeout_, *stream_);
}

Date PairingReceiptClient::now() const { return queue_.clock()->wall(); }

void PairingReceiptClient::start(Completion completion) {
    queue_.async([weak = weak_from_this(), completion = std::move(completion)]() mutable {
        if (auto self = weak.lock()) self->startOnQueue(std::move(completion));
    });
}

void PairingReceiptClient::cancel() {
    queue_.async([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->finish(Confirmation::unconfirmed);
    });
}

void PairingReceiptClient::startOnQueue(Completion completion) {
    const double remaining = expiresAt_.since(now());
    // An earlier cancel() has set finished_, and the negated comparison would also catch a
    // remaining time that is not a number. The completion is called directly because done_ is not
    // set yet.
    if (finished_ || !(remaining > 0)) return completion(Confirmation::unconfirmed);
    done_ = std::move(completion);
    // The shorter limit wins: with 3 s left on the ticket the timer runs 3 s, with 60 s left it
    // runs 5 s.
    timeout_ = queue_.after(std::min(remaining, timeLimit), [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->finish(Confirmation::unconfirmed);
    });
    // Installed before the stream starts, so that no early state change is missed.
    stream_->setStateHandler([weak = weak_from_this()](ConnectionState state, const std::optional<net::NetError>& e) {
        if (auto self = weak.lock()) self->stateChanged(state, e);
    });
    stream_->start(queue_);
}

void PairingReceiptClient::stateChanged(ConnectionState state, const std::optional<net::NetError>& error) {
    if (finished_) return;
    switch (state) {
    case ConnectionState::waiting:
        // Any other reason to wait is left to the time limit.
        if (error && error->isPosix(ECONNREFUSED)) finish(Confirmation::unconfirmed);
        return;
    case ConnectionState::failed:
    case ConnectionState::cancelled:
        finish(Confirmation::unconfirmed);
        return;
    case ConnectionState::ready:
        // The receipt token leaves only after the negotiated security has been checked.
        if (!WirelessTransportSecurity::negotiatedSecurely(*stream_)) return finish(Confirmation::unconfirmed);
        stream_->send(packet_, [weak = weak_from_this()](const std::optional<net::NetError>& e) {
            auto self = weak.lock();
            if (!self || self->finished_) return;
            if (e) return self->finish(Confirmation::unconfirmed);
            self->stream_->receive(1, 1, [weak](net::Received r) {
                if (auto client = weak.lock()) client->acknowledgementReceived(std::move(r));
            });
        });
        return;
    case ConnectionState::setup:
    case ConnectionState::preparing:
        return;
    }
}

void PairingReceiptClient::acknowledgementReceived(net::Received r) {
    const bool acknowledged = !r.error && r.data && r.data->size() == 1 && (*r.data)[0] == wire::finalAcknowledgement;
    // An acknowledgement at or after the expiry no longer counts.
    finish(acknowledged && now() < expiresAt_ ? Confirmation::confirmed : Confirmation::unconfirmed);
}

void PairingReceiptClient::finish(Confirmation outcome) {
    if (finished_) return;
    // Set before closing, so that a callback set off by the close stops at the finished_ test.
    finished_ = true;
    // The completion may drop the last reference to the client.
    auto keep = shared_from_this();
    closeExchange(timeout_, *stream_);
    // Moved out first, so the client no longer holds the closure, or whatever it captured, while
    // it runs.
    auto done = std::move(done_);
    done_ = nullptr;
    if (done) done(outcome);
}

namespace {

Awaitable<Confirmation> attempt(Op op, PairingTicket kept, Data proof, Queue* queue) {
    if (proof.size() != wire::receiptTokenBytes) co_return Confirmation::unconfirmed;
    std::optional<PairingTicket> ticket;
    try {
        // Passing the stored ticket through its own decoder checks it against the current time, as
        // make() requires. A ticket that no longer decodes ends the attempt before any connection.
        ticket = PairingTicket::decode(kept.encoded(), op.wall());
    } catch (...) {
        co_return Confirmation::unconfirmed;
    }
    auto client = PairingReceiptClient::make(*queue, std::move(*ticket), std::move(proof));
    // If the stop was requested earlier, this callback runs during its own construction, so
    // cancel() is queued ahead of start().
    std::stop_callback registration(op.stopToken(), [weak = std::weak_ptr<PairingReceiptClient>(client)] {
        if (auto c = weak.lock()) c->cancel();
    });
    // Not cut short by the cancellation: the client answers it itself, as unconfirmed.
    auto answered = awaitCallback<Confirmation>(Op(), [client](auto done) { client->start(done); });
    Confirmation outcome = co_await std::move(answered);
    co_return outcome;
}

}  // namespace

Awaitable<Confirmation> PairingPersistenceReceipt::retry(Op op, Queue& queue) const {
    // The ticket and proof are copied into the coroutine, so the receipt need not outlive the
    // attempt. The queue is passed by address and must.
    return attempt(std::move(op), ticket, proof, &queue);
}

}  // namespace zd::shared
