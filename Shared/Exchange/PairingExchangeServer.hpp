#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Shared/Exchange/PairingCredentialIssuer.hpp"
#include "Shared/Exchange/PairingInvitation.hpp"
#include "Shared/Exchange/PairingTicket.hpp"
#include "Support/Async.hpp"
#include "Support/Base64.hpp"
#include "Support/Clock.hpp"
#include "Support/Op.hpp"
#include "Support/Queue.hpp"

namespace zd::shared {

// The wire of the pairing exchange. Multi-byte integers are unsigned big-endian.
namespace PairingExchangeWire {
inline constexpr std::uint8_t sharedRequest = 0x02;
inline constexpr std::uint8_t persisted = 0x03;
inline constexpr std::uint8_t finalAcknowledgement = 0x04;
inline constexpr std::uint8_t receipt = 0x05;
inline constexpr std::uint8_t perDeviceRequest = 0x06;
inline constexpr std::size_t maximumRequestBytes = 1024;
inline constexpr std::size_t receiptTokenBytes = 32;
inline constexpr std::size_t maximumReplyBytes = 4096;

// The 4-byte length followed by the body.
Data framed(std::string_view body);

// The Mac's refusal of a per-device request: {"error":"<code>"}.
struct Refusal {
    std::string error;

    template <class Self, class Field>
    static void fields(Self& self, Field&& field) {
        field("error", self.error);
    }
};
std::string refusal(const PairingIssueFailure& failure);

// What the reply offers beside the invitation's own keys.
struct Capability {
    std::optional<std::int64_t> persistenceAcknowledgement;
    std::optional<Data> persistenceReceiptToken;

    template <class Self, class Field>
    static void fields(Self& self, Field&& field) {
        field("persistenceAcknowledgement", self.persistenceAcknowledgement);
        field("persistenceReceiptToken", self.persistenceReceiptToken);
    }
};
}  // namespace PairingExchangeWire

// What the Mac reads from one exchange connection: it asks for exactly needed() bytes at a time
// and feeds them back, so a part split over segments is reassembled and no extra byte is read.
class PairingExchangeReader {
public:
    enum class Event {
        more,              // read needed() bytes next
        sharedRequest,     // 0x02 before redemption
        perDeviceRequest,  // 0x06, length and body (in body()) in per-device mode before redemption
        receipt,           // 0x05 and the 32-byte token (in body()) after redemption
        persisted,         // 0x03 after a success reply
        close,             // anything else: the Mac closes without a reply
    };

    explicit PairingExchangeReader(bool perDeviceMode) : perDeviceMode_(perDeviceMode) {}

    // Bytes to read next; 0 while the Mac is answering or when done.
    std::size_t needed() const { return needed_; }
    // Takes what a read of needed() bytes delivered; fewer bytes close the exchange.
    Event take(const Data& bytes, bool redeemed);
    // The request body or receipt token of the last event.
    const Data& body() const { return body_; }
    // After a success reply went out, the persisted byte is awaited.
    void expectPersisted();

private:
    enum class Step { first, length, request, token, persisted, answering, done };
    Event close();

    bool perDeviceMode_;
    Step step_ = Step::first;
    std::size_t needed_ = 1;
    Data body_;
};

// Why the listener ended on its own.
enum class PairingExchangeStopReason { expired, listenerFailed };

// The Mac's one-off pairing listener: started with the invitation an iPad is to receive, it opens
// a TLS pre-shared-key listener keyed with a temporary credential made for this ticket and returns
// the ticket to show. The first iPad that asks correctly redeems it; afterwards only persistence
// receipts are answered until it is stopped or its lifetime ends.
//
// Its work runs on the queue it is given, a queue of the program's network context that outlives
// its listener and connections, and whose clock every limit reads. Every callback runs at most
// once, on that queue, never after stop() has run there; dropping the server stops it there too,
// so a callback must hold what it reaches weakly or make sure it outlives the queue's work.
class PairingExchangeServer {
public:
    using Callback = std::function<void()>;
    // The listener ended by itself (lifetime over, listener failed), so its ticket can no longer be
    // redeemed. Not called for stop().
    using StoppedCallback = std::function<void(PairingExchangeStopReason)>;
    // The ticket once the listener is ready, or the error.
    using Started = std::function<void(std::optional<PairingTicket>, std::exception_ptr)>;

    static constexpr double maximumLifetime = 600;
    static constexpr std::size_t maximumPendingHandshakes = 8;
    static constexpr double handshakeTimeLimit = 5;
    static constexpr std::size_t maximumClients = 8;
    static constexpr double clientTimeLimit = 5;

    // Shared-pairing mode.
    PairingExchangeServer(std::shared_ptr<Queue> queue, Callback onConsumed, Callback onPersistenceConfirmed = {},
                          StoppedCallback onStopped = {});
    // Per-device mode. The issuer's calls run on its own queue when it names one.
    PairingExchangeServer(std::shared_ptr<Queue> queue, std::shared_ptr<PairingCredentialIssuer> issuer,
                          Callback onConsumed, Callback onPersistenceConfirmed, StoppedCallback onStopped = {});
    ~PairingExchangeServer();
    PairingExchangeServer(const PairingExchangeServer&) = delete;
    PairingExchangeServer& operator=(const PairingExchangeServer&) = delete;

    // Returns at once; `started` runs on the queue once the listener is ready, with the ticket.
    // Its errors: PairingExchangeError::unavailable when started before, stopped, or the lifetime
    // (seconds) is not in (0, 600]; the invitation's own error when it fails its check; the
    // platform's error when the listener cannot be made.
    void start(const PairingInvitation& invitation, double lifetime, Started started);
    // The same, awaited from any executor; cancelling `op` ends the wait (not the server).
    Awaitable<PairingTicket> start(Op op, PairingInvitation invitation, double lifetime);
    // Asynchronous, idempotent.
    void stop();

    // The success reply body: the invitation's keys plus the persistence keys, compact, sorted.
    // Throws PairingExchangeError::invalid above 4096 bytes.
    static std::string response(const PairingInvitation& invitation, const Data& receiptToken);

    Queue& queue() { return *queue_; }

    struct Core;

private:
    std::shared_ptr<Queue> queue_;
    std::shared_ptr<Core> core_;
};

}  // namespace zd::shared
