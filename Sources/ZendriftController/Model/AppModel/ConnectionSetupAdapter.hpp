#pragma once

// The connection setup model as the app model sees it: its flags read through, its operations
// passed on, and the app model's hooks installed on it.

#include <memory>

#include "ZendriftController/Model/AppModel/ConnectionSetupLink.hpp"
#include "ZendriftController/Model/ConnectionSetup/ConnectionSetup.hpp"

namespace zd::controller {

class ConnectionSetupAdapter final : public ConnectionSetupLink {
public:
    explicit ConnectionSetupAdapter(std::shared_ptr<ConnectionSetup> setup) : setup_(std::move(setup)) {}

    bool busy() const override { return setup_->busy.get(); }
    bool videoRunning() const override { return setup_->videoRunning.get(); }
    bool pairingConfirmed() const override { return setup_->pairingConfirmed.get(); }
    bool pairingExists() const override { return setup_->pairingExists.get(); }
    void checkWirelessUpdate() override { setup_->checkWirelessUpdate(); }
    void startVideoService() override { setup_->startVideoService(); }
    void installHooks(ConnectionSetupHooks hooks) override {
        setup_->releaseOwnership = std::move(hooks.releaseOwnership);
        setup_->ownershipReleaseBlockedReason = std::move(hooks.ownershipReleaseBlockedReason);
        setup_->sidecarStateReader = std::move(hooks.sidecarStateReader);
        setup_->sidecarHoldingAppliedTarget = std::move(hooks.sidecarHoldingAppliedTarget);
    }

    void hidePairing() override { setup_->hidePairing(); }

    // The model itself, for the views.
    const std::shared_ptr<ConnectionSetup>& setup() const { return setup_; }

private:
    std::shared_ptr<ConnectionSetup> setup_;
};

}  // namespace zd::controller
