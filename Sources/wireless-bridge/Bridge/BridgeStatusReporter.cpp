#include "wireless-bridge/Bridge/BridgeStatusReporter.hpp"

#include <unistd.h>

#include "Support/Error.hpp"
#include "Support/Output.hpp"

namespace zd::wireless {

using shared::BridgeStatus;
using shared::PerDeviceListenerSet;

namespace {

BridgeStatus::Listener listenerEntry(const PerDeviceListenerSet::Status::Listener& l) {
    return BridgeStatus::Listener{l.state, l.expected, l.credentials};
}

}  // namespace

BridgeStatus::Service bridgeStatusService(const PerDeviceListenerSet::Status& status) {
    return BridgeStatus::Service{listenerEntry(status.legacy), listenerEntry(status.device)};
}

std::shared_ptr<BridgeStatusReporter> BridgeStatusReporter::make(std::shared_ptr<Queue> queue,
                                                                 std::filesystem::path directory,
                                                                 std::shared_ptr<const ListenerStatusSource> relay,
                                                                 std::shared_ptr<const ListenerStatusSource> handoff) {
    return std::shared_ptr<BridgeStatusReporter>(
        new BridgeStatusReporter(std::move(queue), std::move(directory), std::move(relay), std::move(handoff)));
}

BridgeStatusReporter::BridgeStatusReporter(std::shared_ptr<Queue> queue, std::filesystem::path directory,
                                           std::shared_ptr<const ListenerStatusSource> relay,
                                           std::shared_ptr<const ListenerStatusSource> handoff)
    : queue_(std::move(queue)), directory_(std::move(directory)), relay_(std::move(relay)), handoff_(std::move(handoff)) {}

void BridgeStatusReporter::schedule() {
    ZD_PRECONDITION(queue_->isCurrent(), "the status reporter is used off the bridge's queue");
    if (scheduled_) return;
    scheduled_ = true;
    queue_->async([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        self->scheduled_ = false;
        self->write();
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

void BridgeStatusReporter::write() {
    ZD_PRECONDITION(queue_->isCurrent(), "the status reporter is used off the bridge's queue");
    try {
        shared::BridgeStatusStore::write(current(), directory_);
    } catch (const std::exception& failure) {
        output::writeEvent("bridge_status_write_failed", {{"message", failure.what()}});
    }
}

}  // namespace zd::wireless
