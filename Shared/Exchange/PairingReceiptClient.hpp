#pragma once

// One later attempt to tell the Mac that the iPad stored its credential: a new connection to the
// ticket's one-off listener with its temporary key, the receipt token, and the Mac's final
// acknowledgement, all before the ticket expires.

#include <functional>
#include <memory>

#include "Shared/Exchange/PairingExchangeClient.hpp"
#include "Shared/Exchange/PairingTicket.hpp"
#include "Shared/Net/Connection.hpp"
#include "Support/Queue.hpp"

namespace zd::shared {

// Its state lives on `queue`, which must outlive it and whose clock every limit reads. Callbacks
// hold it weakly: once its owner drops it, nothing more is called.
class PairingReceiptClient : public std::enable_shared_from_this<PairingReceiptClient> {
public:
    using Completion = std::function<void(PairingPersistenceConfirmation)>;

    // The attempt never reaches past the ticket's expiry.
    static constexpr double timeLimit = 5;

    // The ticket must just have been decoded at the current time.
    static std::shared_ptr<PairingReceiptClient> make(Queue& queue, PairingTicket ticket, Data proof);
    ~PairingReceiptClient();
    PairingReceiptClient(const PairingReceiptClient&) = delete;
    PairingReceiptClient& operator=(const PairingReceiptClient&) = delete;

    // Returns at once; the completion gets confirmed or unconfirmed exactly once, on the queue,
    // while the client lives. Started after cancel() it answers unconfirmed without connecting.
    void start(Completion completion);
    // Ends the attempt with unconfirmed. Any time, any number of times.
    void cancel();

private:
    PairingReceiptClient(Queue& queue, PairingTicket ticket, Data proof);

    Date now() const;
    void startOnQueue(Completion completion);
    void stateChanged(net::ConnectionState state, const std::optional<net::NetError>& error);
    void acknowledgementReceived(net::Received received);
    void finish(PairingPersistenceConfirmation outcome);

    Queue& queue_;
    std::shared_ptr<net::Connection> stream_;
    Data packet_;
    Date expiresAt_;
    Completion done_;
    bool finished_ = false;
    TimerHandle timeout_;
};

}  // namespace zd::shared
