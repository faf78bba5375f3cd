#pragma once

// Coroutine forms of the connection operations, for coroutines running on the executor of the
// connection's queue (spawn(queue.executor(), ...)). A cancelled Op cancels the connection and
// the operation throws Cancelled; a connection error throws ConnectionError.

#include <memory>

#include "Shared/Net/Connection.hpp"
#include "Support/Async.hpp"
#include "Support/Error.hpp"
#include "Support/Op.hpp"

namespace zd::shared::net {

class ConnectionError : public Error {
public:
    explicit ConnectionError(NetError error) : Error(error.description()), error_(std::move(error)) {}
    const NetError& error() const { return error_; }

private:
    NetError error_;
};

// Waits until a started connection is ready; its state handler is taken over meanwhile and
// cleared afterwards. Waiting or failed throws ConnectionError with that error; cancelled throws
// Cancelled.
Awaitable<void> waitUntilReady(Op op, std::shared_ptr<Connection> connection);

// The receive as it was delivered; only Op cancellation throws (errors come in Received).
Awaitable<Received> receive(Op op, std::shared_ptr<Connection> connection, std::size_t minimum, std::size_t maximum);

// Exactly `length` bytes; an error, or an end of stream before them, throws ConnectionError
// (ECONNRESET for the early end).
Awaitable<Data> receiveExactly(Op op, std::shared_ptr<Connection> connection, std::size_t length);

// Returns once the system took the bytes; a failure throws ConnectionError.
Awaitable<void> send(Op op, std::shared_ptr<Connection> connection, Data content);
Awaitable<void> sendFinal(Op op, std::shared_ptr<Connection> connection, Data content);

}  // namespace zd::shared::net
