// The session's screen-sharing client and its frame pump: one captured frame waits, one is in
// flight between encoder and "ack", and the server is asked for the screen, and the framebuffer
// copied, only for a frame that will be encoded: when the pump is free, or while the frame in
// flight awaits its "ack".

#include <vector>

#include "Shared/Handoff/HandoffRecords.hpp"
#include "Shared/Trust/StartupTrust.hpp"
#include "Support/ByteOrder.hpp"
#include "Support/Output.hpp"
#include "VideoCore/RFBLiveness.hpp"
#include "VideoCore/VideoFrameCapture.hpp"
#include "VideoCore/VideoPeer.hpp"

namespace zd::video {

namespace {

std::string framesFlag(bool value) { return value ? "true" : "false"; }

std::string framesSize(std::int64_t w, std::int64_t h) { return std::to_string(w) + "x" + std::to_string(h); }

}  // namespace

bool VideoPeer::isCurrent(std::uint64_t connection) const { return rfb_ && rfb_->identity() == connection; }

void VideoPeer::connectRFB() {
    auto connection = services_.makeConnection();
    if (!connection) return fail("screen_sharing_ended");
    RFBLiveness::shared().track(*connection);
    const auto id = connection->identity();
    connection->setPointerPositionHandler([weak = weak(), queue = queue_, id](int x, int y) {
        queue->async([weak, id, x, y] {
            if (auto self = weak.lock()) self->pointerReported(id, x, y);
        });
    });
    connection->setPointerMessageSentHandler([weak = weak(), queue = queue_] {
        queue->async([weak] {
            if (auto self = weak.lock()) ++self->counters_.pointerWrites;
        });
    });
    rfb_ = connection;
    connection->setDelegate(weak_from_this());
    connection->connect();
}

void VideoPeer::connectionStateChanged(RFBConnection& connection, const RFBConnectionState& state) {
    if (state.status == RFBConnectionState::Status::disconnected) RFBLiveness::shared().markDown(connection);
    const auto id = connection.identity();
    onQueue([id, state](VideoPeer& self) { self.connectionStateOnQueue(id, state); });
}

void VideoPeer::connectionStateOnQueue(std::uint64_t connection, const RFBConnectionState& state) {
    if (!isCurrent(connection)) return;
    switch (state.status) {
    case RFBConnectionState::Status::connected:
        if (!authenticated_) connected();
        return;
    case RFBConnectionState::Status::disconnected:
        if (releasing_) {
            // The controller's release may end the server's session; that is no failure.
            RFBLiveness::shared().forget(*rfb_);
            rfb_->setDelegate({});
            rfb_.reset();
            return;
        }
        if (state.error && state.error->isAuthenticationRejection()) return fail("authentication_rejected");
        return fail("screen_sharing_ended");
    default:
        return;
    }
}

void VideoPeer::connected() {
    authenticated_ = true;
    output::writeLine("video peer=authenticated control_only=" + framesFlag(releaseControlOnly_) +
                      " passive=" + framesFlag(passivePrewarm_));
    if (!releaseControlOnly_) takeOver();
    if (closing()) return;
    publishConnectionLease(true);
    if (sameLocalAccount_ && !releaseControlOnly_) startLeaseTimer();
    sendAuthenticated();
    if (releaseControlOnly_) {
        if (rfb_) rfb_->pauseFramebufferUpdates([](bool) {});
        return;
    }
    sendCursorShape();
    schedulePointer();
    startNativeCursorSampling();
    pump();
}

void VideoPeer::sendAuthenticated() {
    shared::VideoControl m("authenticated");
    m.sidecarRoutingVersion = 1;
    m.ipadModeVersion = 1;
    if (releaseControlOnly_ && sameLocalAccount_) m.sidecarFastPathVersion = 1;
    if (sameLocalAccount_) {
        const auto status =
            shared::HandoffStore(services_.checks.controllerFolder).read<shared::HandoffControllerStatus>();
        if (status && shared::HandoffStore::fresh(status->updatedAt, wallNow()) && status->offlineSwitchVersion == 1)
            m.offlineSwitchVersion = 1;
    }
    std::optional<std::string> login;
    if (sameLocalAccount_) login = services_.account.shortName;
    m.startupTrust = shared::StartupTrust::local(login, services_.hostKeyDirectory);
    // Another account's iPad gets the host keys alone, not this Mac's login name.
    if (m.startupTrust && !sameLocalAccount_) m.startupTrust->loginAccount.reset();
    sendControl(m);
}

void VideoPeer::credentialRequested(RFBConnection& connection, RFBAuthenticationKind kind, RFBCredentialReply reply) {
    const auto id = connection.identity();
    auto shared = std::make_shared<RFBCredentialReply>(std::move(reply));
    auto self = weak().lock();
    if (!self) return (*shared)(std::nullopt);
    queue_->async([weak = weak(), id, kind, shared] {
        auto self = weak.lock();
        if (!self || self->closing() || !self->isCurrent(id) || kind != RFBAuthenticationKind::userPassword)
            return (*shared)(std::nullopt);
        // A replaced request is answered, so the library never waits on it.
        if (self->credentialReply_) std::exchange(self->credentialReply_, nullptr)(std::nullopt);
        self->credentialReply_ = std::move(*shared);
        self->sendControl(shared::VideoControl("credentials"));
    });
}

// The connection sends an update only when asked (askForUpdate): when the pump waits for one, and
// as the encoder finishes a frame, so that the update comes while the frame travels. While the
// pump waits or a frame travels, an update is copied as it arrives and replaces the copy waiting,
// so the encoder takes the newest at the ack without waiting for a copy; while a frame is being
// encoded an update (one that came unasked: the first, or after a resume) only marks the screen
// changed, and is copied once, as the encoder finishes.
void VideoPeer::framebufferUpdated(RFBConnection& connection, const RFBFramebuffer& framebuffer, RFBRect) {
    (void)connection;
    const auto now = FrameTrace::Time::clock::now();
    if (!shared::VideoFrameGeometry::make(framebuffer.width, framebuffer.height) || !framebuffer.pixels) {
        capture(framebuffer, now, 0);  // reports the size
        return;
    }
    bool copyNow = false;
    std::uint64_t generation = 0;
    {
        std::lock_guard guard(lock_);
        if (closing_) return;
        asked_ = false;
        copyNow = copyOnArrival_;
        generation = captureGeneration_;
        if (copyNow) {
            stale_ = false;
        } else if (!stale_) {
            stale_ = true;
            staleSince_ = now;
        }
    }
    if (copyNow && !capture(framebuffer, now, generation)) return;
    onQueue([](VideoPeer& self) {
        ++self.counters_.captures;
        self.pump();
    });
}

bool VideoPeer::capture(const RFBFramebuffer& framebuffer, FrameTrace::Time updated, std::uint64_t generation) {
    const auto geometry = shared::VideoFrameGeometry::make(framebuffer.width, framebuffer.height);
    if (!geometry || !framebuffer.pixels) {
        const auto size = framesSize(framebuffer.width, framebuffer.height);
        onQueue([size](VideoPeer& self) {
            output::writeLine("video capture rejected source=" + size);
            self.fail("unsupported_size");
        });
        return false;
    }
    if (closing()) return false;
    const std::size_t packedRow = static_cast<std::size_t>(framebuffer.width) * 4;
    const std::uint8_t* source = framebuffer.pixels;
    std::vector<std::uint8_t> packed;
    if (framebuffer.bytesPerRow != 0 && framebuffer.bytesPerRow < packedRow) {
        onQueue([](VideoPeer& self) { self.fail("capture_failed"); });
        return false;
    }
    if (framebuffer.bytesPerRow != 0 && framebuffer.bytesPerRow != packedRow) {
        packed.resize(packedRow * framebuffer.height);
        for (std::size_t y = 0; y < framebuffer.height; ++y)
            std::copy_n(framebuffer.pixels + y * framebuffer.bytesPerRow, packedRow, packed.data() + y * packedRow);
        source = packed.data();
    }
    const auto copyStart = FrameTrace::Time::clock::now();
    auto pixel = VideoFrameCapture::copy(source, *geometry);
    const auto copyEnd = FrameTrace::Time::clock::now();
    if (services_.frameTrace) services_.frameTrace->copy(copyStart, copyEnd);
    if (!pixel) {
        onQueue([](VideoPeer& self) { self.fail("capture_failed"); });
        return false;
    }
    std::lock_guard guard(lock_);
    if (closing_ || generation != captureGeneration_) return false;
    pending_.emplace(CapturedFrame{std::move(*pixel), *geometry, updated, copyStart, copyEnd});
    return true;
}

void VideoPeer::requestCopy() {
    if (!rfb_) return;
    FrameTrace::Time since;
    std::uint64_t generation = 0;
    {
        std::lock_guard guard(lock_);
        if (closing_ || !stale_ || copyRequested_ || pending_) return;
        stale_ = false;
        copyRequested_ = true;
        since = staleSince_;
        generation = captureGeneration_;
    }
    rfb_->readFramebuffer([weak = weak(), since, generation](const RFBFramebuffer& framebuffer) {
        auto self = weak.lock();
        if (!self) return;
        {
            std::lock_guard guard(self->lock_);
            self->copyRequested_ = false;
        }
        if (self->capture(framebuffer, since, generation)) self->onQueue([](VideoPeer& s) { s.pump(); });
    });
}

void VideoPeer::dropPending() {
    std::lock_guard guard(lock_);
    pending_.reset();
    stale_ = copyOnArrival_ = asked_ = false;
    ++captureGeneration_;
}

void VideoPeer::pump() {
    if (!authenticated_ || busy_ || closing() || sidecarBusy_ || releaseControlOnly_) return;
    std::optional<CapturedFrame> frame;
    {
        std::lock_guard guard(lock_);
        frame = std::exchange(pending_, std::nullopt);
        // Encoding from here on: what comes meanwhile waits to be copied as the encoder finishes.
        copyOnArrival_ = !frame;
    }
    if (!frame) return nextPicture();
    lastWidth_ = frame->pixel.width();
    lastHeight_ = frame->pixel.height();
    if (!geometry_ || !(*geometry_ == frame->geometry)) {
        geometry_ = frame->geometry;
        latestPointer_.reset();
        output::writeLine("video capture source=" + framesSize(geometry_->sourceWidth, geometry_->sourceHeight) +
                          " encoded=" + framesSize(geometry_->width, geometry_->height) +
                          " scaled=" + framesFlag(geometry_->scaled()));
        sendCursorShape();
    }
    if (!encoder_ || encoder_->width() != lastWidth_ || encoder_->height() != lastHeight_) {
        encoder_.reset();
        try {
            if (services_.makeEncoder) encoder_ = services_.makeEncoder(lastWidth_, lastHeight_);
        } catch (const std::exception&) {
            encoder_.reset();
        }
        if (!encoder_) return fail("hardware_encoder_unavailable");
        sentFormat_.reset();
    }
    busy_ = true;
    ++sequence_;
    lastProgress_ = uptime();
    const double startedAt = lastProgress_;
    const auto number = sequence_;
    const auto frameGeometry = frame->geometry;
    if (services_.frameTrace)
        tracedFrame_ = FrameTrace::Frame{.number = number, .updated = frame->updated, .copyStart = frame->copyStart,
                                         .copyEnd = frame->copyEnd, .queued = FrameTrace::Time::clock::now()};
    encoder_->encode(std::move(frame->pixel), number,
                     [weak = weak(), queue = queue_, number, startedAt, frameGeometry](HardwareEncoder::Result r) {
                         auto result = std::make_shared<HardwareEncoder::Result>(std::move(r));
                         queue->async([weak, number, startedAt, frameGeometry, result] {
                             auto self = weak.lock();
                             if (!self || self->closing()) return;
                             self->encoded(number, startedAt, frameGeometry, std::move(*result));
                         });
                     });
}

void VideoPeer::encoded(std::uint64_t number, double startedAt, const shared::VideoFrameGeometry& frameGeometry,
                        HardwareEncoder::Result result) {
    if (std::holds_alternative<HardwareEncoder::Failure>(result)) return fail("hardware_encoder_failed");
    auto& frame = std::get<EncodedFrame>(result);
    shared::VideoFormat format = frame.format;
    format.sourceWidth = frameGeometry.sourceWidth;
    format.sourceHeight = frameGeometry.sourceHeight;
    if (!format.valid()) return fail("video_format_failed");
    peakEncodeMs_ = std::max(peakEncodeMs_, (uptime() - startedAt) * 1000);
    if (!sentFormat_ || !(*sentFormat_ == format)) {
        Data json;
        try {
            json = format.encoded();
        } catch (const std::exception&) {
            return fail("video_format_failed");
        }
        channel_->send(shared::VideoWire::Kind::format, std::move(json));
        sentFormat_ = format;
        ++counters_.formatAnnouncements;
    }
    const auto size = static_cast<std::int64_t>(frame.bytes.size());
    Data packet;
    packet.reserve(8 + frame.bytes.size());
    putU32(packet, static_cast<std::uint32_t>(number >> 32));
    putU32(packet, static_cast<std::uint32_t>(number & 0xFFFFFFFFu));
    packet.insert(packet.end(), frame.bytes.begin(), frame.bytes.end());
    waitingSequence_ = number;
    const auto completed = FrameTrace::Time::clock::now();
    channel_->send(shared::VideoWire::Kind::frame, std::move(packet));
    if (tracedFrame_ && tracedFrame_->number == number) {
        tracedFrame_->converted = frame.convertedAt;
        tracedFrame_->encoded = frame.encodedAt;
        tracedFrame_->completed = completed;
        tracedFrame_->sent = FrameTrace::Time::clock::now();
    }
    ++counters_.frames;
    counters_.compressedBytes += size;
    if (counters_.frames % 60 == 0) diagnostics();
    // The next picture comes while this frame travels, so the encoder can take it at the ack.
    {
        std::lock_guard guard(lock_);
        copyOnArrival_ = true;
    }
    nextPicture();
}

void VideoPeer::nextPicture() {
    bool copy = false;
    {
        std::lock_guard guard(lock_);
        if (closing_ || pending_ || copyRequested_) return;
        copy = stale_;
        if (!copy && asked_) return;
        asked_ = !copy;
    }
    // The screen as it stands, when updates came that no copy holds; otherwise the next update.
    if (copy) requestCopy();
    else if (rfb_) rfb_->requestFramebufferUpdate();
}

}  // namespace zd::video
