/*
 * Redeems a scanned ticket through a PairingExchangeClient. The public functions are thin wrappers
 * around two coroutines: one just returns the invitation, the other also stores it, confirms that
 * to the Mac and asks for a receipt. Whether a request builder is present decides if the
 * redemption is per-device.
 */
#include "Shared/Exchange/PairingExchange.hpp"

#include <memory>
#include <utility>

#include "Support/Cancellation.hpp"

namespace zd::shared {

namespace {

// The ticket as it decodes now: one scanned a while ago may have expired since.
PairingTicket recheck(const Op& op, const PairingTicket& ticket, bool perDevice) {
    // A request builder goes only with a ticket whose `perDevice` is 1; another ticket is refused
    // before a client is made.
    if (perDevice && ticket.perDevice != 1) throw PairingExchangeError(PairingExchangeErrorCase::invalid);
    return PairingTicket::decode(ticket.encoded(), op.wall());
}

// The arguments are taken by value so that the coroutine owns them while it is suspended.
Awaitable<PairingInvitation> redeemOnce(Op op, PairingExchange::Queues queues, PairingTicket ticket,
                                        PairingExchange::Request request) {
    auto checked = recheck(op, ticket, static_cast<bool>(request));
    auto client =
        PairingExchangeClient::make(std::move(checked), false, std::move(request), queues.client, queues.request);
    // The client has finished either way; cancelling `op` meanwhile cancels it.
    auto redeemed = PairingExchangeClient::start(op, client);
    PairingInvitation invitation = co_await std::move(redeemed);
    co_return invitation;
}

Awaitable<PairingPersistenceResult> redeemAndKeep(Op op, PairingExchange::Queues queues, PairingTicket ticket,
                                                  PairingExchange::Request request, PairingExchange::Persist persist) {
    ZD_PRECONDITION(persist != nullptr, "a persisting redemption needs its store");
    auto checked = recheck(op, ticket, static_cast<bool>(request));
    auto client =
        PairingExchangeClient::make(std::move(checked), true, std::move(request), queues.client, queues.request);
    // Cancellation reaches the client until the end, also while storing and confirming.
    std::optional<StopCallback> forwarding;
    // The callback holds the client weakly, so the registration does not prolong its life.
    forwarding.emplace(op.stopToken(), [weak = std::weak_ptr<PairingExchangeClient>(client)] {
        if (auto c = weak.lock()) c->cancel();
    });
    std::optional<PairingInvitation> invitation;
    try {
        auto redeemed = PairingExchangeClient::start(op, client);
        invitation = co_await std::move(redeemed);
    } catch (...) {
        client->cancel();
        throw;
    }
    // Cancellation may arrive together with the invitation. Checking here keeps a cancelled
    // redemption from being stored.
    if (op.isCancelled()) {
        client->cancel();
        throw Cancelled();
    }
    try {
        // Calling `persist` and awaiting its result both sit inside the try block, so a failure of
        // either cancels the client and is rethrown.
        auto stored = persist(op, *invitation);
        co_await std::move(stored);
    } catch (...) {
        // The Mac is not told: it does not confirm the registration.
        client->cancel();
        throw;
    }
    // Reached only after storing has finished without an exception, so the Mac never gets a
    // confirmation for a credential that failed to store. The outcome is returned as a value, and
    // the stored invitation stays whatever it says.
    auto confirming = PairingExchangeClient::confirmPersistence(client);
    const PairingPersistenceConfirmation confirmation = co_await std::move(confirming);
    auto asking = PairingExchangeClient::persistenceReceipt(client);
    std::optional<PairingPersistenceReceipt> receipt = co_await std::move(asking);
    // Forwarding ends before the client is closed, so a later cancellation of `op` no longer
    // touches this finished redemption.
    forwarding.reset();
    client->cancel();
    co_return PairingPersistenceResult{confirmation, std::move(receipt)};
}

// Runs the whole redemption, the request for a receipt included, and then drops the receipt, so
// both kinds of caller share one path.
Awaitable<PairingPersistenceConfirmation> confirmationOf(Awaitable<PairingPersistenceResult> redemption) {
    PairingPersistenceResult result = co_await std::move(redemption);
    co_return result.confirmation;
}

}  // namespace

// The empty builder makes this an ordinary redemption, for which recheck() does not look at
// `perDevice`.
Awaitable<PairingInvitation> PairingExchange::redeem(Op op, Queues queues, PairingTicket ticket) {
    return redeemOnce(std::move(op), queues, std::move(ticket), {});
}

Awaitable<PairingPersistenceConfirmation> PairingExchange::redeemAndPersist(Op op, Queues queues, PairingTicket ticket,
                                                                            Persist persist) {
    return confirmationOf(redeemAndKeep(std::move(op), queues, std::move(ticket), {}, std::move(persist)));
}

Awaitable<PairingPersistenceResult> PairingExchange::redeemAndPersistWithReceipt(Op op, Queues queues,
                                                                                 PairingTicket ticket,
                                                                                 Persist persist) {
    return redeemAndKeep(std::move(op), queues, std::move(ticket), {}, std::move(persist));
}

Awaitable<PairingInvitation> PairingExchange::redeemPerDevice(Op op, Queues queues, PairingTicket ticket,
                                                              Request request) {
    // An empty builder would otherwise pass for an ordinary redemption, since its presence alone
    // marks the per-device kind. This function is not itself a coroutine, so the check runs at the
    // call and not when the result is awaited.
    ZD_PRECONDITION(request != nullptr, "a per-device redemption needs its request builder");
    return redeemOnce(std::move(op), queues, std::move(ticket), std::move(request));
}

Awaitable<PairingPersistenceConfirmation> PairingExchange::redeemPerDeviceAndPersist(Op op, Queues queues,
                                                                                     PairingTicket ticket,
                                                                                     Request request, Persist persist) {
    ZD_PRECONDITION(request != nullptr, "a per-device redemption needs its request builder");
    return confirmationOf(
        redeemAndKeep(std::move(op), queues, std::move(ticket), std::move(request), std::move(persist)));
}

Awaitable<PairingPersistenceResult> PairingExchange::redeemPerDeviceAndPersistWithReceipt(Op op, Queues queues,
                                                                                          PairingTicket ticket,
                                                                                          Request request,
                                                                                          Persist persist) {
    ZD_PRECONDITION(request != nullptr, "a per-device redemption needs its request builder");
    return redeemAndKeep(std::move(op), queues, std::move(ticket), std::move(request), std::move(persist));
}

}  // namespace zd::shared
