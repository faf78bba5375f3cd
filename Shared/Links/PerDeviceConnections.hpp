#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include "Shared/Pairing/PairingRegistry.hpp"
#include "Support/Queue.hpp"
#include "Support/Uuid.hpp"

namespace zd::shared {

// The live connections a program accepted from paired iPads, each under the credential identity
// it was admitted with, so that every connection of an identity can be closed at once when its
// key goes. The table holds no network logic: it keeps each connection alive until its entry
// goes and closes it only through the closure the caller gave. Every call runs on the owner's
// queue; any other caller is a programming error.
class PerDeviceConnections {
public:
    // The caller's handle on one entry; a fresh random UUID, never reused.
    struct Token {
        Uuid value;
        friend bool operator==(const Token&, const Token&) = default;
    };
    using Cancel = std::function<void()>;

    explicit PerDeviceConnections(std::shared_ptr<Queue> queue);
    PerDeviceConnections(const PerDeviceConnections&) = delete;
    PerDeviceConnections& operator=(const PerDeviceConnections&) = delete;

    const std::shared_ptr<Queue>& queue() const { return queue_; }

    // `deviceID` is the iPad's device ID, or the registry's Mac ID for the legacy credential.
    Token registerConnection(std::string deviceID, std::shared_ptr<void> connection, Cancel cancel);
    // False, changing nothing, when the token is no longer here (already disconnected).
    bool replaceCancel(const Token& token, Cancel cancel);
    // Forgets the entry without closing it; an unknown token is ignored.
    void unregister(const Token& token);
    // Removes every entry of those identities, then closes each removed connection once, so a
    // closure that calls back finds its token gone.
    void disconnect(const std::set<std::string>& deviceIDs);
    std::size_t count(const std::string& deviceID) const;

    // The identities of `old` that `now` no longer has or holds with another key; the Mac ID
    // stands for the legacy record. Empty without an old registry, all of old's without a new one.
    static std::set<std::string> revokedIdentities(const std::optional<PairingRegistry>& old,
                                                   const std::optional<PairingRegistry>& now);

private:
    struct TokenHash {
        std::size_t operator()(const Token& t) const noexcept { return std::hash<Uuid>{}(t.value); }
    };
    struct Entry {
        std::string deviceID;
        std::shared_ptr<void> connection;
        Cancel cancel;
    };

    void requireQueue() const;

    std::shared_ptr<Queue> queue_;
    std::unordered_map<Token, Entry, TokenHash> entries_;
};

}  // namespace zd::shared

template <>
struct std::hash<zd::shared::PerDeviceConnections::Token> {
    std::size_t operator()(const zd::shared::PerDeviceConnections::Token& t) const noexcept {
        return std::hash<zd::Uuid>{}(t.value);
    }
};
