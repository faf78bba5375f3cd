/*
 * Carries bytes both ways between the iPad's wireless connection and a local screen sharing
 * connection. The local side is opened once the wireless one is usable, and when it is ready two
 * independent pumps begin, each alternating one read with one send. Everything runs on the
 * bridge's queue, so the flags, counters and timers need no lock, and callbacks hold the relay
 * weakly and check its flags before acting. The end of a stream, a failure or a time-out leads to
 * finish(), which closes both sides and reports once; retention instead drops only the wireless
 * side.
 */
#include "wireless-bridge/Bridge/Relay.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "Shared/Trust/DeviceProof.hpp"
#include "Shared/Trust/WirelessTransportSecurity.hpp"
#include "Support/Error.hpp"
#include "Support/Output.hpp"

namespace zd::wireless {

using shared::net::ConnectionState;
using shared::net::NetError;
namespace WTS = shared::WirelessTransportSecurity;

namespace {

Json interfacesOf(const Relay::Connection& connection) {
    Json names = Json::array();
    for (auto& name : WTS::pathInterfaces(connection.currentPath())) names.push_back(std::move(name));
    return names;
}

// Seconds to milliseconds, or null when the kernel gave no usable figure.
Json milliseconds(const std::optional<double>& seconds) {
    if (!seconds || !std::isfinite(*seconds) || *seconds <= 0) return nullptr;
    return *seconds * 1000;
}

Json pathObject(const shared::net::PathTransferReport& path) {
    return Json{{"interface", path.interfaceName},
                {"sentBytes", path.sentBytes},
                {"receivedBytes", path.receivedBytes},
                {"retransmittedBytes", path.retransmittedBytes},
                {"outOfOrderBytes", path.outOfOrderBytes},
                {"smoothedRTTMilliseconds", milliseconds(path.smoothedRTT)},
                {"minimumRTTMilliseconds", milliseconds(path.minimumRTT)},
                {"rttVarianceMilliseconds", milliseconds(path.rttVariance)}};
}

bool endedState(ConnectionState state) { return state == ConnectionState::failed || state == ConnectionState::cancelled; }

}  // namespace

// The only way to build one: the callbacks use weak_from_this and finish() uses shared_from_this,
// which need a shared owner.
std::shared_ptr<Relay> Relay::make(std::shared_ptr<Connection> wireless, std::shared_ptr<Queue> queue) {
    return std::shared_ptr<Relay>(new Relay(std::move(wireless), std::move(queue)));
}

Relay::Relay(std::shared_ptr<Connection> wireless, std::shared_ptr<Queue> queue)
    : id_(Uuid::random()), wireless_(std::move(wireless)), queue_(std::move(queue)) {
    // Idle time counts from construction until the first send completes.
    lastProgress_ = uptime();
}

double Relay::uptime() const { return queue_->clock()->uptime(); }

// For a wireless connection that may be not yet started, on its way or ready. The relay must
// already be shared, and closed should be set before, since this call can finish it.
void Relay::start() {
    ZD_PRECONDITION(queue_->isCurrent(), "a relay is used off the bridge's queue");
    std::weak_ptr<Relay> weak = weak_from_this();
    auto changed = [weak](ConnectionState state) {
        auto self = weak.lock();
        if (!self || self->ended_) return;
        if (state == ConnectionState::ready) {
            // Checked before the local connection exists, so nothing from a rejected peer reaches
            // the Mac's screen sharing.
            if (!WTS::negotiatedSecurely(*self->wireless_)) {
                self->finish(RelayEnd::tlsRejected);
                return;
            }
            output::writeEvent("wireless_tls_ready", {{"interfaces", interfacesOf(*self->wireless_)}});
            self->startLocal();
        } else if (endedState(state)) {
            self->finish(RelayEnd::wirelessStreamEnded);
        }
    };
    // Installed before the start so that no change of state is missed.
    wireless_->setStateHandler([changed](ConnectionState state, const std::optional<NetError>&) { changed(state); });
    armSetupTimeout();
    if (!wireless_->isStarted()) {
        wireless_->start(*queue_);
    } else if (wireless_->state() == ConnectionState::ready) {
        changed(ConnectionState::ready);
    }
}

// For a wireless connection that is already up: it is neither started nor has its negotiation
// checked here, so both are up to the caller.
void Relay::startReady() {
    ZD_PRECONDITION(queue_->isCurrent(), "a relay is used off the bridge's queue");
    output::writeEvent("handoff.data_ready", {{"id", id_.string()}, {"interfaces", interfacesOf(*wireless_)}});
    std::weak_ptr<Relay> weak = weak_from_this();
    wireless_->setStateHandler([weak](ConnectionState state, const std::optional<NetError>&) {
        auto self = weak.lock();
        if (self && !self->ended_ && endedState(state)) self->finish(RelayEnd::wirelessStreamEnded);
    });
    startLocal();
    armSetupTimeout();
}

void Relay::armSetupTimeout() {
    // Armed once and never cancelled: an ended relay ignores it.
    queue_->after(setupTimeout, [weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self || self->ended_) return;
        // The local side becomes ready last, so its state alone tells whether the whole set-up is
        // done, a wireless handshake that hangs included.
        if (!self->local_ || self->local_->state() != ConnectionState::ready) self->finish(RelayEnd::setupTimeout);
    });
}

void Relay::startLocal() {
    shared::net::TcpOptions tcp;
    tcp.noDelay = true;
    // The set-up time-out governs: a refused connect waits for it like an unanswered one.
    tcp.connectionTimeout = 0;
    local_ = Connection::make(shared::net::Endpoint{std::string(screenSharingHost), screenSharingPort},
                              shared::net::Parameters::plainTcp(tcp));
    // The relay owns this connection, so a strong pointer in its handler would keep both alive in
    // a circle.
    std::weak_ptr<Relay> weak = weak_from_this();
    local_->setStateHandler([weak](ConnectionState state, const std::optional<NetError>&) {
        auto self = weak.lock();
        if (!self || self->ended_) return;
        if (state == ConnectionState::ready) {
            self->localReady();
        } else if (endedState(state)) {
            self->finish(RelayEnd::localStreamEnded);
        }
    });
    local_->start(*queue_);
}

void Relay::localReady() {
    output::writeEvent("rfb_relay_ready");
    // The flags are looked at again after each pump, so that no timer starts on a relay that has
    // ended or been retained.
    if (!retainingLocal_) pump(false);
    if (!ended_ && !retainingLocal_) pump(true);
    if (ended_ || retainingLocal_) return;
    std::weak_ptr<Relay> weak = weak_from_this();
    idleTimer_ = RepeatingTimer(*queue_, idleCheckInterval, idleCheckInterval, [weak] {
        auto self = weak.lock();
        // A send completed in either direction counts as progress, so one busy direction keeps a
        // silent one open.
        if (self && !self->ended_ && self->uptime() - self->lastProgress_ >= idleLimit) self->finish(RelayEnd::idleTimeout);
    });
    startSamples();
}

// Asks for one chunk; the next read is asked for only in sent(), once this chunk has gone out. A
// slow receiver thus slows its sender, and each direction holds at most maximumRead bytes.
void Relay::pump(bool towardsIPad) {
    const auto& source = towardsIPad ? local_ : wireless_;
    source->receive(1, maximumRead, [weak = weak_from_this(), towardsIPad](shared::net::Received r) {
        auto self = weak.lock();
        // While retained, a chunk that still arrives is dropped and no further read follows.
        if (!self || self->ended_ || self->retainingLocal_) return;
        self->received(std::move(r), towardsIPad);
    });
}

// No data means the stream is over. Data that comes with the end-of-stream mark is still sent
// first, and the relay finishes in sent().
void Relay::received(shared::net::Received r, bool towardsIPad) {
    if (r.error || !r.data || r.data->empty()) {
        finish(RelayEnd::streamEOF);
        return;
    }
    // Only the first chunk from the iPad is examined, before any of it is forwarded; later chunks
    // may contain such bytes freely.
    if (!towardsIPad && !checkedFirstClientData_) {
        checkedFirstClientData_ = true;
        if (shared::DeviceProof::looksLikeProofPrefix(*r.data)) {
            finish(RelayEnd::duplicateProof);
            return;
        }
    }
    const double sendStart = uptime();
    const std::size_t size = r.data->size();
    if (towardsIPad) {
        // Set before the callback, so that whoever asks from there already sees these bytes as
        // pending.
        pendingToIPad_ = size;
        if (onServerBytes) onServerBytes();
        // The callback may have finished the relay.
        if (ended_) return;
    }
    const auto& destination = towardsIPad ? wireless_ : local_;
    destination->send(std::move(*r.data), [weak = weak_from_this(), towardsIPad, size, sendStart,
                                           endOfStream = r.isComplete](const std::optional<NetError>& error) {
        auto self = weak.lock();
        if (!self || self->ended_ || self->retainingLocal_) return;
        self->sent(error, towardsIPad, size, sendStart, endOfStream);
    });
}

// Bytes are counted only here, so the totals leave out a chunk whose send failed.
void Relay::sent(const std::optional<NetError>& error, bool towardsIPad, std::size_t size, double sendStart,
                 bool endOfStream) {
    if (error) {
        finish(RelayEnd::sendFailed);
        return;
    }
    if (towardsIPad) {
        bytesToIPad_ += static_cast<std::int64_t>(size);
        // Cleared before onProgress, so a callback that asks whether anything is pending gets the
        // state after this send.
        pendingToIPad_ = 0;
    } else {
        bytesToMac_ += static_cast<std::int64_t>(size);
    }
    if (onProgress) onProgress(bytesToIPad_, bytesToMac_);
    const double now = uptime();
    // A send begun at 10.000 s and completed at 10.012 s counts as 12 ms. Only the direction to
    // the iPad is measured.
    if (towardsIPad) peakSendCompletionMilliseconds_ = std::max(peakSendCompletionMilliseconds_, (now - sendStart) * 1000);
    lastProgress_ = now;
    if (endOfStream) {
        finish(RelayEnd::streamComplete);
        return;
    }
    // onProgress may have finished or retained the relay; pumping on would then read from a side
    // no longer in use.
    if (!ended_ && !retainingLocal_) pump(towardsIPad);
}

void Relay::startSamples() {
    pendingReport_ = shared::net::PendingDataTransferReport::start(wireless_, uptime());
    performanceTimer_ = RepeatingTimer(*queue_, sampleInterval, sampleInterval, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->sampleFired();
    });
}

// Closes one measuring interval and opens the next in the same step, so the peak and the report
// start over together.
void Relay::sampleFired() {
    if (ended_ || !pendingReport_) return;
    const int sample = ++performanceSamples_;
    const double peak = peakSendCompletionMilliseconds_;
    peakSendCompletionMilliseconds_ = 0;
    auto previous = std::move(*pendingReport_);
    // The sample numbered sampleLimit is still reported but opens no new interval, and the timer
    // stops.
    if (sample < sampleLimit) {
        pendingReport_ = shared::net::PendingDataTransferReport::start(wireless_, uptime());
    } else {
        performanceTimer_.cancel();
        pendingReport_.reset();
    }
    // The old report and its peak travel by value, because the members already belong to the next
    // interval. A relay that ends before this job runs writes no sample.
    queue_->async([weak = weak_from_this(), previous = std::move(previous), sample, peak] {
        auto self = weak.lock();
        if (!self || self->ended_) return;
        const auto report = previous.collect(self->uptime());
        Json paths = Json::array();
        for (const auto& path : report.paths) paths.push_back(pathObject(path));
        output::writeEvent("tcp_path_sample", {{"sample", sample},
                                               {"durationSeconds", report.durationSeconds},
                                               {"paths", std::move(paths)},
                                               {"peakSendCompletionMilliseconds", peak}});
    });
}

void Relay::cancelTimers() {
    idleTimer_.cancel();
    performanceTimer_.cancel();
    pendingReport_.reset();
}

// Does nothing while a chunk to the iPad is unsent, because dropping the wireless side would lose
// it. Afterwards the local connection stays open but unread, and ended_ stays false so that a
// later finish() still closes it.
void Relay::retainPausedLocal() {
    ZD_PRECONDITION(queue_->isCurrent(), "a relay is used off the bridge's queue");
    if (ended_ || retainingLocal_ || pendingToIPad_ != 0) return;
    retainingLocal_ = true;
    cancelTimers();
    // The handler goes first, or this cancel would come back as the wireless stream ending and
    // finish the relay.
    wireless_->setStateHandler(nullptr);
    wireless_->cancel();
    output::writeEvent("handoff.local_session_retained");
}

// The first reason wins; later calls return without effect. The reason also serves as the name of
// the event written with the totals.
void Relay::finish(std::string_view reason) {
    ZD_PRECONDITION(queue_->isCurrent(), "a relay is used off the bridge's queue");
    if (ended_) return;
    // Set before anything is torn down, so callbacks set off by the cancels find the relay ended.
    ended_ = true;
    // The closed callback may drop the owner's last reference; this one keeps the relay alive
    // until the function returns.
    auto keep = shared_from_this();
    cancelTimers();
    wireless_->setStateHandler(nullptr);
    if (local_) local_->setStateHandler(nullptr);
    wireless_->cancel();
    if (local_) local_->cancel();
    output::writeEvent(reason, {{"bytesToIPad", bytesToIPad_}, {"bytesToMac", bytesToMac_}});
    // Moved out before the call, so it runs at most once and what it captured is released with it.
    auto done = std::move(closed);
    closed = nullptr;
    if (done) done();
}

}  // namespace zd::wireless
