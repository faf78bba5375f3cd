#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Shared/Net/Endpoint.hpp"
#include "Shared/Net/NetError.hpp"
#include "Shared/Net/Parameters.hpp"
#include "Support/Base64.hpp"
#include "Support/Queue.hpp"

namespace zd::shared::net {

enum class ConnectionState {
    setup,      // made, not started
    preparing,  // connecting and, with TLS, in the handshake
    waiting,    // the peer could not be reached (refused, unreachable, name unknown, network denied); no retry
    ready,      // data flows
    failed,     // ended by an error, a TLS failure or the connect time-out
    cancelled,  // ended by cancel(); final
};
std::string_view name(ConnectionState state);

// How far the handshake of an accepted TLS connection has come, for those that hold connections
// before their peer has shown a key.
enum class HandshakeProgress {
    none,
    // The peer's whole hello was read and answered: the peer owes its key exchange.
    helloAnswered,
};

// What the handshake settled.
struct TlsMetadata {
    std::uint16_t protocolVersion = 0;  // 0x0303 for TLS 1.2
    std::uint16_t cipherSuite = 0;      // IANA number
};

// Why a path cannot carry the connection.
enum class UnsatisfiedReason {
    none,
    // The system's policy denies this program the network (the connect failed with EPERM or
    // EACCES, not refused by the peer).
    localNetworkDenied,
};

// The network path a ready connection runs over, or why a waiting one has none.
struct NetworkPath {
    // The local interfaces the connection uses ("lo" over loopback).
    std::vector<std::string> interfaces;
    UnsatisfiedReason unsatisfiedReason = UnsatisfiedReason::none;
};

// One delivery of a receive.
struct Received {
    // Absent when nothing arrived (the peer ended its stream, or an error).
    std::optional<Data> data;
    // The peer ended its stream and these are its last bytes; later receives get no data.
    bool isComplete = false;
    std::optional<NetError> error;
};

// A TCP connection, with TLS when its parameters carry it: made for a remote endpoint, or handed
// over unstarted by a Listener. It runs on the serial queue it is started on: every handler and
// completion is called there, and once it is started every call but cancel() and the read-only
// queries must come from there. Before start() it belongs to whoever holds it.
//
// Receives and sends queue up in order and may be issued before the connection is ready. When the
// connection fails or is cancelled, every pending completion is called with the error (ECANCELED
// for a cancel). Dropping the last reference closes the socket without calling anything, so an
// owner that wants its completions calls cancel() first; pending I/O does not keep the object
// alive, but a handler that captures it does until cancel() releases the handlers.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    using StateHandler = std::function<void(ConnectionState, const std::optional<NetError>&)>;
    using ReceiveCompletion = std::function<void(Received)>;
    using SendCompletion = std::function<void(const std::optional<NetError>&)>;
    using ProgressHandler = std::function<void(HandshakeProgress)>;

    // An outgoing connection to `remote`; nothing happens until start().
    static std::shared_ptr<Connection> make(Endpoint remote, Parameters parameters);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Called with every state change after start, and once with cancelled; replacing or clearing
    // it takes effect for the next change. The handler is released after cancelled.
    void setStateHandler(StateHandler handler);

    // Told on the queue, in a turn of its own, when an accepted TLS connection's handshake has
    // come further; the ready state follows as before. Cleared with the state handler's release.
    void setHandshakeProgressHandler(ProgressHandler handler);

    // Starts connecting (or, for a handed-over connection, the handshake) on the queue, which
    // must outlive the connection. Once only; later calls do nothing.
    void start(Queue& queue);
    bool isStarted() const;

    // Closes the connection (sending TLS close_notify when the handshake is done) and reports
    // cancelled once. Any thread, any number of times. An unstarted connection reports it at once
    // on the calling thread.
    void cancel();

    // Any thread.
    ConnectionState state() const;
    // The error of the waiting or failed state.
    std::optional<NetError> error() const;

    // Delivers at least `minimum` and at most `maximum` bytes (minimum 0 counts as 1). When the
    // peer ends its stream first, what arrived is delivered with isComplete, even if it is fewer
    // than `minimum` bytes, and a receive after that gets no data and isComplete.
    void receive(std::size_t minimum, std::size_t maximum, ReceiveCompletion completion);

    // Writes the bytes after every earlier send; the completion runs once the system has taken
    // all of them, or with the error that stopped it.
    void send(Data content, SendCompletion completion = {});
    // The same, then ends the stream: TLS close_notify and a TCP half-close. Receiving goes on.
    // Later sends fail with EPIPE.
    void sendFinal(Data content, SendCompletion completion = {});

    // From the handshake on: the negotiated version and suite. Absent without TLS or before the
    // handshake finished. Any thread.
    std::optional<TlsMetadata> tlsMetadata() const;
    // RFC 5705 keying material without a context value; absent before the handshake finished,
    // without TLS or when the export fails. Any thread.
    std::optional<Data> exportKeyingMaterial(std::string_view label, std::size_t length) const;

    // Known once connected; for a connection a Listener handed over, from the start. Any thread.
    std::optional<Endpoint> remoteEndpoint() const;
    std::optional<Endpoint> localEndpoint() const;
    // Also set while waiting because the system denied the network.
    std::optional<NetworkPath> currentPath() const;
    // The descriptor of the open socket, for reading transport figures (DataTransferReport); -1
    // when there is none. On the queue once started.
    int socketDescriptor() const;

    const Parameters& parameters() const;
    // The queue it was started on; null before start.
    Queue* queue() const;

    struct Impl;
    // For Listener: an accepted connection, unstarted.
    explicit Connection(std::unique_ptr<Impl> impl);

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace zd::shared::net
