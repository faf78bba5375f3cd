/*
 * Keeps open connections in a table by token, closes them by identity, and works out which
 * identities a registry change revokes. The result of revokedIdentities() is in the form that
 * disconnect() takes. Each method that touches the table first checks that it runs on the owner's
 * queue, which stands in for a lock.
 */
#include "Shared/Links/PerDeviceConnections.hpp"

#include <map>
#include <vector>

#include "Support/Error.hpp"

namespace zd::shared {

PerDeviceConnections::PerDeviceConnections(std::shared_ptr<Queue> queue) : queue_(std::move(queue)) {}

void PerDeviceConnections::requireQueue() const {
    ZD_PRECONDITION(queue_->isCurrent(), "the connection table runs only on its owner's queue");
}

PerDeviceConnections::Token PerDeviceConnections::registerConnection(std::string deviceID,
                                                                     std::shared_ptr<void> connection,
                                                                     Cancel cancel) {
    requireQueue();
    Token token{Uuid::random()};
    entries_.emplace(token, Entry{std::move(deviceID), std::move(connection), std::move(cancel)});
    return token;
}

bool PerDeviceConnections::replaceCancel(const Token& token, Cancel cancel) {
    requireQueue();
    const auto it = entries_.find(token);
    if (it == entries_.end()) return false;
    it->second.cancel = std::move(cancel);
    return true;
}

void PerDeviceConnections::unregister(const Token& token) {
    requireQueue();
    entries_.erase(token);
}

void PerDeviceConnections::disconnect(const std::set<std::string>& deviceIDs) {
    requireQueue();
    // Tokens are gathered first, since erasing an entry while the range loop stands on it would
    // invalidate the loop's iterator.
    std::vector<Token> matching;
    for (const auto& [token, entry] : entries_)
        if (deviceIDs.count(entry.deviceID)) matching.push_back(token);
    // The moved entries keep their connections alive until the closures have run.
    std::vector<Entry> removed;
    for (const auto& token : matching) {
        const auto it = entries_.find(token);
        if (it == entries_.end()) continue;
        removed.push_back(std::move(it->second));
        entries_.erase(it);
    }
    // Only now, so that a closure calling back sees a table without its entry.
    for (auto& entry : removed)
        if (entry.cancel) entry.cancel();
}

std::size_t PerDeviceConnections::count(const std::string& deviceID) const {
    requireQueue();
    std::size_t n = 0;
    for (const auto& [token, entry] : entries_)
        if (entry.deviceID == deviceID) ++n;
    return n;
}

std::set<std::string> PerDeviceConnections::revokedIdentities(const std::optional<PairingRegistry>& old,
                                                              const std::optional<PairingRegistry>& now) {
    std::set<std::string> revoked;
    if (!old) return revoked;
    std::map<std::string, Data> keys;
    if (now)
        for (const auto& d : now->devices) keys[d.legacy ? now->macID : d.deviceID] = d.key;
    for (const auto& d : old->devices) {
        const std::string identity = d.legacy ? old->macID : d.deviceID;
        // A changed key revokes just as a missing record does. With old A:k1, B:k2 and new A:k1,
        // B:k3, C:k4 only B is returned; C had no old key to lose.
        const auto it = keys.find(identity);
        if (it == keys.end() || it->second != d.key) revoked.insert(identity);
    }
    return revoked;
}

}  // namespace zd::shared
