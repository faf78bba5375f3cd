/*
 * Runs one redemption as a chain of callbacks on the client's queue: connect, send the request,
 * read a four-byte length, read that many bytes, check them and hand over the invitation. Only the
 * per-device request is built elsewhere, on the request queue, and its result hops back before any
 * state is touched. Failures, time limits and cancellation lead to finish(), which closes the
 * connection and answers whoever still waits. When the client is to hold and the Mac offers
 * acknowledgement, delivery skips finish(), and the connection stays open for
 * confirmPersistence().
 */
#include "Shared/Exchange/PairingExchangeClient.hpp"

#include <algorithm>
#include <cerrno>

#include "Shared/Exchange/PairingExchangeServer.hpp"
#include "Shared/Trust/WirelessTransportSecurity.hpp"
#include "Support/ByteOrder.hpp"
#include "Support/Cancellation.hpp"
#include "Support/Json.hpp"
#include "Support/JsonFields.hpp"
#include "Support/Text.hpp"

namespace zd::shared {

namespace wire = PairingExchangeWire;
using net::ConnectionState;

namespace {

std::exception_ptr exchangeError(PairingExchangeErrorCase c) { return std::make_exception_ptr(PairingExchangeError(c)); }

// The view points into `bytes` without copying, so it must not outlive them.
std::string_view text(const Data& bytes) {
    return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// The Mac's refusal of a per-device request: an object whose "error" is a string.
std::optional<std::string> errorReply(const Data& body) {
    try {
        return json::readRecord<wire::Refusal>(json::parse(text(body))).error;
    } catch (const DecodeError&) {
        // No refusal: bodyReceived() then goes on to read the same body as an invitation.
        return std::nullopt;
    }
}

// A body that does not read as a capability offers nothing.
wire::Capability capability(const Data& body) {
    try {
        return json::readRecord<wire::Capability>(json::parse(text(body)));
    } catch (const DecodeError&) {
        return {};
    }
}

// The invitation must name the ticket's Mac and must not hand back the ticket's own temporary key.
bool matches(const PairingInvitation& invitation, const PairingTicket& ticket, bool perDevice) {
    if (invitation.pairing.id != ticket.pairingID) return false;
    if (!text::canonicallyEquivalent(invitation.macName, ticket.macName)) return false;
    if (!text::canonicallyEquivalent(invitation.host, ticket.host)) return false;
    if (!text::canonicallyEquivalent(invitation.account, ticket.account)) return false;
    // For the shared pairing only the temporary ID and key together are turned down. The
    // per-device check below is stricter: it turns down the temporary key under whatever ID, and
    // needs version 2 and a device ID.
    if (invitation.pairing.id == ticket.temporary.id && invitation.pairing.key == ticket.temporary.key) return false;
    if (perDevice && (invitation.version != 2 || !invitation.deviceID || invitation.pairing.key == ticket.temporary.key))
        return false;
    return true;
}

}  // namespace

std::shared_ptr<net::Connection> exchangeConnection(const PairingTicket& ticket) {
    ZD_PRECONDITION(ticket.port != 0 && ticket.temporary.isValid(), "a pairing client needs a decoded ticket");
    return net::Connection::make(net::Endpoint{ticket.host, ticket.port},
                                 WirelessTransportSecurity::clientParameters(ticket.temporary.id, ticket.temporary.key,
                                                                             net::ServiceClass::interactiveVideo));
}

// The handler goes before the cancel, so the cancelled state this causes is not reported to an
// owner that is finishing or being destroyed.
void closeExchange(const TimerHandle& limit, net::Connection& connection) {
    limit.cancel();
    connection.setStateHandler({});
    connection.cancel();
}

std::shared_ptr<PairingExchangeClient> PairingExchangeClient::make(PairingTicket ticket, bool holdForPersistence,
                                                                   RequestBuilder perDevice, Queue& queue,
                                                                   Queue& requestQueue) {
    // The constructor is private, which std::make_shared could not reach. The client must be owned
    // by a shared pointer, because its callbacks are built on weak_from_this().
    return std::shared_ptr<PairingExchangeClient>(
        new PairingExchangeClient(std::move(ticket), holdForPersistence, std::move(perDevice), queue, requestQueue));
}

PairingExchangeClient::PairingExchangeClient(PairingTicket ticket, bool holdForPersistence, RequestBuilder perDevice,
                                             Queue& queue, Queue& requestQueue)
    : ticket_(std::move(ticket)),
      queue_(queue),
      requestQueue_(requestQueue),
      holdForPersistence_(holdForPersistence),
      perDeviceRequest_(std::move(perDevice)) {
    // Only created here. The state handler waits for startOnQueue(), since weak_from_this() is
    // still empty during construction.
    stream_ = exchangeConnection(ticket_);
}

PairingExchangeClient::~PairingExchangeClient() {
    // Closes without calling a completion: an owner that drops the client midway hears nothing
    // more.
    closeExchange(timeout_, *stream_);
}

Date PairingExchangeClient::now() const { return queue_.clock()->wall(); }

// Written as a negated less-than, so the instant of expiry itself already counts as expired.
bool PairingExchangeClient::expired() const { return !(now() < ticket_.expiresAt); }

void PairingExchangeClient::start(Completion completion) {
    queue_.async([weak = weak_from_this(), completion = std::move(completion)]() mutable {
        if (auto self = weak.lock()) self->startOnQueue(std::move(completion));
    });
}

void PairingExchangeClient::cancel() {
    queue_.async([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        // Needed besides finished_ for a cancel() that runs before start(): fail() then finds no
        // continuation to answer, and startOnQueue() reads this flag to report Cancelled.
        self->cancelled_ = true;
        self->fail(std::make_exception_ptr(Cancelled()));
    });
}

void PairingExchangeClient::startOnQueue(Completion completion) {
    ZD_PRECONDITION(!started_, "a pairing exchange client is started once");
    started_ = true;
    continuation_ = std::move(completion);
    // The earlier cancel has closed the connection already, so it is only left to answer, without
    // starting anything.
    if (cancelled_) {
        auto c = std::move(continuation_);
        continuation_ = nullptr;
        c(std::nullopt, std::make_exception_ptr(Cancelled()));
        return;
    }
    stream_->setStateHandler([weak = weak_from_this()](ConnectionState state, const std::optional<net::NetError>& e) {
        if (auto self = weak.lock()) self->stateChanged(state, e);
    });
    armTimeout(connectLimit);
    // armTimeout() has ended the exchange if the ticket ran out meanwhile, and a closed connection
    // must not be started.
    if (finished_) return;
    stream_->start(queue_);
}

// Replaces the running limit with the shorter of `seconds` and the ticket's remaining time. With
// 25 seconds left, connectLimit gives a 25 second timer that ends as expired; with 300 left it
// gives 60 seconds, and the cause is worked out when it fires. May finish the client, so callers
// check finished_ afterwards.
void PairingExchangeClient::armTimeout(double seconds) {
    timeout_.cancel();
    const double remaining = ticket_.expiresAt.since(now());
    if (!(remaining > 0)) {
        fail(exchangeError(PairingExchangeErrorCase::expired));
        return;
    }
    // A limit cut at the expiry ends with the expiry, even when the clock reads a hair before it.
    const bool atExpiry = remaining <= seconds;
    timeout_ = queue_.after(std::min(remaining, seconds), [weak = weak_from_this(), atExpiry] {
        if (auto self = weak.lock()) self->timeLimitReached(atExpiry);
    });
}

void PairingExchangeClient::timeLimitReached(bool atExpiry) {
    if (finished_) return;
    // Expiry goes first, so a ticket that ran out is reported as such whatever the network was
    // doing. A denied local network shows only as a connection that keeps waiting, which is why
    // the path is looked at here.
    if (atExpiry || expired()) return fail(exchangeError(PairingExchangeErrorCase::expired));
    const auto path = stream_->currentPath();
    if (path && path->unsatisfiedReason == net::UnsatisfiedReason::localNetworkDenied)
        return fail(exchangeError(PairingExchangeErrorCase::localNetworkUnavailable));
    fail(exchangeError(PairingExchangeErrorCase::unavailable));
}

void PairingExchangeClient::stateChanged(ConnectionState state, const std::optional<net::NetError>& error) {
    if (finished_) return;
    switch (state) {
    case ConnectionState::waiting:
        // Any other reason to wait is left to the time limit.
        if (error && error->isPosix(ECONNREFUSED)) fail(exchangeError(PairingExchangeErrorCase::unavailable));
        return;
    case ConnectionState::failed:
    // closeExchange() removes this handler before cancelling, so a cancelled state that arrives
    // here was not caused by the client's own closing and counts as a failure.
    case ConnectionState::cancelled:
        fail(exchangeError(PairingExchangeErrorCase::unavailable));
        return;
    case ConnectionState::ready:
        ready();
        return;
    case ConnectionState::setup:
    case ConnectionState::preparing:
        return;
    }
}

void PairingExchangeClient::ready() {
    // Swaps the connect limit for the exchange limit. It is not renewed later: request, reply,
    // storing and confirmation share these 10 seconds.
    armTimeout(exchangeLimit);
    if (finished_) return;
    // Checked before the first byte goes out, so nothing is sent over a connection whose
    // negotiated parameters are not accepted.
    if (!WirelessTransportSecurity::negotiatedSecurely(*stream_))
        return fail(exchangeError(PairingExchangeErrorCase::unavailable));
    if (perDeviceRequest_) {
        // A builder with a ticket that does not offer per-device pairing ends here, before the
        // builder runs.
        if (ticket_.perDevice != 1) return fail(exchangeError(PairingExchangeErrorCase::invalid));
        sendPerDeviceRequest();
        return;
    }
    // The shared request is this single byte. Reading starts once the send has succeeded, and
    // `false` makes bodyReceived() skip the look for a refusal object.
    stream_->send(Data{wire::sharedRequest}, [weak = weak_from_this()](const std::optional<net::NetError>& e) {
        auto self = weak.lock();
        if (!self) return;
        if (e) return self->fail(exchangeError(PairingExchangeErrorCase::unavailable));
        self->readLength(false);
    });
}

void PairingExchangeClient::sendPerDeviceRequest() {
    auto exporter = WirelessTransportSecurity::exporter(*stream_);
    if (!exporter) return fail(exchangeError(PairingExchangeErrorCase::unavailable));
    // The request queue never holds the client: were it the last owner, the client would end
    // there, off its own queue and possibly after that queue is gone.
    requestQueue_.async([weak = weak_from_this(), queue = &queue_, build = perDeviceRequest_,
                         exporter = std::move(*exporter)] {
        std::optional<PairingRedemptionRequest> request;
        std::exception_ptr error;
        // An exception from the builder must not escape into the request queue, so it travels back
        // as a value and requestBuilt() ends the exchange with it.
        try {
            request = build(exporter);
        } catch (...) {
            error = std::current_exception();
        }
        // With the client gone nobody wants the request, and the queue pointer is left untouched.
        if (weak.expired()) return;
        queue->async([weak, request = std::move(request), error]() mutable {
            if (auto client = weak.lock()) client->requestBuilt(std::move(request), error);
        });
    });
}

void PairingExchangeClient::requestBuilt(std::optional<PairingRedemptionRequest> request, std::exception_ptr error) {
    // The builder may have taken its time: the exchange can have ended or the ticket expired
    // since. Expiry is checked before the builder's error and so wins over it.
    if (finished_ || cancelled_) return;
    if (expired()) return fail(exchangeError(PairingExchangeErrorCase::expired));
    if (error) return fail(error);
    std::string body;
    try {
        body = request->encoded();
    } catch (...) {
        return fail(std::current_exception());
    }
    // The bound comes before the length is cast to sixteen bits below, and the server applies the
    // same bounds to the length it reads.
    if (body.empty() || body.size() > wire::maximumRequestBytes)
        return fail(std::make_exception_ptr(PairingRedemptionRequest::Failure(RedemptionFailureCase::tooLarge)));
    // The frame is the request kind, two length bytes and the body, sent in one piece.
    Data message{wire::perDeviceRequest};
    putU16(message, static_cast<std::uint16_t>(body.size()));
    message.insert(message.end(), body.begin(), body.end());
    stream_->send(std::move(message), [weak = weak_from_this()](const std::optional<net::NetError>& e) {
        auto self = weak.lock();
        if (!self) return;
        if (e) return self->fail(exchangeError(PairingExchangeErrorCase::unavailable));
        self->readLength(true);
    });
}

void PairingExchangeClient::readLength(bool perDevice) {
    stream_->receive(4, 4, [weak = weak_from_this(), perDevice](net::Received r) {
        if (auto self = weak.lock()) self->lengthReceived(std::move(r), perDevice);
    });
}

void PairingExchangeClient::lengthReceived(net::Received r, bool perDevice) {
    if (finished_) return;
    // A broken or short read counts as unavailable, while a length out of range counts as invalid:
    // the first is the connection's failure, the second the reply's content.
    if (r.error || !r.data || r.data->size() != 4) return fail(exchangeError(PairingExchangeErrorCase::unavailable));
    const std::uint32_t length = readU32(r.data->data());
    // Checked before the body is asked for, so the number in the reply cannot demand a receive
    // larger than the limit.
    if (length < 1 || length > wire::maximumReplyBytes) return fail(exchangeError(PairingExchangeErrorCase::invalid));
    stream_->receive(length, length, [weak = weak_from_this(), length, perDevice](net::Received body) {
        if (auto self = weak.lock()) self->bodyReceived(std::move(body), length, perDevice);
    });
}

void PairingExchangeClient::bodyReceived(net::Received r, std::uint32_t length, bool perDevice) {
    if (finished_) return;
    if (r.error || !r.data || r.data->size() != length)
        return fail(exchangeError(PairingExchangeErrorCase::unavailable));
    if (perDevice) {
        if (auto code = errorReply(*r.data)) {
            // A code this side does not know still is a refusal and is reported as unavailable.
            const auto failure = PairingIssueFailure::fromCode(*code).value_or(
                PairingIssueFailure(PairingIssueFailureCase::unavailable));
            return fail(std::make_exception_ptr(failure));
        }
    }
    accept(*r.data, perDevice);
}

// Decodes against the current time, then compares with the ticket, and only then records anything.
// A body that fails either step leaves payloadDelivered_ false.
void PairingExchangeClient::accept(const Data& body, bool perDevice) {
    std::optional<PairingInvitation> invitation;
    try {
        invitation = PairingInvitation::decode(text(body), now());
    } catch (...) {
        return fail(std::current_exception());
    }
    if (!matches(*invitation, ticket_, perDevice)) return fail(exchangeError(PairingExchangeErrorCase::invalid));
    payloadDelivered_ = true;
    // The capability fields sit in the same JSON object as the invitation, so the body is read a
    // second time for them.
    const auto offered = capability(body);
    supportsPersistence_ = offered.persistenceAcknowledgement == 1;
    // A token of another length is dropped without rejecting the invitation: confirming over this
    // connection still works, only the receipt is absent.
    if (supportsPersistence_ && offered.persistenceReceiptToken &&
        offered.persistenceReceiptToken->size() == wire::receiptTokenBytes)
        receiptProof_ = offered.persistenceReceiptToken;
    // finished_ stays false and the continuation is taken out, so a later limit, failure or cancel
    // still closes the connection but cannot call the completion twice.
    if (holdForPersistence_ && supportsPersistence_) {
        // Delivered without finishing: the connection stays open under the running limit.
        auto c = std::move(continuation_);
        continuation_ = nullptr;
        if (c) c(std::move(invitation), nullptr);
        return;
    }
    finish(Result{std::move(invitation), nullptr});
}

void PairingExchangeClient::confirmPersistence(ConfirmationCompletion completion) {
    queue_.async([weak = weak_from_this(), completion = std::move(completion)]() mutable {
        if (auto self = weak.lock()) self->confirmOnQueue(std::move(completion));
    });
}

void PairingExchangeClient::confirmOnQueue(ConfirmationCompletion completion) {
    // The order matters. A Mac that offers no acknowledgement made accept() finish the exchange,
    // so `unsupported` has to be decided before finished_ is looked at, or it would come out as
    // unconfirmed.
    if (!payloadDelivered_) return completion(PairingPersistenceConfirmation::unconfirmed);
    if (!supportsPersistence_) return completion(PairingPersistenceConfirmation::unsupported);
    // A second call while one is waiting is answered at once and leaves the first in place.
    if (finished_ || cancelled_ || confirmation_) return completion(PairingPersistenceConfirmation::unconfirmed);
    confirmation_ = std::move(completion);
    stream_->send(Data{wire::persisted}, [weak = weak_from_this()](const std::optional<net::NetError>& e) {
        auto self = weak.lock();
        // finish() has answered the confirmation by then.
        if (!self || self->finished_) return;
        if (e) return self->finishConfirmation(PairingPersistenceConfirmation::unconfirmed);
        // Captures the weak pointer again, not `self`, so a pending receive does not keep the
        // client alive.
        self->stream_->receive(1, 1, [weak](net::Received r) {
            if (auto client = weak.lock()) client->acknowledgementReceived(std::move(r));
        });
    });
}

void PairingExchangeClient::acknowledgementReceived(net::Received r) {
    // Empty when a time limit, failure or cancel came first and finish() already answered.
    if (!confirmation_) return;
    const bool acknowledged = !r.error && r.data && r.data->size() == 1 && (*r.data)[0] == wire::finalAcknowledgement;
    finishConfirmation(acknowledged ? PairingPersistenceConfirmation::confirmed
                                    : PairingPersistenceConfirmation::unconfirmed);
}

void PairingExchangeClient::finishConfirmation(PairingPersistenceConfirmation outcome) {
    auto keep = shared_from_this();
    // Taken out before fail(), because finish() would otherwise answer it as unconfirmed whatever
    // the outcome.
    auto waiting = std::move(confirmation_);
    confirmation_ = nullptr;
    // The invitation went out already, so this only closes the connection.
    fail(exchangeError(PairingExchangeErrorCase::unavailable));
    if (waiting) waiting(outcome);
}

void PairingExchangeClient::persistenceReceipt(ReceiptCompletion completion) {
    queue_.async([weak = weak_from_this(), completion = std::move(completion)] {
        auto self = weak.lock();
        if (!self) return;
        // Does not look at finished_: the token and ticket are copied out and stay usable after
        // the connection is closed.
        if (self->receiptProof_) completion(PairingPersistenceReceipt{self->ticket_, *self->receiptProof_});
        else completion(std::nullopt);
    });
}

void PairingExchangeClient::finish(Result result) {
    if (finished_) return;
    // Set before anything else, so a completion that calls back into the client cannot run the
    // ending twice.
    finished_ = true;
    // A completion may drop the last reference to the client.
    auto keep = shared_from_this();
    closeExchange(timeout_, *stream_);
    if (continuation_) {
        auto c = std::move(continuation_);
        continuation_ = nullptr;
        c(std::move(result.invitation), result.error);
    }
    // A confirmation still waiting when the exchange ends for another reason, such as the time
    // limit, is answered here.
    if (confirmation_) {
        auto c = std::move(confirmation_);
        confirmation_ = nullptr;
        c(PairingPersistenceConfirmation::unconfirmed);
    }
}

Awaitable<PairingInvitation> PairingExchangeClient::start(Op op, std::shared_ptr<PairingExchangeClient> client) {
    // If the stop was requested already, this calls cancel() right here, ahead of start(); the
    // cancelled_ flag covers that order. The registration lasts until the coroutine ends, the wait
    // included.
    std::stop_callback registration(op.stopToken(), [weak = std::weak_ptr<PairingExchangeClient>(client)] {
        if (auto c = weak.lock()) c->cancel();
    });
    // Not cut short by the cancellation: it reaches the client, which ends with Cancelled.
    auto finished = awaitCallback<Result>(Op(), [client](auto done) {
        client->start([done](std::optional<PairingInvitation> invitation, std::exception_ptr error) {
            done(Result{std::move(invitation), error});
        });
    });
    Result result = co_await std::move(finished);
    if (result.error) std::rethrow_exception(result.error);
    // Without an error the invitation is set, as finish() and accept() pass exactly one of the
    // two.
    co_return std::move(*result.invitation);
}

Awaitable<PairingPersistenceConfirmation> PairingExchangeClient::confirmPersistence(
    std::shared_ptr<PairingExchangeClient> client) {
    // Not cut short by a cancellation: the client answers one itself, as unconfirmed.
    auto confirmed =
        awaitCallback<PairingPersistenceConfirmation>(Op(), [client](auto done) { client->confirmPersistence(done); });
    // The `client` parameter stays in the coroutine frame during the wait; with no owner left, the
    // weak callbacks would never answer.
    PairingPersistenceConfirmation outcome = co_await std::move(confirmed);
    co_return outcome;
}

Awaitable<std::optional<PairingPersistenceReceipt>> PairingExchangeClient::persistenceReceipt(
    std::shared_ptr<PairingExchangeClient> client) {
    auto answered = awaitCallback<std::optional<PairingPersistenceReceipt>>(
        Op(), [client](auto done) { client->persistenceReceipt(done); });
    std::optional<PairingPersistenceReceipt> receipt = co_await std::move(answered);
    co_return receipt;
}

}  // namespace zd::shared
