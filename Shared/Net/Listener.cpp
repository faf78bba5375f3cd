/*
 * Runs a TCP accept loop on one queue and reports its state to handlers. start() posts begin(),
 * which binds, reports ready, advertises the service and starts the first accept; each accepted
 * socket becomes a connection for the handler, and then the next accept follows. The mutex covers
 * what other threads may read or set, while socket, timer and advertisement belong to the queue.
 * Accept, retry and advertising callbacks hold the listener weakly, so a pending one does not keep
 * it alive.
 */
#include "Shared/Net/Listener.hpp"

#include <asio/ip/tcp.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>

#include <mutex>

#include "Shared/Net/detail/Socket.hpp"

namespace zd::shared::net {

using asio::ip::tcp;

std::string_view name(ListenerState state) {
    switch (state) {
        case ListenerState::setup: return "setup";
        case ListenerState::ready: return "ready";
        case ListenerState::failed: return "failed";
        case ListenerState::cancelled: return "cancelled";
    }
    return "unknown";
}

namespace {
// Running out of descriptors is passing; accepting is tried again after this pause.
constexpr double acceptRetryDelay = 0.1;
}  // namespace

struct Listener::Impl {
    Parameters parameters;
    Port requestedPort = anyPort;
    // Weak, since the listener owns this Impl and a strong pointer would keep both alive forever.
    std::weak_ptr<Listener> self;

    // Guards state through started. Handlers are copied out under it and called after its release,
    // so they can call back into the listener without deadlock.
    mutable std::mutex mutex;
    ListenerState state = ListenerState::setup;
    std::optional<NetError> error;
    std::optional<Port> port;
    StateHandler stateHandler;
    NewConnectionHandler connectionHandler;
    std::shared_ptr<ServiceDiscovery> discovery;
    std::optional<ServiceName> service;
    AdvertisingHandler advertisingHandler;
    Queue* queue = nullptr;
    bool started = false;

    // On the queue.
    std::optional<tcp::acceptor> acceptor;
    // Where the pending accept puts the peer's address.
    tcp::endpoint acceptedPeer;
    std::unique_ptr<Advertisement> advertisement;
    TimerHandle retry;

    // The acceptor belongs to the queue, so when destruction happens on another thread it is moved
    // out and closed there.
    ~Impl() {
        if (acceptor && queue && !queue->isCurrent()) {
            asio::post(queue->executor(), [a = std::make_shared<tcp::acceptor>(std::move(*acceptor))] {
                std::error_code ignored;
                a->close(ignored);
            });
        }
    }

    ListenerState currentState() const {
        std::lock_guard lock(mutex);
        return state;
    }

    // The port is kept only for ready. On cancelled the stored handlers are dropped, and the local
    // copy makes the last call.
    void notify(ListenerState s, std::optional<NetError> e) {
        StateHandler h;
        {
            std::lock_guard lock(mutex);
            state = s;
            error = e;
            if (s != ListenerState::ready) port.reset();
            h = stateHandler;
            if (s == ListenerState::cancelled) {
                stateHandler = nullptr;
                connectionHandler = nullptr;
                advertisingHandler = nullptr;
            }
        }
        if (h) h(s, e);
    }

    // Opens and binds; the error that stopped it, if any.
    std::optional<NetError> bind() {
        std::error_code ec;
        tcp::endpoint endpoint;
        if (parameters.requiredLocalEndpoint) {
            // Takes literals only: a host name ends in EINVAL. requestedPort is not used on this
            // path.
            const auto address = asio::ip::make_address(parameters.requiredLocalEndpoint->host, ec);
            if (ec) return NetError::posix(EINVAL);
            endpoint = tcp::endpoint(address, parameters.requiredLocalEndpoint->port);
        } else {
            endpoint = tcp::endpoint(tcp::v6(), requestedPort);
        }
        acceptor.emplace(queue->executor());
        acceptor->open(endpoint.protocol(), ec);
        if (ec && !parameters.requiredLocalEndpoint) {
            // A host without IPv6.
            endpoint = tcp::endpoint(tcp::v4(), requestedPort);
            ec.clear();
            acceptor->open(endpoint.protocol(), ec);
        }
        if (ec) return detail::errorFrom(ec);
        // Errors of both options are cleared before bind, whose result decides. With v6_only off,
        // one IPv6 socket also takes IPv4 peers.
        acceptor->set_option(asio::socket_base::reuse_address(true), ec);
        if (endpoint.address().is_v6()) acceptor->set_option(asio::ip::v6_only(false), ec);
        ec.clear();
        acceptor->bind(endpoint, ec);
        if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
        if (ec) return detail::errorFrom(ec);
        return std::nullopt;
    }

    void begin() {
        // A cancel() that ran before this task has already left setup.
        if (currentState() != ListenerState::setup) return;
        if (auto e = bind()) {
            closeSocket();
            notify(ListenerState::failed, e);
            return;
        }
        std::error_code ec;
        // For port 0 this is the one the system picked. It is stored before ready is reported, so
        // the handler can read port().
        const Port bound = acceptor->local_endpoint(ec).port();
        {
            std::lock_guard lock(mutex);
            port = bound;
        }
        notify(ListenerState::ready, std::nullopt);
        // The ready handler may have cancelled the listener and closed the acceptor.
        if (currentState() != ListenerState::ready) return;
        advertise(bound);
        acceptNext();
    }

    void advertise(Port bound) {
        std::shared_ptr<ServiceDiscovery> d;
        std::optional<ServiceName> s;
        {
            std::lock_guard lock(mutex);
            d = discovery;
            s = service;
        }
        if (!d || !s) return;
        // The handler is looked up when the event arrives, so one released by cancel() is not
        // called.
        advertisement = d->advertise(*queue, *s, bound, [weak = self](AdvertisingEvent event, const std::string& message) {
            auto l = weak.lock();
            if (!l) return;
            AdvertisingHandler h;
            {
                std::lock_guard lock(l->impl_->mutex);
                h = l->impl_->advertisingHandler;
            }
            if (h) h(event, message);
        });
    }

    void acceptNext() {
        // One accept is pending at a time, since acceptedPeer is a single slot. Closing the
        // acceptor completes a pending accept with an error, which is dropped because the state is
        // no longer ready.
        acceptor->async_accept(queue->executor(), acceptedPeer,
                               [weak = self](const std::error_code& e, tcp::socket socket) {
                                   auto l = weak.lock();
                                   if (!l || l->impl_->currentState() != ListenerState::ready) return;
                                   l->impl_->accepted(e, std::move(socket));
                               });
    }

    void accepted(const std::error_code& e, tcp::socket socket) {
        if (e) {
            const int code = e.value();
            // The client stays in the backlog, so accepting again at once would fail again and
            // spin.
            if (code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM) {
                retry = queue->after(acceptRetryDelay, [weak = self] {
                    if (auto l = weak.lock(); l && l->impl_->currentState() == ListenerState::ready) l->impl_->acceptNext();
                });
                return;
            }
            // These do not mean that the listening socket is broken, so the loop goes on at once.
            if (code == ECONNABORTED || code == EPROTO || code == EPERM || code == EINTR) {
                acceptNext();
                return;
            }
            fail(*detail::errorFrom(e));
            return;
        }
        auto connection = detail::makeAcceptedConnection(std::move(socket), parameters, *queue, acceptedPeer);
        NewConnectionHandler h;
        {
            std::lock_guard lock(mutex);
            h = connectionHandler;
        }
        if (h) {
            h(std::move(connection));
        } else {
            connection->cancel();
        }
        if (currentState() == ListenerState::ready) acceptNext();
    }

    // Stops the retry timer, then withdraws the name before its port closes. An absent or closed
    // socket is skipped, so this also serves a failed bind and a cancel() after failure.
    void closeSocket() {
        retry.cancel();
        advertisement.reset();
        if (acceptor && acceptor->is_open()) {
            std::error_code ignored;
            acceptor->close(ignored);
        }
    }

    void fail(NetError e) {
        // Keeps the Impl alive if the handler drops the owner's last reference.
        auto keep = self.lock();
        closeSocket();
        notify(ListenerState::failed, e);
    }

    void cancelNow() {
        // Two cancel() calls can both be queued before the first runs; the second stops here. A
        // failed listener still moves on to cancelled.
        if (currentState() == ListenerState::cancelled) return;
        auto keep = self.lock();
        closeSocket();
        notify(ListenerState::cancelled, std::nullopt);
    }
};

std::shared_ptr<Listener> Listener::make(Parameters parameters, Port port) {
    auto impl = std::make_unique<Impl>();
    impl->parameters = std::move(parameters);
    impl->requestedPort = port;
    auto listener = std::make_shared<Listener>(std::move(impl));
    listener->impl_->self = listener;
    return listener;
}

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Listener::~Listener() = default;

void Listener::setStateHandler(StateHandler handler) {
    std::lock_guard lock(impl_->mutex);
    // Handlers are released once, on cancelled; one stored later would keep its captures alive as
    // long as the listener.
    if (impl_->state != ListenerState::cancelled) impl_->stateHandler = std::move(handler);
}

void Listener::setNewConnectionHandler(NewConnectionHandler handler) {
    std::lock_guard lock(impl_->mutex);
    if (impl_->state != ListenerState::cancelled) impl_->connectionHandler = std::move(handler);
}

// begin() reads the service once, right after the ready handler returns; one set later is not
// advertised.
void Listener::setService(std::shared_ptr<ServiceDiscovery> discovery, ServiceName service, AdvertisingHandler handler) {
    std::lock_guard lock(impl_->mutex);
    if (impl_->state == ListenerState::cancelled) return;
    impl_->discovery = std::move(discovery);
    impl_->service = std::move(service);
    impl_->advertisingHandler = std::move(handler);
}

void Listener::start(Queue& queue) {
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->started || impl_->state != ListenerState::setup) return;
        impl_->started = true;
        impl_->queue = &queue;
    }
    // Posted even from the queue itself, so no handler runs inside start().
    asio::post(queue.executor(), [self = shared_from_this()] { self->impl_->begin(); });
}

void Listener::cancel() {
    Queue* q = nullptr;
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->state == ListenerState::cancelled) return;
        // Before start() there is no queue: the work runs at once on the calling thread, and a
        // later start() does nothing.
        q = impl_->started ? impl_->queue : nullptr;
    }
    detail::onOwner(q, [self = shared_from_this()] { self->impl_->cancelNow(); });
}

ListenerState Listener::state() const { return impl_->currentState(); }

std::optional<NetError> Listener::error() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->error;
}

std::optional<Port> Listener::port() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->port;
}

// Read without the lock because nothing changes them after make().
const Parameters& Listener::parameters() const { return impl_->parameters; }

}  // namespace zd::shared::net
