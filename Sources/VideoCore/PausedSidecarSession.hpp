#pragma once

// What a closed video session leaves behind when the iPad moves to Sidecar: the screen-sharing
// connection, kept open with no framebuffer work, so that the iPad can fall back without a new
// login if the handover fails. Once a second it checks that the handover is still legitimate and
// progressing; when any condition fails, the connection drops or the handover is revoked, it ends:
// the connection is disconnected, the revocation token released and the reason printed.
//
// Everything runs on the service's queue, where the connection posts its callbacks.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Support/Clock.hpp"
#include "Support/Queue.hpp"
#include "Support/Uuid.hpp"
#include "VideoCore/HandoffRevocationToken.hpp"
#include "VideoCore/RFBConnection.hpp"

namespace zd::video {

// Where the checks read the controller's state; the service's defaults unless a test says otherwise.
struct HandoffCheckSources {
    // The Mac-control ownership file.
    std::filesystem::path ownershipFile;
    // The controller's folder, holding its handoff status.
    std::filesystem::path controllerFolder;
    std::function<bool()> sessionUnlocked;

    static HandoffCheckSources standard();
};

class PausedSidecarSession : public RFBConnectionDelegate, public std::enable_shared_from_this<PausedSidecarSession> {
public:
    struct Gate {
        // Uptime at creation.
        double started = 0;
        // Sidecar was verified for this handover.
        bool verified = false;
        // The first complete check passed.
        bool active = false;
        bool ended = false;
        // Uptime at which the display was first seen not ready after activation.
        std::optional<double> displayLostAt;
    };

    static constexpr double checkInterval = 1.0;
    static constexpr double verificationLimit = 15.0;
    static constexpr double displayLossLimit = 5.0;

    // Made at the close of a video session, as the connection's delegate; `verified` is whether
    // Sidecar was already verified. The caller then offers the token (adopt) and, when that works,
    // calls start().
    static std::shared_ptr<PausedSidecarSession> make(std::shared_ptr<RFBConnection> connection,
                                                      std::shared_ptr<Queue> queue, std::string generation,
                                                      Uuid controllerInstance, bool verified,
                                                      HandoffCheckSources sources = HandoffCheckSources::standard());
    PausedSidecarSession(std::shared_ptr<RFBConnection> connection, std::shared_ptr<Queue> queue,
                         std::string generation, Uuid controllerInstance, bool verified,
                         HandoffCheckSources sources = HandoffCheckSources::standard());
    // One that took a connection over and was never ended still ends it.
    ~PausedSidecarSession() override;

    // Takes over the revocation of the per-device connection; on failure the token is released.
    bool adopt(std::shared_ptr<HandoffRevocationToken> token);
    // Starts the checks: the first at once, then once a second.
    void start();
    void check();
    // Idempotent.
    void end(const std::string& reason);

    const std::string& identity() const { return identity_; }
    bool isConnected() const;
    Gate& gate() { return gate_; }
    const std::string& generation() const { return generation_; }

    std::function<void()> onEnded;
    std::function<void()> onActivated;

    void connectionStateChanged(RFBConnection& connection, const RFBConnectionState& state) override;

private:
    void scheduleCheck(double delay);

    std::string identity_;
    std::shared_ptr<HandoffRevocationToken> revokedToken_;
    std::shared_ptr<Queue> queue_;
    std::string generation_;
    Uuid controllerInstance_;
    std::shared_ptr<RFBConnection> connection_;
    TimerHandle timer_;
    Gate gate_;
    HandoffCheckSources sources_;
};

}  // namespace zd::video
