#pragma once

// Keeps "bridge-status.json" in the registry folder current: every change of the relay or handoff
// listener set asks for one write, and any number of asks before the queue gets to it make one
// write of the state as it is then. A failed write is reported as an event and not retried.

#include <filesystem>
#include <memory>

#include "Shared/Links/BridgeStatus.hpp"
#include "Support/Queue.hpp"
#include "wireless-bridge/Bridge/BridgeService.hpp"

namespace zd::wireless {

// The file's entry for one listener set.
shared::BridgeStatus::Service bridgeStatusService(const shared::PerDeviceListenerSet::Status& status);

class BridgeStatusReporter : public std::enable_shared_from_this<BridgeStatusReporter> {
public:
    static std::shared_ptr<BridgeStatusReporter> make(std::shared_ptr<Queue> queue, std::filesystem::path directory,
                                                      std::shared_ptr<const ListenerStatusSource> relay,
                                                      std::shared_ptr<const ListenerStatusSource> handoff);

    // On the queue: asks for one write soon.
    void schedule();
    // On the queue: builds the status and writes it.
    void write();

    // The status as it would be written now.
    shared::BridgeStatus current() const;

private:
    BridgeStatusReporter(std::shared_ptr<Queue> queue, std::filesystem::path directory,
                         std::shared_ptr<const ListenerStatusSource> relay,
                         std::shared_ptr<const ListenerStatusSource> handoff);

    std::shared_ptr<Queue> queue_;
    std::filesystem::path directory_;
    std::shared_ptr<const ListenerStatusSource> relay_;
    std::shared_ptr<const ListenerStatusSource> handoff_;
    bool scheduled_ = false;
};

}  // namespace zd::wireless
