#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "Shared/Net/Connection.hpp"
#include "Shared/Net/Endpoint.hpp"
#include "Shared/Net/NetError.hpp"
#include "Shared/Net/Parameters.hpp"
#include "Shared/Net/ServiceDiscovery.hpp"
#include "Support/Queue.hpp"

namespace zd::shared::net {

enum class ListenerState {
    setup,      // made, not started
    ready,      // bound and accepting
    failed,     // could not bind or listen (a port in use: EADDRINUSE), or accepting broke
    cancelled,  // ended by cancel(); final
};
std::string_view name(ListenerState state);

// A TCP listener, with TLS when its parameters carry it, on the serial queue it is started on.
// It binds every address (IPv6 with IPv4 mapped, or IPv4 alone) on the port, or exactly the
// parameters' required local endpoint, with address reuse so that a rebuilt listener can take
// the port back at once. Each accepted connection is handed to the new-connection handler
// unstarted, carrying the listener's parameters; without a handler it is cancelled.
//
// Setters may be called before start from any thread, afterwards on the queue; cancel() from
// anywhere. A failed listener stays failed; the owner makes a new one.
class Listener : public std::enable_shared_from_this<Listener> {
public:
    using StateHandler = std::function<void(ListenerState, const std::optional<NetError>&)>;
    using NewConnectionHandler = std::function<void(std::shared_ptr<Connection>)>;

    static std::shared_ptr<Listener> make(Parameters parameters, Port port = anyPort);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Called with ready, failed and, once, cancelled; the handlers are released after cancelled.
    void setStateHandler(StateHandler handler);
    void setNewConnectionHandler(NewConnectionHandler handler);
    // Advertises the service under the listener's actual port once it is ready, and withdraws it
    // when the listener ends. What becomes of the advertisement goes to the handler and never
    // changes the listener's state.
    void setService(std::shared_ptr<ServiceDiscovery> discovery, ServiceName service, AdvertisingHandler handler = {});

    // Binds and listens on the queue, which must outlive the listener. Once only.
    void start(Queue& queue);
    // Closes the socket and reports cancelled once. Any thread.
    void cancel();

    ListenerState state() const;
    std::optional<NetError> error() const;
    // The bound port while ready.
    std::optional<Port> port() const;
    const Parameters& parameters() const;

    struct Impl;
    explicit Listener(std::unique_ptr<Impl> impl);

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace zd::shared::net
