/*
 * Carries a token beside each connection through the handshake pool. accept() files the token
 * under the connection's address and the pool's two callbacks take it out again, so a filed token
 * is reported at most once, to onReady or to onDropped.
 */
#include "Shared/Links/LegacyAdmission.hpp"

namespace zd::shared {

std::shared_ptr<LegacyAdmission> LegacyAdmission::make(Queue& queue, int limit, double timeout) {
    auto made = std::shared_ptr<LegacyAdmission>(new LegacyAdmission(SecureConnectionAdmission::make(queue, limit, timeout)));
    // Weak, because the pool this object owns stores the closures; a strong pointer would keep the
    // object alive through itself.
    std::weak_ptr<LegacyAdmission> weak = made;
    made->admission_->onReady = [weak](std::shared_ptr<net::Connection> connection) {
        auto self = weak.lock();
        const auto token = self ? self->take(connection.get()) : std::nullopt;
        if (token && self->onReady) {
            auto handler = self->onReady;
            handler(std::move(connection), *token);
            return;
        }
        connection->cancel();
        if (token && self->onDropped) self->onDropped(*token);
    };
    made->admission_->onFailed = [weak](std::shared_ptr<net::Connection> connection, const std::optional<net::NetError>&) {
        auto self = weak.lock();
        if (!self) return;
        const auto token = self->take(connection.get());
        if (token && self->onDropped) self->onDropped(*token);
    };
    return made;
}

void LegacyAdmission::accept(std::shared_ptr<net::Connection> connection, Token token) {
    // Filed before the move below, which leaves the pointer empty.
    tokens_[connection.get()] = token;
    admission_->accept(std::move(connection));
}

std::optional<LegacyAdmission::Token> LegacyAdmission::take(const net::Connection* connection) {
    const auto it = tokens_.find(connection);
    if (it == tokens_.end()) return std::nullopt;
    const Token token = it->second;
    tokens_.erase(it);
    return token;
}

}  // namespace zd::shared
