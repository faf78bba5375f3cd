#pragma once

// One video session with one paired iPad over its secured video stream. The session is a client
// of the Mac's own screen-sharing server: it logs in with the credential the iPad gives, encodes
// the screen one frame at a time (the next waits for the iPad's "ack"), turns the iPad's pointer
// and key messages into input, forwards the cursor, and carries the iPad's requests for Sidecar,
// for releasing the Mac and for iPad mode to the controller. It ends once, by close(); a program
// makes a new session for the next stream.
//
// Everything runs on the program's queue: the screen-sharing client posts its callbacks there, and
// each encoder completion and each controller request's completion hops there, and is dropped
// once the session is closing. Only the framebuffer reader the pump gives the client runs on the
// client's thread; it touches nothing of the session and posts the picture it made to the queue.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "Platform/ConsoleSession.hpp"
#include "Shared/Handoff/IPadConnectionLease.hpp"
#include "Shared/Net/Connection.hpp"
#include "Shared/Video/VideoChannel.hpp"
#include "Shared/Video/VideoGeometry.hpp"
#include "Shared/Video/VideoMessages.hpp"
#include "Support/Clock.hpp"
#include "Support/Executors.hpp"
#include "Support/Op.hpp"
#include "Support/Queue.hpp"
#include "Support/Uuid.hpp"
#include "VideoCore/FramePacing.hpp"
#include "VideoCore/FrameTrace.hpp"
#include "VideoCore/HandoffRevocationToken.hpp"
#include "VideoCore/NativePointer.hpp"
#include "VideoCore/PausedSidecarSession.hpp"
#include "VideoCore/PixelBuffer.hpp"
#include "VideoCore/RFBConnection.hpp"
#include "VideoCore/VideoEncoderSource.hpp"
#include "VideoCore/VideoSidecarBridge.hpp"

namespace zd::video {

// The admitted video stream as the session drives it: its bytes, its state and its TLS profile.
class VideoPeerStream : public shared::VideoStream {
public:
    using StateHandler = std::function<void(shared::net::ConnectionState)>;
    virtual void setStateHandler(StateHandler handler) = 0;
    // Starts the stream on the queue (for a stream not yet ready).
    virtual void start(Queue& queue) = 0;
    virtual bool negotiatedSecurely() const = 0;
};

// The stream of an admitted network connection.
std::shared_ptr<VideoPeerStream> videoPeerStream(std::shared_ptr<shared::net::Connection> connection);

// The account that runs the service.
struct LocalAccount {
    std::string shortName;
    // The real name, up to its first comma; empty when there is none.
    std::string fullName;

    // The effective user's.
    static LocalAccount current();
    // The user name equals, ignoring letter case, the short or the full name.
    bool matches(std::string_view username) const;
};

// What a session reads and calls outside itself; the service's own unless a test says otherwise.
struct VideoPeerServices {
    std::function<std::shared_ptr<RFBConnection>()> makeConnection;
    FrameEncoderFactory makeEncoder;
    std::shared_ptr<const SidecarRequests> sidecar;
    // The ownership file, the controller's folder (its status and the iPad connection lease) and
    // whether the console session is unlocked.
    HandoffCheckSources checks;
    std::function<std::optional<platform::ConsoleSession>()> consoleSession;
    LocalAccount account;
    std::string hostKeyDirectory = "/etc/ssh";
    std::function<bool(std::optional<std::int32_t>)> acceptanceTarget;
    std::shared_ptr<NativePointerSource> nativePointer;
    // The stage times of every frame, where a benchmark asks for them.
    std::shared_ptr<const FrameTrace> frameTrace;

    // `helper` is the service's own program path (it finds the control tool by it). Encoders work
    // on the pool for blocking work; the control tool is watched on the network context, and
    // stopped when `op` is cancelled.
    static VideoPeerServices standard(const std::filesystem::path& helper, const Executors& executors, Op op);
};

class VideoPeer : public RFBConnectionDelegate, public std::enable_shared_from_this<VideoPeer> {
public:
    static constexpr std::int64_t helloVersion = 8;
    static constexpr double watchdogInterval = 5;
    static constexpr double transportLimit = 15;
    static constexpr double authenticationLimit = 180;
    static constexpr double progressLimit = 15;
    static constexpr double failureCloseDelay = 1;
    static constexpr double yieldLimit = 0.3;
    static constexpr double leaseInterval = 1;
    static constexpr double cursorInterval = 1.0 / 60;
    static constexpr double desktopRecheck = 1;
    static constexpr double sidecarFallbackDelay = 15;

    static std::shared_ptr<VideoPeer> make(std::shared_ptr<VideoPeerStream> stream, std::shared_ptr<Queue> queue,
                                           std::optional<std::string> deviceID,
                                           std::optional<shared::IPadConnectionLease::Identity> identity,
                                           VideoPeerServices services);
    ~VideoPeer() override;
    VideoPeer(const VideoPeer&) = delete;
    VideoPeer& operator=(const VideoPeer&) = delete;

    // With true for a stream its listener or link already made ready.
    void start(bool transportAlreadyReady);
    bool yieldsToNewConnection() const;
    // Gives way to a new stream; the completion runs exactly once, on the queue, after the close.
    void yieldToNewConnection(std::function<void()> completion);
    // Safe any number of times.
    void close();
    // Reports the failure to the iPad and closes a second later.
    void fail(const std::string& reason);
    void receive(shared::VideoWire::Kind kind, const Data& payload);
    void takeOver();
    void diagnostics();

    bool didHandOffSession() const { return didHandOffSession_; }
    const std::optional<std::string>& deviceID() const { return deviceID_; }
    const std::optional<shared::IPadConnectionLease::Identity>& identity() const { return identity_; }
    const Uuid& requestID() const { return requestID_; }
    bool closing() const;
    bool authenticated() const { return authenticated_; }
    const std::string& lastReason() const { return lastReason_; }
    const std::optional<std::string>& ownershipGeneration() const { return ownershipGeneration_; }

    // Set by the program before start().
    std::shared_ptr<HandoffRevocationToken> handoffToken;
    std::function<void()> onTakeover;
    std::function<void(std::shared_ptr<PausedSidecarSession>)> onSidecarSession;
    std::function<void()> onClosed;

    // The screen-sharing client's callbacks (on the queue).
    void connectionStateChanged(RFBConnection& connection, const RFBConnectionState& state) override;
    void credentialRequested(RFBConnection& connection, RFBAuthenticationKind kind, RFBCredentialReply reply) override;
    void framebufferUpdated(RFBConnection& connection, const RFBFramebufferUpdate& update) override;
    void cursorUpdated(RFBConnection& connection, const RFBCursor& cursor) override;

    // Counters, for the program and the tests.
    struct Counters {
        std::int64_t frames = 0, compressedBytes = 0, captures = 0, formatAnnouncements = 0, cursorShapes = 0,
                     cursorPositions = 0, nativeCursorUpdates = 0, pointerInputs = 0, pointerWrites = 0;
    };
    Counters counters() const;

private:
    struct CapturedFrame {
        VideoPicture picture;
        shared::VideoFrameGeometry geometry;
        // Its read was asked for; the oldest change it shows arrived; its copy began and ended.
        FrameTrace::Time asked, updated, copyStart, copyEnd;
    };

    VideoPeer(std::shared_ptr<VideoPeerStream> stream, std::shared_ptr<Queue> queue,
              std::optional<std::string> deviceID, std::optional<shared::IPadConnectionLease::Identity> identity,
              VideoPeerServices services);

    // Session and protocol.
    void beginSecureSession();
    void watchdogTick();
    void sendControl(const shared::VideoControl& message);
    void authenticate(const shared::VideoControl& message);
    void acknowledge(const shared::VideoControl& message);
    void answerReadiness();
    std::weak_ptr<VideoPeer> weak() { return weak_from_this(); }
    bool isCurrent(std::uint64_t connection) const;

    // Screen-sharing client and frame pump.
    void connectRFB();
    void connected();
    void sendAuthenticated();
    // Whether frames flow: authenticated, a full session, not closing, nothing holds the connection.
    bool takesPictures() const;
    // Unless one is on its way: the next picture of the screen, read into the encoder's layout as
    // soon as the framebuffer shows a change not yet read.
    void readPicture();
    void readPictureIn(double seconds);
    // Has the connection ask the server for the next update that changes pixels, unless it asks
    // already; and takes the time of an answer.
    void askServer();
    void askServerIn(double seconds);
    void answered();
    void frameAcknowledged();
    // The reader's picture (none for a size the geometry refuses), and whether the change it shows
    // was there when it was asked for; one of an older generation is dropped.
    void pictureCaptured(std::uint64_t generation, std::optional<CapturedFrame> frame, bool failed, bool found);
    void pump();
    void encoded(std::uint64_t number, double startedAt, const shared::VideoFrameGeometry& frameGeometry,
                 HardwareEncoder::Result result);
    void dropPending();

    // Input and cursor.
    void point(const shared::VideoControl& message);
    void key(const shared::VideoControl& message);
    bool acceptanceHolds(const shared::VideoControl& message);
    void sendCursorShape();
    void schedulePointer();
    void startNativeCursorSampling();
    void sampleNativeCursor();
    void armNativeCursorTimer(double delay);
    void pointerReported(std::uint64_t connection, int x, int y);

    // Sidecar, lease, release, iPad mode, targets.
    void beginSidecar(const std::optional<std::string>& targetID);
    void sidecarPaused(bool paused, std::string targetID);
    void finishSidecar(bool success, const std::string& reason);
    void resumeSharing();
    void publishConnectionLease(bool active);
    void startLeaseTimer();
    void armLeaseTimer();
    void stopLeaseTimer();
    bool handOver();
    void beginRelease(const std::optional<std::string>& targetID);
    void beginIPadMode(const std::optional<std::string>& targetID);
    void ipadModeOutcome(bool verified, const std::string& reason);
    void queryTargets();
    // The console user is the process's effective user.
    bool consoleUserIsService() const;
    bool sessionUnlocked() const;
    double uptime() const { return queue_->clock()->uptime(); }
    Date wallNow() const { return queue_->clock()->wall(); }

    std::shared_ptr<shared::VideoChannel> channel_;
    std::shared_ptr<VideoPeerStream> stream_;
    std::shared_ptr<Queue> queue_;
    VideoPeerServices services_;
    // The frame pump: the picture waiting to be encoded; whether a reader is on its way, and since
    // when; the timer of the next read; whether the connection asks the server, since when an ask
    // is unanswered, and the timer of the next ask, if one is set; the recent stage times; when the
    // frame awaiting its ack was sent; the pictures' generation, which a drop advances so that a
    // reader's late picture goes.
    std::optional<CapturedFrame> pending_;
    bool readerOut_ = false;
    double readAskedAt_ = 0;
    TimerHandle readTimer_;
    bool asking_ = false;
    std::optional<double> unansweredSince_;
    TimerHandle askTimer_;
    bool askScheduled_ = false;
    FramePacing pacing_;
    double frameSentAt_ = 0;
    std::uint64_t captureGeneration_ = 0;
    bool closing_ = false;
    std::optional<FrameTrace::Frame> tracedFrame_;
    std::optional<shared::VideoFrameGeometry> geometry_;
    std::shared_ptr<RFBConnection> rfb_;
    RFBCredentialReply credentialReply_;
    bool authenticated_ = false;
    bool transportReady_ = false;
    std::unique_ptr<FrameEncoder> encoder_;
    bool busy_ = false;
    std::uint64_t sequence_ = 0;
    std::optional<std::uint64_t> waitingSequence_;
    std::optional<shared::VideoFormat> sentFormat_;
    int lastWidth_ = 0;
    int lastHeight_ = 0;
    std::string lastReason_ = "closed";
    TimerHandle watchdog_;
    bool watchdogRunning_ = false;
    double lastProgress_;
    double credentialStarted_;
    Counters counters_;
    std::optional<shared::VideoCursorShape> latestCursorShape_;
    std::optional<std::pair<std::uint16_t, std::uint16_t>> latestPointer_;
    bool pointerScheduled_ = false;
    TimerHandle pointerTimer_;
    TimerHandle nativeCursorTimer_;
    bool nativeCursorRunning_ = false;
    std::optional<DesktopRect> nativeDesktop_;
    double desktopCheckedAt_ = 0;
    bool sameLocalAccount_ = false;
    bool nativeCursorActive_ = false;
    double peakEncodeMs_ = 0;
    std::optional<std::string> ownershipGeneration_;
    bool releaseControlOnly_ = false;
    bool passivePrewarm_ = false;
    bool yielding_ = false;
    bool tookOver_ = false;
    Uuid requestID_;
    TimerHandle leaseTimer_;
    bool leaseTimerRunning_ = false;
    bool releasing_ = false;
    bool ipadModeInFlight_ = false;
    bool sidecarBusy_ = false;
    bool targetQueryInFlight_ = false;
    bool sidecarTransitionInFlight_ = false;
    TimerHandle sidecarFallback_;
    bool fastPathSidecar_ = false;
    bool framebufferPausedForSidecar_ = false;
    bool sidecarVerified_ = false;
    std::weak_ptr<PausedSidecarSession> handedOffSession_;
    bool didHandOffSession_ = false;
    std::optional<std::string> deviceID_;
    std::optional<shared::IPadConnectionLease::Identity> identity_;
};

}  // namespace zd::video
