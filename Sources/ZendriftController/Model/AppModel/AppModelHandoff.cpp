// The controller's handoff status for the video service and the wireless bridge: the gate driven
// from the lease, the recovery and the display, its phase changes journaled, and
// "handoff-controller.json" rewritten on change and at least every 2 s.
#include <exception>

#include "ZendriftController/Model/AppModel/AppModel.hpp"

namespace zd::controller {

bool AppModel::publishedDisplayReady() const {
    if (!engine_->snapshot().verifies(core::DriftMode::mac, environment_.clock->wall())) return false;
    if (!engine_->snapshotCarried()) return true;
    // A snapshot carried over from the replaced engine vouches only for a short while.
    return now() - engineReplacedAt_ < carriedSnapshotLifetime;
}

void AppModel::publishHandoff() {
    const double t = now();
    if (t >= nextStatusServerCheck_) {
        nextStatusServerCheck_ = t + statusServerCheckInterval;
        if (connectionStatusServer_) connectionStatusServer_->reconcile(std::nullopt);
    }
    if (!configurationReadIssue_.empty() || appliedConfiguration_.demo) return;
    shell_.refreshLoginItemStatus(false);

    const bool session = sessionReady().value_or(false);
    const shared::HandoffStore handoffFiles(environment_.storageRoot);
    const auto wall = environment_.clock->wall();
    handoff_.reconcile(handoffFiles.read<shared::HandoffLease>(), wall);
    handoff_.observe(recovery_->isActive(), recovery_->status().state == "stable", publishedDisplayReady(), session, t);

    if (handoff_.phase() != lastHandoffPhase_) {
        environment_.journal("handoff." + std::string(json::rawValue(handoff_.phase())),
                             handoff_.id() ? handoff_.id()->string() : std::string("none"));
        lastHandoffPhase_ = handoff_.phase();
        if (handoff_.phase() == shared::HandoffPhase::fallback) {
            suspendForHandoff();
            recovery_->cancel();
            engine_->record(std::string(fallbackEventText));
        }
    }

    HandoffContent content{handoffInstance_, handoff_.id(), handoff_.phase(), session, publishedDisplayReady(),
                           launcherReadiness()};
    if (!handoffPublication_.shouldPublish(content, t)) return;
    shared::HandoffControllerStatus status;
    status.instance = content.instance;
    status.id = content.id;
    status.updatedAt = wall;
    status.phase = content.phase;
    status.sessionReady = content.sessionReady;
    status.displayReady = content.displayReady;
    status.launcher = content.launcher;
    status.offlineSwitchVersion = 1;
    try {
        handoffFiles.write(status);
    } catch (const std::exception&) {
        // Offered again at the next call.
        return;
    }
    handoffPublication_.didPublish(content, t);
}

}  // namespace zd::controller
