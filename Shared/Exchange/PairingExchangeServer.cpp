/*
 * Runs the Mac's one-off listener: it opens under a fresh temporary credential, hands out a ticket
 * for it and gives one client a credential. Each admitted connection has a reader that turns exact
 * byte counts into events, and the core acts on those events on its queue. The first reply sent
 * marks the ticket as consumed and drops the other clients; from then on only acknowledgements are
 * taken, over the same connection or by receipt token over a new one. Calls to a credential issuer
 * may leave the queue, so requests and acknowledgements that arrive meanwhile wait for its answer.
 * Expiry, listener failure and stop() all end in stopOnQueue().
 */
#include "Shared/Exchange/PairingExchangeServer.hpp"

#include <deque>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Shared/Net/Connection.hpp"
#include "Shared/Net/Listener.hpp"
#include "Shared/Trust/SecureConnectionAdmission.hpp"
#include "Shared/Trust/WirelessTransportSecurity.hpp"
#include "Support/ByteOrder.hpp"
#include "Support/Json.hpp"
#include "Support/JsonFields.hpp"
#include "Support/Random.hpp"
#include "Support/Uuid.hpp"

namespace zd::shared {

namespace PairingExchangeWire {

// Used for invitations and refusals alike, as the client reads a four-byte length before either.
Data framed(std::string_view body) { return lengthPrefixed(body); }

// Carries only the failure's code, which the client turns back into a failure with
// PairingIssueFailure::fromCode.
std::string refusal(const PairingIssueFailure& failure) {
    return json::dumpCompact(json::writeFields(Refusal{std::string(failure.code())}));
}

}  // namespace PairingExchangeWire

namespace wire = PairingExchangeWire;

// With nothing needed any more, each later take() also ends in close.
PairingExchangeReader::Event PairingExchangeReader::close() {
    step_ = Step::done;
    needed_ = 0;
    return Event::close;
}

// Advances by one piece of input, which must be exactly needed() bytes long. `redeemed` decides
// what may open a connection: requests only before the redemption, receipts only after it.
// Anything else closes the reader for good.
PairingExchangeReader::Event PairingExchangeReader::take(const Data& bytes, bool redeemed) {
    if (needed_ == 0 || bytes.size() != needed_) return close();
    switch (step_) {
    case Step::first:
        if (bytes[0] == wire::receipt && redeemed) {
            step_ = Step::token;
            needed_ = wire::receiptTokenBytes;
            return Event::more;
        }
        if (bytes[0] == wire::perDeviceRequest && perDeviceMode_ && !redeemed) {
            step_ = Step::length;
            needed_ = 2;
            return Event::more;
        }
        // Also taken in per-device mode, where the issuer supplies the shared pairing through
        // issueLegacy().
        if (bytes[0] == wire::sharedRequest && !redeemed) {
            step_ = Step::answering;
            needed_ = 0;
            return Event::sharedRequest;
        }
        return close();
    case Step::length: {
        // High byte first: the bytes 1 and 44 give 1 * 256 + 44 = 300.
        const std::size_t length = std::size_t{bytes[0]} * 256 + bytes[1];
        // Zero has to be refused here, because needed_ == 0 means that no input is expected.
        if (length < 1 || length > wire::maximumRequestBytes) return close();
        step_ = Step::request;
        needed_ = length;
        return Event::more;
    }
    // The length was enforced by the check at the top, so the bytes are kept as they are for
    // body() and interpreted by the server.
    case Step::request:
        body_ = bytes;
        step_ = Step::answering;
        needed_ = 0;
        return Event::perDeviceRequest;
    case Step::token:
        body_ = bytes;
        step_ = Step::answering;
        needed_ = 0;
        return Event::receipt;
    case Step::persisted:
        if (bytes[0] != wire::persisted) return close();
        step_ = Step::answering;
        needed_ = 0;
        return Event::persisted;
    // These steps have needed_ at zero and were turned away at the top; the cases complete the
    // switch.
    case Step::answering:
    case Step::done:
        break;
    }
    return close();
}

void PairingExchangeReader::expectPersisted() {
    // Only a reader whose request is being answered may go on; one that was closed stays closed.
    if (step_ != Step::answering) return;
    step_ = Step::persisted;
    needed_ = 1;
}

// Builds the reply body: the invitation's own JSON object with the capability fields merged in at
// the same level, so the client can read both from one object. Throws rather than return a body
// longer than the client accepts.
std::string PairingExchangeServer::response(const PairingInvitation& invitation, const Data& receiptToken) {
    Json j = json::parse(invitation.encoded());
    if (!j.is_object()) throw PairingExchangeError(PairingExchangeErrorCase::invalid);
    j.update(json::writeFields(wire::Capability{1, receiptToken}));
    // nlohmann's objects keep their keys sorted at every level.
    auto body = json::dumpCompact(j);
    if (body.size() > wire::maximumReplyBytes) throw PairingExchangeError(PairingExchangeErrorCase::invalid);
    return body;
}

namespace {

// Exactly 16 lowercase hex digits: "00112233aabbccdd" passes, the same ID in capitals does not.
bool isValidDeviceID(std::string_view id) {
    if (id.size() != 16) return false;
    for (char c : id)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// Gathers the differences of all bytes instead of stopping at the first, so the time taken does
// not tell how much of a token matched. Only a differing length returns early, and the reader has
// already fixed that.
bool constantTimeEqual(const Data& a, const Data& b) {
    if (a.size() != b.size()) return false;
    std::uint8_t difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i) difference |= a[i] ^ b[i];
    return difference == 0;
}

}  // namespace

using net::Connection;
using net::ConnectionState;

// The server's whole state, touched on `queue` only. It is separate from PairingExchangeServer so
// that it can outlive it while cancellations are still reported. Connection, timer and listener
// callbacks hold it weakly and name clients by ID, because a client may be gone when they run.
struct PairingExchangeServer::Core : std::enable_shared_from_this<Core> {
    struct Client {
        std::shared_ptr<Connection> connection;
        PairingExchangeReader reader;
        TimerHandle timeLimit;
    };

    // A redemption request that waits while the issuer answers an earlier one.
    struct Parked {
        Uuid id;
        PairingExchangeReader::Event event;
        Data body;
    };

    std::shared_ptr<Queue> queue;
    std::shared_ptr<Clock> clock;

    std::shared_ptr<net::Listener> listener;
    std::shared_ptr<SecureConnectionAdmission> admission;
    std::unordered_map<Uuid, Client> clients;
    TimerHandle expiry;
    bool hasExpiry = false;
    double deadline = 0;
    // Far in the past until startOnQueue() sets it, so isCurrent() is false before a start.
    Date wallDeadline = Date::fromReference(-1e300);
    // Set when a reply is about to be sent and never reset. It is told to the owner separately and
    // later, through reportConsumed().
    bool consumed = false;
    bool consumptionReported = false;
    bool persistenceConfirmed = false;
    // The client that received the credential; its end reports the consumption even when no
    // acknowledgement came.
    std::optional<Uuid> redemptionID;
    // One token for the server's lifetime: it goes out in the reply, and a receipt must bring it
    // back.
    Data receiptToken;
    bool stopped = false;
    // Non-empty while a start is unanswered, which listenerReady() and stopOnQueue() use to tell
    // whether the server is still starting.
    Started completion;
    Callback onConsumed;
    Callback onPersistenceConfirmed;
    StoppedCallback onStopped;
    std::shared_ptr<PairingCredentialIssuer> issuer;
    // Set only by a per-device redemption; it makes acknowledge() ask the issuer to confirm the
    // registration first.
    std::optional<std::string> redeemedDeviceID;
    bool deviceConfirmationSent = false;
    // The issuer is making a credential; redemption requests wait in order, as if it had answered
    // at once.
    bool issuing = false;
    std::deque<Parked> parked;
    // The issuer is confirming the redeemed registration; acknowledgements wait for it.
    bool confirming = false;
    std::vector<Uuid> acknowledgeAfterConfirmation;
    std::optional<PairingInvitation> invitation;
    Data temporaryKey;
    std::string temporaryID;

    // Both clocks must be short of their deadline. With a lifetime of 120 seconds, setting the
    // wall clock back by 60 does not prolong the pairing, as uptime still ends it at 120; setting
    // it forward ends it sooner.
    bool isCurrent() const { return !stopped && clock->uptime() < deadline && clock->wall() < wallDeadline; }

    void answer(std::optional<PairingTicket> ticket, std::exception_ptr error) {
        if (!completion) return;
        // Moved out before the call, so the start is answered once even if the callback leads back
        // here.
        auto c = std::move(completion);
        completion = nullptr;
        c(std::move(ticket), error);
    }

    void fail(std::exception_ptr error) {
        // Answers first, because stopOnQueue() would give a waiting start the general
        // `unavailable` instead of this error.
        answer(std::nullopt, error);
        stopOnQueue(std::nullopt);
    }

    void startOnQueue(const PairingInvitation& started, double lifetime) {
        try {
            // Encoding and decoding puts the invitation through the decoder the client will use on
            // the reply, so one that is malformed or no longer valid fails the start.
            invitation = PairingInvitation::decode(started.encoded(), clock->wall());
        } catch (...) {
            fail(std::current_exception());
            return;
        }
        // A new temporary credential for each server. It keys only this exchange and is what the
        // ticket carries, while the invitation's own key travels in the reply.
        auto temporary = WirelessPairing::fromRandomBytes(secureRandomBytes(WirelessPairing::randomBytes));
        temporaryID = std::move(temporary.id);
        temporaryKey = std::move(temporary.key);
        receiptToken = secureRandomBytes(wire::receiptTokenBytes);
        try {
            listener = net::Listener::make(WirelessTransportSecurity::clientParameters(
                temporaryID, temporaryKey, net::ServiceClass::interactiveVideo));
        } catch (...) {
            fail(std::current_exception());
            return;
        }
        // Both deadlines come from the same lifetime; the wall one also becomes the ticket's
        // expiry, which the iPad can compare with its own clock.
        deadline = clock->uptime() + lifetime;
        wallDeadline = clock->wall().adding(lifetime);
        std::weak_ptr<Core> weak = shared_from_this();
        admission = SecureConnectionAdmission::make(*queue, static_cast<int>(maximumPendingHandshakes),
                                                    handshakeTimeLimit);
        admission->onReady = [weak](std::shared_ptr<Connection> c) {
            if (auto self = weak.lock()) self->handshakeDone(std::move(c));
            else c->cancel();
        };
        admission->onFailed = [](std::shared_ptr<Connection> c, const std::optional<net::NetError>&) { c->cancel(); };
        listener->setNewConnectionHandler([weak](std::shared_ptr<Connection> c) {
            if (auto self = weak.lock()) self->admit(std::move(c));
            else c->cancel();
        });
        listener->setStateHandler([weak](net::ListenerState state, const std::optional<net::NetError>&) {
            auto self = weak.lock();
            if (!self) return;
            if (state == net::ListenerState::ready) self->listenerReady();
            else if (state == net::ListenerState::failed) self->stopOnQueue(PairingExchangeStopReason::listenerFailed);
        });
        expiry = queue->after(lifetime, [weak] {
            if (auto self = weak.lock()) self->stopOnQueue(PairingExchangeStopReason::expired);
        });
        hasExpiry = true;
        // Started last: admit() depends on the deadlines and on `admission`, and the state handler
        // must be in place before the first report.
        listener->start(*queue);
    }

    void listenerReady() {
        // A ready report after the ticket was handed out finds no completion and is ignored.
        if (stopped || !completion) return;
        auto port = listener->port();
        if (!port) {
            // The start is still unanswered here, so its caller gets `unavailable` and onStopped
            // is not called.
            stopOnQueue(PairingExchangeStopReason::listenerFailed);
            return;
        }
        PairingTicket ticket;
        ticket.temporary = WirelessPairing{temporaryID, temporaryKey};
        // The ID of the real pairing, not the temporary one; the client rejects a reply whose
        // pairing ID differs.
        ticket.pairingID = invitation->pairing.id;
        ticket.macName = invitation->macName;
        ticket.host = invitation->host;
        ticket.account = invitation->account;
        ticket.port = *port;
        ticket.expiresAt = wallDeadline;
        // The client makes a per-device request only when this is 1.
        if (issuer) ticket.perDevice = 1;
        answer(std::move(ticket), nullptr);
    }

    void admit(std::shared_ptr<Connection> connection) {
        if (!isCurrent()) {
            connection->cancel();
            return;
        }
        admission->accept(std::move(connection));
    }

    void cancelPending() {
        // There is no admission yet when the server stops before or early in a start.
        if (admission) admission->cancelAll();
    }

    void handshakeDone(std::shared_ptr<Connection> connection) {
        // maximumClients bounds connections whose handshake is done; unfinished handshakes have
        // their own bound in `admission`.
        if (!isCurrent() || clients.size() >= maximumClients) {
            connection->cancel();
            return;
        }
        const Uuid id = Uuid::random();
        std::weak_ptr<Core> weak = shared_from_this();
        // One limit for the client's whole stay. Reads do not renew it, so a slow sender cannot
        // hold a place by trickling bytes.
        auto timer = queue->after(clientTimeLimit, [weak, id] {
            if (auto self = weak.lock()) self->finish(id);
        });
        clients.emplace(id, Client{connection, PairingExchangeReader(issuer != nullptr), timer});
        read(id);
    }

    // Asks for exactly what the reader needs next, as take() closes on any other amount.
    // received() calls it again until the reader reports something other than `more`.
    void read(const Uuid& id) {
        auto it = clients.find(id);
        if (it == clients.end()) return;
        const auto n = it->second.reader.needed();
        std::weak_ptr<Core> weak = shared_from_this();
        it->second.connection->receive(n, n, [weak, id](net::Received r) {
            if (auto self = weak.lock()) self->received(id, std::move(r));
        });
    }

    void received(const Uuid& id, net::Received r) {
        auto it = clients.find(id);
        if (it == clients.end()) return;
        // The deadline is checked for each piece of input, so a client admitted in time cannot
        // redeem after the expiry.
        if (!r.data || r.error || !isCurrent()) {
            finish(id);
            return;
        }
        auto& reader = it->second.reader;
        // Passing the current `consumed` makes a request that was started before another client's
        // redemption and one started after it follow the same rules.
        const auto event = reader.take(*r.data, consumed);
        switch (event) {
        case PairingExchangeReader::Event::more:
            read(id);
            return;
        case PairingExchangeReader::Event::sharedRequest:
        case PairingExchangeReader::Event::perDeviceRequest:
            redemption(id, event, reader.body());
            return;
        case PairingExchangeReader::Event::receipt:
            if (constantTimeEqual(reader.body(), receiptToken)) acknowledge(id);
            else finish(id);
            return;
        case PairingExchangeReader::Event::persisted:
            acknowledge(id);
            return;
        case PairingExchangeReader::Event::close:
            finish(id);
            return;
        }
    }

    void redemption(const Uuid& id, PairingExchangeReader::Event event, Data body) {
        // Only one request is with the issuer at a time. Whether this one may go ahead depends on
        // how the earlier one ends, so it waits.
        if (issuing) {
            parked.push_back({id, event, std::move(body)});
            return;
        }
        if (event == PairingExchangeReader::Event::sharedRequest) sharedRedemption(id);
        else perDeviceRedemption(id, body);
    }

    // After the issuer's answer was dealt with: the waiting requests, as they would have gone
    // had it answered at once.
    void issued() {
        issuing = false;
        // Handling a request may ask the issuer again, which sets `issuing` and stops the loop.
        // With A answered and B and C waiting, a refusal of A sends B to the issuer while C stays
        // parked for B's answer.
        while (!issuing && !parked.empty()) {
            auto next = std::move(parked.front());
            parked.pop_front();
            // The client timed out or was dropped while it waited.
            if (!clients.contains(next.id)) continue;
            if (consumed || !isCurrent()) {
                finish(next.id);
                continue;
            }
            redemption(next.id, next.event, std::move(next.body));
        }
    }

    // Runs the call on the issuer's queue and `then` back on this one, with the call's result or
    // its error, unless the server has gone by then; at once for an issuer without a queue.
    template <class R>
    void askIssuer(std::function<R(PairingCredentialIssuer&)> call,
                   std::function<void(Core&, std::optional<R>, std::exception_ptr)> then) {
        // Holds its own reference to the issuer, so the call can finish even if the core goes away
        // meanwhile.
        auto outcome = [call = std::move(call), issuer = issuer] {
            std::pair<std::optional<R>, std::exception_ptr> result;
            try {
                result.first.emplace(call(*issuer));
            } catch (...) {
                result.second = std::current_exception();
            }
            return result;
        };
        Queue* on = issuer->issuingQueue();
        if (!on) {
            auto [value, error] = outcome();
            // Here `then` has run before askIssuer() returns and may have removed the client, so
            // callers do nothing with it afterwards.
            then(*this, std::move(value), error);
            return;
        }
        issuing = true;
        // The home queue is held strongly and the core weakly: the result always has a queue to
        // return to, and is dropped there if the core is gone.
        on->async(
            [weak = weak_from_this(), home = queue, outcome = std::move(outcome), then = std::move(then)]() mutable {
                auto [value, error] = outcome();
                home->async([weak, then = std::move(then), value = std::move(value), error = error]() mutable {
                    auto self = weak.lock();
                    if (!self) return;
                    then(*self, std::move(value), error);
                    // Comes after `then`, so the parked requests see whether this one consumed the
                    // ticket.
                    self->issued();
                });
            });
    }

    void sharedRedemption(const Uuid& id) {
        // Without an issuer the reply is the very invitation the server was started with.
        if (!issuer) return sharedReply(id, *invitation);
        askIssuer<WirelessPairing>(
            [macID = invitation->pairing.id](PairingCredentialIssuer& i) { return i.issueLegacy(macID); },
            [id](Core& self, std::optional<WirelessPairing> credential, std::exception_ptr error) {
                // The client's time limit may have passed while the issuer worked.
                if (self.stopped || !self.clients.contains(id)) return;
                // The issuer may supply a new key but not another pairing: the client compares the
                // ID with its ticket.
                if (error || !credential->isValid() || credential->id != self.invitation->pairing.id) {
                    self.finish(id);
                    return;
                }
                const auto& offered = *self.invitation;
                PairingInvitation reply;
                try {
                    reply = PairingInvitation::make(*credential, offered.macName, offered.host, offered.account,
                                                    offered.startupTrust, Date{});
                } catch (...) {
                    self.finish(id);
                    return;
                }
                // Keeps the expiry of the invitation the server was started with, in place of what
                // make() left there.
                reply.expiresAt = offered.expiresAt;
                self.sharedReply(id, reply);
            });
    }

    void sharedReply(const Uuid& id, const PairingInvitation& reply) {
        std::string body;
        try {
            // Built before redeemAndSend(), so a reply that cannot be encoded or is too long
            // closes this client and leaves the ticket unused.
            body = response(reply, receiptToken);
        } catch (...) {
            finish(id);
            return;
        }
        redeemAndSend(id, body);
    }

    // Keeps the Mac's pairing ID and carries the iPad's own ID beside it. Used for the trial reply
    // as well as the real one, so both have the same shape.
    PairingInvitation deviceInvitation(Data key, std::string deviceID) const {
        return PairingInvitation::make(WirelessPairing{invitation->pairing.id, std::move(key)}, std::move(deviceID),
                                       invitation->macName, invitation->host, invitation->account,
                                       invitation->startupTrust, clock->wall());
    }

    void perDeviceRedemption(const Uuid& id, const Data& body) {
        std::optional<PairingRedemptionRequest> request;
        try {
            request = PairingRedemptionRequest::decode(
                std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
        } catch (...) {
            // An unreadable request is just closed; only failures from here on are explained to
            // the iPad with a refusal.
            finish(id);
            return;
        }
        if (!issuer || !isCurrent()) {
            finish(id);
            return;
        }
        const auto unavailable = PairingIssueFailure(PairingIssueFailureCase::unavailable);
        // Taken from this very connection, so the issuer can check the request against the bytes
        // the iPad's builder was given.
        auto exporter = WirelessTransportSecurity::exporter(*clients.at(id).connection);
        if (!exporter) return refuse(id, unavailable);
        // A trial reply with a placeholder key and device ID of the usual lengths. If it cannot be
        // built or is too long, the iPad is refused before the issuer makes a credential that
        // could not be delivered.
        try {
            (void)response(deviceInvitation(Data(32, 0), std::string(16, '0')), receiptToken);
        } catch (...) {
            return refuse(id, unavailable);
        }
        askIssuer<IssuedDeviceCredential>(
            [request = std::move(*request), exporter = std::move(*exporter), macID = invitation->pairing.id](
                PairingCredentialIssuer& i) { return i.issueDevice(request, exporter, macID); },
            [id](Core& self, std::optional<IssuedDeviceCredential> issued, std::exception_ptr error) {
                if (self.stopped || !self.clients.contains(id)) return;
                self.deviceIssued(id, std::move(issued), error);
            });
    }

    void deviceIssued(const Uuid& id, std::optional<IssuedDeviceCredential> issued, std::exception_ptr error) {
        const auto unavailable = PairingIssueFailure(PairingIssueFailureCase::unavailable);
        if (error) {
            // Rethrown to sort it: the issuer's own refusals reach the iPad with their code,
            // anything else as `unavailable`.
            try {
                std::rethrow_exception(error);
            } catch (const PairingIssueFailure& failure) {
                return refuse(id, failure);
            } catch (...) {
                return refuse(id, unavailable);
            }
        }
        // Checks what the issuer returned before it is sent: an ID of the agreed form, a key of
        // the right length, and an ID that differs from the shared pairing's so the two cannot be
        // confused.
        if (!isValidDeviceID(issued->deviceID) || issued->key.size() != WirelessPairing::keyBytes ||
            issued->deviceID == invitation->pairing.id)
            return refuse(id, unavailable);
        std::string reply;
        try {
            reply = response(deviceInvitation(issued->key, issued->deviceID), receiptToken);
        } catch (...) {
            return refuse(id, unavailable);
        }
        // Recorded only once the reply exists, and before it is sent, so an acknowledgement finds
        // the device to confirm.
        redeemedDeviceID = issued->deviceID;
        redeemAndSend(id, reply);
    }

    // The point of no return: `consumed` is set before the send, so a ticket stays used even when
    // the reply does not get through. The client must still be in `clients`.
    void redeemAndSend(const Uuid& id, const std::string& body) {
        consumed = true;
        redemptionID = id;
        cancelPending();
        for (auto it = clients.begin(); it != clients.end();) {
            if (it->first == id) {
                ++it;
                continue;
            }
            it->second.timeLimit.cancel();
            // Taken out and erased before the cancel, so callbacks that the cancel causes find no
            // client to act on.
            auto c = std::move(it->second.connection);
            it = clients.erase(it);
            c->cancel();
        }
        std::weak_ptr<Core> weak = shared_from_this();
        clients.at(id).connection->send(wire::framed(body), [weak, id](const std::optional<net::NetError>& error) {
            auto self = weak.lock();
            if (!self || self->stopped) return;
            if (error) return self->finish(id);
            auto it = self->clients.find(id);
            if (it == self->clients.end()) return;
            // The reader accepts the persisted byte only from here on, and no receive is pending
            // while the reply is being sent.
            it->second.reader.expectPersisted();
            self->read(id);
        });
    }

    // Does not touch `consumed`, so the iPad can try again with the same ticket while it lasts.
    // The client is finished whether or not the refusal could be sent.
    void refuse(const Uuid& id, const PairingIssueFailure& failure) {
        std::weak_ptr<Core> weak = shared_from_this();
        clients.at(id).connection->sendFinal(wire::framed(wire::refusal(failure)),
                                             [weak, id](const std::optional<net::NetError>&) {
                                                 if (auto self = weak.lock()) self->finish(id);
                                             });
    }

    void reportConsumed() {
        // Called from both acknowledge() and finish(), hence the flag: the owner hears of the
        // consumption once, and not at all after a stop.
        if (stopped || !consumed || consumptionReported) return;
        consumptionReported = true;
        if (onConsumed) onConsumed();
    }

    // Reached by the persisted byte and by a valid receipt alike. The consumption is reported
    // first, so onConsumed comes before onPersistenceConfirmed.
    void acknowledge(const Uuid& id) {
        reportConsumed();
        // The registration is confirmed before an iPad hears that its storing counted.
        if (confirming) {
            acknowledgeAfterConfirmation.push_back(id);
            return;
        }
        // The issuer is asked once per server; a later receipt, sent because the first answer got
        // lost, goes straight to acknowledged().
        if (redeemedDeviceID && !deviceConfirmationSent && !stopped) {
            deviceConfirmationSent = true;
            // Set before the call, since an issuer without a queue answers inside askIssuer() and
            // clears it there.
            confirming = true;
            askIssuer<bool>(
                [deviceID = *redeemedDeviceID](PairingCredentialIssuer& i) {
                    i.confirmDevice(deviceID);
                    return true;
                },
                [id](Core& self, std::optional<bool>, std::exception_ptr) {
                    self.confirming = false;
                    self.acknowledged(id);
                    // std::exchange empties the member before the loop, so the list being walked
                    // cannot change underneath it.
                    for (const auto& waiting : std::exchange(self.acknowledgeAfterConfirmation, {}))
                        self.acknowledged(waiting);
                });
            return;
        }
        acknowledged(id);
    }

    void acknowledged(const Uuid& id) {
        // Comes before the client is looked up: the storing counts even if that connection ended
        // while the issuer was confirming. The owner is told once, however many acknowledgements
        // arrive.
        if (!persistenceConfirmed && !stopped) {
            persistenceConfirmed = true;
            if (onPersistenceConfirmed) onPersistenceConfirmed();
        }
        auto it = clients.find(id);
        if (it == clients.end()) return;
        std::weak_ptr<Core> weak = shared_from_this();
        it->second.connection->sendFinal(Data{wire::finalAcknowledgement},
                                         [weak, id](const std::optional<net::NetError>&) {
                                             if (auto self = weak.lock()) self->finish(id);
                                         });
    }

    // Ends one client, and may be called again for an ID that is already gone. Erasing before the
    // cancel keeps the connection's last callbacks from finding the entry.
    void finish(const Uuid& id) {
        auto it = clients.find(id);
        if (it != clients.end()) {
            it->second.timeLimit.cancel();
            auto c = std::move(it->second.connection);
            clients.erase(it);
            c->cancel();
        }
        // The redeeming client left, with or without an acknowledgement. The credential went out
        // to it, so the owner must learn that the ticket is used up.
        if (redemptionID == id) reportConsumed();
    }

    // `reason` is set when the listener ended by itself rather than through stop() or a failed start.
    void stopOnQueue(std::optional<PairingExchangeStopReason> reason) {
        if (stopped) return;
        // Set first, so callbacks caused by the cancellations below see a stopped server.
        stopped = true;
        expiry.cancel();
        hasExpiry = false;
        if (listener) listener->cancel();
        cancelPending();
        // Emptied before the connections are cancelled, so that finish() and received() find no
        // client while the loop runs.
        auto all = std::move(clients);
        clients.clear();
        for (auto& [id, client] : all) {
            client.timeLimit.cancel();
            client.connection->cancel();
        }
        // Read before answer() clears the completion. A caller still waiting for its ticket hears
        // the failure from there, and onStopped is kept for servers that had started.
        const bool wasStarting = static_cast<bool>(completion);
        answer(std::nullopt, std::make_exception_ptr(PairingExchangeError(PairingExchangeErrorCase::unavailable)));
        parked.clear();
        if (reason && !wasStarting && onStopped) onStopped(*reason);
    }
};

PairingExchangeServer::PairingExchangeServer(std::shared_ptr<Queue> queue, Callback onConsumed,
                                             Callback onPersistenceConfirmed, StoppedCallback onStopped)
    : PairingExchangeServer(std::move(queue), nullptr, std::move(onConsumed), std::move(onPersistenceConfirmed),
                            std::move(onStopped)) {}

PairingExchangeServer::PairingExchangeServer(std::shared_ptr<Queue> queue,
                                             std::shared_ptr<PairingCredentialIssuer> issuer, Callback onConsumed,
                                             Callback onPersistenceConfirmed, StoppedCallback onStopped)
    : queue_(std::move(queue)), core_(std::make_shared<Core>()) {
    ZD_PRECONDITION(queue_ != nullptr, "a pairing exchange server needs its queue");
    core_->queue = queue_;
    core_->clock = queue_->clock();
    core_->issuer = std::move(issuer);
    core_->onConsumed = std::move(onConsumed);
    core_->onPersistenceConfirmed = std::move(onPersistenceConfirmed);
    core_->onStopped = std::move(onStopped);
}

PairingExchangeServer::~PairingExchangeServer() {
    // On the queue: the listener and the connections are cancelled there. Their cancellations
    // report on the next turns of the queue, for which the core, and the queue it holds, stay.
    queue_->async([core = core_] {
        core->stopOnQueue(std::nullopt);
        core->listener.reset();
        core->admission.reset();
        core->queue->async([core] { core->queue->async([core] {}); });
    });
}

namespace {

// Shared by both forms of start(). It takes the core rather than the server, so the queued work
// does not depend on the server object still existing.
void startExchangeServer(Queue& queue, std::shared_ptr<PairingExchangeServer::Core> core,
                         const PairingInvitation& invitation, double lifetime, PairingExchangeServer::Started started) {
    queue.async([core = std::move(core), invitation, lifetime, started = std::move(started)]() mutable {
        // A server starts once: a listener, a stop or a waiting start rules out another, and so
        // does a failed start, which leaves it stopped. The lifetime must be above zero and at
        // most maximumLifetime; the negated range also refuses NaN.
        if (core->listener || core->stopped || core->completion ||
            !(lifetime > 0 && lifetime <= PairingExchangeServer::maximumLifetime)) {
            started(std::nullopt, std::make_exception_ptr(PairingExchangeError(PairingExchangeErrorCase::unavailable)));
            return;
        }
        // Stored before startOnQueue(), whose failures are answered through it.
        core->completion = std::move(started);
        core->startOnQueue(invitation, lifetime);
    });
}

struct ExchangeStartOutcome {
    std::optional<PairingTicket> ticket;
    std::exception_ptr error;
};

}  // namespace

void PairingExchangeServer::start(const PairingInvitation& invitation, double lifetime, Started started) {
    startExchangeServer(*queue_, core_, invitation, lifetime, std::move(started));
}

Awaitable<PairingTicket> PairingExchangeServer::start(Op op, PairingInvitation invitation, double lifetime) {
    auto starting = awaitCallback<ExchangeStartOutcome>(
        std::move(op), [queue = queue_, core = core_, invitation, lifetime](auto done) {
            startExchangeServer(*queue, core, invitation, lifetime,
                                [done](std::optional<PairingTicket> ticket, std::exception_ptr error) {
                                    done(ExchangeStartOutcome{std::move(ticket), error});
                                });
        });
    // The wait is passed as a parameter, not captured: a coroutine keeps its parameters in its
    // frame, while captures would go with the temporary lambda.
    return [](Awaitable<ExchangeStartOutcome> waiting) -> Awaitable<PairingTicket> {
        auto outcome = co_await std::move(waiting);
        if (outcome.error) std::rethrow_exception(outcome.error);
        co_return std::move(*outcome.ticket);
    }(std::move(starting));
}

void PairingExchangeServer::stop() {
    // Gives no reason, so onStopped stays silent; a start still waiting is answered with
    // `unavailable`.
    queue_->async([core = core_] { core->stopOnQueue(std::nullopt); });
}

}  // namespace zd::shared
