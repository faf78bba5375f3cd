/*
 * Writes the listener status of the relay and handoff services to the bridge status file,
 * gathering bursts of requests into one write. schedule() waits for the coalescing delay,
 * writeIfChanged() takes a snapshot on the bridge's queue, the files queue does the writing, and
 * written() comes back to the bridge's queue with the outcome. The flags and lastWritten_ are used
 * only on the bridge's queue, so they need no lock.
 */
#include "wireless-bridge/Bridge/BridgeStatusReporter.hpp"

#include <unistd.h>

#include <utility>

#include "Support/Error.hpp"
#include "Support/Output.hpp"

namespace zd::wireless {

using shared::BridgeStatus;
using shared::PerDeviceListenerSet;

namespace {

BridgeStatus::Listener listenerEntry(const PerDeviceListenerSet::Status::Listener& l) {
    return BridgeStatus::Listener{l.state, l.expected, l.credentials};
}

// What a write reports: everything but the time of writing.
BridgeStatus withoutTime(BridgeStatus status) {
    // With the time left in, each later snapshot would count as changed and be written.
    status.updatedAt.clear();
    return status;
}

}  // namespace

BridgeStatus::Service bridgeStatusService(const PerDeviceListenerSet::Status& status) {
    return BridgeStatus::Service{listenerEntry(status.legacy), listenerEntry(status.device)};
}

std::shared_ptr<BridgeStatusReporter> BridgeStatusReporter::make(std::shared_ptr<Queue> queue,
                                                                 std::shared_ptr<Queue> files,
                                                                 std::filesystem::path directory,
                                                                 std::shared_ptr<const ListenerStatusSource> relay,
                                                                 std::shared_ptr<const ListenerStatusSource> handoff) {
    // schedule() relies on weak_from_this(), so the object has to live in a shared_ptr.
    return std::shared_ptr<BridgeStatusReporter>(new BridgeStatusReporter(
        std::move(queue), std::move(files), std::move(directory), std::move(relay), std::move(handoff)));
}

BridgeStatusReporter::BridgeStatusReporter(std::shared_ptr<Queue> queue, std::shared_ptr<Queue> files,
                                           std::filesystem::path directory,
                                           std::shared_ptr<const ListenerStatusSource> relay,
                                           std::shared_ptr<const ListenerStatusSource> handoff)
    : queue_(std::move(queue)),
      files_(std::move(files)),
      directory_(std::move(directory)),
      relay_(std::move(relay)),
      handoff_(std::move(handoff)) {}

void BridgeStatusReporter::schedule() {
    ZD_PRECONDITION(queue_->isCurrent(), "the status reporter is used off the bridge's queue");
    // The snapshot being written may already be out of date, so the request is kept for written()
    // to take up.
    if (writing_) {
        askedWhileWriting_ = true;
        return;
    }
    // Three requests within one delay thus give one timer and at most one write.
    if (scheduled_) return;
    scheduled_ = true;
    queue_->after(coalescingDelay, [weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        self->scheduled_ = false;
        self->writeIfChanged();
    });
}

BridgeStatus BridgeStatusReporter::current() const {
    const auto relay = relay_->listenerStatus();
    BridgeStatus status;
    status.pid = static_cast<std::int32_t>(::getpid());
    status.bridgeRevision = bridgeRevision;
    status.registry = std::string(shared::name(relay.registry));
    status.services["relay"] = bridgeStatusService(relay);
    status.services["handoff"] = bridgeStatusService(handoff_->listenerStatus());
    status.updatedAt = queue_->clock()->wall().iso8601();
    return status;
}

std::size_t BridgeStatusReporter::writeCount() const {
    ZD_PRECONDITION(queue_->isCurrent(), "the status reporter is used off the bridge's queue");
    return writeCount_;
}

void BridgeStatusReporter::writeIfChanged() {
    auto status = current();
    // Nothing is skipped before the first successful write, as lastWritten_ is still empty.
    if (lastWritten_ && *lastWritten_ == withoutTime(status)) return;
    writing_ = true;
    ++writeCount_;
    // The task owns copies of what it needs and holds the reporter weakly: the write goes ahead
    // even if the reporter is gone, and only its outcome is dropped.
    files_->async([weak = weak_from_this(), queue = queue_, directory = directory_, status = std::move(status)] {
        std::optional<std::string> failure;
        try {
            shared::BridgeStatusStore::write(status, directory);
        } catch (const std::exception& e) {
            failure = e.what();
        }
        queue->async([weak, status, failure] {
            if (auto self = weak.lock()) self->written(status, failure);
        });
    });
}

void BridgeStatusReporter::written(BridgeStatus status, const std::optional<std::string>& failure) {
    writing_ = false;
    if (failure) {
        output::writeEvent("bridge_status_write_failed", {{"message", *failure}});
    } else {
        // Set only on success: after a failure the same status is tried again at the next request
        // instead of being skipped as unchanged.
        lastWritten_ = withoutTime(std::move(status));
    }
    // writing_ is already false here, so schedule() sets a timer instead of only noting the
    // request again.
    if (std::exchange(askedWhileWriting_, false)) schedule();
}

}  // namespace zd::wireless
