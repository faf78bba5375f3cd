#pragma once

// Shared by Connection and Listener; not for other users.

#include <asio/ip/tcp.hpp>

#include <functional>
#include <memory>
#include <optional>

#include "Shared/Net/Connection.hpp"

namespace zd::shared::net::detail {

// An accepted socket as an unstarted connection; `home` is the queue the socket lives on, `peer`
// the address the accept gave (asked of the socket when absent).
std::shared_ptr<Connection> makeAcceptedConnection(asio::ip::tcp::socket socket, Parameters parameters, Queue& home,
                                                   std::optional<asio::ip::tcp::endpoint> peer = std::nullopt);

// No-delay and the traffic class of the parameters.
void applySocketOptions(asio::ip::tcp::socket& socket, const Parameters& parameters);

// "::ffff:127.0.0.1" becomes "127.0.0.1"; link-local IPv6 keeps its scope.
Endpoint endpointFrom(const asio::ip::tcp::endpoint& endpoint);

std::optional<NetError> errorFrom(const std::error_code& code);

// Runs the work at once when the object has no queue yet or the caller is on it; otherwise on
// the queue, later.
void onOwner(Queue* queue, std::function<void()> work);

}  // namespace zd::shared::net::detail
