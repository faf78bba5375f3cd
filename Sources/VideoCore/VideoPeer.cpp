/*
 * Runs one client's video session between its secured stream and the local screen-sharing server.
 * start() arms the watchdog and waits for the stream; beginSecureSession() then sends the hello
 * and opens the server connection. The server's credential request stays in credentialReply_ until
 * the client's authenticate message answers it. After that, at most one frame sequence awaits its
 * ack, and the ack lets pump() go on. Unexpected packets lead to close(), while fail() sends a
 * reason first. Timers and handlers hold the session weakly, and close() takes everything down
 * once.
 */
#include "VideoCore/VideoPeer.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cmath>

#include "Platform/Paths.hpp"
#include "Shared/Handoff/MacControlOwnership.hpp"
#include "Shared/Trust/WirelessTransportSecurity.hpp"
#include "Support/FailureCode.hpp"
#include "Support/Output.hpp"
#include "Support/Text.hpp"
#include "VideoCore/InputAcceptanceTarget.hpp"
#include "VideoCore/RFBLiveness.hpp"

namespace zd::video {

namespace {

// Joins a network connection and the byte stream made from it: data and cancelling go through the
// byte stream, while state, start and the security check use the connection itself.
class PeerConnectionStream final : public VideoPeerStream {
public:
    explicit PeerConnectionStream(std::shared_ptr<shared::net::Connection> c)
        : connection_(std::move(c)), bytes_(shared::videoStream(connection_)) {}
    void receive(std::size_t minimum, std::size_t maximum,
                 std::function<void(shared::net::Received)> completion) override {
        bytes_->receive(minimum, maximum, std::move(completion));
    }
    void send(Data bytes, std::function<void(const std::optional<shared::net::NetError>&)> completion) override {
        bytes_->send(std::move(bytes), std::move(completion));
    }
    void cancel() override { bytes_->cancel(); }
    void setStateHandler(StateHandler handler) override {
        // An empty handler is passed on as none. Wrapped in the lambda below, it would throw when
        // the next state change called it.
        if (!handler) return connection_->setStateHandler(nullptr);
        connection_->setStateHandler(
            [handler = std::move(handler)](shared::net::ConnectionState s, const std::optional<shared::net::NetError>&) {
                handler(s);
            });
    }
    void start(Queue& queue) override { connection_->start(queue); }
    bool negotiatedSecurely() const override { return shared::WirelessTransportSecurity::negotiatedSecurely(*connection_); }

private:
    std::shared_ptr<shared::net::Connection> connection_;
    std::shared_ptr<shared::VideoStream> bytes_;
};

}  // namespace

std::shared_ptr<VideoPeerStream> videoPeerStream(std::shared_ptr<shared::net::Connection> connection) {
    return std::make_shared<PeerConnectionStream>(std::move(connection));
}

// The names are copied into strings because getpwuid returns storage that a later call may
// overwrite. Both stay empty when there is no entry.
LocalAccount LocalAccount::current() {
    LocalAccount account;
    if (const passwd* entry = ::getpwuid(::geteuid())) {
        if (entry->pw_name) account.shortName = entry->pw_name;
        if (entry->pw_gecos) {
            const std::string gecos = entry->pw_gecos;
            // The full name ends at the first comma: "Studio,Room 4" gives "Studio". Without a
            // comma, find() returns npos and the whole field is taken.
            account.fullName = gecos.substr(0, gecos.find(','));
        }
    }
    return account;
}

// Ignores case and accepts either name. An empty account name is skipped, or an empty user name
// would match an account that could not be read.
bool LocalAccount::matches(std::string_view username) const {
    const auto folded = [](std::string_view s) { return text::lowercase(s); };
    const auto name = folded(username);
    return (!shortName.empty() && name == folded(shortName)) || (!fullName.empty() && name == folded(fullName));
}

// Encoding gets the executor for blocking work and the sidecar bridge the network one, so a long
// encode does not hold up the bridge.
VideoPeerServices VideoPeerServices::standard(const std::filesystem::path& helper, const Executors& executors, Op op) {
    VideoPeerServices s;
    s.makeConnection = [] { return RFBConnection::make(); };
    s.makeEncoder = hardwareEncoders(executors.blocking);
    s.sidecar = std::make_shared<VideoSidecarBridge>(helper, executors.network, std::move(op));
    s.checks = HandoffCheckSources::standard();
    s.consoleSession = [] { return platform::ConsoleSession::read(); };
    s.account = LocalAccount::current();
    s.acceptanceTarget = [](std::optional<std::int32_t> pid) { return InputAcceptanceTarget::isFrontmost(pid); };
    s.nativePointer = x11PointerSource();
    s.frameTrace = FrameTrace::fromEnvironment();
    return s;
}

std::shared_ptr<VideoPeer> VideoPeer::make(std::shared_ptr<VideoPeerStream> stream, std::shared_ptr<Queue> queue,
                                           std::optional<std::string> deviceID,
                                           std::optional<shared::IPadConnectionLease::Identity> identity,
                                           VideoPeerServices services) {
    ZD_PRECONDITION(services.makeConnection && services.sidecar && queue, "a session needs its services");
    return std::shared_ptr<VideoPeer>(
        new VideoPeer(std::move(stream), std::move(queue), std::move(deviceID), identity, std::move(services)));
}

// Members initialise in the order the class declares them, not the order written here. channel_
// must come before stream_ and queue_, which move the parameters it reads, and lastProgress_ must
// come after queue_ and before credentialStarted_.
VideoPeer::VideoPeer(std::shared_ptr<VideoPeerStream> stream, std::shared_ptr<Queue> queue,
                     std::optional<std::string> deviceID,
                     std::optional<shared::IPadConnectionLease::Identity> identity, VideoPeerServices services)
    : channel_(shared::VideoChannel::make(stream, queue->clock())),
      stream_(std::move(stream)),
      queue_(std::move(queue)),
      services_(std::move(services)),
      lastProgress_(queue_->clock()->uptime()),
      credentialStarted_(lastProgress_),
      requestID_(Uuid::random()),
      deviceID_(std::move(deviceID)),
      identity_(identity) {
    try {
        ownershipGeneration_ =
            shared::MacControlOwnershipStore(services_.checks.ownershipFile).load(wallNow()).generation;
    } catch (const std::exception&) {
        // Without a generation the requests that need one refuse, and no lease is written.
    }
}

VideoPeer::~VideoPeer() {
    // A session dropped without close() must not leave the library waiting on a credential.
    if (credentialReply_) std::exchange(credentialReply_, nullptr)(std::nullopt);
    // Set only if close() has not run, since close() resets it. The delegate is removed before
    // end(), so no callback is directed at a session being destroyed, and end() must come before
    // the handle goes.
    if (rfb_) {
        rfb_->setDelegate({}, {});
        rfb_->end();
        RFBLiveness::shared().forget(*rfb_);
    }
}

bool VideoPeer::closing() const { return closing_; }

void VideoPeer::start(bool transportAlreadyReady) {
    stream_->setStateHandler([weak = weak()](shared::net::ConnectionState state) {
        auto self = weak.lock();
        if (!self) return;
        using S = shared::net::ConnectionState;
        // Waiting counts as a failure here: the session closes instead of staying around for the
        // network to return.
        if (state == S::waiting || state == S::failed || state == S::cancelled) self->close();
        else if (state == S::ready) self->beginSecureSession();
    });
    watchdogRunning_ = true;
    watchdog_ = queue_->after(watchdogInterval, [weak = weak()] {
        if (auto self = weak.lock()) self->watchdogTick();
    });
    // A stream that is already ready is not started again; the session begins at once.
    if (transportAlreadyReady) beginSecureSession();
    else stream_->start(*queue_);
}

void VideoPeer::watchdogTick() {
    if (!watchdogRunning_ || closing()) return;
    // Each timer fires once, so the next is armed before the checks; a close() below then cancels
    // it.
    watchdog_ = queue_->after(watchdogInterval, [weak = weak()] {
        if (auto self = weak.lock()) self->watchdogTick();
    });
    const double now = uptime();
    // credentialStarted_ is first set at construction and again when the transport is ready. The
    // transport limit therefore counts from construction, and a ready session gets the full
    // authentication limit however long the connection took.
    if (!transportReady_ && now - credentialStarted_ > transportLimit) return close();
    if (!authenticated_ && now - credentialStarted_ > authenticationLimit) return fail("authentication_timeout");
    // Only a busy session can time out here, so a still screen with nothing in flight may last
    // indefinitely.
    if (busy_ && now - lastProgress_ > progressLimit) return fail("video_timeout");
}

void VideoPeer::beginSecureSession() {
    // Both start() and a ready state lead here; transportReady_ lets only the first through.
    if (closing() || transportReady_) return;
    // Checked before the hello, so nothing is sent or accepted over a stream that did not
    // negotiate securely.
    if (!stream_->negotiatedSecurely()) return close();
    transportReady_ = true;
    credentialStarted_ = uptime();
    // Both handlers are set before startReceiving(), so the first packet or an early close finds
    // them in place.
    channel_->setOnPacket([weak = weak()](shared::VideoWire::Kind kind, Data payload) {
        if (auto self = weak.lock()) self->receive(kind, payload);
    });
    channel_->setOnClosed([weak = weak()] {
        if (auto self = weak.lock()) self->close();
    });
    shared::VideoControl hello("hello");
    hello.version = helloVersion;
    sendControl(hello);
    channel_->startReceiving(*queue_);
    connectRFB();
}

void VideoPeer::sendControl(const shared::VideoControl& message) { channel_->send(message); }

// The client may send control messages only. Another packet kind, a payload that does not decode
// or an unknown message ends the session without an error reply.
void VideoPeer::receive(shared::VideoWire::Kind kind, const Data& payload) {
    if (closing()) return;
    if (kind != shared::VideoWire::Kind::control) return close();
    std::optional<shared::VideoControl> decoded;
    try {
        decoded = shared::VideoControl::decode(payload);
    } catch (const std::exception&) {
        return close();
    }
    const auto& m = *decoded;
    const auto& k = m.kind;
    if (k == "authenticate") return authenticate(m);
    if (k == "ack") return acknowledge(m);
    if (k == "point") return point(m);
    if (k == "key") return key(m);
    if (k == "sidecarTargets") return queryTargets();
    if (k == "sidecarReadiness") {
        if (!authenticated_) return close();
        return answerReadiness();
    }
    if (k == "enterSidecar") {
        // A yielding session is about to close, so it ignores new mode requests. Closing here
        // instead would cut off the yield notice that may still be on its way.
        if (yielding_) return;
        return beginSidecar(m.sidecarTargetID);
    }
    if (k == "releaseDevice") {
        if (yielding_) return;
        return beginRelease(m.sidecarTargetID);
    }
    if (k == "enterIPadMode") {
        if (yielding_) return;
        return beginIPadMode(m.sidecarTargetID);
    }
    if (k == "resumeSharing") {
        if (!authenticated_) return close();
        // A resume that arrives during a transition or release is ignored, not treated as a
        // protocol error.
        if (sidecarTransitionInFlight_ || releasing_) return;
        return resumeSharing();
    }
    close();
}

void VideoPeer::authenticate(const shared::VideoControl& m) {
    // Valid only while the server's credential request is open. Taking the reply out below means a
    // second authenticate message finds none and closes the session.
    if (authenticated_ || !credentialReply_) return close();
    const auto request = shared::VideoAuthenticateRequest::make(m.username, m.password);
    if (!request) return close();
    auto reply = std::exchange(credentialReply_, nullptr);
    releaseControlOnly_ = m.releaseOnly.value_or(false);
    // Passive prewarming counts only together with releaseOnly; on its own the flag is read as
    // false.
    passivePrewarm_ = releaseControlOnly_ && m.passivePrewarm.value_or(false);
    sameLocalAccount_ = services_.account.matches(request->username);
    // This hands the password to the server connection, and authenticated_ stays unset here:
    // matching the local account's name proves nothing by itself. The flags above are set first,
    // so they are in place for whatever follows the reply.
    reply(RFBCredential{request->username, request->password});
}

void VideoPeer::acknowledge(const shared::VideoControl& m) {
    // The ack must name the one sequence awaited. While 7 is awaited, an ack for 6 closes the
    // session, and so does a second ack for 7, because the first cleared the wait.
    if (!authenticated_ || !m.sequence || !waitingSequence_ || *m.sequence != *waitingSequence_) return close();
    waitingSequence_.reset();
    busy_ = false;
    lastProgress_ = uptime();
    frameAcknowledged();
    if (tracedFrame_ && services_.frameTrace) {
        tracedFrame_->acked = FrameTrace::Time::clock::now();
        services_.frameTrace->frame(*tracedFrame_);
    }
    tracedFrame_.reset();
    // Last, so that the next frame starts with the wait, the busy flag and the trace of the
    // previous one cleared.
    pump();
}

// Gives the first obstacle found: another account, then no frame yet, then a locked session. The
// lock is queried only when the other two have passed.
void VideoPeer::answerReadiness() {
    shared::VideoControl reply("sidecarReadiness");
    if (!sameLocalAccount_)
        reply.reason = codeText(FailureCode::accountMismatch);
    else if (counters_.frames < 1)
        reply.reason = codeText(FailureCode::frameNotReady);
    else
        reply.reason = sessionUnlocked() ? std::string("ready") : codeText(FailureCode::sessionLocked);
    sendControl(reply);
}

void VideoPeer::fail(const std::string& reason) {
    if (closing()) return;
    lastReason_ = reason;
    shared::VideoControl error("error");
    error.reason = reason;
    sendControl(error);
    // The delay gives the error message time to leave before close() shuts the channel.
    queue_->after(failureCloseDelay, [weak = weak()] {
        if (auto self = weak.lock()) self->close();
    });
}

void VideoPeer::close() {
    if (closing_) return;
    // Set before the teardown, so that a callback which calls close() again returns at once.
    closing_ = true;
    pending_.reset();
    auto keep = shared_from_this();  // a hook may drop the last reference to it
    watchdogRunning_ = false;
    watchdog_.cancel();
    stopLeaseTimer();
    publishConnectionLease(false);
    sidecarFallback_.cancel();
    sidecarFallback_ = {};
    nativeCursorRunning_ = false;
    nativeCursorTimer_.cancel();
    pointerTimer_.cancel();
    readTimer_.cancel();
    askTimer_.cancel();
    // The connection's thread may be waiting for this answer; an empty one releases it before
    // end() joins that thread.
    if (credentialReply_) std::exchange(credentialReply_, nullptr)(std::nullopt);
    // When handOver() returns true the connection has gone to another owner, so it is neither
    // ended nor forgotten here, and only this session's handle is dropped.
    if (rfb_ && !handOver()) {
        rfb_->setDelegate({}, {});
        rfb_->end();
        RFBLiveness::shared().forget(*rfb_);
    }
    rfb_.reset();
    onSidecarSession = nullptr;
    onTakeover = nullptr;
    encoder_.reset();
    // Removed before the channel closes, so the resulting state change is not reported back to
    // this session.
    stream_->setStateHandler(nullptr);
    channel_->close();
    diagnostics();
    // Taken out before the call, so it runs at most once, and last, when the teardown is complete.
    if (auto closed = std::exchange(onClosed, nullptr)) closed();
}

// Only an authenticated, release-only prewarm session with no sidecar, release, iPad mode or query
// work under way gives up its place.
bool VideoPeer::yieldsToNewConnection() const {
    return !closing() && authenticated_ && releaseControlOnly_ && passivePrewarm_ && !sidecarBusy_ && !releasing_ &&
           !ipadModeInFlight_ && !targetQueryInFlight_ && !sidecarTransitionInFlight_ && !yielding_;
}

void VideoPeer::yieldToNewConnection(std::function<void()> completion) {
    yielding_ = true;
    output::writeLine("video prewarm=yielded");
    struct Once {
        bool done = false;
        std::function<void()> completion;
    };
    // The sent notice and the time limit both call finish; the shared flag lets the first one win.
    // The completion lives here rather than in the session, so it runs even if the session has
    // already gone.
    auto once = std::make_shared<Once>(Once{false, std::move(completion)});
    auto finish = [weak = weak(), once] {
        if (once->done) return;
        once->done = true;
        if (auto self = weak.lock()) self->close();
        if (auto c = std::exchange(once->completion, nullptr)) c();
    };
    const auto queue = queue_;
    // The send completion moves to the session's queue before it touches the shared flag or closes
    // the session.
    channel_->send(shared::VideoControl("prewarmYield"), [queue, finish] { queue->async(finish); });
    queue_->after(yieldLimit, finish);
}

void VideoPeer::takeOver() {
    if (tookOver_) return;
    tookOver_ = true;
    // The hook is emptied before it runs, so what it captured is released afterwards.
    if (auto hook = std::exchange(onTakeover, nullptr)) hook();
}

VideoPeer::Counters VideoPeer::counters() const { return counters_; }

void VideoPeer::diagnostics() {
    // A session that neither authenticated nor delivered a frame leaves no line in the output.
    if (!authenticated_ && counters_.frames < 1) return;
    const auto& c = counters_;
    output::writeLine("video time=" + wallNow().iso8601() + " frames=" + std::to_string(c.frames) +
                      " captures=" + std::to_string(c.captures) + " bytes=" + std::to_string(c.compressedBytes) +
                      " peakEncodeMs=" + std::to_string(static_cast<std::int64_t>(peakEncodeMs_)) +
                      " size=" + std::to_string(lastWidth_) + "x" + std::to_string(lastHeight_) +
                      " formats=" + std::to_string(c.formatAnnouncements) +
                      " cursorShapes=" + std::to_string(c.cursorShapes) +
                      " cursorPositions=" + std::to_string(c.cursorPositions) +
                      " nativeCursorUpdates=" + std::to_string(c.nativeCursorUpdates) +
                      " pointerInputs=" + std::to_string(c.pointerInputs) +
                      " pointerWrites=" + std::to_string(c.pointerWrites) + " reason=" + lastReason_);
}

// False when the console session can't be read or has no user.
bool VideoPeer::consoleUserIsService() const {
    const auto session = services_.consoleSession ? services_.consoleSession() : std::nullopt;
    return session && session->user && *session->user == static_cast<std::uint32_t>(::geteuid());
}

bool VideoPeer::sessionUnlocked() const {
    // A missing check counts as locked.
    return services_.checks.sessionUnlocked && services_.checks.sessionUnlocked();
}

}  // namespace zd::video
