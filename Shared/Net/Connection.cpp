#include "Shared/Net/Connection.hpp"

#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>

#include "Shared/Net/detail/Socket.hpp"
#include "Support/Error.hpp"

namespace zd::shared::net {

using asio::ip::tcp;

std::string_view name(ConnectionState state) {
    switch (state) {
        case ConnectionState::setup: return "setup";
        case ConnectionState::preparing: return "preparing";
        case ConnectionState::waiting: return "waiting";
        case ConnectionState::ready: return "ready";
        case ConnectionState::failed: return "failed";
        case ConnectionState::cancelled: return "cancelled";
    }
    return "unknown";
}

namespace {

constexpr std::size_t readChunk = 64 * 1024;
// Encrypted records gathered before they are sent: one send for a whole handshake flight, or for
// many records of a large write, instead of one for each record.
constexpr std::size_t batchBytes = 256 * 1024;
// How much the socket under OpenSSL takes from the descriptor at once: many records per receive.
// The BIO keeps it, not OpenSSL: OpenSSL's own read-ahead moves what is left of its buffer to the
// front for every record it takes out.
constexpr std::size_t tlsReadAhead = 256 * 1024;
// Until the handshake is done a connection reads into a buffer that holds one record of any size:
// its messages are small, and a pool may hold hundreds of connections that have not shown a key.
constexpr std::size_t handshakeReadAhead = 18 * 1024;
// The most a receive's inbox is made ready for before its bytes arrive; beyond it, it grows.
constexpr std::size_t receiveRoom = 1024 * 1024;

// The socket under OpenSSL: hands OpenSSL the record headers and bodies it asks for from what the
// connection received into its buffer, a large piece of the descriptor at a time; writes are
// gathered and sent with MSG_NOSIGNAL when OpenSSL flushes (the end of a handshake flight), when
// the batch is full, or when the connection has nothing more to write; keeps the errno of the last
// failure for the error report.
struct BioTarget {
    enum class Flush { done, blocked, failed };

    int fd = -1;
    int lastErrno = 0;
    // The peer closed its side. OpenSSL asks for it to tell an end of stream from a failure, and
    // only then treats a close without close_notify as the end of the stream.
    bool endOfFile = false;
    // Why the last receive failed; OpenSSL meets it once it has taken what came before.
    int readErrno = 0;
    // The last read filled the buffer, so the descriptor likely holds more: OpenSSL's next read
    // takes it at once, as a bulk transfer needs, rather than after a round through the reactor.
    bool mayHaveMore = false;
    // The reactor may fill the buffer: nothing else reads into it meanwhile.
    bool receivePending = false;
    // While set, OpenSSL's flushes keep the gathered records: the owner sends them once the
    // handshake step is over, so the server's last flight and the first data share a send.
    bool holdFlush = false;
    // Received from the descriptor, not yet taken by OpenSSL: [readStart, readEnd). A pending
    // receive holds the buffer too, so a connection dropped meanwhile never has it written freed.
    std::shared_ptr<std::uint8_t[]> readBuffer;
    std::size_t readCapacity = 0;
    std::size_t readStart = 0;
    std::size_t readEnd = 0;
    Data batch;
    std::size_t batchSent = 0;
    // Bytes ever gathered and ever sent: a write is on the socket once `sent` has passed what
    // `gathered` was when it went in.
    std::uint64_t gathered = 0;
    std::uint64_t sent = 0;

    std::size_t unsent() const { return batch.size() - batchSent; }

    // Sends what is gathered, as far as the socket takes it.
    Flush flush() {
        while (batchSent < batch.size()) {
            const ssize_t n = ::send(fd, batch.data() + batchSent, batch.size() - batchSent, MSG_NOSIGNAL);
            if (n > 0) {
                batchSent += static_cast<std::size_t>(n);
                sent += static_cast<std::uint64_t>(n);
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return Flush::blocked;
            lastErrno = n < 0 ? errno : EIO;
            return Flush::failed;
        }
        batch.clear();
        batchSent = 0;
        return Flush::done;
    }
};

BioTarget& targetOf(BIO* bio) { return *static_cast<BioTarget*>(BIO_get_data(bio)); }

int bioWrite(BIO* bio, const char* data, int length) {
    BIO_clear_retry_flags(bio);
    BioTarget& target = targetOf(bio);
    // A batch the socket took only part of is finished before anything joins it, so its rest is
    // never moved to the front.
    if (target.unsent() >= batchBytes || target.batchSent > 0) {
        const auto flushed = target.flush();
        if (flushed == BioTarget::Flush::failed) return -1;
        if (flushed == BioTarget::Flush::blocked) {
            BIO_set_flags(bio, BIO_FLAGS_WRITE | BIO_FLAGS_SHOULD_RETRY);
            return -1;
        }
    }
    target.batch.insert(target.batch.end(), data, data + length);
    target.gathered += static_cast<std::uint64_t>(length);
    return length;
}

int bioRead(BIO* bio, char* out, int length) {
    BIO_clear_retry_flags(bio);
    BioTarget& target = targetOf(bio);
    if (length <= 0) return 0;
    if (target.readStart == target.readEnd) {
        if (target.mayHaveMore && !target.receivePending) {
            const ssize_t n = ::recv(target.fd, target.readBuffer.get(), target.readCapacity, 0);
            target.mayHaveMore = n == static_cast<ssize_t>(target.readCapacity);
            if (n > 0) {
                target.readStart = 0;
                target.readEnd = static_cast<std::size_t>(n);
            } else if (n == 0) {
                target.endOfFile = true;
            } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                target.readErrno = errno;
            }
        }
    }
    if (target.readStart == target.readEnd) {
        // Otherwise nothing is read here: OpenSSL waits for the connection's receive, which the
        // reactor completes once the descriptor has bytes.
        if (target.endOfFile) return 0;
        if (target.readErrno != 0) {
            target.lastErrno = target.readErrno;
            return -1;
        }
        BIO_set_flags(bio, BIO_FLAGS_READ | BIO_FLAGS_SHOULD_RETRY);
        return -1;
    }
    const std::size_t n = std::min(static_cast<std::size_t>(length), target.readEnd - target.readStart);
    std::memcpy(out, target.readBuffer.get() + target.readStart, n);
    target.readStart += n;
    return static_cast<int>(n);
}

long bioCtrl(BIO* bio, int command, long, void*) {
    switch (command) {
        case BIO_CTRL_FLUSH:
            BIO_clear_retry_flags(bio);
            if (targetOf(bio).holdFlush) return 1;
            switch (targetOf(bio).flush()) {
                case BioTarget::Flush::done: return 1;
                case BioTarget::Flush::blocked: BIO_set_flags(bio, BIO_FLAGS_WRITE | BIO_FLAGS_SHOULD_RETRY); return 0;
                case BioTarget::Flush::failed: return -1;
            }
            return -1;
        case BIO_CTRL_WPENDING: return static_cast<long>(targetOf(bio).unsent());
        case BIO_CTRL_PENDING: return static_cast<long>(targetOf(bio).readEnd - targetOf(bio).readStart);
        case BIO_CTRL_EOF: return targetOf(bio).endOfFile ? 1 : 0;
        default: return 0;
    }
}

int bioCreate(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

BIO_METHOD* socketMethod() {
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "zendrift socket");
        ZD_PRECONDITION(m != nullptr, "OpenSSL could not make a BIO method");
        BIO_meth_set_write(m, bioWrite);
        BIO_meth_set_read(m, bioRead);
        BIO_meth_set_ctrl(m, bioCtrl);
        BIO_meth_set_create(m, bioCreate);
        return m;
    }();
    return method;
}

std::string openSslReason(unsigned long code) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    return buffer;
}

// The status of a TLS failure from the OpenSSL error queue.
NetError tlsError(bool inHandshake) {
    unsigned long code = 0;
    unsigned long last = 0;
    while ((code = ERR_get_error()) != 0) last = code;
    int status = inHandshake ? TlsStatus::handshakeFailure : TlsStatus::protocolFailure;
    if (last != 0 && ERR_GET_LIB(last) == ERR_LIB_SSL) {
        switch (ERR_GET_REASON(last)) {
            case SSL_R_TLSV1_ALERT_UNKNOWN_PSK_IDENTITY:
            case SSL_R_PSK_IDENTITY_NOT_FOUND: status = TlsStatus::unknownIdentity; break;
            case SSL_R_UNSUPPORTED_PROTOCOL:
            case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
            case SSL_R_WRONG_VERSION_NUMBER:
            case SSL_R_NO_PROTOCOLS_AVAILABLE:
            case SSL_R_VERSION_TOO_HIGH:
            case SSL_R_VERSION_TOO_LOW: status = TlsStatus::protocolVersion; break;
            case SSL_R_UNEXPECTED_EOF_WHILE_READING: status = TlsStatus::closedAbort; break;
            default: break;
        }
    }
    return NetError::tls(status, last != 0 ? openSslReason(last) : std::string());
}

bool isWouldBlock(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == EINTR; }

// Before an OpenSSL call, whose outcome is read from the error queue: the queue is nearly always
// empty already, and looking costs a small part of clearing every slot.
void clearTlsErrors() {
    if (ERR_peek_error() != 0) ERR_clear_error();
}

// Failures of the connect step that leave the connection waiting rather than failed.
bool isUnreachable(int e) {
    return e == ECONNREFUSED || e == ENETUNREACH || e == EHOSTUNREACH || e == ENETDOWN || e == EHOSTDOWN;
}

// A connect the system's own policy stopped (a firewall rule for this program, a security module).
bool isDenied(int e) { return e == EPERM || e == EACCES; }

std::optional<std::string> interfaceOf(const asio::ip::address& address) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return std::nullopt;
    std::optional<std::string> found;
    for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
        if (!i->ifa_addr || !i->ifa_name) continue;
        if (i->ifa_addr->sa_family == AF_INET && address.is_v4()) {
            auto* in = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
            if (asio::ip::address_v4(ntohl(in->sin_addr.s_addr)) == address.to_v4()) found = i->ifa_name;
        } else if (i->ifa_addr->sa_family == AF_INET6 && address.is_v6()) {
            auto* in6 = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
            asio::ip::address_v6::bytes_type bytes;
            std::memcpy(bytes.data(), in6->sin6_addr.s6_addr, bytes.size());
            if (asio::ip::address_v6(bytes) == address.to_v6()) found = i->ifa_name;
        }
    }
    freeifaddrs(list);
    return found;
}

asio::ip::address unmapped(const asio::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    return address;
}

}  // namespace

namespace detail {

Endpoint endpointFrom(const tcp::endpoint& endpoint) {
    return Endpoint{unmapped(endpoint.address()).to_string(), endpoint.port()};
}

std::optional<NetError> errorFrom(const std::error_code& code) {
    if (!code) return std::nullopt;
    if (code.category() == asio::error::get_system_category() || code.category() == std::generic_category())
        return NetError::posix(code.value());
    if (code == asio::error::host_not_found || code == asio::error::host_not_found_try_again ||
        code == asio::error::no_data || code == asio::error::no_recovery)
        return NetError::dns(code.value(), code.message());
    return NetError::posix(code.value() != 0 ? code.value() : EIO);
}

void onOwner(Queue* queue, std::function<void()> work) {
    if (!queue || queue->isCurrent()) {
        work();
    } else {
        asio::post(queue->executor(), std::move(work));
    }
}

void applySocketOptions(tcp::socket& socket, const Parameters& parameters) {
    std::error_code ignored;
    if (parameters.tcp.noDelay) socket.set_option(tcp::no_delay(true), ignored);
    // AF41, the class for interactive video; best effort keeps the default.
    if (parameters.serviceClass == ServiceClass::interactiveVideo) {
        const int tos = 0x88;
        const int fd = socket.native_handle();
        if (socket.local_endpoint(ignored).address().is_v6()) {
            ::setsockopt(fd, IPPROTO_IPV6, IPV6_TCLASS, &tos, sizeof tos);
        }
        ::setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos);
    }
}

}  // namespace detail

struct Connection::Impl {
    struct ReceiveRequest {
        std::size_t minimum;
        std::size_t maximum;
        ReceiveCompletion completion;
    };
    struct SendRequest {
        Data content;
        SendCompletion completion;
        bool final;
    };

    Parameters parameters;
    std::optional<Endpoint> target;  // outgoing only
    bool serverSide = false;
    Queue* home = nullptr;  // where an accepted socket was made
    std::weak_ptr<Connection> self;

    // Read from any thread.
    mutable std::mutex mutex;
    ConnectionState state = ConnectionState::setup;
    std::optional<NetError> error;
    std::optional<TlsMetadata> metadata;
    std::optional<Endpoint> local;
    std::optional<Endpoint> remote;
    std::optional<NetworkPath> path;
    // Once connected: the local address whose interface the path names, until it is looked up.
    std::optional<asio::ip::address> pathAddress;
    StateHandler handler;
    ProgressHandler progressHandler;
    Queue* queue = nullptr;
    bool started = false;

    // The SSL object is used on the queue and, for the exporter, from any thread.
    mutable std::mutex sslMutex;
    SSL* ssl = nullptr;
    BioTarget bio;

    // On the queue only (before start: the holder's).
    std::optional<tcp::socket> socket;
    std::unique_ptr<tcp::resolver> resolver;
    std::vector<tcp::endpoint> candidates;
    std::size_t nextCandidate = 0;
    std::optional<NetError> lastConnectError;
    // The peer's address as the connect or the accept had it, so no call has to ask for it again.
    std::optional<tcp::endpoint> peer;
    TimerHandle connectTimer;
    bool handshaking = false;
    HandshakeProgress progress = HandshakeProgress::none;
    bool readWaiting = false;
    bool writeWaiting = false;
    std::deque<ReceiveRequest> receives;
    Data inbox;
    std::size_t inboxStart = 0;
    bool endOfStream = false;
    std::deque<SendRequest> sends;
    // Sends written whole, with how much had been gathered then: each completes once the socket
    // has taken its bytes.
    std::deque<std::pair<std::uint64_t, SendCompletion>> awaitingFlush;
    bool closeNotifyQueued = false;
    std::size_t sendOffset = 0;
    bool writeClosed = false;
    bool driving = false;
    bool again = false;
    // Where reads land before they join the inbox, and what the close drains into: a buffer of
    // its own, not zeroed, so no read has the inbox zero the room it might fill first (nearly all
    // of it for a small message).
    std::unique_ptr<std::uint8_t[]> landing;

    std::uint8_t* landingBuffer() {
        if (!landing) landing.reset(new std::uint8_t[readChunk]);
        return landing.get();
    }

    ~Impl() {
        if (ssl) SSL_free(ssl);
        if (socket && started && queue && !queue->isCurrent()) {
            // Pending waits live on the queue; the socket is closed there.
            asio::post(queue->executor(), [s = std::make_shared<tcp::socket>(std::move(*socket))] {
                std::error_code ignored;
                s->close(ignored);
            });
        }
    }

    ConnectionState currentState() const {
        std::lock_guard lock(mutex);
        return state;
    }
    // The error a late receive or send of an ended connection gets; none while it still runs.
    std::optional<NetError> endedError() const {
        std::lock_guard lock(mutex);
        if (state == ConnectionState::cancelled) return NetError::posix(ECANCELED);
        if (state == ConnectionState::failed) return error.value_or(NetError::posix(EIO));
        return std::nullopt;
    }

    void notify(ConnectionState s, std::optional<NetError> e) {
        StateHandler h;
        {
            std::lock_guard lock(mutex);
            state = s;
            error = e;
            h = handler;
            if (s == ConnectionState::cancelled) {
                handler = nullptr;
                progressHandler = nullptr;
            }
        }
        if (h) h(s, e);
    }

    void post(std::function<void(Impl&)> work) {
        asio::post(queue->executor(), [weak = self, work = std::move(work)] {
            if (auto c = weak.lock()) work(*c->impl_);
        });
    }

    // --- start -------------------------------------------------------------------------------

    void begin() {
        if (currentState() != ConnectionState::setup) return;
        notify(ConnectionState::preparing, std::nullopt);
        if (currentState() != ConnectionState::preparing) return;
        if (parameters.tcp.connectionTimeout > 0) {
            connectTimer = queue->after(parameters.tcp.connectionTimeout, [weak = self] {
                if (auto c = weak.lock()) {
                    if (c->impl_->currentState() == ConnectionState::preparing) c->impl_->fail(NetError::posix(ETIMEDOUT));
                }
            });
        }
        if (serverSide) {
            rehome();
            connected();
            return;
        }
        std::error_code ec;
        const auto address = asio::ip::make_address(target->host, ec);
        if (!ec) {
            candidates = {tcp::endpoint(address, target->port)};
            connectNext();
            return;
        }
        resolver = std::make_unique<tcp::resolver>(queue->executor());
        resolver->async_resolve(target->host, std::to_string(target->port),
                                [weak = self](const std::error_code& e, tcp::resolver::results_type results) {
                                    auto c = weak.lock();
                                    if (!c || c->impl_->currentState() != ConnectionState::preparing) return;
                                    c->impl_->resolved(e, results);
                                });
    }

    void resolved(const std::error_code& e, const tcp::resolver::results_type& results) {
        if (e || results.empty()) {
            notifyWaiting(NetError::dns(e.value(), e ? e.message() : "no address"));
            return;
        }
        for (const auto& r : results) candidates.push_back(r.endpoint());
        connectNext();
    }

    void rehome() {
        // An accepted socket moves to the connection's own queue when that is another one.
        if (home == queue) return;
        std::error_code ignored;
        const auto protocol = socket->local_endpoint(ignored).protocol();
        const int fd = socket->release();
        socket.emplace(queue->executor());
        socket->assign(protocol, fd, ignored);
    }

    void connectNext() {
        if (nextCandidate >= candidates.size()) {
            const NetError e = lastConnectError.value_or(NetError::posix(EHOSTUNREACH));
            if (e.domain == NetError::Domain::posix && isDenied(e.code)) {
                {
                    std::lock_guard lock(mutex);
                    path = NetworkPath{{}, UnsatisfiedReason::localNetworkDenied};
                }
                notifyWaiting(e);
            } else if (e.domain == NetError::Domain::posix && isUnreachable(e.code)) {
                notifyWaiting(e);
            } else {
                fail(e);
            }
            return;
        }
        const tcp::endpoint endpoint = candidates[nextCandidate++];
        socket.emplace(queue->executor());
        std::error_code ec;
        socket->open(endpoint.protocol(), ec);
        if (!ec) socket->non_blocking(true, ec);
        if (!ec && parameters.requiredLocalEndpoint) {
            socket->set_option(asio::socket_base::reuse_address(true), ec);
            const auto address = asio::ip::make_address(parameters.requiredLocalEndpoint->host, ec);
            if (!ec) socket->bind(tcp::endpoint(address, parameters.requiredLocalEndpoint->port), ec);
        }
        if (ec) {
            fail(*detail::errorFrom(ec));
            return;
        }
        peer = endpoint;
        // A connect over loopback has settled by the time the call returns, though it says it is
        // in progress: asking again tells how it ended, with no round through the reactor.
        int error = connectOnce();
        if (error == EINPROGRESS) error = connectOnce();
        connectSettled(error);
    }

    // The errno of one connect call to the peer; 0 once connected.
    int connectOnce() {
        const int r = ::connect(socket->native_handle(), peer->data(), static_cast<socklen_t>(peer->size()));
        return r == 0 || errno == EISCONN ? 0 : errno;
    }

    void connectSettled(int error) {
        if (error == 0) {
            connected();
        } else if (error == EALREADY || error == EINPROGRESS || error == EINTR) {
            awaitConnect();
        } else {
            connectFailed(error);
        }
    }

    // The connect goes on; once the socket can be written it is asked again how it stands. Asking
    // (rather than reading its error) also tells a wake-up that came too soon from the end.
    void awaitConnect() {
        socket->async_wait(tcp::socket::wait_write, [weak = self](const std::error_code& e) {
            auto c = weak.lock();
            if (!c || e == asio::error::operation_aborted || c->impl_->currentState() != ConnectionState::preparing)
                return;
            Impl& impl = *c->impl_;
            impl.connectSettled(e ? e.value() : impl.connectOnce());
        });
    }

    void connectFailed(int error) {
        lastConnectError = NetError::posix(error);
        std::error_code ignored;
        socket->close(ignored);
        connectNext();
    }

    void connected() {
        std::error_code ignored;
        if (!socket->non_blocking()) socket->non_blocking(true, ignored);
        detail::applySocketOptions(*socket, parameters);
        {
            std::lock_guard lock(mutex);
            const auto localEndpoint = socket->local_endpoint(ignored);
            local = detail::endpointFrom(localEndpoint);
            remote = detail::endpointFrom(peer ? *peer : socket->remote_endpoint(ignored));
            // Listing the interfaces is a netlink dump, dear beside a handshake, and few ask for the
            // path: it is looked up once, when first asked (the local address never changes).
            path.reset();
            pathAddress = unmapped(localEndpoint.address());
        }
        if (!parameters.tls) {
            becomeReady();
            return;
        }
        {
            std::lock_guard lock(sslMutex);
            ssl = static_cast<SSL*>(parameters.tls->newSession());
            if (ssl) {
                BIO* b = BIO_new(socketMethod());
                bio.fd = socket->native_handle();
                BIO_set_data(b, &bio);
                SSL_set_bio(ssl, b, b);
                if (serverSide) {
                    // A connection that has shown no key yet may wait long with nothing to read
                    // or write: its record buffers go while idle, until the handshake is done.
                    SSL_set_mode(ssl, SSL_MODE_RELEASE_BUFFERS);
                    SSL_set_accept_state(ssl);
                } else {
                    SSL_set_connect_state(ssl);
                }
            }
        }
        if (!ssl) {
            fail(NetError::tls(TlsStatus::protocolFailure, "OpenSSL could not make a session"));
            return;
        }
        handshaking = true;
        drive();
    }

    void handshakeStep() {
        int result = 0;
        int code = 0;
        bool answered = false;
        std::optional<NetError> failure;
        {
            std::lock_guard lock(sslMutex);
            clearTlsErrors();
            bio.lastErrno = 0;
            bio.holdFlush = true;
            result = SSL_do_handshake(ssl);
            bio.holdFlush = false;
            // The server has read a whole hello once its state machine left the start.
            if (serverSide && progress == HandshakeProgress::none && SSL_get_state(ssl) != TLS_ST_BEFORE)
                answered = true;
            if (result == 1) {
                SSL_clear_mode(ssl, SSL_MODE_RELEASE_BUFFERS);
                TlsMetadata m;
                m.protocolVersion = static_cast<std::uint16_t>(SSL_version(ssl));
                if (const SSL_CIPHER* c = SSL_get_current_cipher(ssl))
                    m.cipherSuite = static_cast<std::uint16_t>(SSL_CIPHER_get_protocol_id(c));
                std::lock_guard stateLock(mutex);
                metadata = m;
            } else {
                code = SSL_get_error(ssl, result);
                if (code != SSL_ERROR_WANT_READ && code != SSL_ERROR_WANT_WRITE) {
                    if (code == SSL_ERROR_SYSCALL && bio.lastErrno != 0) {
                        failure = NetError::posix(bio.lastErrno);
                    } else if (code == SSL_ERROR_SYSCALL || code == SSL_ERROR_ZERO_RETURN) {
                        clearTlsErrors();
                        failure = NetError::tls(TlsStatus::closedAbort, "the peer closed during the handshake");
                    } else {
                        failure = tlsError(true);
                    }
                    // The alert that tells the peer why goes out before the socket closes.
                    (void)bio.flush();
                }
            }
        }
        if (answered && result != 1 && (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE))
            progressed(HandshakeProgress::helloAnswered);
        if (result == 1) {
            // What the last flight left gathered goes out with the first data, if there is any.
            handshaking = false;
            becomeReady();
        } else if (code == SSL_ERROR_WANT_READ) {
            if (flushBatch()) waitRead();
        } else if (code == SSL_ERROR_WANT_WRITE) {
            if (flushBatch()) waitWrite();
        } else {
            fail(*failure);
        }
    }

    // Posted, so that a holder that lets other connections go meanwhile does so between steps.
    void progressed(HandshakeProgress reached) {
        progress = reached;
        ProgressHandler h;
        {
            std::lock_guard lock(mutex);
            h = progressHandler;
        }
        if (h) post([h = std::move(h), reached](Impl&) { h(reached); });
    }

    void becomeReady() {
        connectTimer.cancel();
        notify(ConnectionState::ready, std::nullopt);
        drive();
    }

    // --- data --------------------------------------------------------------------------------

    void drive() {
        if (driving) {
            again = true;
            return;
        }
        auto keep = self.lock();
        driving = true;
        do {
            again = false;
            if (handshaking) {
                handshakeStep();
            } else if (currentState() == ConnectionState::ready) {
                pumpWrite();
                if (currentState() == ConnectionState::ready) pumpRead();
                // Reading may have made something to send (an alert).
                if (currentState() == ConnectionState::ready && bio.unsent() > 0) pumpWrite();
            }
        } while (again && (handshaking || currentState() == ConnectionState::ready));
        driving = false;
    }

    void waitRead() {
        if (parameters.tls) {
            receiveForTls();
        } else {
            waitFor(tcp::socket::wait_read, &Impl::readWaiting);
        }
    }
    void waitWrite() { waitFor(tcp::socket::wait_write, &Impl::writeWaiting); }

    // Fills the empty buffer under OpenSSL once the socket has bytes. The reactor does the read, so
    // a wait changes nothing it watches and wakes no one for a socket that is only writable.
    void receiveForTls() {
        if (readWaiting || !socket || !socket->is_open() || bio.readStart != bio.readEnd || bio.endOfFile ||
            bio.readErrno != 0)
            return;
        // Not zeroed: only what the receive wrote is ever read.
        const std::size_t capacity = handshaking ? handshakeReadAhead : tlsReadAhead;
        if (!bio.readBuffer || bio.readCapacity != capacity) {
            bio.readBuffer = std::shared_ptr<std::uint8_t[]>(new std::uint8_t[capacity]);
            bio.readCapacity = capacity;
        }
        readWaiting = true;
        bio.receivePending = true;
        socket->async_receive(asio::buffer(bio.readBuffer.get(), capacity),
                              [weak = self, buffer = bio.readBuffer, capacity](const std::error_code& e,
                                                                               std::size_t n) {
                                  auto c = weak.lock();
                                  if (!c) return;
                                  Impl& impl = *c->impl_;
                                  impl.readWaiting = false;
                                  impl.bio.receivePending = false;
                                  if (e == asio::error::operation_aborted) return;
                                  if (!e) {
                                      impl.bio.readStart = 0;
                                      impl.bio.readEnd = n;
                                      impl.bio.mayHaveMore = n == capacity;
                                  } else if (e == asio::error::eof) {
                                      impl.bio.endOfFile = true;
                                  } else {
                                      impl.bio.readErrno = e.value() != 0 ? e.value() : EIO;
                                  }
                                  impl.drive();
                              });
    }

    // One wait per direction at a time; readiness drives whatever is pending.
    void waitFor(tcp::socket::wait_type direction, bool Impl::*waiting) {
        if (this->*waiting || !socket || !socket->is_open()) return;
        this->*waiting = true;
        socket->async_wait(direction, [weak = self, waiting](const std::error_code& e) {
            auto c = weak.lock();
            if (!c) return;
            c->impl_.get()->*waiting = false;
            if (!e) c->impl_->drive();
        });
    }

    enum class Io { done, blocked, ended };

    // Reads what is there into the inbox, at most `limit` bytes. Returns blocked after arranging a
    // wait.
    Io readSome(std::size_t limit) {
        // Consumed bytes go before the inbox grows.
        if (inboxStart > 0 && inboxStart * 2 >= inbox.size()) {
            inbox.erase(inbox.begin(), inbox.begin() + static_cast<std::ptrdiff_t>(inboxStart));
            inboxStart = 0;
        }
        // One TLS record holds at most 16 KiB; the socket itself is read a larger piece at a time.
        const std::size_t room =
            std::min(parameters.tls ? std::size_t(SSL3_RT_MAX_PLAIN_LENGTH) : readChunk, limit);
        // A large receive, which fills what it reads into, reads in place; a small one lands
        // beside the inbox first.
        const bool inPlace = limit != SIZE_MAX;
        const std::size_t before = inbox.size();
        if (inPlace) inbox.resize(before + room);
        std::uint8_t* into = inPlace ? inbox.data() + before : landingBuffer();
        int n = 0;
        Io io = Io::done;
        if (!parameters.tls) {
            const ssize_t r = ::recv(socket->native_handle(), into, room, 0);
            if (r > 0) {
                n = static_cast<int>(r);
            } else if (r == 0) {
                io = Io::ended;
            } else if (isWouldBlock(errno)) {
                io = Io::blocked;
            } else {
                const int error = errno;
                if (inPlace) inbox.resize(before);
                fail(NetError::posix(error));
                return Io::blocked;
            }
        } else {
            int code = 0;
            std::optional<NetError> failure;
            {
                std::lock_guard lock(sslMutex);
                clearTlsErrors();
                bio.lastErrno = 0;
                n = SSL_read(ssl, into, static_cast<int>(room));
                if (n <= 0) {
                    code = SSL_get_error(ssl, n);
                    if (code == SSL_ERROR_SYSCALL) {
                        failure = bio.lastErrno != 0 ? NetError::posix(bio.lastErrno) : tlsError(false);
                    } else if (code == SSL_ERROR_SSL) {
                        failure = tlsError(false);
                    }
                }
            }
            if (n <= 0) {
                n = 0;
                switch (code) {
                    case SSL_ERROR_ZERO_RETURN: io = Io::ended; break;
                    case SSL_ERROR_WANT_READ:
                    case SSL_ERROR_WANT_WRITE: io = Io::blocked; break;
                    default:
                        if (inPlace) inbox.resize(before);
                        fail(failure.value_or(NetError::tls(TlsStatus::protocolFailure, {})));
                        return Io::blocked;
                }
                if (code == SSL_ERROR_WANT_WRITE) {
                    if (inPlace) inbox.resize(before);
                    waitWrite();
                    return Io::blocked;
                }
            }
        }
        if (inPlace) {
            inbox.resize(before + static_cast<std::size_t>(n));
        } else {
            inbox.insert(inbox.end(), into, into + n);
        }
        if (io == Io::blocked) waitRead();
        return io;
    }

    // Hands the front receive its bytes; false when it needs more.
    bool deliverFront() {
        ReceiveRequest& front = receives.front();
        const std::size_t available = inbox.size() - inboxStart;
        const std::size_t needed = std::max<std::size_t>(front.minimum, 1);
        if (available < needed && !endOfStream) return false;
        Received result;
        if (available > 0) {
            const std::size_t n = std::min(available, front.maximum);
            // An inbox made ready for much more than came is kept for the next receive; what came
            // goes out in a buffer of its own size.
            const bool mostlyEmpty = inbox.capacity() > readChunk && n < inbox.capacity() / 2;
            if (inboxStart == 0 && n == inbox.size() && !mostlyEmpty) {
                result.data = std::move(inbox);
                inbox.clear();
            } else if (inboxStart == 0 && inbox.size() - n < n && !mostlyEmpty) {
                // Most of the inbox goes: it is handed over as it is, and what is left moves out.
                Data rest(inbox.begin() + static_cast<std::ptrdiff_t>(n), inbox.end());
                inbox.resize(n);
                result.data = std::move(inbox);
                inbox = std::move(rest);
            } else {
                result.data = Data(inbox.begin() + static_cast<std::ptrdiff_t>(inboxStart),
                                   inbox.begin() + static_cast<std::ptrdiff_t>(inboxStart + n));
                inboxStart += n;
            }
            if (inboxStart == inbox.size()) {
                inbox.clear();
                inboxStart = 0;
            }
            result.isComplete = endOfStream && inbox.size() == inboxStart;
        } else {
            result.isComplete = true;
        }
        auto completion = std::move(front.completion);
        receives.pop_front();
        if (completion) completion(std::move(result));
        return true;
    }

    // A receive that takes much gets its room at once (up to receiveRoom), so the bytes are not
    // moved again and again as the inbox grows record by record.
    void makeRoom(std::size_t wanted) {
        if (wanted <= readChunk) return;
        const std::size_t room = std::min(wanted, receiveRoom);
        if (inboxStart == inbox.size()) {
            inbox.clear();
            inboxStart = 0;
        }
        if (inbox.capacity() - inboxStart >= room) return;
        if (inboxStart > 0) {
            inbox.erase(inbox.begin(), inbox.begin() + static_cast<std::ptrdiff_t>(inboxStart));
            inboxStart = 0;
        }
        inbox.reserve(room);
    }

    void pumpRead() {
        while (!receives.empty() && currentState() == ConnectionState::ready) {
            // What is there now, up to what the front receive takes, comes in before anything is
            // delivered: one delivery then carries many records, not one.
            const std::size_t wanted = std::max<std::size_t>(receives.front().maximum, 1);
            makeRoom(wanted);
            Io io = Io::done;
            while (io == Io::done && !endOfStream && inbox.size() - inboxStart < wanted) {
                // A large receive reads no more than it takes, so the room made for it is never
                // outgrown; a small one reads ahead for the receives after it.
                const std::size_t missing = wanted - (inbox.size() - inboxStart);
                io = readSome(wanted > readChunk ? missing : SIZE_MAX);
                if (io == Io::ended) endOfStream = true;
            }
            if (receives.empty() || currentState() != ConnectionState::ready) return;
            if (deliverFront()) continue;
            if (io == Io::blocked) return;
        }
    }

    // Writes from the front send; blocked after arranging a wait or a failure.
    Io writeSome(const std::uint8_t* data, std::size_t size, std::size_t& written) {
        if (!parameters.tls) {
            const ssize_t r = ::send(socket->native_handle(), data, size, MSG_NOSIGNAL);
            if (r >= 0) {
                written = static_cast<std::size_t>(r);
                return Io::done;
            }
            if (isWouldBlock(errno)) {
                waitWrite();
            } else {
                fail(NetError::posix(errno));
            }
            return Io::blocked;
        }
        int code = 0;
        int n = 0;
        std::optional<NetError> failure;
        {
            std::lock_guard lock(sslMutex);
            clearTlsErrors();
            bio.lastErrno = 0;
            n = SSL_write(ssl, data, static_cast<int>(std::min<std::size_t>(size, 1 << 30)));
            if (n <= 0) {
                code = SSL_get_error(ssl, n);
                if (code != SSL_ERROR_WANT_READ && code != SSL_ERROR_WANT_WRITE)
                    failure = bio.lastErrno != 0 ? NetError::posix(bio.lastErrno) : tlsError(false);
            }
        }
        if (n > 0) {
            written = static_cast<std::size_t>(n);
            return Io::done;
        }
        if (code == SSL_ERROR_WANT_WRITE) {
            waitWrite();
        } else if (code == SSL_ERROR_WANT_READ) {
            waitRead();
        } else {
            fail(*failure);
        }
        return Io::blocked;
    }

    // close_notify, then the TCP half-close; false while it waits for the socket.
    bool endStream() {
        if (parameters.tls) {
            // The alert joins what is gathered, so the last data and the close_notify share a send;
            // a batch the socket took only part of, or a full one, goes first, so the alert finds
            // room.
            if ((bio.batchSent > 0 || bio.unsent() >= batchBytes) && !flushBatch()) return false;
            if (!closeNotifyQueued) {
                std::lock_guard lock(sslMutex);
                clearTlsErrors();
                SSL_shutdown(ssl);
                clearTlsErrors();
                closeNotifyQueued = true;
            }
            if (!flushBatch()) return false;
        }
        ::shutdown(socket->native_handle(), SHUT_WR);
        writeClosed = true;
        return true;
    }

    // Sends what the TLS layer gathered; false after arranging a wait for the socket or failing.
    bool flushBatch() {
        if (!parameters.tls) return true;
        BioTarget::Flush flushed;
        {
            std::lock_guard lock(sslMutex);
            if (bio.unsent() == 0) return true;
            flushed = bio.flush();
        }
        if (flushed == BioTarget::Flush::done) return true;
        if (flushed == BioTarget::Flush::blocked)
            waitWrite();
        else
            fail(NetError::posix(bio.lastErrno));
        return false;
    }

    // Completes the sends whose bytes the socket has taken, in order.
    void completeFlushed() {
        const std::uint64_t sent = parameters.tls ? bio.sent : UINT64_MAX;
        while (!awaitingFlush.empty() && awaitingFlush.front().first <= sent &&
               currentState() == ConnectionState::ready) {
            auto completion = std::move(awaitingFlush.front().second);
            awaitingFlush.pop_front();
            if (completion) completion(std::nullopt);
        }
    }

    // Writes the queued sends in order. With TLS their records are gathered and sent together,
    // whenever nothing more can be written or the batch is full; each completion runs once the
    // socket has taken that send's bytes.
    void pumpWrite() {
        while (currentState() == ConnectionState::ready) {
            if (!sends.empty() && !writeClosed) {
                SendRequest& front = sends.front();
                if (sendOffset < front.content.size()) {
                    if (bio.unsent() < batchBytes) {
                        std::size_t written = 0;
                        if (writeSome(front.content.data() + sendOffset, front.content.size() - sendOffset, written) ==
                            Io::blocked)
                            return completeFlushed();
                        sendOffset += written;
                        continue;
                    }
                    // The batch is full: it goes first.
                } else {
                    if (front.final && !endStream()) return completeFlushed();
                    awaitingFlush.emplace_back(bio.gathered, std::move(front.completion));
                    sends.pop_front();
                    sendOffset = 0;
                    continue;
                }
            }
            if (!flushBatch()) return completeFlushed();
            if (!awaitingFlush.empty()) {
                completeFlushed();
                continue;
            }
            if (sends.empty()) return;
            // A full batch went out in the middle of a send: the rest of it follows.
            if (!writeClosed) continue;
            // What is left was queued after the end of the stream.
            auto completion = std::move(sends.front().completion);
            sends.pop_front();
            if (completion) completion(NetError::posix(EPIPE));
        }
    }

    // --- ends --------------------------------------------------------------------------------

    void closeTransport() {
        connectTimer.cancel();
        if (resolver) resolver->cancel();
        handshaking = false;
        {
            std::lock_guard lock(sslMutex);
            if (ssl) SSL_free(ssl);
            ssl = nullptr;
        }
        if (socket && socket->is_open()) {
            std::error_code ignored;
            socket->close(ignored);
        }
    }

    void completePending(const NetError& e) {
        // Completions may queue more work; it fails the same way.
        while (!receives.empty() || !awaitingFlush.empty() || !sends.empty()) {
            if (!receives.empty()) {
                auto completion = std::move(receives.front().completion);
                receives.pop_front();
                if (completion) completion(Received{std::nullopt, false, e});
            } else if (!awaitingFlush.empty()) {
                auto completion = std::move(awaitingFlush.front().second);
                awaitingFlush.pop_front();
                if (completion) completion(e);
            } else {
                auto completion = std::move(sends.front().completion);
                sends.pop_front();
                sendOffset = 0;
                if (completion) completion(e);
            }
        }
    }

    void notifyWaiting(NetError e) {
        closeTransport();
        notify(ConnectionState::waiting, e);
    }

    void fail(NetError e) {
        const auto s = currentState();
        if (s == ConnectionState::failed || s == ConnectionState::cancelled) return;
        auto keep = self.lock();
        closeTransport();
        notify(ConnectionState::failed, e);
        if (currentState() == ConnectionState::failed) completePending(e);
    }

    void cancelNow() {
        if (currentState() == ConnectionState::cancelled) return;
        auto keep = self.lock();
        if (currentState() == ConnectionState::ready && socket && socket->is_open()) {
            if (ssl) {
                std::lock_guard lock(sslMutex);
                clearTlsErrors();
                if (!writeClosed && !closeNotifyQueued) SSL_shutdown(ssl);
                clearTlsErrors();
                // What was gathered goes out as far as the socket takes it now; nothing waits.
                (void)bio.flush();
            }
            // Bytes the peer sent that nobody read would turn the close into a reset, which can
            // destroy what we sent last before the peer reads it.
            for (int i = 0; i < 16; ++i) {
                if (::recv(socket->native_handle(), landingBuffer(), readChunk, MSG_DONTWAIT) <= 0) break;
            }
        }
        closeTransport();
        notify(ConnectionState::cancelled, std::nullopt);
        completePending(NetError::posix(ECANCELED));
    }
};

std::shared_ptr<Connection> Connection::make(Endpoint remote, Parameters parameters) {
    auto impl = std::make_unique<Impl>();
    impl->target = std::move(remote);
    impl->parameters = std::move(parameters);
    auto connection = std::make_shared<Connection>(std::move(impl));
    connection->impl_->self = connection;
    return connection;
}

std::shared_ptr<Connection> detail::makeAcceptedConnection(tcp::socket socket, Parameters parameters, Queue& home,
                                                           std::optional<tcp::endpoint> peer) {
    auto impl = std::make_unique<Connection::Impl>();
    impl->parameters = std::move(parameters);
    impl->serverSide = true;
    impl->home = &home;
    // Known from the accept on, so that a pool can tell where a connection comes from before it
    // starts it.
    if (peer) impl->remote = detail::endpointFrom(*peer);
    impl->peer = std::move(peer);
    impl->socket.emplace(std::move(socket));
    Connection::Impl* raw = impl.get();
    auto connection = std::make_shared<Connection>(std::move(impl));
    raw->self = connection;
    return connection;
}

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Connection::~Connection() = default;

void Connection::setHandshakeProgressHandler(ProgressHandler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->progressHandler = std::move(handler);
}

void Connection::setStateHandler(StateHandler handler) {
    std::lock_guard lock(impl_->mutex);
    if (impl_->state == ConnectionState::cancelled) return;
    impl_->handler = std::move(handler);
}

void Connection::start(Queue& queue) {
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->started || impl_->state != ConnectionState::setup) return;
        impl_->started = true;
        impl_->queue = &queue;
    }
    asio::post(queue.executor(), [self = shared_from_this()] { self->impl_->begin(); });
}

bool Connection::isStarted() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->started;
}

void Connection::cancel() {
    Queue* q = nullptr;
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->state == ConnectionState::cancelled) return;
        q = impl_->started ? impl_->queue : nullptr;
    }
    detail::onOwner(q, [self = shared_from_this()] { self->impl_->cancelNow(); });
}

ConnectionState Connection::state() const { return impl_->currentState(); }

std::optional<NetError> Connection::error() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->error;
}

static void checkOwner(const Connection::Impl& impl) {
    std::lock_guard lock(impl.mutex);
    ZD_PRECONDITION(!impl.started || impl.queue->isCurrent(), "a started connection is used off its queue");
}

void Connection::receive(std::size_t minimum, std::size_t maximum, ReceiveCompletion completion) {
    ZD_PRECONDITION(maximum >= 1 && minimum <= maximum, "a receive needs 1 ≤ maximum and minimum ≤ maximum");
    checkOwner(*impl_);
    if (auto e = impl_->endedError()) {
        if (completion) completion(Received{std::nullopt, false, *e});
        return;
    }
    impl_->receives.push_back({minimum, maximum, std::move(completion)});
    if (impl_->currentState() == ConnectionState::ready) impl_->drive();
}

static void queueSend(Connection::Impl& impl, Data content, Connection::SendCompletion completion, bool final) {
    checkOwner(impl);
    if (auto e = impl.endedError()) {
        if (completion) completion(*e);
        return;
    }
    impl.sends.push_back({std::move(content), std::move(completion), final});
    if (impl.currentState() == ConnectionState::ready) impl.drive();
}

void Connection::send(Data content, SendCompletion completion) {
    queueSend(*impl_, std::move(content), std::move(completion), false);
}

void Connection::sendFinal(Data content, SendCompletion completion) {
    queueSend(*impl_, std::move(content), std::move(completion), true);
}

std::optional<TlsMetadata> Connection::tlsMetadata() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->metadata;
}

std::optional<Data> Connection::exportKeyingMaterial(std::string_view label, std::size_t length) const {
    if (!tlsMetadata()) return std::nullopt;
    std::lock_guard lock(impl_->sslMutex);
    if (!impl_->ssl) return std::nullopt;
    Data out(length);
    clearTlsErrors();
    const int ok = SSL_export_keying_material(impl_->ssl, out.data(), out.size(), label.data(), label.size(),
                                              nullptr, 0, 0);
    clearTlsErrors();
    if (ok != 1) return std::nullopt;
    return out;
}

std::optional<Endpoint> Connection::remoteEndpoint() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->remote;
}

std::optional<Endpoint> Connection::localEndpoint() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->local;
}

std::optional<NetworkPath> Connection::currentPath() const {
    std::lock_guard lock(impl_->mutex);
    if (auto address = std::exchange(impl_->pathAddress, std::nullopt)) {
        NetworkPath p;
        if (auto name = interfaceOf(*address)) p.interfaces.push_back(*name);
        impl_->path = std::move(p);
    }
    return impl_->path;
}

int Connection::socketDescriptor() const {
    checkOwner(*impl_);
    return impl_->socket && impl_->socket->is_open() ? impl_->socket->native_handle() : -1;
}

const Parameters& Connection::parameters() const { return impl_->parameters; }

Queue* Connection::queue() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->queue;
}

}  // namespace zd::shared::net
