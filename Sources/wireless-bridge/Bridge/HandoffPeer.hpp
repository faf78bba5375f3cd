#pragma once

// One handoff session of the bridge: the iPad's control connection, at most one data connection at
// a time (a Relay to the screen-sharing server), and the session's phase as the controller moves
// the screen from the relayed session to Sidecar. A tick once a second follows the controller's
// handoff status, writes the session's lease, sends the iPad the status every 2 s and enforces
// the time-outs. A start-up session that reaches the handover can outlive its control connection
// ("retention"): it keeps the screen-sharing side open and its lease current while the confirming
// controller stays fresh and the Mac-control ownership is unchanged.
//
// Time-outs run on the queue's uptime clock; the freshness of the controller's status and the lease
// dates on its wall clock. Everything runs on the bridge's queue; every callback holds the session
// weakly.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Shared/Handoff/HandoffRecords.hpp"
#include "Shared/Handoff/MacControlOwnership.hpp"
#include "Shared/Links/PerDeviceListenerSet.hpp"
#include "Shared/Trust/StartupTrust.hpp"
#include "Support/Queue.hpp"
#include "Support/Uuid.hpp"
#include "wireless-bridge/Bridge/HandoffWire.hpp"
#include "wireless-bridge/Bridge/Relay.hpp"
#include "wireless-bridge/Bridge/RepeatingTimer.hpp"

namespace zd::wireless {

// What a handoff session reads and writes besides its connections.
struct HandoffEnvironment {
    using WakeCompletion = std::function<void(std::string result)>;

    // The controller's storage root: its handoff status, the session's lease.
    shared::HandoffStore store;
    shared::MacControlOwnershipStore ownership;
    // Asks for the controller to be started; the answer may come on any thread.
    std::function<void(WakeCompletion)> wakeHelper;

    // In the storage root of the user the bridge runs as; the wake-up runs on `wakeQueue`.
    static HandoffEnvironment forCurrentUser(std::shared_ptr<Queue> wakeQueue);
};

namespace HandoffFallback {
inline constexpr std::string_view clientAbort = "client_abort";
inline constexpr std::string_view controllerFallback = "controller_fallback";
inline constexpr std::string_view controllerUnavailable = "controller_unavailable";
inline constexpr std::string_view invalidConfirmation = "invalid_confirmation";
inline constexpr std::string_view pauseTimeout = "pause_timeout";
inline constexpr std::string_view takeoverTimeout = "takeover_timeout";
}  // namespace HandoffFallback

class HandoffPeer : public std::enable_shared_from_this<HandoffPeer> {
public:
    using Token = shared::PerDeviceConnections::Token;
    using Connection = shared::net::Connection;
    using Phase = shared::HandoffPhase;

    static constexpr double tickPeriod = 1.0;
    static constexpr double pingSilence = 12;
    static constexpr double quietBeforeCommit = 2;
    static constexpr double pauseTimeout = 15;
    static constexpr double takeoverTimeout = 120;
    static constexpr double controlCancelDelay = 2.0;
    static constexpr std::string_view noSharingSession = "noSharingSession";

    // A start-up session keeps the Mac-control ownership generation it began under (none when the
    // record cannot be loaded).
    static std::shared_ptr<HandoffPeer> make(Uuid id, std::shared_ptr<Connection> control, std::string deviceID,
                                             std::shared_ptr<Queue> queue,
                                             std::shared_ptr<shared::PerDeviceListenerSet> listeners,
                                             std::optional<Token> controlToken, bool startup,
                                             HandoffEnvironment environment);
    HandoffPeer(const HandoffPeer&) = delete;
    HandoffPeer& operator=(const HandoffPeer&) = delete;

    // Once: claims the control token, says "ready" and starts reading and ticking; a token the
    // listener set no longer knows ends the session at once, without an event or a lease.
    void start();
    // A data connection of the session, under its token.
    void attach(std::shared_ptr<Connection> connection, const Token& token);
    void fallback(std::string_view reason);
    // Ends the session for good: the relay, both connections and tokens, the closing lease.
    void finish();
    // The reaction to a lost or silent iPad: finishes, unless start-up retention takes over.
    void close();

    const Uuid& id() const { return id_; }
    const std::string& deviceID() const { return deviceID_; }
    bool retaining() const { return retaining_; }
    bool ended() const { return ended_; }
    Phase phase() const { return phase_; }
    std::uint64_t bytes() const { return bytes_; }
    bool streaming() const { return streaming_; }
    bool pauseAcknowledged() const { return pauseAck_; }
    int tickCount() const { return tickCount_; }
    const std::optional<std::string>& startupGeneration() const { return startupGeneration_; }
    const std::shared_ptr<Relay>& relay() const { return relay_; }
    const std::shared_ptr<Connection>& control() const { return control_; }

    // Set by the server; called once when the session finishes.
    std::function<void()> onClose;

private:
    HandoffPeer(Uuid id, std::shared_ptr<Connection> control, std::string deviceID, std::shared_ptr<Queue> queue,
                std::shared_ptr<shared::PerDeviceListenerSet> listeners, std::optional<Token> controlToken,
                HandoffEnvironment environment);

    double now() const;
    Date wallNow() const;
    double quietSeconds(double at) const;
    bool nothingPendingToIPad() const;
    std::optional<shared::HandoffControllerStatus> controllerStatus() const;
    bool fresh(const shared::HandoffControllerStatus& status) const;
    Json withSession(Json fields) const;

    void send(std::string_view kind, std::optional<std::string> reason = std::nullopt);
    void receive();
    void received(std::optional<HandoffMessage> message);
    void wakeHelper();
    void relayClosed(const std::shared_ptr<Relay>& relay);

    void tick();
    void followController(const shared::HandoffControllerStatus& status, double at);
    void beginRetention(const shared::HandoffControllerStatus& status);
    void writeLease(double at);

    Uuid id_;
    std::string deviceID_;
    std::shared_ptr<Connection> control_;
    std::shared_ptr<Queue> queue_;
    std::shared_ptr<shared::PerDeviceListenerSet> listeners_;
    HandoffEnvironment environment_;
    std::shared_ptr<Relay> relay_;
    RepeatingTimer timer_;
    bool retaining_ = false;
    std::optional<Token> controlToken_;
    std::optional<Token> dataToken_;
    std::optional<std::string> startupGeneration_;
    std::optional<Uuid> retainedController_;
    std::optional<shared::StartupSessionRetention> retention_;
    bool started_ = false;
    bool ended_ = false;
    bool streaming_ = false;
    bool pauseAck_ = false;
    Phase phase_ = Phase::waiting;
    std::uint64_t bytes_ = 0;
    std::uint64_t sentByFinishedRelays_ = 0;
    double lastBytesAt_ = 0;
    double lastPing_ = 0;
    std::optional<double> prepareAt_;
    std::uint64_t pauseBytes_ = 0;
    int tickCount_ = 0;
};

}  // namespace zd::wireless
