// The session's screen-sharing client and its frame pump: one captured picture waits, one frame is
// in flight between encoder and "ack". Once a frame the pump reads the screen, converting the
// connection's framebuffer straight into the encoder's picture on the connection's thread (the one
// copy of a frame), timed so that the picture is there as the frame in flight is acknowledged.
// The server is asked for updates ahead of the read by a long answer of its own, and asked again
// after each answer until the read, which takes the newest (FramePacing). So however the
// server's answers vary, the encoder does not wait at an ack for the screen, and the server sends
// no whole screens while a frame is encoded that the next read could not take.

#include <asio/post.hpp>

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
    connection->setPointerPositionHandler([weak = weak(), id](int x, int y) {
        if (auto self = weak.lock()) self->pointerReported(id, x, y);
    });
    connection->setPointerMessageSentHandler([weak = weak()] {
        if (auto self = weak.lock()) ++self->counters_.pointerWrites;
    });
    rfb_ = connection;
    connection->setDelegate(weak_from_this(), queue_->executor());
    connection->connect();
}

void VideoPeer::connectionStateChanged(RFBConnection& connection, const RFBConnectionState& state) {
    if (state.status == RFBConnectionState::Status::disconnected) RFBLiveness::shared().markDown(connection);
    if (closing() || !isCurrent(connection.identity())) return;
    switch (state.status) {
    case RFBConnectionState::Status::connected:
        if (!authenticated_) connected();
        return;
    case RFBConnectionState::Status::disconnected:
        if (releasing_) {
            // The controller's release may end the server's session; that is no failure.
            RFBLiveness::shared().forget(*rfb_);
            rfb_->setDelegate({}, {});
            rfb_->end();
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
    if (closing() || !isCurrent(connection.identity()) || kind != RFBAuthenticationKind::userPassword)
        return reply(std::nullopt);
    // A replaced request is answered, so the library never waits on it.
    if (credentialReply_) std::exchange(credentialReply_, nullptr)(std::nullopt);
    credentialReply_ = std::move(reply);
    sendControl(shared::VideoControl("credentials"));
}

// Every update that changed pixels counts as a capture; the pump reads the newest of them when
// its read is due, so none is read here. One that no reader took ends the connection's asking.
void VideoPeer::framebufferUpdated(RFBConnection& connection, const RFBFramebufferUpdate& update) {
    if (closing() || !isCurrent(connection.identity())) return;
    ++counters_.captures;
    if (services_.frameTrace) services_.frameTrace->update(update.arrived);
    if (!shared::VideoFrameGeometry::make(update.width, update.height)) {
        output::writeLine("video capture rejected source=" + framesSize(update.width, update.height));
        return fail("unsupported_size");
    }
    if (update.read) return;
    asking_ = false;
    answered();
    // From the ask for the next read until the read, the server is asked again at each answer.
    if (!pending_ && !readerOut_ && !askScheduled_) askServer();
}

void VideoPeer::answered() {
    if (unansweredSince_) pacing_.answer.add(uptime() - *std::exchange(unansweredSince_, std::nullopt));
}

void VideoPeer::frameAcknowledged() {
    pacing_.ack.add(uptime() - frameSentAt_);
}

bool VideoPeer::takesPictures() const {
    return authenticated_ && !closing() && !sidecarBusy_ && !releaseControlOnly_ && rfb_;
}

void VideoPeer::readPicture() {
    readTimer_.cancel();
    if (!takesPictures() || readerOut_ || pending_) return;
    readerOut_ = true;
    readAskedAt_ = uptime();
    // The read asks for the update it waits for, unless one has come that it takes.
    askTimer_.cancel();
    askScheduled_ = false;
    if (!unansweredSince_) unansweredSince_ = readAskedAt_;
    asking_ = true;
    const auto layout = encoder_ ? encoder_->pictureLayout() : VideoPicture::Layout::i420;
    rfb_->requestFramebufferUpdate([weak = weak(), executor = queue_->executor(), generation = captureGeneration_,
                                    layout, trace = services_.frameTrace,
                                    asked = FrameTrace::Time::clock::now()](const RFBFramebuffer& framebuffer) {
        // On the connection's thread, which holds nothing of the session: the picture goes to
        // the queue, where the session takes it if it is still there.
        const auto geometry = shared::VideoFrameGeometry::make(framebuffer.width, framebuffer.height);
        std::optional<CapturedFrame> frame;
        bool failed = false;
        if (geometry && framebuffer.pixels) {
            const auto copyStart = FrameTrace::Time::clock::now();
            auto picture = VideoFrameCapture::copy(
                {framebuffer.pixels, framebuffer.width, framebuffer.height, framebuffer.bytesPerRow}, *geometry, layout);
            const auto copyEnd = FrameTrace::Time::clock::now();
            if (trace) trace->copy(copyStart, copyEnd);
            if (picture)
                frame.emplace(CapturedFrame{std::move(*picture), *geometry, asked, framebuffer.changedAt, copyStart,
                                            copyEnd});
            failed = !picture;
        }
        // Whether the change was there when the read was asked for, rather than awaited.
        const bool found = framebuffer.changedAt <= asked;
        asio::post(executor, [weak, generation, frame = std::move(frame), failed, found]() mutable {
            if (auto self = weak.lock()) self->pictureCaptured(generation, std::move(frame), failed, found);
        });
    });
}

void VideoPeer::readPictureIn(double seconds) {
    readTimer_.cancel();
    if (seconds <= 0) return readPicture();
    readTimer_ = queue_->after(seconds, [weak = weak()] {
        if (auto self = weak.lock()) self->readPicture();
    });
}

void VideoPeer::askServer() {
    askTimer_.cancel();
    askScheduled_ = false;
    if (!takesPictures() || asking_) return;
    asking_ = true;
    // An answer still on its way counts from the ask it answers.
    if (!unansweredSince_) unansweredSince_ = uptime();
    rfb_->requestFramebufferUpdate();
}

void VideoPeer::askServerIn(double seconds) {
    askTimer_.cancel();
    if (seconds <= 0) return askServer();
    askScheduled_ = true;
    askTimer_ = queue_->after(seconds, [weak = weak()] {
        if (auto self = weak.lock()) self->askServer();
    });
}

void VideoPeer::pictureCaptured(std::uint64_t generation, std::optional<CapturedFrame> frame, bool failed, bool found) {
    if (closing() || generation != captureGeneration_) return;
    readerOut_ = false;
    // The connection stops asking once a read has run; a read that waited had the answer.
    asking_ = false;
    if (found) pacing_.read.add(uptime() - readAskedAt_);
    else answered();
    if (failed) return fail("capture_failed");
    // A size the geometry refuses is reported by the update itself.
    if (!frame) return;
    pending_ = std::move(frame);
    pump();
}

void VideoPeer::dropPending() {
    pending_.reset();
    readerOut_ = false;
    readTimer_.cancel();
    // Whether the connection still asks is not known: the next ask is made anew.
    asking_ = false;
    unansweredSince_.reset();
    askTimer_.cancel();
    askScheduled_ = false;
    ++captureGeneration_;
}

void VideoPeer::pump() {
    if (!authenticated_ || busy_ || closing() || sidecarBusy_ || releaseControlOnly_) return;
    if (!pending_) return readPicture();
    auto frame = std::move(*pending_);
    pending_.reset();
    lastWidth_ = frame.picture.width();
    lastHeight_ = frame.picture.height();
    if (!geometry_ || !(*geometry_ == frame.geometry)) {
        geometry_ = frame.geometry;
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
    const auto frameGeometry = frame.geometry;
    if (services_.frameTrace)
        tracedFrame_ = FrameTrace::Frame{.number = number,
                                         .asked = frame.asked,
                                         .updated = frame.updated,
                                         .copyStart = frame.copyStart,
                                         .copyEnd = frame.copyEnd,
                                         .queued = FrameTrace::Time::clock::now()};
    encoder_->encode(std::move(frame.picture), number,
                     [weak = weak(), queue = queue_, number, startedAt, frameGeometry](HardwareEncoder::Result r) {
                         auto result = std::make_shared<HardwareEncoder::Result>(std::move(r));
                         queue->async([weak, number, startedAt, frameGeometry, result] {
                             auto self = weak.lock();
                             if (!self || self->closing()) return;
                             self->encoded(number, startedAt, frameGeometry, std::move(*result));
                         });
                     });
    // The next picture is read before this frame is sent only where a read takes longer than the
    // way to the ack; the server is asked ahead of the read (at once while the times are not known).
    const auto afterSend = pacing_.readAfterSend(), afterStart = pacing_.readAfterStart();
    if (afterSend && afterStart && *afterSend < 0) readPictureIn(*afterStart);
    const auto lead = pacing_.askBeforeRead();
    askServerIn(afterStart && lead ? *afterStart - *lead : 0);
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
    pacing_.encode.add(uptime() - startedAt);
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
    frameSentAt_ = uptime();
    channel_->send(shared::VideoWire::Kind::frame, std::move(packet));
    if (tracedFrame_ && tracedFrame_->number == number) {
        tracedFrame_->started = frame.startedAt;
        tracedFrame_->encoded = frame.encodedAt;
        tracedFrame_->completed = completed;
        tracedFrame_->sent = FrameTrace::Time::clock::now();
    }
    ++counters_.frames;
    counters_.compressedBytes += size;
    if (counters_.frames % 60 == 0) diagnostics();
    // Unless it is here or on its way already, the next picture is read so that it is there as
    // this frame is acknowledged (at the ack while that way is not known yet).
    if (pending_ || readerOut_) return;
    const auto afterSend = pacing_.readAfterSend();
    if (!afterSend) return askServer();
    readPictureIn(*afterSend);
    // An encode shorter than the usual moves the read, and an ask not yet made with it.
    const auto lead = pacing_.askBeforeRead();
    if (askScheduled_) askServerIn(lead ? *afterSend - *lead : 0);
}

}  // namespace zd::video
