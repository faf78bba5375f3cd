#pragma once

// The iPad's end of the pairing exchange: connects to the Mac's one-off listener with the ticket's
// temporary key, asks for a credential (the shared pairing, or its own per-device one), checks the
// invitation in the reply against the ticket and hands it back; on request it keeps the connection
// open so the iPad can say it stored the credential, and keeps the receipt token that lets it say
// so later over a new connection.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include "Shared/Exchange/PairingInvitation.hpp"
#include "Shared/Exchange/PairingRedemptionRequest.hpp"
#include "Shared/Exchange/PairingTicket.hpp"
#include "Shared/Net/Connection.hpp"
#include "Support/Async.hpp"
#include "Support/Op.hpp"
#include "Support/Queue.hpp"

namespace zd::shared {

// The outcome of telling the Mac that the credential was stored.
enum class PairingPersistenceConfirmation {
    confirmed,    // the Mac answered with the final acknowledgement
    unconfirmed,  // no acknowledgement was obtained
    unsupported,  // the Mac's reply did not offer acknowledgement
};

// What lets the iPad confirm the storing later, over a new connection, until the ticket expires.
struct PairingPersistenceReceipt {
    PairingTicket ticket;
    // The receipt token from the Mac's reply; usable only when exactly 32 bytes long.
    Data proof;

    Date expiresAt() const { return ticket.expiresAt; }

    // One attempt over a new connection to the same listener, checked again at op's current time
    // first. Never fails: every failure, and the cancellation of `op`, answers unconfirmed; it never
    // answers unsupported. The attempt runs on `queue`, which must outlive it.
    Awaitable<PairingPersistenceConfirmation> retry(Op op, Queue& queue) const;

    friend bool operator==(const PairingPersistenceReceipt&, const PairingPersistenceReceipt&) = default;
};

// The connection to a ticket's exchange listener, keyed with its temporary credential, not started.
// The ticket must just have been decoded at the current time.
std::shared_ptr<net::Connection> exchangeConnection(const PairingTicket& ticket);
// Stops a pairing client's time limit and closes its connection without hearing from it again.
void closeExchange(const TimerHandle& limit, net::Connection& connection);

// One client serves one redemption. Its state lives on `queue`; the per-device request builder runs
// on `requestQueue`. Both queues must outlive the client, and their clock is the one every time
// limit and expiry check reads. Every callback it registers holds it weakly: once its owner drops
// it, nothing more is called.
class PairingExchangeClient : public std::enable_shared_from_this<PairingExchangeClient> {
public:
    // Builds the per-device request from the 32 bytes of keying material of this connection; may throw.
    using RequestBuilder = std::function<PairingRedemptionRequest(const Data& exporter)>;
    // Exactly one of the two is set: the accepted invitation, or the error (Cancelled after cancel()).
    using Completion = std::function<void(std::optional<PairingInvitation>, std::exception_ptr)>;
    using ConfirmationCompletion = std::function<void(PairingPersistenceConfirmation)>;
    using ReceiptCompletion = std::function<void(std::optional<PairingPersistenceReceipt>)>;

    // Until the connection is ready; then for everything after the handshake, the holding included.
    // Neither reaches past the ticket's expiry.
    static constexpr double connectLimit = 60;
    static constexpr double exchangeLimit = 10;

    // The ticket must just have been decoded at the current time (a usable port, a valid temporary
    // credential). Without a builder it asks for the shared pairing, with one for a per-device
    // credential.
    static std::shared_ptr<PairingExchangeClient> make(PairingTicket ticket, bool holdForPersistence,
                                                       RequestBuilder perDevice, Queue& queue, Queue& requestQueue);
    ~PairingExchangeClient();
    PairingExchangeClient(const PairingExchangeClient&) = delete;
    PairingExchangeClient& operator=(const PairingExchangeClient&) = delete;

    // Returns at once. The completion is called exactly once, on the queue, while the client lives.
    // Once only.
    void start(Completion completion);
    // Ends the exchange with Cancelled. Any time, any number of times.
    void cancel();
    // Sends the persisted byte and waits for the Mac's final acknowledgement; meant for once, after
    // start() delivered an invitation with holdForPersistence. The connection is closed afterwards.
    void confirmPersistence(ConfirmationCompletion completion);
    // The receipt when the Mac's reply carried a usable token, whether or not the exchange has ended.
    void persistenceReceipt(ReceiptCompletion completion);

    // Awaitable forms for coroutines on any executor; they resume there. Cancelling `op` cancels
    // the exchange, which then throws Cancelled.
    static Awaitable<PairingInvitation> start(Op op, std::shared_ptr<PairingExchangeClient> client);
    static Awaitable<PairingPersistenceConfirmation> confirmPersistence(std::shared_ptr<PairingExchangeClient> client);
    static Awaitable<std::optional<PairingPersistenceReceipt>> persistenceReceipt(
        std::shared_ptr<PairingExchangeClient> client);

private:
    struct Result {
        std::optional<PairingInvitation> invitation;
        std::exception_ptr error;
    };

    PairingExchangeClient(PairingTicket ticket, bool holdForPersistence, RequestBuilder perDevice, Queue& queue,
                          Queue& requestQueue);

    Date now() const;
    bool expired() const;
    void startOnQueue(Completion completion);
    void armTimeout(double seconds);
    void timeLimitReached(bool atExpiry);
    void stateChanged(net::ConnectionState state, const std::optional<net::NetError>& error);
    void ready();
    void sendPerDeviceRequest();
    void requestBuilt(std::optional<PairingRedemptionRequest> request, std::exception_ptr error);
    void readLength(bool perDevice);
    void lengthReceived(net::Received received, bool perDevice);
    void bodyReceived(net::Received received, std::uint32_t length, bool perDevice);
    void accept(const Data& body, bool perDevice);
    void confirmOnQueue(ConfirmationCompletion completion);
    void acknowledgementReceived(net::Received received);
    void finishConfirmation(PairingPersistenceConfirmation outcome);
    void finish(Result result);
    void fail(std::exception_ptr error) { finish(Result{std::nullopt, std::move(error)}); }

    PairingTicket ticket_;
    Queue& queue_;
    Queue& requestQueue_;
    std::shared_ptr<net::Connection> stream_;
    Completion continuation_;
    bool started_ = false;
    bool cancelled_ = false;
    bool finished_ = false;
    TimerHandle timeout_;
    bool holdForPersistence_;
    bool payloadDelivered_ = false;
    bool supportsPersistence_ = false;
    std::optional<Data> receiptProof_;
    ConfirmationCompletion confirmation_;
    RequestBuilder perDeviceRequest_;
};

}  // namespace zd::shared
