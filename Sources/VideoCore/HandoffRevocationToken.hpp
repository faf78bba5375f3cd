#pragma once

// Lets a paused session take over the cancel action of the iPad's per-device connection
// registration, so that whatever would have closed the old video session's connection (a
// revocation, a Mac mismatch, the listener set stopping) ends the paused session instead, and
// removes that registration exactly once. Used only on the video service's queue.

#include <functional>
#include <memory>
#include <string>

#include "Shared/Links/PerDeviceListenerSet.hpp"

namespace zd::video {

class HandoffRevocationToken {
public:
    using Cancel = std::function<void()>;
    // Installs the cancel action in place of the registration's current one; false when the
    // registration is no longer known.
    using Replace = std::function<bool(Cancel)>;
    using Unregister = std::function<void()>;

    HandoffRevocationToken(std::string identity, Replace replace, Unregister unregister);

    // For one registration of the listener set, under the identity the set holds for it; none
    // when the set does not know the token. The set is held weakly.
    static std::shared_ptr<HandoffRevocationToken> forRegistration(
        const std::shared_ptr<shared::PerDeviceListenerSet>& set, const shared::PerDeviceConnections::Token& token);

    const std::string& identity() const { return identity_; }
    bool released() const { return released_; }

    // False once released, else whether the registration took the cancel action.
    bool install(Cancel cancel);
    // The first call unregisters; later ones do nothing.
    void release();

private:
    std::string identity_;
    Replace replace_;
    Unregister unregister_;
    bool released_ = false;
};

}  // namespace zd::video
