// The USB side of the video service: the loopback pipes into usbmuxd and the credential trial that
// dials the bound iPad through them whenever no session runs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "Shared/Links/USBBinding.hpp"
#include "Shared/Links/USBMux.hpp"
#include "Shared/Links/USBRelay.hpp"
#include "Shared/Pairing/PairingRegistryStore.hpp"
#include "Shared/Trust/WirelessTransportSecurity.hpp"
#include "Support/Clock.hpp"
#include "zendrift-video/Service/VideoService.hpp"

namespace zd::video {

using shared::PerDeviceUSBTrial;
namespace USBMux = shared::USBMux;

// Pipes

USBPipe::USBPipe(Settings settings) : settings_(std::move(settings)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A constructor that throws gets no destructor call, so this helper closes the socket itself
    // before it hands back the error to throw.
    const auto unavailable = [this] {
        if (listener_ >= 0) ::close(listener_);
        listener_ = -1;
        return USBMux::MuxError(shared::MuxErrorCase::unavailable);
    };
    if (listener_ < 0) throw unavailable();
    const int on = 1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(settings_.localPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // SO_REUSEADDR lets a restarted service bind the port while connections of the previous run
    // are still in TIME_WAIT. Binding to the loopback address keeps the port reachable from this
    // machine alone.
    if (::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 1) != 0)
        throw unavailable();
    // The thread starts last, when the socket is already listening, so a failed step leaves no
    // thread to join.
    thread_ = std::thread([this] { serve(); });
}

USBPipe::~USBPipe() {
    // The thread has to be joined before the close; otherwise it could accept on a descriptor
    // number already reused for something else.
    stop();
    ::close(listener_);
}

void USBPipe::stop() {
    // The flag is set before the shutdown so that the woken thread finds it. A second call, such
    // as the destructor's after the service's own stop, finds the thread already joined. The
    // pipe's own thread must not call this, as it would join itself.
    stopping_ = true;
    // Wakes the accept; a relay in progress sees the flag within a poll interval.
    ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
}

void USBPipe::serve() {
    // Connections are relayed one after another on this thread, so a second client waits in the
    // listen queue until the first relay ends.
    while (!stopping_) {
        const int local = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (local < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // A client accepted just as the pipe stops is closed without dialling the device.
        if (stopping_) {
            ::close(local);
            return;
        }
        relay(local);
        ::close(local);
    }
}

// The job file is read at most once a second, while the stop flag is looked at on each call. After
// a read at uptime 100.0, a call at 100.4 returns true without reading and one at 101.0 reads
// again. A binding that has vanished compares unequal and gives false.
bool USBPipe::stillBound(const std::string& binding, double& nextCheck) const {
    if (stopping_) return false;
    const double now = systemClock()->uptime();
    if (now < nextCheck) return true;
    nextCheck = now + 1;
    return shared::USBBinding::read(settings_.usbJob) == binding;
}

void USBPipe::relay(int local) {
    const auto binding = shared::USBBinding::read(settings_.usbJob);
    if (!binding) return;
    const auto socket = settings_.muxSocket.string();
    int device = -1;
    try {
        for (const auto& attached : USBMux::list(socket)) {
            // The attached device's identifier is normalized before the comparison, because the
            // binding is compared as it was read.
            if (USBMux::normalized(attached.id) != *binding) continue;
            device = USBMux::connectDevice(attached.deviceID, settings_.devicePort, socket);
            break;
        }
    } catch (const std::exception&) {
        return;
    }
    // Still -1 when the bound device is not attached. Returning is enough, since serve closes the
    // local end.
    if (device < 0) return;
    // Starting from 0 makes the first call read the binding again, which catches a change made
    // while the device was being dialled.
    double nextCheck = 0;
    shared::USBRelay::relay(local, device, [&] { return stillBound(*binding, nextCheck); });
    ::close(device);
}

// The trial

std::optional<std::string> VideoService::boundUSB() const { return shared::USBBinding::read(settings_.paths.usbJob); }

shared::PerDeviceWire::CredentialSegments VideoService::usbSegments() const {
    const auto registry = listenerSet_->currentRegistry();
    if (!registry) return {};
    const auto now = queue_->clock()->wall();
    const auto seen = shared::PairingRegistryStore(settings_.paths.registryDirectory).readAllSeen(registry, now);
    return shared::PerDeviceUSB::credentialSegments(*registry, seen);
}

void VideoService::resetUSBTrial() {
    // The attempt is dropped before the admission is cancelled, so a failure reported for a
    // cancelled stream matches nothing and is ignored by usbAttemptFailed. The zero lets the next
    // tick dial at once.
    usbTrial_.reset();
    usbAttempt_.reset();
    usbTrialFingerprint_.clear();
    usbAdmission_->cancelAll();
    nextUSBTrial_ = 0;
}

void VideoService::usbTick() {
    const auto binding = boundUSB();
    // A new, changed or removed binding also ends the running session, but only if that session
    // came over USB; a Wi-Fi peer stays.
    if (binding != currentUSB_) {
        currentUSB_ = binding;
        resetUSBTrial();
        usbExhaustion_.reset();
        if (peerUSBID_) closePeer();
    }
    const auto registry = listenerSet_->currentRegistry();
    if (registry != lastUSBRegistry_) {
        lastUSBRegistry_ = registry;
        resetUSBTrial();
    }
    const double now = queue_->clock()->uptime();
    if (!binding || !slotOpen() || usbAdmission_->pendingCount() > 0 || now < nextUSBTrial_) return;
    // The delay is set before dialling, so a trial that fails at once still waits for it. A reset
    // of the trial clears it.
    nextUSBTrial_ = now + usbRetryDelay;
    usbAttempt_.reset();
    const auto segments = usbSegments();
    usbTrialFingerprint_ = shared::USBExhaustionLog::fingerprint(segments.modern, segments.legacy);
    usbTrial_.emplace(segments);
    startNextUSBAttempt(*binding);
}

void VideoService::usbRegistryChanged(const std::optional<shared::PairingRegistry>& registry) {
    // Remembering the registry here keeps the next usbTick from taking the same change for a new
    // one and resetting the trial twice.
    lastUSBRegistry_ = registry;
    resetUSBTrial();
}

void VideoService::startNextUSBAttempt(const std::string& binding) {
    // Checked again because this also runs after each failed credential, by which time a Wi-Fi
    // peer may have filled the slot or the binding may have changed.
    if (currentUSB_ != binding || !slotOpen() || usbAdmission_->pendingCount() > 0 || !usbTrial_) return;
    const auto credential = usbTrial_->current();
    if (!credential) return;
    const bool legacy = usbTrial_->segment() == PerDeviceUSBTrial::Segment::legacy;
    // Both ports belong to this service's own pipes on the loopback address; the pipe that listens
    // there carries the bytes on to the iPad.
    const auto port = legacy ? shared::PerDeviceWire::legacyUSBPipe : shared::PerDeviceWire::usbPipe;
    std::shared_ptr<Connection> stream;
    try {
        stream = Connection::make(
            shared::net::Endpoint{"127.0.0.1", port},
            shared::WirelessTransportSecurity::clientParameters(credential->identity, credential->key,
                                                                shared::net::ServiceClass::interactiveVideo));
    } catch (const std::exception&) {
        // A credential no TLS link can be built from fails like any other dial.
        return finishUSBOutcome(PerDeviceUSBTrial::Outcome::failed);
    }
    // Stored before the admission gets the stream, since its callbacks recognise the attempt by
    // comparing stream pointers.
    usbAttempt_ = USBAttempt{stream, binding, *credential, legacy};
    usbAdmission_->accept(std::move(stream));
}

void VideoService::usbAttemptFailed(const std::shared_ptr<Connection>& stream,
                                    const std::optional<shared::net::NetError>& error) {
    // A late failure of an earlier stream must not count against the credential being tried now.
    if (!usbAttempt_ || usbAttempt_->stream != stream) return;
    const auto outcome = error && shared::WirelessTransportSecurity::isUnknownIdentity(*error)
                             ? PerDeviceUSBTrial::Outcome::unknownIdentity
                             : PerDeviceUSBTrial::Outcome::failed;
    finishUSBOutcome(outcome);
}

void VideoService::finishUSBOutcome(PerDeviceUSBTrial::Outcome outcome) {
    // Cleared first, because startNextUSBAttempt below may put the next attempt in its place.
    usbAttempt_.reset();
    if (!usbTrial_) return;
    using Kind = PerDeviceUSBTrial::Decision::Kind;
    const auto decision = usbTrial_->record(outcome);
    switch (decision.kind) {
    case Kind::tryNext:
    case Kind::tryLegacy:
        if (currentUSB_) startNextUSBAttempt(*currentUSB_);
        return;
    case Kind::stop:
        usbTrial_.reset();
        return;
    case Kind::exhausted: {
        // Moved out so the trial can be cleared and its credential count still reported.
        const auto trial = std::move(*usbTrial_);
        usbTrial_.reset();
        recordUSBExhausted(trial);
        return;
    }
    }
}

void VideoService::recordUSBExhausted(const PerDeviceUSBTrial& trial) {
    if (usbExhaustion_.shouldLog(currentUSB_.value_or(""), usbTrialFingerprint_))
        event(std::string(shared::PerDeviceUSB::exhaustedEvent), {{"count", trial.count()}});
}

bool VideoService::usbStillCurrent(const USBAttempt& attempt) const {
    // The job file is read afresh, because currentUSB_ is only as recent as the last tick. The
    // credential must also still stand in the current registry.
    const auto fresh = boundUSB();
    return fresh == attempt.binding && currentUSB_ == attempt.binding &&
           shared::PerDeviceUSB::isStillCurrent(attempt.credential.identity, attempt.credential.key,
                                                attempt.credential.legacy, attempt.binding, fresh,
                                                listenerSet_->currentRegistry());
}

void VideoService::usbAttemptReady(const std::shared_ptr<Connection>& stream) {
    auto attempt = std::exchange(usbAttempt_, std::nullopt);
    if (!attempt || attempt->stream != stream) {
        stream->cancel();
        return;
    }
    // The handshake took time, so the slot, the binding and the credential are checked again
    // before the link is used.
    if (!slotOpen() || !usbStillCurrent(*attempt)) {
        stream->cancel();
        return;
    }
    std::weak_ptr<Connection> weakStream = stream;
    // The stream is registered before attach, which looks up the identity by this token and
    // refuses a token without one. The cancel action holds the stream weakly, so registration does
    // not keep it alive.
    const Token token = listenerSet_->registerConnection(attempt->credential.identity, stream, [weakStream] {
        if (auto s = weakStream.lock()) s->cancel();
    });
    if (!attempt->credential.legacy) listenerSet_->recordSeen(attempt->credential.identity);
    // A working link ends the search, and clearing the exhaustion log lets a later failed round be
    // reported again.
    usbTrial_.reset();
    usbExhaustion_.reset();

    const bool legacy = attempt->credential.legacy;
    std::weak_ptr<VideoService> weakSelf = weak();
    // Attach may have to wait for an older peer to yield, so it runs this check again at that
    // point. It keeps its own copy of the attempt, as the member is already empty.
    auto check = [weakSelf, attempt = *attempt] {
        auto self = weakSelf.lock();
        return self && self->usbStillCurrent(attempt);
    };
    attach({stream, attempt->binding, legacy ? std::nullopt : std::optional<std::string>(attempt->credential.identity),
            legacy ? shared::IPadConnectionLease::Identity::legacy : shared::IPadConnectionLease::Identity::device,
            token, std::move(check)});
}

}  // namespace zd::video
