#pragma once

// The iPad side's entry point for redeeming a pairing ticket that a Mac shows: each operation checks
// the ticket again, drives one exchange client through one exchange with the Mac's one-off server
// and returns what the Mac delivered. The legacy operations ask for the shared pairing record, the
// per-device ones for this iPad's own identity and key. The persisting operations store the
// delivered credential first and only then tell the Mac, so the Mac learns that the credential was
// kept (and, per device, confirms the new registration) only once the iPad holds it.

#include <functional>
#include <optional>

#include "Shared/Exchange/PairingExchangeClient.hpp"
#include "Shared/Exchange/PairingInvitation.hpp"
#include "Shared/Exchange/PairingTicket.hpp"
#include "Support/Async.hpp"
#include "Support/Op.hpp"

namespace zd::shared {

struct PairingPersistenceResult {
    PairingPersistenceConfirmation confirmation;
    // Lets a later receipt client confirm the storing again; absent when the Mac offered none.
    std::optional<PairingPersistenceReceipt> receipt;
    friend bool operator==(const PairingPersistenceResult&, const PairingPersistenceResult&) = default;
};

namespace PairingExchange {

// Stores the delivered credential; what it throws ends the redemption and nothing is confirmed.
using Persist = std::function<Awaitable<void>(Op op, PairingInvitation invitation)>;
// Builds the per-device request from the exchange connection's 32 exporter bytes, on the client's
// request queue; what it throws ends the redemption before anything is sent.
using Request = PairingExchangeClient::RequestBuilder;

// The queues a redemption's client runs on, the program's, which outlive it: one of the network
// context for the client and its connection, one for blocking work for the request builder.
struct Queues {
    Queue& client;
    Queue& request;
};

// Every operation throws what PairingTicket::decode throws for a ticket that is no longer valid
// now, the client's errors, and Cancelled when `op` is cancelled. The per-device ones throw
// PairingExchangeError(invalid) for a ticket that is not per-device before any network activity,
// and the Mac's refusal as PairingIssueFailure.
Awaitable<PairingInvitation> redeem(Op op, Queues queues, PairingTicket ticket);
Awaitable<PairingPersistenceConfirmation> redeemAndPersist(Op op, Queues queues, PairingTicket ticket, Persist persist);
Awaitable<PairingPersistenceResult> redeemAndPersistWithReceipt(Op op, Queues queues, PairingTicket ticket,
                                                                Persist persist);

Awaitable<PairingInvitation> redeemPerDevice(Op op, Queues queues, PairingTicket ticket, Request request);
Awaitable<PairingPersistenceConfirmation> redeemPerDeviceAndPersist(Op op, Queues queues, PairingTicket ticket,
                                                                    Request request, Persist persist);
Awaitable<PairingPersistenceResult> redeemPerDeviceAndPersistWithReceipt(Op op, Queues queues, PairingTicket ticket,
                                                                         Request request, Persist persist);

}  // namespace PairingExchange

}  // namespace zd::shared
