#include "Shared/Trust/SecureConnectionAdmission.hpp"

#include <algorithm>

#include "Shared/Trust/WirelessTransportSecurity.hpp"
#include "Support/Error.hpp"

namespace zd::shared {

using net::Connection;
using net::ConnectionState;

std::shared_ptr<SecureConnectionAdmission> SecureConnectionAdmission::make(Queue& queue, int limit, double timeout) {
    ZD_PRECONDITION(limit > 0, "the secure connection admission needs a limit of at least 1");
    return make(queue, limit, timeout, PerSourceBound::defaultOverall(static_cast<std::size_t>(limit)));
}

std::shared_ptr<SecureConnectionAdmission> SecureConnectionAdmission::make(Queue& queue, int limit, double timeout,
                                                                           std::size_t overall) {
    ZD_PRECONDITION(limit > 0, "the secure connection admission needs a limit of at least 1");
    return std::shared_ptr<SecureConnectionAdmission>(new SecureConnectionAdmission(queue, limit, timeout, overall));
}

SecureConnectionAdmission::SecureConnectionAdmission(Queue& queue, int limit, double timeout, std::size_t overall)
    : queue_(queue), limit_(limit), timeout_(timeout), sources_(static_cast<std::size_t>(limit), overall) {
    ZD_PRECONDITION(timeout > 0, "the secure connection admission needs a positive time-out");
}

SecureConnectionAdmission::~SecureConnectionAdmission() {
    for (auto& entry : pending_) {
        entry.timeout.cancel();
        entry.stream->setStateHandler({});
        entry.stream->cancel();
    }
}

void SecureConnectionAdmission::accept(std::shared_ptr<Connection> connection) {
    ZD_PRECONDITION(queue_.isCurrent(), "the secure connection admission runs on its owner's queue");
    std::string source = PerSourceBound::sourceOf(*connection);
    // The source that pays gives up its oldest, as one source's newcomer makes its own oldest go.
    if (const auto payer = sources_.payer(source)) {
        const auto oldest =
            std::find_if(pending_.begin(), pending_.end(), [&](const Pending& p) { return p.source == *payer; });
        if (oldest != pending_.end()) discard(oldest->id);
    }

    const Uuid id = Uuid::random();
    std::weak_ptr<SecureConnectionAdmission> weak = weak_from_this();
    auto work = [weak, id] {
        if (auto self = weak.lock()) self->discard(id);
    };
    sources_.add(source);
    pending_.push_back(Pending{id, connection, {}, std::move(source)});
    connection->setStateHandler([weak, id](ConnectionState state, const std::optional<net::NetError>& error) {
        if (auto self = weak.lock()) self->stateChanged(id, state, error);
    });
    pending_.back().timeout = queue_.after(timeout_, std::move(work));
    connection->start(queue_);
}

void SecureConnectionAdmission::stateChanged(const Uuid& id, ConnectionState state,
                                             const std::optional<net::NetError>& error) {
    if (!isWaiting(id)) return;
    switch (state) {
        case ConnectionState::waiting:
        case ConnectionState::failed: finish(id, error); break;
        case ConnectionState::ready: {
            const auto it =
                std::find_if(pending_.begin(), pending_.end(), [&](const Pending& p) { return p.id == id; });
            if (!WirelessTransportSecurity::negotiatedSecurely(*it->stream)) {
                finish(id, std::nullopt);
                break;
            }
            auto connection = remove(id);
            connection->setStateHandler({});
            if (onReady)
                onReady(std::move(connection));
            else
                connection->cancel();
            break;
        }
        case ConnectionState::cancelled: finish(id, std::nullopt); break;
        case ConnectionState::setup:
        case ConnectionState::preparing: break;
    }
}

void SecureConnectionAdmission::discard(const Uuid& id) {
    if (isWaiting(id)) finish(id, std::nullopt);
}

void SecureConnectionAdmission::finish(const Uuid& id, const std::optional<net::NetError>& error) {
    auto connection = remove(id);
    if (!connection) return;
    connection->setStateHandler({});
    connection->cancel();
    if (onFailed) onFailed(std::move(connection), error);
}

std::shared_ptr<Connection> SecureConnectionAdmission::remove(const Uuid& id) {
    const auto it = std::find_if(pending_.begin(), pending_.end(), [&](const Pending& p) { return p.id == id; });
    if (it == pending_.end()) return nullptr;
    it->timeout.cancel();
    auto connection = std::move(it->stream);
    sources_.remove(it->source);
    pending_.erase(it);
    return connection;
}

bool SecureConnectionAdmission::isWaiting(const Uuid& id) const {
    return std::any_of(pending_.begin(), pending_.end(), [&](const Pending& p) { return p.id == id; });
}

void SecureConnectionAdmission::cancelAll() {
    ZD_PRECONDITION(queue_.isCurrent(), "the secure connection admission runs on its owner's queue");
    std::vector<Uuid> ids;
    for (const auto& entry : pending_) ids.push_back(entry.id);
    for (const auto& id : ids) discard(id);
}

std::size_t SecureConnectionAdmission::pendingCount() const {
    ZD_PRECONDITION(queue_.isCurrent(), "the secure connection admission runs on its owner's queue");
    return pending_.size();
}

}  // namespace zd::shared
