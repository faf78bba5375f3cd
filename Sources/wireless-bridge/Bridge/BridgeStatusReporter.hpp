#pragma once

// Keeps "bridge-status.json" in the registry folder current: a change of the relay or handoff
// listener set asks for a write, the asks of the next moment make one write of the state as it is
// then, and only a state unlike the one last written is written. The file work runs on the
// program's pool for blocking work, never on the bridge's queue that accepts connections; asks
// that come while a write runs make one more once it is done. A failed write is reported as an
// event and tried again at the next change.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "Shared/Links/BridgeStatus.hpp"
#include "Support/Queue.hpp"
#include "wireless-bridge/Bridge/BridgeService.hpp"

namespace zd::wireless {

// The file's entry for one listener set.
shared::BridgeStatus::Service bridgeStatusService(const shared::PerDeviceListenerSet::Status& status);

class BridgeStatusReporter : public std::enable_shared_from_this<BridgeStatusReporter> {
public:
    // How long an ask waits for those that follow it: a listener set reports one change in several
    // events, each in a turn of its own.
    static constexpr double coalescingDelay = 0.5;

    // `files` is a queue of the pool for blocking work, where the writes run.
    static std::shared_ptr<BridgeStatusReporter> make(std::shared_ptr<Queue> queue, std::shared_ptr<Queue> files,
                                                      std::filesystem::path directory,
                                                      std::shared_ptr<const ListenerStatusSource> relay,
                                                      std::shared_ptr<const ListenerStatusSource> handoff);

    // On the queue: the listeners' state may have changed; asks for one write soon.
    void schedule();

    // The status as it would be written now.
    shared::BridgeStatus current() const;
    // On the queue: the writes handed to the store so far, failed ones included.
    std::size_t writeCount() const;

private:
    BridgeStatusReporter(std::shared_ptr<Queue> queue, std::shared_ptr<Queue> files, std::filesystem::path directory,
                         std::shared_ptr<const ListenerStatusSource> relay,
                         std::shared_ptr<const ListenerStatusSource> handoff);

    void writeIfChanged();
    void written(shared::BridgeStatus status, const std::optional<std::string>& failure);

    std::shared_ptr<Queue> queue_;
    std::shared_ptr<Queue> files_;
    std::filesystem::path directory_;
    std::shared_ptr<const ListenerStatusSource> relay_;
    std::shared_ptr<const ListenerStatusSource> handoff_;
    // An ask waits for its moment.
    bool scheduled_ = false;
    // A write runs on the files queue; asks meanwhile wait for it.
    bool writing_ = false;
    bool askedWhileWriting_ = false;
    // The last status the file got, without its time.
    std::optional<shared::BridgeStatus> lastWritten_;
    std::size_t writeCount_ = 0;
};

}  // namespace zd::wireless
