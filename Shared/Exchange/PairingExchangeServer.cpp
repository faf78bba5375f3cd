#include "Shared/Exchange/PairingExchangeServer.hpp"

#include <future>
#include <unordered_map>

#include "Shared/Net/Connection.hpp"
#include "Shared/Net/Listener.hpp"
#include "Shared/Trust/SecureConnectionAdmission.hpp"
#include "Shared/Trust/WirelessTransportSecurity.hpp"
#include "Support/ByteOrder.hpp"
#include "Support/Json.hpp"
#include "Support/Random.hpp"
#include "Support/Uuid.hpp"

namespace zd::shared {

namespace PairingExchangeWire {

Data framed(std::string_view body) { return lengthPrefixed(body); }

std::string refusal(const PairingIssueFailure& failure) {
    Json j = Json::object();
    j["error"] = std::string(failure.code());
    return json::dumpCompact(j);
}

}  // namespace PairingExchangeWire

namespace wire = PairingExchangeWire;

PairingExchangeReader::Event PairingExchangeReader::close() {
    step_ = Step::done;
    needed_ = 0;
    return Event::close;
}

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
        if (bytes[0] == wire::sharedRequest && !redeemed) {
            step_ = Step::answering;
            needed_ = 0;
            return Event::sharedRequest;
        }
        return close();
    case Step::length: {
        const std::size_t length = std::size_t{bytes[0]} * 256 + bytes[1];
        if (length < 1 || length > wire::maximumRequestBytes) return close();
        step_ = Step::request;
        needed_ = length;
        return Event::more;
    }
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
    case Step::answering:
    case Step::done:
        break;
    }
    return close();
}

void PairingExchangeReader::expectPersisted() {
    if (step_ != Step::answering) return;
    step_ = Step::persisted;
    needed_ = 1;
}

std::string PairingExchangeServer::response(const PairingInvitation& invitation, const Data& receiptToken) {
    Json j = json::parse(invitation.encoded());
    if (!j.is_object()) throw PairingExchangeError(PairingExchangeErrorCase::invalid);
    j["persistenceAcknowledgement"] = 1;
    j["persistenceReceiptToken"] = base64Encode(receiptToken);
    // nlohmann's objects keep their keys sorted at every level.
    auto body = json::dumpCompact(j);
    if (body.size() > wire::maximumReplyBytes) throw PairingExchangeError(PairingExchangeErrorCase::invalid);
    return body;
}

namespace {

bool isValidDeviceID(std::string_view id) {
    if (id.size() != 16) return false;
    for (char c : id)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

bool constantTimeEqual(const Data& a, const Data& b) {
    if (a.size() != b.size()) return false;
    std::uint8_t difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i) difference |= a[i] ^ b[i];
    return difference == 0;
}

}  // namespace

using net::Connection;
using net::ConnectionState;

struct PairingExchangeServer::Core : std::enable_shared_from_this<Core> {
    struct Client {
        std::shared_ptr<Connection> connection;
        PairingExchangeReader reader;
        TimerHandle timeLimit;
    };

    PairingExchangeServer* owner = nullptr;
    Queue* queue = nullptr;
    std::shared_ptr<Clock> clock;

    std::shared_ptr<net::Listener> listener;
    std::shared_ptr<SecureConnectionAdmission> admission;
    std::unordered_map<Uuid, Client> clients;
    TimerHandle expiry;
    bool hasExpiry = false;
    double deadline = 0;
    Date wallDeadline = Date::fromReference(-1e300);
    bool consumed = false;
    bool consumptionReported = false;
    bool persistenceConfirmed = false;
    std::optional<Uuid> redemptionID;
    Data receiptToken;
    bool stopped = false;
    std::function<void(std::optional<PairingTicket>, std::exception_ptr)> completion;
    Callback onConsumed;
    Callback onPersistenceConfirmed;
    StoppedCallback onStopped;
    std::shared_ptr<PairingCredentialIssuer> issuer;
    std::optional<std::string> redeemedDeviceID;
    bool deviceConfirmationSent = false;
    std::optional<PairingInvitation> invitation;
    Data temporaryKey;
    std::string temporaryID;

    bool isCurrent() const { return !stopped && clock->uptime() < deadline && clock->wall() < wallDeadline; }

    void answer(std::optional<PairingTicket> ticket, std::exception_ptr error) {
        if (!completion) return;
        auto c = std::move(completion);
        completion = nullptr;
        c(std::move(ticket), error);
    }

    void fail(std::exception_ptr error) {
        answer(std::nullopt, error);
        stopOnQueue(std::nullopt);
    }

    void startOnQueue(const PairingInvitation& started, double lifetime) {
        try {
            invitation = PairingInvitation::decode(started.encoded(), clock->wall());
        } catch (...) {
            fail(std::current_exception());
            return;
        }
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
        listener->start(*queue);
    }

    void listenerReady() {
        if (stopped || !completion) return;
        auto port = listener->port();
        if (!port) {
            stopOnQueue(PairingExchangeStopReason::listenerFailed);
            return;
        }
        PairingTicket ticket;
        ticket.temporary = WirelessPairing{temporaryID, temporaryKey};
        ticket.pairingID = invitation->pairing.id;
        ticket.macName = invitation->macName;
        ticket.host = invitation->host;
        ticket.account = invitation->account;
        ticket.port = *port;
        ticket.expiresAt = wallDeadline;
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
        if (admission) admission->cancelAll();
    }

    void handshakeDone(std::shared_ptr<Connection> connection) {
        if (!isCurrent() || clients.size() >= maximumClients) {
            connection->cancel();
            return;
        }
        const Uuid id = Uuid::random();
        std::weak_ptr<Core> weak = shared_from_this();
        auto timer = queue->after(clientTimeLimit, [weak, id] {
            if (auto self = weak.lock()) self->finish(id);
        });
        clients.emplace(id, Client{connection, PairingExchangeReader(issuer != nullptr), timer});
        read(id);
    }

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
        if (!r.data || r.error || !isCurrent()) {
            finish(id);
            return;
        }
        auto& reader = it->second.reader;
        switch (reader.take(*r.data, consumed)) {
        case PairingExchangeReader::Event::more:
            read(id);
            return;
        case PairingExchangeReader::Event::sharedRequest:
            sharedRedemption(id);
            return;
        case PairingExchangeReader::Event::perDeviceRequest:
            perDeviceRedemption(id, reader.body());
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

    void sharedRedemption(const Uuid& id) {
        PairingInvitation reply = *invitation;
        if (issuer) {
            try {
                auto credential = issuer->issueLegacy(invitation->pairing.id);
                if (!credential.isValid() || credential.id != invitation->pairing.id) {
                    finish(id);
                    return;
                }
                reply = PairingInvitation::make(credential, invitation->macName, invitation->host,
                                                invitation->account, invitation->startupTrust, Date{});
                reply.expiresAt = invitation->expiresAt;
            } catch (...) {
                finish(id);
                return;
            }
        }
        std::string body;
        try {
            body = response(reply, receiptToken);
        } catch (...) {
            finish(id);
            return;
        }
        redeemAndSend(id, body);
    }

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
            finish(id);
            return;
        }
        if (!issuer || !isCurrent()) {
            finish(id);
            return;
        }
        const auto unavailable = PairingIssueFailure(PairingIssueFailureCase::unavailable);
        auto exporter = WirelessTransportSecurity::exporter(*clients.at(id).connection);
        if (!exporter) return refuse(id, unavailable);
        try {
            (void)response(deviceInvitation(Data(32, 0), std::string(16, '0')), receiptToken);
        } catch (...) {
            return refuse(id, unavailable);
        }
        IssuedDeviceCredential issued;
        try {
            issued = issuer->issueDevice(*request, *exporter, invitation->pairing.id);
        } catch (const PairingIssueFailure& failure) {
            return refuse(id, failure);
        } catch (...) {
            return refuse(id, unavailable);
        }
        if (!isValidDeviceID(issued.deviceID) || issued.key.size() != WirelessPairing::keyBytes ||
            issued.deviceID == invitation->pairing.id)
            return refuse(id, unavailable);
        std::string reply;
        try {
            reply = response(deviceInvitation(issued.key, issued.deviceID), receiptToken);
        } catch (...) {
            return refuse(id, unavailable);
        }
        redeemedDeviceID = issued.deviceID;
        redeemAndSend(id, reply);
    }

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
            it->second.reader.expectPersisted();
            self->read(id);
        });
    }

    void refuse(const Uuid& id, const PairingIssueFailure& failure) {
        std::weak_ptr<Core> weak = shared_from_this();
        clients.at(id).connection->sendFinal(wire::framed(wire::refusal(failure)),
                                             [weak, id](const std::optional<net::NetError>&) {
                                                 if (auto self = weak.lock()) self->finish(id);
                                             });
    }

    void reportConsumed() {
        if (stopped || !consumed || consumptionReported) return;
        consumptionReported = true;
        if (onConsumed) onConsumed(*owner);
    }

    void acknowledge(const Uuid& id) {
        reportConsumed();
        if (redeemedDeviceID && !deviceConfirmationSent && !stopped) {
            deviceConfirmationSent = true;
            issuer->confirmDevice(*redeemedDeviceID);
        }
        if (!persistenceConfirmed && !stopped) {
            persistenceConfirmed = true;
            if (onPersistenceConfirmed) onPersistenceConfirmed(*owner);
        }
        auto it = clients.find(id);
        if (it == clients.end()) return;
        std::weak_ptr<Core> weak = shared_from_this();
        it->second.connection->sendFinal(Data{wire::finalAcknowledgement},
                                         [weak, id](const std::optional<net::NetError>&) {
                                             if (auto self = weak.lock()) self->finish(id);
                                         });
    }

    void finish(const Uuid& id) {
        auto it = clients.find(id);
        if (it != clients.end()) {
            it->second.timeLimit.cancel();
            auto c = std::move(it->second.connection);
            clients.erase(it);
            c->cancel();
        }
        if (redemptionID == id) reportConsumed();
    }

    // `reason` is set when the listener ended by itself rather than through stop() or a failed start.
    void stopOnQueue(std::optional<PairingExchangeStopReason> reason) {
        if (stopped) return;
        stopped = true;
        expiry.cancel();
        hasExpiry = false;
        if (listener) listener->cancel();
        cancelPending();
        auto all = std::move(clients);
        clients.clear();
        for (auto& [id, client] : all) {
            client.timeLimit.cancel();
            client.connection->cancel();
        }
        const bool wasStarting = static_cast<bool>(completion);
        answer(std::nullopt, std::make_exception_ptr(PairingExchangeError(PairingExchangeErrorCase::unavailable)));
        if (reason && !wasStarting && onStopped) onStopped(*owner, *reason);
    }
};

PairingExchangeServer::PairingExchangeServer(Callback onConsumed, Callback onPersistenceConfirmed,
                                             StoppedCallback onStopped, std::shared_ptr<Clock> clock)
    : PairingExchangeServer(nullptr, std::move(onConsumed), std::move(onPersistenceConfirmed), std::move(onStopped),
                            std::move(clock)) {}

PairingExchangeServer::PairingExchangeServer(std::shared_ptr<PairingCredentialIssuer> issuer, Callback onConsumed,
                                             Callback onPersistenceConfirmed, StoppedCallback onStopped,
                                             std::shared_ptr<Clock> clock)
    : queue_(std::make_unique<Queue>("studio.halvek.orvo.pairing-issuer", clock)), core_(std::make_shared<Core>()) {
    core_->owner = this;
    core_->queue = queue_.get();
    core_->clock = std::move(clock);
    core_->issuer = std::move(issuer);
    core_->onConsumed = std::move(onConsumed);
    core_->onPersistenceConfirmed = std::move(onPersistenceConfirmed);
    core_->onStopped = std::move(onStopped);
}

PairingExchangeServer::~PairingExchangeServer() {
    queue_->sync([core = core_] {
        core->stopOnQueue(std::nullopt);
        core->listener.reset();
        core->admission.reset();
    });
    // Lets the cancellations report before the queue goes, since the listener and connections
    // must not outlive it.
    queue_->sync([] {});
    // Drops whatever is still queued; the connections were cancelled above.
    queue_.reset();
}

PairingTicket PairingExchangeServer::start(const PairingInvitation& invitation, double lifetime) {
    ZD_PRECONDITION(!queue_->isCurrent(), "start is never called from the server queue");
    std::promise<PairingTicket> promise;
    auto future = promise.get_future();
    queue_->async([core = core_, &promise, invitation, lifetime] {
        if (core->listener || core->stopped || core->completion || !(lifetime > 0 && lifetime <= maximumLifetime)) {
            promise.set_exception(
                std::make_exception_ptr(PairingExchangeError(PairingExchangeErrorCase::unavailable)));
            return;
        }
        core->completion = [&promise](std::optional<PairingTicket> ticket, std::exception_ptr error) {
            if (ticket) promise.set_value(std::move(*ticket));
            else promise.set_exception(error);
        };
        core->startOnQueue(invitation, lifetime);
    });
    return future.get();
}

void PairingExchangeServer::stop() {
    queue_->async([core = core_] { core->stopOnQueue(std::nullopt); });
}

}  // namespace zd::shared
