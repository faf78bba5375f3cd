// The iPad's pointer and keys as screen-sharing input, and the Mac's cursor to the iPad: its shape
// when it changes, its position at most 60 times a second, from the Mac's own pointer while that
// can be followed, else from the server's reports.

#include <unistd.h>

#include "Support/Output.hpp"
#include "VideoCore/VideoFrameCapture.hpp"
#include "VideoCore/VideoPeer.hpp"

namespace zd::video {

// Only a message that sets acceptanceInput is checked; one without it passes straight through. A
// marked message also needs acceptanceTarget to be set and to accept the given process ID.
// Otherwise the peer fails as a whole, and the caller must drop the event.
bool VideoPeer::acceptanceHolds(const shared::VideoControl& m) {
    if (!m.acceptanceInput.value_or(false)) return true;
    if (services_.acceptanceTarget && services_.acceptanceTarget(m.acceptanceTargetPID)) return true;
    fail("acceptance_target_lost");
    return false;
}

// The optional down field picks the action: absent is a plain move, true presses the left button
// and false releases it. A missing coordinate closes the peer, while input that arrives during a
// yield, a release or a Sidecar session is just ignored.
void VideoPeer::point(const shared::VideoControl& m) {
    if (!authenticated_ || !m.x || !m.y) return close();
    if (releaseControlOnly_ || yielding_ || sidecarBusy_ || !geometry_) return;
    if (!acceptanceHolds(m)) return;
    ++counters_.pointerInputs;
    // The iPad sends positions in video coordinates, so they are mapped back through geometry_,
    // which was checked above, before the server sees them.
    const auto [x, y] = geometry_->sourcePoint(*m.x, *m.y);
    if (!rfb_) return;
    if (!m.down) rfb_->mouseMove(x, y);
    else if (*m.down) rfb_->mouseButtonDown(RFBConnection::leftButton, x, y);
    else rfb_->mouseButtonUp(RFBConnection::leftButton, x, y);
}

void VideoPeer::key(const shared::VideoControl& m) {
    if (!authenticated_ || !m.key) return close();
    if (releaseControlOnly_ || yielding_ || sidecarBusy_) return;
    if (!acceptanceHolds(m)) return;
    if (!rfb_) return;
    // Press and release go out as a pair for one message, so a key is not left held if the
    // connection ends before the next message.
    rfb_->keyDown(*m.key);
    rfb_->keyUp(*m.key);
}

void VideoPeer::cursorUpdated(RFBConnection& connection, const RFBCursor& cursor) {
    if (closing() || !isCurrent(connection.identity())) return;
    shared::VideoCursorShape shape;
    if (!cursor.empty()) {
        // The pixels are passed on as they are in cursor.rgba, so another depth is dropped here
        // rather than converted.
        if (cursor.bitsPerComponent != 8 || cursor.bitsPerPixel != 32) return;
        shape = {cursor.width, cursor.height, cursor.hotspotX, cursor.hotspotY, cursor.rgba};
        if (!shape.valid()) return;
    }
    if (latestCursorShape_ && *latestCursorShape_ == shape) return;
    // The shape is kept unscaled, and even before authentication, so that sendCursorShape can
    // scale it to the geometry in force when it is sent.
    latestCursorShape_ = std::move(shape);
    sendCursorShape();
}

void VideoPeer::sendCursorShape() {
    if (!authenticated_ || closing() || !latestCursorShape_) return;
    const auto scaled = VideoFrameCapture::cursor(*latestCursorShape_, geometry_);
    Data bytes;
    try {
        bytes = scaled.encoded();
    } catch (const std::exception&) {
        return;
    }
    channel_->send(shared::VideoWire::Kind::cursorShape, std::move(bytes));
    ++counters_.cursorShapes;
}

void VideoPeer::pointerReported(std::uint64_t connection, int x, int y) {
    // While the Mac's own pointer is being followed, the server's reports are ignored, or the two
    // sources would take turns overwriting latestPointer_.
    if (closing() || !isCurrent(connection) || nativeCursorActive_) return;
    // Clamping comes before the narrowing cast: 70000 becomes 65535, where the cast alone would
    // wrap it to 4464, and -5 becomes 0.
    const auto cx = static_cast<std::uint16_t>(std::clamp(x, 0, 65535));
    const auto cy = static_cast<std::uint16_t>(std::clamp(y, 0, 65535));
    latestPointer_ = geometry_ ? geometry_->videoPoint(cx, cy) : std::pair{cx, cy};
    schedulePointer();
}

// Merges positions: the first one arms the timer, later ones only replace latestPointer_, and the
// timer sends whatever is newest. Ten moves within one interval make one message.
void VideoPeer::schedulePointer() {
    if (!authenticated_ || closing() || pointerScheduled_) return;
    pointerScheduled_ = true;
    pointerTimer_ = queue_->after(cursorInterval, [weak = weak()] {
        auto self = weak.lock();
        if (!self) return;
        self->pointerScheduled_ = false;
        if (!self->authenticated_ || self->closing() || !self->latestPointer_) return;
        shared::VideoControl m("cursorPosition");
        m.x = self->latestPointer_->first;
        m.y = self->latestPointer_->second;
        self->sendControl(m);
        if (++self->counters_.cursorPositions % 60 == 0) self->diagnostics();
    });
}

void VideoPeer::startNativeCursorSampling() {
    if (!sameLocalAccount_ || nativeCursorRunning_ || !services_.nativePointer) return;
    nativeCursorRunning_ = true;
    armNativeCursorTimer(0);
}

void VideoPeer::armNativeCursorTimer(double delay) {
    nativeCursorTimer_ = queue_->after(delay, [weak = weak()] {
        auto self = weak.lock();
        if (!self || !self->nativeCursorRunning_) return;
        // The next tick is armed before sampling, so an early return in sampleNativeCursor does
        // not end the sampling.
        self->armNativeCursorTimer(cursorInterval);
        self->sampleNativeCursor();
    });
}

void VideoPeer::sampleNativeCursor() {
    if (!authenticated_ || closing()) return;
    auto& source = *services_.nativePointer;
    const double now = uptime();
    // The console user and the display layout are looked up again only after desktopRecheck has
    // passed; the samples in between reuse nativeDesktop_.
    if (now - desktopCheckedAt_ > desktopRecheck) {
        desktopCheckedAt_ = now;
        if (!consoleUserIsService()) {
            nativeDesktop_.reset();
            nativeCursorActive_ = false;
            return;
        }
        const auto displays = source.activeDisplays();
        if (!displays) {
            nativeDesktop_.reset();
            return;
        }
        nativeDesktop_ = unionOf(*displays);
    }
    const auto position = source.pointer();
    const auto mapped = position ? NativeCursorMapping::point(*position, nativeDesktop_, lastWidth_, lastHeight_)
                                 : std::nullopt;
    if (!mapped) {
        // Without a mapped position the flag is cleared, which lets pointerReported take over with
        // the server's reports.
        nativeCursorActive_ = false;
        return;
    }
    // Set before the comparison below, so a pointer that rests still counts as followed and keeps
    // the server's reports out.
    nativeCursorActive_ = true;
    if (latestPointer_ && *latestPointer_ == *mapped) return;
    latestPointer_ = *mapped;
    ++counters_.nativeCursorUpdates;
    schedulePointer();
}

}  // namespace zd::video
