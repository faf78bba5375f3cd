#include "VideoCore/RFBConnection.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <rfb/rfbclient.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "Platform/ChildProcess.hpp"
#include "Platform/Paths.hpp"
#include "Support/Error.hpp"

namespace zd::video {

namespace {

// Largest framebuffer the connection takes (four times what the encoder's geometry accepts, so
// that the session can still say which size it refuses).
constexpr std::size_t largestFramebufferPixels = std::size_t{1} << 28;
constexpr int connectTimeoutMs = 10'000;
// The rectangle asked for while paused: the server has next to nothing to send.
constexpr RFBRect pausedArea{0, 0, 1, 1};

// Only kinds that tell the server who logs in; a bare VNC password is not offered.
const std::uint32_t acceptedSecurity[] = {rfbNoAuth, rfbVeNCrypt, rfbTLS, rfbARD, rfbMSLogon};

std::atomic<std::uint64_t> nextIdentity{1};

struct FreeBytes {
    void operator()(std::uint8_t* p) const noexcept { std::free(p); }
};

// The answer to one credential request, given once.
struct PendingCredential {
    std::mutex lock;
    std::condition_variable answered;
    bool done = false;
    std::optional<RFBCredential> credential;

    void answer(std::optional<RFBCredential> c) {
        {
            std::lock_guard guard(lock);
            if (done) return;
            done = true;
            credential = std::move(c);
        }
        answered.notify_all();
    }
    std::optional<RFBCredential> wait() {
        std::unique_lock guard(lock);
        answered.wait(guard, [&] { return done; });
        return credential;
    }
};

char* copyText(const std::string& s) {
    return ::strdup(s.c_str());
}

}  // namespace

struct VncCore : std::enable_shared_from_this<VncCore> {
    using Time = std::chrono::steady_clock::time_point;

    // A step for the client's thread, and what to tell when it ran.
    struct ClientStep {
        std::function<bool(rfbClient*)> run;
        std::function<void(bool)> done;
    };

    // Where callbacks go: read by the connection's thread as it posts, and on the executor as
    // each one runs there; never held while a callback runs.
    mutable std::mutex deliveryLock;
    std::weak_ptr<RFBConnection> handle;
    std::weak_ptr<RFBConnectionDelegate> delegate;
    asio::any_io_executor executor;
    std::function<void(int, int)> pointerPosition;
    std::function<void()> pointerSent;

    mutable std::mutex lock;
    RFBConnectionState state;
    bool started = false;
    bool stopping = false;
    std::deque<ClientStep> steps;
    int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // A second descriptor of the server socket, to shut it down from any thread.
    int controlFd = -1;
    std::shared_ptr<PendingCredential> pendingCredential;

    // Touched only on the connection's thread.
    rfbClient* client = nullptr;
    bool paused = false;
    // The owner wants the next update that changes pixels; and whether a request is with the
    // server, unanswered. The library would ask for the next update after every one; that request
    // is held back (see sendRequest), so the server sends only what the owner will take.
    bool demand = true;
    bool requestOut = false;
    // The reader the owner gave with its request, and whether an update changed pixels that no
    // reader has read (and when the first of them came).
    RFBFramebufferReader reader;
    bool unread = false;
    Time unreadSince = {};
    // The framebuffer was resized: the whole screen is asked for again, as the library would.
    bool wholeScreenDue = false;
    bool credentialGiven = false;
    bool framebufferMade = false;
    std::unique_ptr<std::uint8_t, FreeBytes> framebuffer;
    std::optional<RFBRect> changed;
    // Whether the rectangle being received brought pixels through gotBitmap, and whether any of
    // them differed from the framebuffer's.
    bool bitmapSeen = false;
    bool bitmapChanged = false;
    // The next update counts as changed whatever it brings: the first into a new framebuffer, and
    // the first after a resume, which the session answers with a frame.
    bool forceChange = true;
    int buttons = 0;
    std::string lastLog;
    // The certificate credentials the library makes for a VeNCrypt session and never frees.
    void* tlsCredentials = nullptr;

    ~VncCore() {
        if (wakeFd >= 0) ::close(wakeFd);
    }

    // Posts the callback to the delegate's executor, where it reaches the delegate current then
    // (`otherwise` runs there when there is none); false when there is no executor to post to.
    template <class F, class Otherwise = void (*)()>
    bool deliver(F f, Otherwise otherwise = [] {}) {
        asio::any_io_executor to;
        {
            std::lock_guard guard(deliveryLock);
            to = executor;
        }
        if (!to) return false;
        asio::post(to, [core = shared_from_this(), f = std::move(f), otherwise = std::move(otherwise)]() mutable {
            std::shared_ptr<RFBConnectionDelegate> d;
            std::shared_ptr<RFBConnection> h;
            {
                std::lock_guard guard(core->deliveryLock);
                d = core->delegate.lock();
                h = core->handle.lock();
            }
            if (d && h) f(*d, *h);
            else otherwise();
        });
        return true;
    }
    // A completion the owner gave: on the delegate's executor, or here when there is none.
    void complete(std::function<void(bool)> done, bool ok) {
        if (!done) return;
        asio::any_io_executor to;
        {
            std::lock_guard guard(deliveryLock);
            to = executor;
        }
        if (to) asio::post(to, [done = std::move(done), ok] { done(ok); });
        else done(ok);
    }

    bool isStopping() const {
        std::lock_guard guard(lock);
        return stopping;
    }
    void wake() const {
        const std::uint64_t one = 1;
        (void)!::write(wakeFd, &one, sizeof one);
    }
    void setState(RFBConnectionState::Status status, std::optional<RFBError> error = std::nullopt) {
        RFBConnectionState now{status, std::move(error)};
        {
            std::lock_guard guard(lock);
            state = now;
        }
        deliver([now](RFBConnectionDelegate& d, RFBConnection& c) { d.connectionStateChanged(c, now); });
    }

    void post(ClientStep step) {
        {
            std::lock_guard guard(lock);
            if (!stopping && state.status != RFBConnectionState::Status::disconnected) {
                steps.push_back(std::move(step));
                step.done = nullptr;
            }
        }
        if (step.done) complete(std::move(step.done), false);
        wake();
    }
    void runSteps(bool connected) {
        std::deque<ClientStep> now;
        {
            std::lock_guard guard(lock);
            now.swap(steps);
        }
        for (auto& step : now) {
            const bool ok = connected && client && step.run(client);
            complete(std::move(step.done), ok);
        }
    }

    RFBFramebuffer currentFramebuffer(Time changedAt) const {
        return RFBFramebuffer{static_cast<std::uint16_t>(client->width), static_cast<std::uint16_t>(client->height),
                              client->frameBuffer, static_cast<std::size_t>(client->width) * 4, changedAt};
    }
    // The owner's reader, with the framebuffer as it stands: every change so far is read.
    void runReader(Time lastChange) {
        auto r = std::exchange(reader, nullptr);
        const auto since = unread ? unreadSince : lastChange;
        unread = false;
        if (r && client && client->frameBuffer) r(currentFramebuffer(since));
    }
    void askFor(const RFBRect& r) {
        client->updateRect.x = r.x;
        client->updateRect.y = r.y;
        client->updateRect.w = r.width;
        client->updateRect.h = r.height;
    }
    // The library skips every update request while it believes a resize it asked for is under
    // way; the connection keeps it believing so, which holds back the request it sends after each
    // update, and lifts the hold only for the requests it sends itself.
    static void holdRequests(rfbClient* c) { c->requestedResize = TRUE; }
    bool sendRequest(rfbClient* c, bool incremental) {
        c->requestedResize = FALSE;
        const bool ok = SendFramebufferUpdateRequest(c, c->updateRect.x, c->updateRect.y, c->updateRect.w,
                                                     c->updateRect.h, incremental ? TRUE : FALSE) != FALSE;
        holdRequests(c);
        requestOut = true;
        return ok;
    }

    int connectSocket(std::string& problem);
    std::optional<RFBError> session();
    void run();
    bool sendPointer(rfbClient* c, int x, int y);
    // A pointer position the server reported, or (none) a pointer event written.
    void deliverPointer(std::optional<std::pair<int, int>> position);

    // Library callbacks.
    static VncCore* of(rfbClient* c);
    static rfbBool allocateFramebuffer(rfbClient* c);
    static void gotBitmap(rfbClient* c, const std::uint8_t* buffer, int x, int y, int w, int h);
    static void gotUpdate(rfbClient* c, int x, int y, int w, int h);
    static void finishedUpdate(rfbClient* c);
    static void gotCursorShape(rfbClient* c, int xhot, int yhot, int width, int height, int bytesPerPixel);
    static rfbBool cursorPosition(rfbClient* c, int x, int y);
    static char* password(rfbClient* c);
    static rfbCredential* credential(rfbClient* c, int type);
};

namespace {

// The library logs through two process-wide functions; each connection's thread keeps what it
// said (the last line describes a failure) and nothing is printed.
thread_local VncCore* loggingCore = nullptr;

void keepLogLine(const char* format, ...) {
    if (!loggingCore) return;
    char line[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    std::string text(line);
    // Said for every update request the connection holds back (see holdRequests): no failure.
    if (text.rfind("Skipping Update", 0) == 0) return;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    if (!text.empty()) loggingCore->lastLog = std::move(text);
}

void quietLibrary() {
    static std::once_flag once;
    std::call_once(once, [] {
        rfbClientLog = keepLogLine;
        rfbClientErr = keepLogLine;
    });
}

int clientDataTag;

}  // namespace

VncCore* VncCore::of(rfbClient* c) {
    return static_cast<VncCore*>(rfbClientGetClientData(c, &clientDataTag));
}

rfbBool VncCore::allocateFramebuffer(rfbClient* c) {
    VncCore* self = of(c);
    const auto pixels = static_cast<std::size_t>(std::max(c->width, 0)) * static_cast<std::size_t>(std::max(c->height, 0));
    if (pixels > largestFramebufferPixels) return FALSE;
    const std::size_t bytes = std::max<std::size_t>(64, (pixels * 4 + 63) / 64 * 64);
    auto* memory = static_cast<std::uint8_t*>(std::aligned_alloc(64, bytes));
    if (!memory) return FALSE;
    std::memset(memory, 0, bytes);
    self->framebuffer.reset(memory);
    c->frameBuffer = memory;
    self->askFor(self->paused ? pausedArea : RFBRect{0, 0, c->width, c->height});
    self->forceChange = true;
    const bool first = !std::exchange(self->framebufferMade, true);
    if (!first) self->wholeScreenDue = true;
    const auto w = static_cast<std::uint16_t>(c->width), h = static_cast<std::uint16_t>(c->height);
    self->deliver([first, w, h](RFBConnectionDelegate& d, RFBConnection& conn) {
        if (first)
            d.framebufferCreated(conn, w, h);
        else
            d.framebufferResized(conn, w, h);
    });
    return TRUE;
}

// Raw pixels of a rectangle (in slices of rows): rows the server sent as they already stand are
// neither copied nor counted as a change.
void VncCore::gotBitmap(rfbClient* c, const std::uint8_t* buffer, int x, int y, int w, int h) {
    VncCore* self = of(c);
    self->bitmapSeen = true;
    if (x < 0 || y < 0 || w <= 0 || h <= 0 || x > c->width - w || y > c->height - h || !c->frameBuffer) return;
    const std::size_t row = static_cast<std::size_t>(w) * 4, stride = static_cast<std::size_t>(c->width) * 4;
    for (int i = 0; i < h; ++i) {
        std::uint8_t* to = c->frameBuffer + static_cast<std::size_t>(y + i) * stride + static_cast<std::size_t>(x) * 4;
        const std::uint8_t* from = buffer + static_cast<std::size_t>(i) * row;
        if (std::memcmp(to, from, row) == 0) continue;
        std::memcpy(to, from, row);
        self->bitmapChanged = true;
    }
}

void VncCore::gotUpdate(rfbClient* c, int x, int y, int w, int h) {
    VncCore* self = of(c);
    // A rectangle of another kind than raw pixels counts as changed.
    const bool unchanged = self->bitmapSeen && !self->bitmapChanged && !self->forceChange;
    self->bitmapSeen = self->bitmapChanged = false;
    if (w <= 0 || h <= 0 || unchanged) return;
    if (!self->changed) {
        self->changed = RFBRect{x, y, w, h};
        return;
    }
    auto& r = *self->changed;
    const int right = std::max(r.x + r.width, x + w), bottom = std::max(r.y + r.height, y + h);
    r.x = std::min(r.x, x);
    r.y = std::min(r.y, y);
    r.width = right - r.x;
    r.height = bottom - r.y;
}

void VncCore::finishedUpdate(rfbClient* c) {
    VncCore* self = of(c);
    // The update answered what was asked for; the library itself asked again only where a
    // desktop-size rectangle in it lifted the hold.
    self->requestOut = c->requestedResize == FALSE;
    holdRequests(c);
    const auto changed = std::exchange(self->changed, std::nullopt);
    if (std::exchange(self->wholeScreenDue, false)) self->sendRequest(c, false);
    if (self->paused) {
        // The single pixel asked for while paused keeps coming.
        if (!self->requestOut) self->sendRequest(c, true);
        return;
    }
    if (changed) {
        self->forceChange = false;
        self->demand = false;
        const auto now = Time::clock::now();
        if (!self->unread) self->unreadSince = now;
        self->unread = true;
        const bool read = self->reader != nullptr;
        if (read) self->runReader(now);
        const RFBFramebufferUpdate update{static_cast<std::uint16_t>(c->width), static_cast<std::uint16_t>(c->height),
                                          *changed, now, read};
        self->deliver([update](RFBConnectionDelegate& d, RFBConnection& conn) { d.framebufferUpdated(conn, update); });
    }
    // An update that changed nothing (the cursor alone, or pixels as they were) leaves the demand.
    if (self->demand && !self->requestOut) self->sendRequest(c, true);
}

void VncCore::gotCursorShape(rfbClient* c, int xhot, int yhot, int width, int height, int bytesPerPixel) {
    VncCore* self = of(c);
    // The library makes a new mask for every shape and never frees the last one: once read here,
    // the mask goes. (It frees the pixels itself before it makes new ones.)
    struct MaskRelease {
        rfbClient* c;
        ~MaskRelease() {
            std::free(c->rcMask);
            c->rcMask = nullptr;
        }
    } const release{c};
    if (width < 0 || height < 0 || bytesPerPixel < 0 || !c->rcSource || !c->rcMask) return;
    const auto count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    const RFBPixelFormat format{c->format.bitsPerPixel, c->format.bigEndian != 0, c->format.redMax,
                                c->format.greenMax,     c->format.blueMax,        c->format.redShift,
                                c->format.greenShift,   c->format.blueShift};
    if (bytesPerPixel != format.bitsPerPixel / 8) return;
    const auto cursor = RFBCursor::fromServer({c->rcSource, count * static_cast<std::size_t>(bytesPerPixel)},
                                              {c->rcMask, count}, width, height, xhot, yhot, format);
    if (!cursor) return;
    self->deliver([cursor = *cursor](RFBConnectionDelegate& d, RFBConnection& conn) { d.cursorUpdated(conn, cursor); });
}

void VncCore::deliverPointer(std::optional<std::pair<int, int>> position) {
    asio::any_io_executor to;
    {
        std::lock_guard guard(deliveryLock);
        to = executor;
    }
    if (!to) return;
    asio::post(to, [core = shared_from_this(), position] {
        std::function<void(int, int)> moved;
        std::function<void()> sent;
        {
            std::lock_guard guard(core->deliveryLock);
            if (core->handle.expired()) return;
            moved = core->pointerPosition;
            sent = core->pointerSent;
        }
        if (position && moved) moved(position->first, position->second);
        if (!position && sent) sent();
    });
}

rfbBool VncCore::cursorPosition(rfbClient* c, int x, int y) {
    of(c)->deliverPointer(std::pair{x, y});
    return TRUE;
}

char* VncCore::password(rfbClient*) {
    // A VNC password alone says nothing about who logs in: refused (the library then gives up).
    return nullptr;
}

rfbCredential* VncCore::credential(rfbClient* c, int type) {
    VncCore* self = of(c);
    if (type == rfbCredentialTypeX509) {
        std::error_code ec;
        const auto authority = RFBConnection::certificateAuthorityFile();
        if (!std::filesystem::is_regular_file(authority, ec)) return nullptr;
        auto* cred = static_cast<rfbCredential*>(std::calloc(1, sizeof(rfbCredential)));
        if (!cred) return nullptr;
        cred->x509Credential.x509CACertFile = copyText(authority.string());
        return cred;
    }
    if (type != rfbCredentialTypeUser) return nullptr;
    if (c->tlsSession && !self->tlsCredentials) {
        void* credentials = nullptr;
        if (gnutls_credentials_get(static_cast<gnutls_session_t>(c->tlsSession), GNUTLS_CRD_CERTIFICATE, &credentials) == 0)
            self->tlsCredentials = credentials;
    }

    auto pending = std::make_shared<PendingCredential>();
    {
        std::lock_guard guard(self->lock);
        if (self->stopping) return nullptr;
        self->pendingCredential = pending;
    }
    // Answered on the delegate's executor (none there: no credential), or by a disconnect.
    const bool asked = self->deliver(
        [pending](RFBConnectionDelegate& d, RFBConnection& conn) {
            d.credentialRequested(conn, RFBAuthenticationKind::userPassword,
                                  [pending](std::optional<RFBCredential> answer) { pending->answer(std::move(answer)); });
        },
        [pending] { pending->answer(std::nullopt); });
    if (!asked) pending->answer(std::nullopt);
    const auto answer = pending->wait();
    {
        std::lock_guard guard(self->lock);
        self->pendingCredential.reset();
        if (self->stopping) return nullptr;
    }
    if (!answer) return nullptr;
    auto* cred = static_cast<rfbCredential*>(std::calloc(1, sizeof(rfbCredential)));
    if (!cred) return nullptr;
    cred->userCredential.username = copyText(answer->username);
    cred->userCredential.password = copyText(answer->password);
    self->credentialGiven = true;
    return cred;
}

int VncCore::connectSocket(std::string& problem) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        problem = std::strerror(errno);
        return -1;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(RFBConnection::port);
    ::inet_pton(AF_INET, RFBConnection::host, &address.sin_addr);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
        problem = std::strerror(errno);
        ::close(fd);
        return -1;
    }
    pollfd fds[2] = {{fd, POLLOUT, 0}, {wakeFd, POLLIN, 0}};
    int n;
    do n = ::poll(fds, 2, connectTimeoutMs);
    while (n < 0 && errno == EINTR);
    int error = 0;
    socklen_t length = sizeof error;
    if (n <= 0 || fds[1].revents || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
        problem = n == 0 ? "connection timed out" : error ? std::strerror(error) : "connection cancelled";
        ::close(fd);
        return -1;
    }
    // The library reads and writes blocking; disconnect() shuts the socket down to wake it.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

std::optional<RFBError> VncCore::session() {
    std::string problem;
    const int fd = connectSocket(problem);
    if (fd < 0) return RFBError(RFBError::Kind::connectionFailed, problem);
    {
        std::lock_guard guard(lock);
        if (stopping) {
            ::close(fd);
            return std::nullopt;
        }
        controlFd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    }

    client = rfbGetClient(8, 3, 4);
    if (!client) {
        ::close(fd);
        return RFBError(RFBError::Kind::connectionFailed, "no memory for the connection");
    }
    rfbClientSetClientData(client, &clientDataTag, this);
    // 24-bit colour in 32-bit little-endian pixels: B, G, R, X in memory.
    client->format.redShift = 16;
    client->format.greenShift = 8;
    client->format.blueShift = 0;
    client->appData.shareDesktop = TRUE;
    client->appData.encodingsString = "raw";
    client->appData.useRemoteCursor = TRUE;
    client->MallocFrameBuffer = allocateFramebuffer;
    client->GotBitmap = gotBitmap;
    client->GotFrameBufferUpdate = gotUpdate;
    client->FinishedFrameBufferUpdate = finishedUpdate;
    client->GotCursorShape = gotCursorShape;
    client->HandleCursorPos = cursorPosition;
    client->GetPassword = password;
    client->GetCredential = credential;
    SetClientAuthSchemes(client, acceptedSecurity, static_cast<int>(std::size(acceptedSecurity)));
    // The socket is ours, already connected: the library takes it as it would an accepted one.
    client->listenSpecified = TRUE;
    client->sock = fd;
    std::free(client->serverHost);
    client->serverHost = ::strdup(RFBConnection::host);  // the certificate is checked against it
    client->serverPort = RFBConnection::port;

    int argc = 1;
    char program[] = "zendrift-video";
    char* argv[] = {program, nullptr};
    if (!rfbInitClient(client, &argc, argv)) {
        client = nullptr;  // the library freed it
        if (credentialGiven) return RFBError(RFBError::Kind::authenticationRejected, lastLog);
        return RFBError(RFBError::Kind::connectionFailed, lastLog);
    }
    // The library asked for the whole screen as it finished the handshake.
    requestOut = true;
    holdRequests(client);
    setState(RFBConnectionState::Status::connected);

    std::optional<RFBError> ended;
    while (true) {
        runSteps(true);
        if (isStopping()) break;
        const bool pending = client->buffered > 0 ||
                             (client->tlsSession && gnutls_record_check_pending(static_cast<gnutls_session_t>(client->tlsSession)) > 0);
        if (!pending) {
            pollfd fds[2] = {{client->sock, POLLIN, 0}, {wakeFd, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) continue;
            if (fds[1].revents) {
                std::uint64_t count;
                (void)!::read(wakeFd, &count, sizeof count);
            }
            if (!fds[0].revents) continue;
        }
        if (!HandleRFBServerMessage(client)) {
            ended = RFBError(RFBError::Kind::connectionLost, lastLog);
            break;
        }
    }
    // What the library allocates for cursors and does not free itself.
    std::free(client->rcSource);
    std::free(client->rcMask);
    client->rcSource = client->rcMask = nullptr;
    rfbClientCleanup(client);
    client = nullptr;
    return ended;
}

void VncCore::run() {
    loggingCore = this;
    auto error = session();
    // Only once the library has ended the TLS session that used them.
    if (tlsCredentials) gnutls_certificate_free_credentials(static_cast<gnutls_certificate_credentials_t>(tlsCredentials));
    tlsCredentials = nullptr;
    {
        std::lock_guard guard(lock);
        if (controlFd >= 0) ::close(controlFd);
        controlFd = -1;
    }
    runSteps(false);
    // The owner's own disconnect is no error.
    if (isStopping()) error.reset();
    setState(RFBConnectionState::Status::disconnected, std::move(error));
    runSteps(false);
    reader = nullptr;
    framebuffer.reset();
    loggingCore = nullptr;
}

bool VncCore::sendPointer(rfbClient* c, int x, int y) {
    if (!SendPointerEvent(c, std::clamp(x, 0, 0xFFFF), std::clamp(y, 0, 0xFFFF), buttons)) return false;
    deliverPointer(std::nullopt);
    return true;
}

// The library's connection: the handle its users hold, which owns the thread, over the core the
// thread shares. The thread never holds the handle, so the handle never goes on that thread.
class VncConnection final : public RFBConnection {
public:
    VncConnection() : core_(std::make_shared<VncCore>()) {}
    ~VncConnection() override;
    void adopt(const std::shared_ptr<VncConnection>& self) { core_->handle = self; }

    RFBConnectionState state() const override;
    void setDelegate(std::weak_ptr<RFBConnectionDelegate> delegate, asio::any_io_executor executor) override;
    void setPointerPositionHandler(std::function<void(int, int)> handler) override;
    void setPointerMessageSentHandler(std::function<void()> handler) override;
    void connect() override;
    void disconnect() override;
    void end() override;
    void pauseFramebufferUpdates(std::function<void(bool)> completion) override;
    void resumeFramebufferUpdates(std::function<void(bool)> completion) override;
    void requestFramebufferUpdate(RFBFramebufferReader reader) override;
    void mouseMove(int x, int y) override;
    void mouseButtonDown(int button, int x, int y) override;
    void mouseButtonUp(int button, int x, int y) override;
    void keyDown(std::uint32_t key) override;
    void keyUp(std::uint32_t key) override;

private:
    std::shared_ptr<VncCore> core_;
    std::mutex threadLock_;
    std::thread thread_;
};

RFBConnection::RFBConnection() : identity_(nextIdentity++) {}

std::filesystem::path RFBConnection::certificateAuthorityFile() {
    return systemApplicationSupportDirectory() / "Zendrift Wireless" / "screen-sharing-ca.pem";
}

std::shared_ptr<RFBConnection> RFBConnection::make() {
    auto connection = std::make_shared<VncConnection>();
    connection->adopt(connection);
    return connection;
}

VncConnection::~VncConnection() {
    ZD_PRECONDITION(!thread_.joinable(), "a screen-sharing connection is ended by its owner before it goes");
}

RFBConnectionState VncConnection::state() const {
    std::lock_guard guard(core_->lock);
    return core_->state;
}

void VncConnection::setDelegate(std::weak_ptr<RFBConnectionDelegate> delegate, asio::any_io_executor executor) {
    std::lock_guard guard(core_->deliveryLock);
    core_->delegate = std::move(delegate);
    core_->executor = std::move(executor);
}

void VncConnection::setPointerPositionHandler(std::function<void(int, int)> handler) {
    std::lock_guard guard(core_->deliveryLock);
    core_->pointerPosition = std::move(handler);
}

void VncConnection::setPointerMessageSentHandler(std::function<void()> handler) {
    std::lock_guard guard(core_->deliveryLock);
    core_->pointerSent = std::move(handler);
}

void VncConnection::connect() {
    {
        std::lock_guard guard(core_->lock);
        if (core_->started || core_->stopping) return;
        core_->started = true;
        core_->state = {RFBConnectionState::Status::connecting, std::nullopt};
    }
    ignoreBrokenPipes();  // the library writes to the socket with plain write()
    quietLibrary();
    std::lock_guard guard(threadLock_);
    thread_ = std::thread([core = core_] { core->run(); });
}

void VncConnection::disconnect() {
    std::shared_ptr<PendingCredential> pending;
    {
        std::lock_guard guard(core_->lock);
        core_->stopping = true;
        if (!core_->started) core_->state = {RFBConnectionState::Status::disconnected, std::nullopt};
        if (core_->controlFd >= 0) ::shutdown(core_->controlFd, SHUT_RDWR);
        pending = core_->pendingCredential;
    }
    if (pending) pending->answer(std::nullopt);
    core_->wake();
}

void VncConnection::end() {
    disconnect();
    std::lock_guard guard(threadLock_);
    if (!thread_.joinable()) return;
    ZD_PRECONDITION(thread_.get_id() != std::this_thread::get_id(), "a connection is never ended from its own thread");
    // Disconnected, the thread has only its clean-up left: nothing it does waits for the owner.
    thread_.join();
}

void VncConnection::pauseFramebufferUpdates(std::function<void(bool)> completion) {
    core_->post({[core = core_.get()](rfbClient* c) {
                     core->paused = true;
                     core->askFor(pausedArea);
                     return core->requestOut || core->sendRequest(c, true);
                 },
                 std::move(completion)});
}

void VncConnection::resumeFramebufferUpdates(std::function<void(bool)> completion) {
    core_->post({[core = core_.get()](rfbClient* c) {
                     core->paused = false;
                     core->forceChange = true;
                     core->demand = true;
                     core->askFor({0, 0, c->width, c->height});
                     return core->sendRequest(c, false);
                 },
                 std::move(completion)});
}

void VncConnection::requestFramebufferUpdate(RFBFramebufferReader reader) {
    core_->post({[core = core_.get(), reader = std::move(reader)](rfbClient* c) mutable {
                     if (reader) core->reader = std::move(reader);
                     // A change no reader has read yet is read now, and nothing more is asked for.
                     if (core->reader && core->unread && c->frameBuffer) {
                         core->runReader({});
                         core->demand = false;
                         return true;
                     }
                     core->demand = true;
                     return core->paused || core->requestOut || core->sendRequest(c, true);
                 },
                 nullptr});
}

void VncConnection::mouseMove(int x, int y) {
    core_->post({[core = core_.get(), x, y](rfbClient* c) { return core->sendPointer(c, x, y); }, nullptr});
}

void VncConnection::mouseButtonDown(int button, int x, int y) {
    if (button < 1 || button > 8) return;
    core_->post({[core = core_.get(), button, x, y](rfbClient* c) {
                     core->buttons |= 1 << (button - 1);
                     return core->sendPointer(c, x, y);
                 },
                 nullptr});
}

void VncConnection::mouseButtonUp(int button, int x, int y) {
    if (button < 1 || button > 8) return;
    core_->post({[core = core_.get(), button, x, y](rfbClient* c) {
                     core->buttons &= ~(1 << (button - 1));
                     return core->sendPointer(c, x, y);
                 },
                 nullptr});
}

void VncConnection::keyDown(std::uint32_t key) {
    core_->post({[key](rfbClient* c) { return SendKeyEvent(c, key, TRUE) != FALSE; }, nullptr});
}

void VncConnection::keyUp(std::uint32_t key) {
    core_->post({[key](rfbClient* c) { return SendKeyEvent(c, key, FALSE) != FALSE; }, nullptr});
}

}  // namespace zd::video
