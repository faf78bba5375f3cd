/*
 * Runs a single status exchange as a chain of callbacks on one queue: start takes a known endpoint
 * or browses, connect opens a stream, a ready stream leads to proof and request, and the reply
 * ends in finish. Failures of the browser or the connection go to useFallback, which switches to
 * the stored endpoint or, without one, finishes with nothing. Late callbacks are sorted out by
 * stopped_ and by comparing their connection with stream_.
 */
#include "Shared/Companion/ConnectionStatusClient.hpp"

#include <cmath>

#include "Shared/Trust/WirelessTransportSecurity.hpp"
#include "Support/Error.hpp"

namespace zd::shared {

using net::Connection;
using net::ConnectionState;

namespace {

// The lower bound is included and the upper is not: an age of 0 passes, one equal to maximumAge is
// refused.
bool acceptableAge(double age) { return std::isfinite(age) && age >= 0 && age < ConnectionStatusClient::maximumAge; }

}  // namespace

std::shared_ptr<ConnectionStatusClient> ConnectionStatusClient::make(Queue& queue, MacConnectionCredential credential,
                                                                     Environment environment) {
    return std::shared_ptr<ConnectionStatusClient>(
        new ConnectionStatusClient(queue, std::move(credential), std::move(environment)));
}

std::shared_ptr<ConnectionStatusClient> ConnectionStatusClient::make(Queue& queue, const WirelessPairing& pairing,
                                                                     Environment environment) {
    return make(queue, MacConnectionCredential(pairing.id, pairing.id, pairing.key), std::move(environment));
}

ConnectionStatusClient::ConnectionStatusClient(Queue& queue, MacConnectionCredential credential,
                                               Environment environment)
    : queue_(queue), credential_(std::move(credential)), environment_(std::move(environment)) {
    // Filled in here so that connect can call the function without testing it.
    if (!environment_.parameters) {
        environment_.parameters = [](const MacConnectionCredential& c) {
            return c.clientParameters(net::ServiceClass::bestEffort);
        };
    }
}

std::optional<ConnectionObservation> ConnectionStatusClient::checkedReply(
    std::optional<ConnectionStatusWire::Reply> reply, const Uuid& id, double elapsed) {
    if (!reply || reply->version != ConnectionStatusWire::replyVersion || reply->id != id ||
        !acceptableAge(reply->observation.age))
        return std::nullopt;
    // Not finite counts as none too: a broken clock must not make a stale reply look younger.
    if (!(elapsed > 0)) elapsed = 0;
    auto observation = std::move(reply->observation);
    // The age is checked again after the correction. With a limit of 15 s, a reply aged 14 that
    // took 0.5 passes as 14.5, while one that took 1 becomes 15 and is refused.
    observation.age += elapsed;
    if (observation.universalAge) *observation.universalAge += elapsed;
    if (!acceptableAge(observation.age)) return std::nullopt;
    return observation;
}

ConnectionStatusClient::~ConnectionStatusClient() {
    // The weak pointers held by the callbacks have expired by now, so one that still fires does
    // nothing.
    timeout_.cancel();
    fallbackTimer_.cancel();
    if (stream_) {
        stream_->setStateHandler({});
        stream_->cancel();
    }
}

void ConnectionStatusClient::start(std::optional<net::Endpoint> endpoint,
                                   std::optional<net::Endpoint> fallbackEndpoint, Completion completion) {
    ZD_PRECONDITION(queue_.isCurrent(), "the status client is used on its queue only");
    if (started_ || stopped_) return;
    started_ = true;
    completion_ = std::move(completion);
    // Compared as optionals, so a fallback also counts as a second way when there is no endpoint
    // and the client browses.
    const bool differ = endpoint != fallbackEndpoint;
    // The same endpoint twice is no second way: a failure of the one connection ends the query.
    if (differ) fallbackEndpoint_ = std::move(fallbackEndpoint);

    std::weak_ptr<ConnectionStatusClient> weak = weak_from_this();
    if (!credential_.isUsable()) {
        // A damaged stored credential cannot be offered to the Mac; the caller hears nothing, later.
        queue_.async([weak] {
            // Deferring this keeps the completion from running inside start. A cancel that comes
            // before this turn still wins, because finish checks stopped_.
            if (auto self = weak.lock()) self->finish(std::nullopt);
        });
        return;
    }
    // The sooner one first: the queue's timer is then set once, not again for it.
    if (differ) {
        fallbackTimer_ = queue_.after(fallbackDelay, [weak] {
            if (auto self = weak.lock()) self->useFallback();
        });
    }
    // Bounds the whole query and is not set again for the fallback: a switch after 2 s leaves 6 s
    // for the second connection.
    timeout_ = queue_.after(timeout, [weak] {
        if (auto self = weak.lock(); self && !self->stopped_) self->finish(std::nullopt);
    });
    if (endpoint) {
        connect(*endpoint);
    } else {
        browse();
    }
}

void ConnectionStatusClient::cancel() {
    ZD_PRECONDITION(queue_.isCurrent(), "the status client is used on its queue only");
    // Set first, so that anything the steps below set off finds the client stopped. This is also
    // the teardown for finish, which moves the completion and the stream out beforehand.
    stopped_ = true;
    completion_ = nullptr;
    timeout_.cancel();
    timeout_ = {};
    fallbackTimer_.cancel();
    fallbackTimer_ = {};
    fallbackEndpoint_.reset();
    browser_.reset();
    dropStream();
}

void ConnectionStatusClient::dropStream() {
    if (!stream_) return;
    // Moved out first, so stream_ is already null while the connection closes and isCurrent no
    // longer matches it. Without the cleared handler, the closing could report a state back to
    // this client.
    auto stream = std::move(stream_);
    stream->setStateHandler({});
    stream->cancel();
}

void ConnectionStatusClient::browse() {
    if (!environment_.discovery) environment_.discovery = net::systemServiceDiscovery();
    std::weak_ptr<ConnectionStatusClient> weak = weak_from_this();
    browser_ = environment_.discovery->browse(
        queue_, std::string(ConnectionStatusWire::serviceType), "local.",
        [weak](const std::vector<net::BrowseResult>& results) {
            if (auto self = weak.lock()) self->browseResultsChanged(results);
        },
        [weak](net::BrowserState state, const std::string&) {
            // Other browser states change nothing; a search that finds no match is ended by the
            // timers.
            if (state != net::BrowserState::failed) return;
            if (auto self = weak.lock()) self->useFallback();
        });
}

void ConnectionStatusClient::browseResultsChanged(const std::vector<net::BrowseResult>& results) {
    if (stopped_ || stream_) return;
    const auto expected = credential_.serviceName(MacConnectionService::status);
    for (const auto& result : results) {
        // A match without endpoints is passed over and browsing goes on. Of a usable match only
        // the first endpoint is tried.
        if (result.service.name != expected || result.endpoints.empty()) continue;
        connect(result.endpoints.front());
        return;
    }
}

void ConnectionStatusClient::connect(const net::Endpoint& endpoint) {
    if (stopped_ || stream_) return;
    browser_.reset();
    // Each connection may report one failure. Clearing the flag lets a failure of the fallback
    // through as well; fallbackEndpoint_ is empty by then, so that one finishes the query.
    failureHandled_ = false;
    auto stream = Connection::make(endpoint, environment_.parameters(credential_));
    // The raw pointer is only an identity to compare with stream_ and is not dereferenced.
    // Capturing the shared pointer instead would let the connection keep itself alive through its
    // own handler.
    stream->setStateHandler([weak = weak_from_this(), raw = stream.get()](ConnectionState state,
                                                                          const std::optional<net::NetError>&) {
        if (auto self = weak.lock()) self->stateChanged(raw, state);
    });
    // Stored before the start, so that a state reported straight away already passes isCurrent.
    stream_ = stream;
    stream->start(queue_);
}

void ConnectionStatusClient::stateChanged(const Connection* connection, ConnectionState state) {
    if (!isCurrent(connection)) return;
    switch (state) {
        // Waiting counts as a failure: the client moves on at once instead of hoping that the
        // connection recovers.
        case ConnectionState::waiting:
        case ConnectionState::failed:
        case ConnectionState::cancelled: useFallback(); return;
        case ConnectionState::ready: break;
        case ConnectionState::setup:
        case ConnectionState::preparing: return;
    }
    // A session outside the profile is no way to this Mac; another endpoint would not change that.
    if (!WirelessTransportSecurity::negotiatedSecurely(*stream_)) return finish(std::nullopt);
    // From here on the fallback delay no longer applies, and a peer that stays silent is ended by
    // timeout_ alone.
    fallbackTimer_.cancel();
    fallbackTimer_ = {};
    auto sender = DeviceProofSender::make(credential_);
    sender->send(stream_, [weak = weak_from_this(), connection](bool sent) {
        if (auto self = weak.lock()) self->proofSent(connection, sent);
    });
    // The request goes right behind the proof, not once the proof is out, so both share a send.
    // A proof that could not be made has already moved on from this connection.
    if (isCurrent(connection)) ask(connection);
}

void ConnectionStatusClient::proofSent(const Connection* connection, bool sent) {
    if (!isCurrent(connection)) return;
    // A proof that went out needs no further step, since stateChanged sends the request without
    // waiting for this report.
    if (!sent) useFallback();
}

void ConnectionStatusClient::ask(const Connection* connection) {
    // Taken before the request is sent, so the elapsed time covers both directions and the
    // corrected age errs towards too old, not too young.
    sentAt_ = queue_.clock()->uptime();
    ConnectionStatusWire::send(ConnectionStatusWire::Request(id_), stream_);
    ConnectionStatusWire::receive<ConnectionStatusWire::Reply>(
        stream_, [weak = weak_from_this(), connection](std::optional<ConnectionStatusWire::Reply> reply) {
            if (auto self = weak.lock()) self->replyReceived(connection, std::move(reply));
        });
}

void ConnectionStatusClient::replyReceived(const Connection* connection,
                                           std::optional<ConnectionStatusWire::Reply> reply) {
    if (!isCurrent(connection)) return;
    // A missing or refused reply ends the query with nothing. The fallback is for connections that
    // fail, not for answers that do not pass.
    finish(checkedReply(std::move(reply), id_, queue_.clock()->uptime() - sentAt_));
}

void ConnectionStatusClient::useFallback() {
    // One failure can arrive several ways, for instance as a connection state and as an unsent
    // proof; the flag lets only the first act.
    if (stopped_ || failureHandled_) return;
    failureHandled_ = true;
    if (!fallbackEndpoint_) return finish(std::nullopt);
    const net::Endpoint fallback = *fallbackEndpoint_;
    fallbackEndpoint_.reset();
    fallbackTimer_.cancel();
    fallbackTimer_ = {};
    browser_.reset();
    // The old stream has to go before the new one, as connect returns early while stream_ is set.
    dropStream();
    connect(fallback);
}

void ConnectionStatusClient::finish(std::optional<ConnectionObservation> result) {
    if (stopped_) return;
    // Both the completion and the stream are taken out before cancel, which would otherwise
    // discard the one and close the other.
    auto completion = std::move(completion_);
    // The caller has the answer before the connection's close (its alert, the socket) is done; the
    // connection is held here, as the completion may drop this client.
    auto stream = std::move(stream_);
    if (stream) stream->setStateHandler({});
    cancel();
    if (completion) completion(std::move(result));
    if (stream) stream->cancel();
}

}  // namespace zd::shared
