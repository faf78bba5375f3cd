#pragma once

// What the app model reads and asks of the connection setup model, and the four hooks through
// which the setup model asks the app model about ownership and Sidecar.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Shared/Handoff/IPadConnectionLease.hpp"
#include "Shared/Handoff/MacControlOwnership.hpp"
#include "Shared/Handoff/PairingRegistryPresentation.hpp"
#include "Support/Async.hpp"

namespace zd::controller {

struct ConnectionSetupHooks {
    // Releases this Mac before a paired iPad is removed or the wireless service revoked; nothing
    // when released, else why not.
    std::function<Awaitable<std::optional<std::string>>(shared::OwnershipReleaseExpectation)> releaseOwnership;
    // Why a removal may not release this Mac now; nothing when it may.
    std::function<std::optional<std::string>()> ownershipReleaseBlockedReason;
    std::function<shared::SidecarConnectionState()> sidecarStateReader;
    // Whether the controller's own Sidecar holder vouches for this lease and record.
    std::function<bool(const std::optional<shared::IPadConnectionLease>&,
                       const std::optional<shared::MacControlOwnership>&, shared::SidecarConnectionState)>
        sidecarHoldingAppliedTarget;
};

class ConnectionSetupLink {
public:
    virtual ~ConnectionSetupLink() = default;

    // A setup operation is running.
    virtual bool busy() const = 0;
    virtual bool videoRunning() const = 0;
    virtual bool pairingConfirmed() const = 0;
    virtual bool pairingExists() const = 0;
    virtual void checkWirelessUpdate() = 0;
    virtual void startVideoService() = 0;
    virtual void installHooks(ConnectionSetupHooks hooks) = 0;

    // Setup and settings: ends a shown pairing code when the sheet closes.
    virtual void hidePairing() {}
};

// Stands in where no connection setup model runs: nothing busy, nothing paired.
class IdleConnectionSetup final : public ConnectionSetupLink {
public:
    bool busy() const override { return false; }
    bool videoRunning() const override { return false; }
    bool pairingConfirmed() const override { return false; }
    bool pairingExists() const override { return false; }
    void checkWirelessUpdate() override {}
    void startVideoService() override {}
    void installHooks(ConnectionSetupHooks hooks) override { this->hooks = std::move(hooks); }

    ConnectionSetupHooks hooks;
};

}  // namespace zd::controller
