/*
 * Turns the callbacks of a Connection into awaitable operations. Each one checks for cancellation,
 * arranges for a stop request to cancel the connection, and suspends until the connection answers.
 * It then checks for cancellation again before looking at the outcome, so a cancelled caller does
 * not see the error its own cancellation caused.
 */
#include "Shared/Net/Await.hpp"

#include <asio/post.hpp>

namespace zd::shared::net {

namespace {

// The waits are not cut short by a cancellation: it reaches the connection, which ends what it
// was doing and answers, and the waiter resumes once the connection is done with it.
Op untilTheConnectionAnswers() {
    // A default Op is not tied to the caller's, so the caller's stop request does not end the wait
    // by itself.
    return Op();
}

// The caller must hold the result in a local across its co_await, as destroying it ends the
// registration. The weak pointer keeps the registration from prolonging the connection's life.
StopCallback cancelOnCancel(const Op& op, const std::shared_ptr<Connection>& connection) {
    return StopCallback(op.stopToken(), [weak = std::weak_ptr<Connection>(connection)] {
        if (auto c = weak.lock()) c->cancel();
    });
}

struct StateResult {
    ConnectionState state;
    std::optional<NetError> error;
};

// Parameters are taken by value so that they live in the coroutine frame; references could dangle
// once it suspends.
Awaitable<void> sendWith(Op op, std::shared_ptr<Connection> connection, Data content, bool final) {
    op.throwIfCancelled();
    auto registration = cancelOnCancel(op, connection);
    // Built apart from the co_await: g++ 12 destroys temporaries of a suspending full-expression twice.
    auto sent = awaitCallback<std::optional<NetError>>(
        untilTheConnectionAnswers(), [connection, final, content = std::move(content)](auto done) mutable {
            auto completion = [done](const std::optional<NetError>& e) { done(e); };
            if (final) {
                connection->sendFinal(std::move(content), completion);
            } else {
                connection->send(std::move(content), completion);
            }
        });
    std::optional<NetError> result = co_await std::move(sent);
    op.throwIfCancelled();
    if (result) throw ConnectionError(*result);
}

}  // namespace

Awaitable<void> waitUntilReady(Op op, std::shared_ptr<Connection> connection) {
    op.throwIfCancelled();
    ZD_PRECONDITION(connection->isStarted(), "waiting for a connection that was never started");
    auto registration = cancelOnCancel(op, connection);
    auto settled = awaitCallback<StateResult>(untilTheConnectionAnswers(), [connection](auto done) {
        // The flag is shared by all copies of the handler, so done runs once even if the
        // connection turns ready and then fails before the handler is cleared.
        auto settle = [done, fired = std::make_shared<bool>(false)](ConnectionState s, const std::optional<NetError>& e) {
            if (*fired || s == ConnectionState::setup || s == ConnectionState::preparing) return;
            *fired = true;
            done(StateResult{s, e});
        };
        // A connection that has already settled may not change state again, so it is answered from
        // its present state.
        const auto now = connection->state();
        if (now == ConnectionState::setup || now == ConnectionState::preparing) {
            connection->setStateHandler(settle);
        } else {
            settle(now, connection->error());
        }
    });
    StateResult result = co_await std::move(settled);
    // Also drops a handler the caller had set, even if the connection was ready from the start.
    connection->setStateHandler(nullptr);
    op.throwIfCancelled();
    switch (result.state) {
        case ConnectionState::ready: co_return;
        case ConnectionState::cancelled: throw Cancelled();
        default: throw ConnectionError(result.error.value_or(NetError::posix(EIO)));
    }
}

// A connection error is returned inside Received, not thrown, so callers must check it.
Awaitable<Received> receive(Op op, std::shared_ptr<Connection> connection, std::size_t minimum, std::size_t maximum) {
    op.throwIfCancelled();
    auto registration = cancelOnCancel(op, connection);
    auto received = awaitCallback<Received>(untilTheConnectionAnswers(), [connection, minimum, maximum](auto done) {
        connection->receive(minimum, maximum, [done](Received r) { done(std::move(r)); });
    });
    Received result = co_await std::move(received);
    op.throwIfCancelled();
    co_return result;
}

Awaitable<Data> receiveExactly(Op op, std::shared_ptr<Connection> connection, std::size_t length) {
    Received r = co_await receive(op, connection, length, length);
    if (r.error) throw ConnectionError(*r.error);
    // Asking for 8 bytes and getting 5 before the end throws ECONNRESET, and the 5 are lost.
    if (!r.data || r.data->size() != length) throw ConnectionError(NetError::posix(ECONNRESET));
    co_return std::move(*r.data);
}

Awaitable<void> send(Op op, std::shared_ptr<Connection> connection, Data content) {
    return sendWith(std::move(op), std::move(connection), std::move(content), false);
}

Awaitable<void> sendFinal(Op op, std::shared_ptr<Connection> connection, Data content) {
    return sendWith(std::move(op), std::move(connection), std::move(content), true);
}

}  // namespace zd::shared::net
