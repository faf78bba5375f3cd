#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Shared/Net/Connection.hpp"
#include "Shared/Pairing/PairingRegistry.hpp"
#include "Shared/Trust/KeylessPlaces.hpp"
#include "Support/Queue.hpp"

namespace zd::shared {

// Holds each connection of a per-device listener until its client has sent a device proof bound
// to this connection's exporter value, then hands it over with the proven device ID; every other
// outcome closes it and reports one rejection.
//
// At most `limit` connections of one source address are in the gate at once, from their accept
// to their proof; that source's next one is refused as capacity at accept and never started. All
// of them are held in the places of a KeylessPlaces, which says whom a full stage lets go (as
// capacity too): its connected and greeted stages while the handshake runs, its secured stage
// while the proof is awaited. Each has `timeout` seconds from its accept for its handshake and its
// proof. So connections that never authenticate, from however many addresses, cannot keep a
// paired iPad on another address out.
class DeviceProofGate : public std::enable_shared_from_this<DeviceProofGate> {
public:
    // The names are printed as the reason of a refused connection.
    enum class Rejection {
        alreadyStarted,
        capacity,
        timeout,
        cancelled,
        connectionFailed,
        handshakeFailed,
        insecureTransport,
        invalidProof,
    };

    using RegistrySource = std::function<std::optional<PairingRegistry>()>;
    using AdmittedHandler = std::function<void(std::shared_ptr<net::Connection>, const std::string& deviceID)>;
    using RejectedHandler = std::function<void(std::shared_ptr<net::Connection>, Rejection)>;

    // A limit below 1 becomes 1; a time-out of 0 or less becomes 5 s; without places of its own,
    // the pools' defaults (KeylessPlaces::defaults), their per-source share the limit. The
    // registry source is asked once per received proof.
    static std::shared_ptr<DeviceProofGate> make(Queue& queue, int limit, double timeout, RegistrySource registry,
                                                 AdmittedHandler onAdmitted, RejectedHandler onRejected = {},
                                                 std::optional<KeylessPlaces::Limits> places = std::nullopt);
    // Rejects what is still in the gate as cancelled, on the queue.
    ~DeviceProofGate();
    DeviceProofGate(const DeviceProofGate&) = delete;
    DeviceProofGate& operator=(const DeviceProofGate&) = delete;

    // A new, unstarted connection; any thread. The gate starts it on its queue.
    void accept(std::shared_ptr<net::Connection> connection);
    // Rejects every connection in the gate as cancelled, and those accepted earlier that have not
    // reached the queue yet once they do. Any thread; off the queue the gate's sessions end in its
    // next turn.
    void cancelAll();
    // Connections in the gate, from their accept to their proof. On the queue.
    std::size_t pendingCount();

    int limit() const { return limit_; }
    const KeylessPlaces::Limits& places() const { return places_.limits(); }
    double timeout() const { return timeout_; }

private:
    struct Session;

    DeviceProofGate(Queue& queue, int limit, double timeout, RegistrySource registry, AdmittedHandler onAdmitted,
                    RejectedHandler onRejected, KeylessPlaces::Limits places);

    void takeOver(const std::shared_ptr<net::Connection>& connection, long generation);
    void acceptLocked(const std::shared_ptr<net::Connection>& connection);
    void handle(const std::shared_ptr<Session>& session, net::ConnectionState state,
                const std::optional<net::NetError>& error);
    void advance(const std::shared_ptr<Session>& session, KeylessPlaces::Stage stage);
    // Those the places let go, as capacity.
    void letGo(const std::vector<KeylessPlaces::Id>& evicted);
    void beginProofRead(const std::shared_ptr<Session>& session);
    void proofReceived(const std::shared_ptr<Session>& session, net::Received received, const Data& exporter);
    void admit(const std::shared_ptr<Session>& session, const std::string& deviceID);
    void finish(const std::shared_ptr<Session>& session, Rejection rejection);
    void close(const std::shared_ptr<Session>& session);
    void cancelAllLocked();
    // Not finished and still the session stored for its connection.
    bool isCurrent(const std::shared_ptr<Session>& session) const;
    void reject(const std::shared_ptr<net::Connection>& connection, Rejection rejection);

    Queue& queue_;
    int limit_;
    double timeout_;
    RegistrySource registry_;
    AdmittedHandler onAdmitted_;
    RejectedHandler onRejected_;
    std::map<const net::Connection*, std::shared_ptr<Session>> sessions_;
    std::unordered_map<KeylessPlaces::Id, std::shared_ptr<Session>> byPlace_;
    KeylessPlaces places_;

    std::mutex generationLock_;
    long generation_ = 0;
};

std::string_view name(DeviceProofGate::Rejection rejection);

// The device proof for this connection: only over a session of the profile, with its exported
// keying material and a well-formed device ID and key; nothing otherwise.
std::optional<Data> deviceProofFor(const net::Connection& connection, std::string_view deviceID, const Data& key);

// The client half: sends the device proof once the connection is ready and reports once, true
// when it was sent (the connection stays open for the caller), false otherwise (the connection is
// cancelled). The caller made the connection with client parameters and starts it.
namespace DeviceProofAdmission {
void sendProof(std::shared_ptr<net::Connection> stream, std::string deviceID, Data key,
               std::function<void(bool)> completion);
}

}  // namespace zd::shared
