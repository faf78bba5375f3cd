/*
 * Runs the video service around a single peer slot. Streams from legacy Wi-Fi, per-device Wi-Fi
 * and the USB trial meet in attach, which fills the slot or first asks the present peer to yield.
 * Each stream travels with a listener-set token, which is given back when the stream is refused or
 * its peer closes without handing its session off. The service's state belongs to one queue, and
 * its callbacks hold the service weakly, so late ones do nothing or cancel their stream. Two
 * timers that rearm themselves drive the USB trial and the exit watch, while serveVideo keeps the
 * main thread waiting for the end.
 */
#include "zendrift-video/Service/VideoService.hpp"

#include <unistd.h>

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/signal_set.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "Platform/Paths.hpp"
#include "Shared/Video/VideoWire.hpp"
#include "Support/Output.hpp"
#include "Support/Runtime.hpp"
#include "Support/SafeFile.hpp"
#include "Support/Signals.hpp"

namespace zd::video {

namespace fs = std::filesystem;
using shared::PerDeviceListenerSet;

VideoServicePaths VideoServicePaths::standard() {
    VideoServicePaths paths;
    paths.pairingURL = systemApplicationSupportDirectory() / "Zendrift Wireless" / "pairing.json";
    paths.registryDirectory = paths.pairingURL.parent_path() / "devices";
    paths.usbJob = systemJobDirectory() / "studio.halvek.zendrift.usb-bridge.plist";
    paths.muxSocket = systemRoot() / "var" / "run" / "usbmuxd";
    return paths;
}

std::shared_ptr<VideoService> VideoService::make(Settings settings) {
    // Shared ownership is required, since the callbacks rely on weak references to the service.
    // Those do not work inside the constructor, so the callbacks are set in start.
    return std::shared_ptr<VideoService>(new VideoService(std::move(settings)));
}

VideoService::VideoService(Settings settings) : settings_(std::move(settings)), queue_(settings_.queue) {
    // Remembered for exitWatch: when the parent ends, the system gives this process another one
    // and the number changes.
    ownerPID_ = settings_.parentProcess();
    // With the per-device listener's gate, the pools of connections that have shown no key yet
    // hold at most 896: within the 1,024 descriptors of the desktop default, which the service
    // keeps, as the screen-sharing client's library waits on its socket with select().
    wirelessAdmission_ = shared::SecureConnectionAdmission::make(*queue_, admissionLimit, admissionTimeout);
    // One place is enough, as the USB trial dials a single credential at a time.
    usbAdmission_ = shared::SecureConnectionAdmission::make(*queue_, 1, admissionTimeout);
}

VideoService::~VideoService() {
    usbTimer_.cancel();
    exitTimer_.cancel();
    // Destroying the pipes joins their threads, so this can wait for a relay to notice the stop.
    pipes_.clear();
}

void VideoService::event(const std::string& name, const Json& fields) { output::writeEvent(name, fields); }

bool VideoService::start() {
    ZD_PRECONDITION(queue_->isCurrent() && !started_, "the video service starts once, on its queue");
    started_ = true;
    // False means that the pairing file could not be read or decoded, or that a pipe could not
    // take its port. Neither the listener set nor the timers exist then, and stop copes with that
    // state.
    try {
        pairing_ = shared::WirelessPairing::decode(
            files::readFile(settings_.paths.pairingURL, shared::WirelessPairing::maximumBytes));
    } catch (const std::exception&) {
        return false;
    }

    // The admission may report after the service is gone. A ready stream would then have no owner
    // to end it, so it is cancelled; a failed one needs nothing more.
    wirelessAdmission_->onReady = [weak = weak()](std::shared_ptr<Connection> stream) {
        if (auto self = weak.lock()) self->legacyReady(stream);
        else stream->cancel();
    };
    wirelessAdmission_->onFailed = [weak = weak()](std::shared_ptr<Connection> stream,
                                                   const std::optional<shared::net::NetError>&) {
        if (auto self = weak.lock()) self->legacyFailed(stream);
    };
    usbAdmission_->onReady = [weak = weak()](std::shared_ptr<Connection> stream) {
        if (auto self = weak.lock()) self->usbAttemptReady(stream);
        else stream->cancel();
    };
    usbAdmission_->onFailed = [weak = weak()](std::shared_ptr<Connection> stream,
                                              const std::optional<shared::net::NetError>& error) {
        if (auto self = weak.lock()) self->usbAttemptFailed(stream, error);
    };

    // The pipes first: a taken port ends the start before the listeners have said anything.
    try {
        // Each pair joins a loopback port to the device port it leads to. The USB trial dials
        // these same loopback ports.
        for (const auto& [local, device] :
             {std::pair{shared::PerDeviceWire::legacyUSBPipe, shared::PerDeviceWire::legacyUSBPort},
              std::pair{shared::PerDeviceWire::usbPipe, shared::PerDeviceWire::usbPort}}) {
            pipes_.push_back(std::make_unique<USBPipe>(USBPipe::Settings{
                .localPort = local,
                .devicePort = device,
                .usbJob = settings_.paths.usbJob,
                .muxSocket = settings_.paths.muxSocket,
            }));
        }
    } catch (const std::exception&) {
        return false;
    }

    const auto listener = [](shared::net::Port port, std::string name) {
        return PerDeviceListenerSet::ListenerConfiguration{.port = port,
                                                           .bonjourName = std::move(name),
                                                           .serviceType = std::string(shared::VideoWire::serviceType),
                                                           .serviceClass = shared::net::ServiceClass::interactiveVideo,
                                                           .requiredLocalEndpoint = std::nullopt};
    };
    // The handlers below are stored in the listener set, which the service owns; a strong
    // reference in them would form a cycle and keep both alive.
    std::weak_ptr<VideoService> weak = weak_from_this();
    listenerSet_ = PerDeviceListenerSet::make(PerDeviceListenerSet::Settings{
        .queue = queue_,
        .registryDirectory = settings_.paths.registryDirectory,
        .legacyPairingURL = settings_.paths.pairingURL,
        .serviceName = std::string(videoServiceName),
        .expectedMacID = pairing_.id,
        .legacyListener = listener(shared::VideoWire::port, shared::VideoWire::serviceName(pairing_.id)),
        .deviceListener = listener(shared::PerDeviceWire::videoPort, shared::VideoWire::perDeviceServiceName(pairing_.id)),
        .admissionLimit = admissionLimit,
        .admissionTimeout = admissionTimeout,
        .now = [queue = queue_] { return queue->clock()->wall(); },
        .onLegacyConnection =
            [weak](std::shared_ptr<Connection> stream, Token token) {
                if (auto self = weak.lock()) self->acceptLegacy(std::move(stream), token);
                else stream->cancel();
            },
        .onDeviceConnection =
            [weak](std::shared_ptr<Connection> stream, const std::string& deviceID, Token token) {
                if (auto self = weak.lock()) self->acceptDevice(std::move(stream), deviceID, token);
                else stream->cancel();
            },
        .onEvent = [](const std::string& name, const Json& fields) { event(name, fields); },
        .onRegistryChange =
            [weak](const std::optional<shared::PairingRegistry>&, const std::optional<shared::PairingRegistry>& now) {
                if (auto self = weak.lock()) self->usbRegistryChanged(now);
            },
        .discovery = settings_.discovery,
    });
    // Started only after listenerSet_ is assigned, because the handlers reach back to the set
    // through that member.
    listenerSet_->start();

    // The timers come last, since the USB tick uses the listener set without checking that it
    // exists.
    armUSBTick();
    armExitWatch();
    return true;
}

void VideoService::armUSBTick() {
    // The timer fires once and is set again after the tick, so a slow tick delays the next one
    // instead of overlapping it.
    usbTimer_ = queue_->after(usbTickInterval, [weak = weak()] {
        auto self = weak.lock();
        if (!self || self->leaving_) return;
        self->usbTick();
        self->armUSBTick();
    });
}

void VideoService::armExitWatch() {
    exitTimer_ = queue_->after(exitWatchInterval, [weak = weak()] {
        auto self = weak.lock();
        if (!self || self->leaving_) return;
        self->exitWatch();
        // The watch may just have called leave, which returns when an exit handler is set;
        // rearming then would undo the cancelled timer.
        if (!self->leaving_) self->armExitWatch();
    });
}

std::size_t VideoService::pendingLegacyStreams() const { return wirelessAdmission_->pendingCount(); }

// Wi-Fi

bool VideoService::slotOpen() const { return !peer_ || peer_->yieldsToNewConnection(); }

void VideoService::acceptLegacy(std::shared_ptr<Connection> stream, Token token) {
    // With a busy slot the stream is turned away before it takes a place in the admission.
    if (!slotOpen()) {
        listenerSet_->unregister(token);
        stream->cancel();
        return;
    }
    // Stored before the admission gets the stream, so that either outcome finds the token. The key
    // is the stream's address, and legacyReady and legacyFailed erase it so that a later stream at
    // the same address cannot inherit an old token.
    legacyTokens_[stream.get()] = token;
    wirelessAdmission_->accept(std::move(stream));
}

void VideoService::legacyReady(const std::shared_ptr<Connection>& stream) {
    const auto found = legacyTokens_.find(stream.get());
    if (found == legacyTokens_.end()) {
        stream->cancel();
        return;
    }
    const Token token = found->second;
    legacyTokens_.erase(found);
    // A legacy stream carries no USB binding, no device ID and no extra check.
    attach({stream, std::nullopt, std::nullopt, shared::IPadConnectionLease::Identity::legacy, token, nullptr});
}

void VideoService::legacyFailed(const std::shared_ptr<Connection>& stream) {
    const auto found = legacyTokens_.find(stream.get());
    if (found == legacyTokens_.end()) return;
    const Token token = found->second;
    legacyTokens_.erase(found);
    // The token is given back here because no peer was made whose closing would do it.
    listenerSet_->unregister(token);
}

void VideoService::acceptDevice(std::shared_ptr<Connection> stream, const std::string& deviceID, Token token) {
    if (!slotOpen()) {
        listenerSet_->unregister(token);
        stream->cancel();
        return;
    }
    // Per-device streams arrive with their device ID known, so they skip the admission that legacy
    // streams pass through.
    attach({std::move(stream), std::nullopt, deviceID, shared::IPadConnectionLease::Identity::device, token, nullptr});
}

void VideoService::refuse(const Attachment& attachment) {
    listenerSet_->unregister(attachment.token);
    attachment.stream->cancel();
}

void VideoService::attach(Attachment attachment) {
    // The registration may have been revoked since the stream was accepted, and a USB stream may
    // have lost its binding; either way it is refused before it can disturb the present peer.
    const auto identity = listenerSet_->identity(attachment.token);
    if (!identity || (attachment.revalidate && !attachment.revalidate())) return refuse(attachment);
    if (peer_) {
        if (!peer_->yieldsToNewConnection()) return refuse(attachment);
        // The old peer chooses when to give way, so the new stream is parked in this callback. If
        // the service is gone by then, the stream is cancelled.
        peer_->yieldToNewConnection([weak = weak(), attachment]() mutable {
            if (auto self = weak.lock()) self->attachAfterYield(std::move(attachment));
            else attachment.stream->cancel();
        });
        return;
    }

    const Token token = attachment.token;
    std::weak_ptr<VideoService> weakSelf = weak();
    // Until now a revocation cancelled the stream. From here on it closes the whole peer and ends
    // the paused Sidecar sessions of the same identity. If the token can no longer be changed, the
    // stream is refused.
    const bool installed = listenerSet_->replaceCancel(token, [weakSelf, identity = *identity] {
        auto self = weakSelf.lock();
        if (!self) return;
        self->closePeer();
        self->sidecarSessions_.end(identity, "revoked");
    });
    if (!installed) return refuse(attachment);

    auto peer = VideoPeer::make(videoPeerStream(attachment.stream), queue_, attachment.deviceID,
                                attachment.leaseIdentity, settings_.peerServices());
    peer_ = peer;
    // Lets usbTick see whether this peer depends on the USB binding; it is empty for Wi-Fi.
    peerUSBID_ = attachment.usbID;

    std::weak_ptr<PerDeviceListenerSet> weakSet = listenerSet_;
    // Gives the peer a way to replace the revocation action or release the token without holding
    // the listener set. The set is referenced weakly, so a token that outlives it reports false
    // and does nothing.
    peer->handoffToken = std::make_shared<HandoffRevocationToken>(
        *identity,
        [weakSet, token](HandoffRevocationToken::Cancel cancel) {
            const auto set = weakSet.lock();
            return set && set->replaceCancel(token, std::move(cancel));
        },
        [weakSet, token] {
            if (const auto set = weakSet.lock()) set->unregister(token);
        });
    peer->onTakeover = [weakSelf] {
        if (auto self = weakSelf.lock()) self->sidecarSessions_.endAll("takeover");
    };
    peer->onSidecarSession = [weakSelf](std::shared_ptr<PausedSidecarSession> session) {
        auto self = weakSelf.lock();
        if (!self || !session) return;
        std::weak_ptr<PausedSidecarSession> weakSession = session;
        // The session owns this handler, so a strong reference to itself in it would keep the
        // session alive for good.
        session->onEnded = [weakSelf, weakSession] {
            auto s = weakSelf.lock();
            auto held = weakSession.lock();
            if (s && held) s->sidecarSessions_.ended(held);
        };
        session->onActivated = [weakSelf, weakSession] {
            auto s = weakSelf.lock();
            auto held = weakSession.lock();
            if (s && held) s->sidecarSessions_.activated(held);
        };
        // Offered after its handlers are in place, so an end or activation during the offer is not
        // missed.
        self->sidecarSessions_.offer(std::move(session));
    };
    std::weak_ptr<VideoPeer> weakPeer = peer;
    peer->onClosed = [weakSelf, weakPeer, token] {
        auto self = weakSelf.lock();
        if (!self) return;
        const auto closed = weakPeer.lock();
        // Only the peer that still holds the slot may clear it; a late close from an earlier peer
        // leaves its successor alone.
        if (self->peer_ == closed) {
            self->peer_.reset();
            self->peerUSBID_.reset();
        }
        // After a hand-off the token stays registered, so the session that lives on can still be
        // revoked.
        if (!closed || !closed->didHandOffSession()) self->listenerSet_->unregister(token);
    };
    // The last step, so that whatever the peer reports from the start finds its callbacks set.
    peer->start(true);
}

void VideoService::attachAfterYield(Attachment attachment) {
    // Time has passed while the old peer yielded, so the registration, the extra check and the
    // slot are all looked at again.
    if (!listenerSet_->identity(attachment.token) || (attachment.revalidate && !attachment.revalidate()) ||
        !slotOpen())
        return refuse(attachment);
    attach(std::move(attachment));
}

void VideoService::closePeer() {
    if (!peer_) return;
    // The local copy keeps the peer alive through its own close, whose onClosed clears peer_. The
    // session callback is removed first, so a closing peer cannot offer a new paused session.
    auto peer = peer_;
    peer->onSidecarSession = nullptr;
    peer->close();
}

// Exit watch

bool VideoService::pairingUnchanged() const {
    try {
        const auto now = shared::WirelessPairing::decode(
            files::readFile(settings_.paths.pairingURL, shared::WirelessPairing::maximumBytes));
        // Both the ID and the key must match. A file that is missing or cannot be decoded counts
        // as changed, through the catch below.
        return now.id == pairing_.id && now.key == pairing_.key;
    } catch (const std::exception&) {
        return false;
    }
}

void VideoService::exitWatch() {
    // The service lives as long as the parent that started it and the pairing it read at start;
    // losing either ends it with status 0.
    if (settings_.parentProcess() == ownerPID_ && pairingUnchanged()) return;
    closePeer();
    sidecarSessions_.endAll("exit");
    leave(0);
}

void VideoService::leave(int status) {
    leaving_ = true;
    usbTimer_.cancel();
    exitTimer_.cancel();
    // With an exit handler, leave returns and the handler's owner brings about the stop. Without
    // one the process ends here, and the flush is needed because _Exit does not write out buffered
    // output.
    if (settings_.exit) return settings_.exit(status);
    std::fflush(nullptr);
    // The pipes' threads may be in the middle of a relay: nothing is torn down under them.
    std::_Exit(status);
}

void VideoService::stop() {
    ZD_PRECONDITION(queue_->isCurrent(), "the video service stops on its queue");
    leaving_ = true;
    usbTimer_.cancel();
    exitTimer_.cancel();
    // The peer closes while the listener set is still in place, because its onClosed gives the
    // token back there.
    closePeer();
    sidecarSessions_.endAll("exit");
    usbAttempt_.reset();
    usbAdmission_->cancelAll();
    wirelessAdmission_->cancelAll();
    // Each stop joins the pipe's thread, so the queue is held until a relay in progress has
    // noticed the flag.
    for (auto& pipe : pipes_) pipe->stop();
    // The listeners' own ends come on the queue, and are drained with the runtime: nothing waits
    // for them.
    if (listenerSet_) listenerSet_->stop();
}

namespace {

// A signal of 0 means none arrived, and the status then counts.
struct Served {
    int status = 0;
    int signal = 0;
};

// Serves until a signal or the exit watch ends it; then the service stops on its queue, and the
// runtime ends its executors.
Served serveVideo(const fs::path& helper) {
    Runtime runtime;
    auto& main = runtime.mainContext();
    asio::signal_set signals(main, SIGTERM, SIGINT);
    auto queue = runtime.makeQueue(std::string(videoQueueLabel));
    // Without this guard main.run could return as soon as it had nothing queued; dropping it is
    // what lets the wait end.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> serving(main.get_executor());
    Served served;
    bool ending = false;
    std::shared_ptr<VideoService> service;
    // On the main thread, once.
    const auto end = [&] {
        // A signal and the exit watch can both ask for the end; the second request finds the flag
        // set and does nothing.
        if (std::exchange(ending, true)) return;
        signals.cancel();
        // The service must stop on its queue, while the guard belongs to the main thread, so the
        // work goes there and back. The guard falls only after the stop, which keeps the locals
        // captured by reference alive until then.
        queue->async([&] {
            service->stop();
            asio::post(main, [&] { serving.reset(); });
        });
    };
    service = VideoService::make({
        .queue = queue,
        .peerServices = [helper, executors = runtime.executors(), op = runtime.op()] {
            return VideoPeerServices::standard(helper, executors, op);
        },
        .exit = [&](int status) {
            // The service calls this on its queue, and end belongs to the main thread, hence the
            // post.
            asio::post(main, [&, status] {
                served.status = status;
                end();
            });
        },
    });
    queue->async([&] {
        const bool started = service->start();
        asio::post(main, [&, started] {
            // A signal may have come in while the service was starting; the end is then under way
            // and no start line is written.
            if (ending) return;
            if (started) return output::writeLine(videoStartLine);
            std::fwrite(videoStartFailure.data(), 1, videoStartFailure.size(), stderr);
            served.status = 1;
            end();
        });
    });
    signals.async_wait([&](const std::error_code& error, int number) {
        // When end cancels the signal set, this handler runs with an error and must not record a
        // signal.
        if (error) return;
        served.signal = number;
        end();
    });
    // The network thread serves; this one waits for the end.
    main.run();
    runtime.shutdown();
    return served;
}

}  // namespace

int runVideoService(const fs::path& helper) {
    const auto served = serveVideo(helper);
    if (served.signal == 0) return served.status;
    // No return follows, so this call is relied on to end the process.
    endBySignal(served.signal);
}

}  // namespace zd::video
