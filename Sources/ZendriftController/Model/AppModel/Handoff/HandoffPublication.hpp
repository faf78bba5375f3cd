#pragma once

// The model's room for what the controller tells the other programs of its state: the start-up
// Sidecar handoff gate and "handoff-controller.json" written from it, and the connection status
// service that answers the paired iPads, with the observation it answers from. Main executor only,
// like the model that owns it.

#include <limits>
#include <memory>
#include <optional>
#include <string_view>

#include "ControllerCore/Engine/StatusPublicationGate.hpp"
#include "Shared/Handoff/HandoffGate.hpp"
#include "Shared/Handoff/HandoffRecords.hpp"
#include "Shared/Handoff/LauncherReadiness.hpp"
#include "Shared/Status/ConnectionStatusServer.hpp"
#include "Support/Async.hpp"
#include "Support/Uuid.hpp"

namespace zd::controller {

class AppModel;

// The handoff status content the publication gate de-duplicates: the status record without its date.
struct HandoffContent {
    Uuid instance;
    std::optional<Uuid> id;
    shared::HandoffPhase phase = shared::HandoffPhase::waiting;
    bool sessionReady = false;
    bool displayReady = false;
    shared::LauncherReadiness launcher;
    friend bool operator==(const HandoffContent&, const HandoffContent&) = default;
};

class HandoffPublication {
public:
    static constexpr std::string_view fallbackEventText =
        "随航交接未完成或接管后连接丢失；停止本轮自动重试，交还共享备用画面。";
    static constexpr double statusServerCheckInterval = 10;
    static constexpr double carriedSnapshotLifetime = 15;
    static constexpr double observationWindowPast = 1;
    static constexpr double observationWindowAhead = 3;

    explicit HandoffPublication(AppModel& model) : model_(model) {}
    HandoffPublication(const HandoffPublication&) = delete;
    HandoffPublication& operator=(const HandoffPublication&) = delete;

    const shared::HandoffGate& handoff() const { return handoff_; }
    // The heartbeat drives the gate through the iPad's start-up relay and the relaunch repair.
    shared::HandoffGate& handoff() { return handoff_; }
    const Uuid& handoffInstance() const { return handoffInstance_; }
    shared::ConnectionStatusServer* connectionStatusServer() const { return connectionStatusServer_.get(); }

    // Drives the handoff gate and writes "handoff-controller.json" when its content changed, and
    // at least every 2 s otherwise; keeps the status service reconciled every 10 s.
    void publishHandoff();
    // Mac mode verified by this engine, or by a carried snapshot not older than 15 s.
    bool publishedDisplayReady() const;
    // A save replaced the engine now; a snapshot it carried over vouches from here.
    void engineReplaced();

    // Starts the status service where the environment makes one.
    void startStatusServer();
    // Enables the status service outside the demo and reconciles it.
    void refreshConnectionStatusService();
    // The status service's question: calls the completion exactly once, on the main executor.
    void observeConnection(shared::ConnectionStatusServer::ObserveCompletion completion);

private:
    static Awaitable<void> observeTask(std::shared_ptr<AppModel> self,
                                       shared::ConnectionStatusServer::ObserveCompletion completion);

    AppModel& model_;
    shared::HandoffGate handoff_;
    Uuid handoffInstance_ = Uuid::random();
    shared::HandoffPhase lastHandoffPhase_ = shared::HandoffPhase::waiting;
    core::StatusPublicationGate<HandoffContent> handoffPublication_{shared::HandoffControllerStatus::rewriteInterval};
    std::unique_ptr<shared::ConnectionStatusServer> connectionStatusServer_;
    double nextStatusServerCheck_ = 0;
    double engineReplacedAt_ = -std::numeric_limits<double>::infinity();
};

}  // namespace zd::controller
