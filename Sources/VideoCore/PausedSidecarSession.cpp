/*
 * Watches over an idle screen-sharing connection during a handover and closes it once. A repeating
 * timer runs check(), which reads the ownership record and the controller's status from disk and
 * moves the gate from waiting to active, or to ended; a disconnect and a revocation reach the same
 * end(). The order of calls is make, adopt, start, and until adopt succeeds the destructor leaves
 * the connection alone. connection_ doubles as the mark of a live session: end() empties it, and
 * start, check and end return when it is null.
 */
#include "VideoCore/PausedSidecarSession.hpp"

#include <utility>

#include "Platform/Paths.hpp"
#include "Shared/Handoff/HandoffRecords.hpp"
#include "Shared/Handoff/MacControlOwnership.hpp"
#include "Support/Output.hpp"
#include "Support/Text.hpp"
#include "VideoCore/RFBLiveness.hpp"
#include "VideoCore/VideoSidecarBridge.hpp"

namespace zd::video {

HandoffCheckSources HandoffCheckSources::standard() {
    const auto support = userApplicationSupportDirectory();
    return {shared::MacControlOwnershipStore::defaultURL(support), shared::HandoffStore::rootIn(support),
            [] { return VideoSidecarBridge::sessionUnlocked(); }};
}

std::shared_ptr<PausedSidecarSession> PausedSidecarSession::make(std::shared_ptr<RFBConnection> connection,
                                                                 std::shared_ptr<Queue> queue, std::string generation,
                                                                 Uuid controllerInstance, bool verified,
                                                                 HandoffCheckSources sources) {
    auto session = std::make_shared<PausedSidecarSession>(connection, std::move(queue), std::move(generation),
                                                          controllerInstance, verified, std::move(sources));
    // The delegate is set here and not in the constructor because it needs the shared pointer. The
    // queue parameter has been moved from by now, so the executor comes from the session's own
    // member.
    if (connection) connection->setDelegate(session, session->queue_->executor());
    return session;
}

PausedSidecarSession::PausedSidecarSession(std::shared_ptr<RFBConnection> connection, std::shared_ptr<Queue> queue,
                                           std::string generation, Uuid controllerInstance, bool verified,
                                           HandoffCheckSources sources)
    : queue_(std::move(queue)),
      generation_(std::move(generation)),
      controllerInstance_(controllerInstance),
      connection_(std::move(connection)),
      sources_(std::move(sources)) {
    gate_.started = queue_->clock()->uptime();
    gate_.verified = verified;
}

PausedSidecarSession::~PausedSidecarSession() {
    // Until it adopted the revocation, the video session that made it still owns the connection.
    if (!connection_ || !revokedToken_) return;
    connection_->setDelegate({}, {});
    connection_->end();
    RFBLiveness::shared().forget(*connection_);
}

bool PausedSidecarSession::isConnected() const {
    return connection_ && !RFBLiveness::shared().isDown(*connection_);
}

bool PausedSidecarSession::adopt(std::shared_ptr<HandoffRevocationToken> token) {
    if (!connection_ || !token) return false;
    identity_ = token->identity();
    bool installed = false;
    if (!token->released()) {
        // The handler holds the session weakly: the session keeps the token, so a strong pointer
        // would tie the two in a cycle.
        std::weak_ptr<PausedSidecarSession> weak = weak_from_this();
        installed = token->install([weak] {
            if (auto self = weak.lock()) self->end("revoked");
        });
    }
    // revokedToken_ is still empty on this path, so destroying the session does not touch the
    // connection.
    if (!installed) {
        token->release();
        return false;
    }
    revokedToken_ = std::move(token);
    return true;
}

void PausedSidecarSession::start() {
    if (!connection_) return;
    scheduleCheck(0);
    output::writeLine("video handoff-session=paused");
}

void PausedSidecarSession::scheduleCheck(double delay) {
    std::weak_ptr<PausedSidecarSession> weak = weak_from_this();
    timer_ = queue_->after(delay, [weak] {
        auto self = weak.lock();
        if (!self || !self->connection_) return;
        // Set before the check, so that an end() inside it cancels this timer and none is left
        // behind.
        self->scheduleCheck(checkInterval);
        self->check();
    });
}

void PausedSidecarSession::end(const std::string& reason) {
    if (!connection_) return;
    auto keep = shared_from_this();  // a holder may let go of it in onEnded
    // Emptying connection_ first makes a nested end() return at once, and detaching the delegate
    // before disconnecting keeps that disconnect from reporting back here.
    auto connection = std::exchange(connection_, nullptr);
    timer_.cancel();
    timer_ = {};
    connection->setDelegate({}, {});
    connection->end();
    RFBLiveness::shared().forget(*connection);
    if (auto token = std::exchange(revokedToken_, nullptr)) token->release();
    output::writeLine("video handoff-session=ended reason=" + reason);
    onActivated = nullptr;
    if (auto ended = std::exchange(onEnded, nullptr)) ended();
}

void PausedSidecarSession::check() {
    if (!connection_) return;
    if (RFBLiveness::shared().isDown(*connection_)) return end("rfb_not_connected");

    const auto& clock = *queue_->clock();
    std::optional<shared::MacControlOwnership> ownership;
    try {
        ownership = shared::MacControlOwnershipStore(sources_.ownershipFile).load(clock.wall());
    } catch (const std::exception&) {
        // Unreadable counts as no record.
    }
    const auto status =
        shared::HandoffStore(sources_.controllerFolder).read<shared::HandoffControllerStatus>();
    const bool wasActive = gate_.active;
    const double now = clock.uptime();

    // An absent record counts as a wrong generation, so the released flag is read only when there
    // is a record.
    const bool generationBad = !ownership || ownership->generation != generation_;
    const bool ownershipBad = generationBad || ownership->released;
    const bool instanceDiffers = status && status->instance != controllerInstance_;
    const bool stale = status && !shared::HandoffStore::fresh(status->updatedAt, clock.wall());
    const bool statusBad = !status || instanceDiffers || stale;
    const bool unlocked = sources_.sessionUnlocked ? sources_.sessionUnlocked() : false;
    const bool notReady = !unlocked || !status || !status->sessionReady;
    const bool displayReady = status && status->displayReady;

    bool ending = ownershipBad || statusBad || notReady || gate_.ended;
    // Once active, a display that is not ready is borne for 5 seconds: first missed at uptime 100,
    // it ends the session at a check from 105 on, while a good check at 103 clears the mark. The
    // other conditions get no such grace.
    if (!ending && gate_.active) {
        if (gate_.verified && displayReady) {
            gate_.displayLostAt.reset();
        } else {
            if (!gate_.displayLostAt) gate_.displayLostAt = now;
            ending = now - *gate_.displayLostAt >= displayLossLimit;
        }
        if (!ending) return;
    }
    if (!ending) {
        // The 15 seconds run from creation, not from start(), and are tested first: a check at 15
        // or later ends the session even if both conditions hold by then, with
        // verification_timeout as the reason.
        if (now - gate_.started >= verificationLimit) {
            ending = true;
        } else {
            if (!(gate_.verified && displayReady)) return;
            gate_.active = true;
            gate_.displayLostAt.reset();
            output::writeLine("video handoff-session=verified");
            if (auto activated = std::exchange(onActivated, nullptr)) activated();
            return;
        }
    }

    gate_.ended = true;
    std::string reason;
    // The first match wins, and the order also guards the pointers: ownership is present once
    // generationBad is false, and status once the missing case is passed.
    if (generationBad)
        reason = "ownership_generation";
    else if (ownership->released)
        reason = "ownership_released";
    else if (!status)
        reason = "controller_status_missing";
    else if (instanceDiffers)
        reason = "controller_instance";
    else if (stale)
        reason = "controller_stale";
    else if (!unlocked)
        reason = "session_locked";
    else if (!status->sessionReady)
        reason = "controller_session_not_ready";
    else if (displayReady)
        reason = "verification_timeout";
    else if (wasActive)
        reason = "display_not_ready";
    else
        reason = "display_not_ready_unverified";
    end(reason);
}

void PausedSidecarSession::connectionStateChanged(RFBConnection& connection, const RFBConnectionState& state) {
    if (state.status != RFBConnectionState::Status::disconnected) return;
    RFBLiveness::shared().markDown(connection);
    std::string detail = "none";
    // Cut after decoding, so that the limit counts characters and does not split a multi-byte one.
    if (state.error) detail = text::encodeUtf8(text::decodeUtf8(state.error->description()).substr(0, 60));
    end("rfb_disconnected:" + detail);
}

}  // namespace zd::video
