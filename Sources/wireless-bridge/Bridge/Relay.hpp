#pragma once

// One iPad connection of the wireless bridge carried to the Mac's own screen-sharing server: the
// iPad's TLS connection and a plain TCP connection to 127.0.0.1:5900, bytes copied unchanged both
// ways with one chunk in flight per direction. It watches the set-up (15 s), the idle time (300 s,
// checked every 30 s) and, over its first two minutes, the transport every 10 s, and reports its
// end once, named by its reason, with both byte counts. For a handoff to Sidecar it can drop the
// iPad side and keep the screen-sharing connection open.
//
// Everything runs on the bridge's queue; every handler, timer and completion holds the relay
// weakly, so when its owner lets go pending work finds nothing and does nothing.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "Shared/Net/Connection.hpp"
#include "Shared/Net/DataTransferReport.hpp"
#include "Support/Queue.hpp"
#include "Support/Uuid.hpp"
#include "wireless-bridge/Bridge/RepeatingTimer.hpp"

namespace zd::wireless {

// The end reasons, each also the name of the relay's last event.
namespace RelayEnd {
inline constexpr std::string_view wirelessStreamEnded = "wireless_stream_ended";
inline constexpr std::string_view tlsRejected = "tls_rejected";
inline constexpr std::string_view setupTimeout = "setup_timeout";
inline constexpr std::string_view localStreamEnded = "local_stream_ended";
inline constexpr std::string_view streamEOF = "stream_eof";
inline constexpr std::string_view duplicateProof = "duplicate_proof";
inline constexpr std::string_view sendFailed = "send_failed";
inline constexpr std::string_view streamComplete = "stream_complete";
inline constexpr std::string_view idleTimeout = "idle_timeout";
inline constexpr std::string_view deviceRevoked = "device_revoked";
inline constexpr std::string_view handoffControlEnded = "handoff_control_ended";
inline constexpr std::string_view handoffCommitted = "handoff_committed";
}  // namespace RelayEnd

class Relay : public std::enable_shared_from_this<Relay> {
public:
    using Connection = shared::net::Connection;

    static constexpr double setupTimeout = 15;
    static constexpr double idleCheckInterval = 30;
    static constexpr double idleLimit = 300;
    static constexpr double sampleInterval = 10;
    static constexpr int sampleLimit = 12;
    static constexpr std::size_t maximumRead = 65536;
    static constexpr std::string_view screenSharingHost = "127.0.0.1";
    static constexpr shared::net::Port screenSharingPort = 5900;

    // Starts nothing.
    static std::shared_ptr<Relay> make(std::shared_ptr<Connection> wireless, std::shared_ptr<Queue> queue);
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    // For an iPad connection of the shared-pairing listener: starts it unless it is started,
    // checks its TLS profile once it is ready (at once when it already is), then opens the
    // screen-sharing side.
    void start();
    // For an iPad connection already established and admitted by its device proof.
    void startReady();
    // Ends the relay with the reason; later calls do nothing.
    void finish(std::string_view reason);
    // Keeps the screen-sharing connection open, unread, and drops the iPad side; nothing while a
    // chunk to the iPad is in flight, once ended or already retaining.
    void retainPausedLocal();

    const Uuid& id() const { return id_; }
    std::int64_t bytesToIPad() const { return bytesToIPad_; }
    std::int64_t bytesToMac() const { return bytesToMac_; }
    std::size_t pendingToIPad() const { return pendingToIPad_; }
    bool ended() const { return ended_; }
    bool retainingLocal() const { return retainingLocal_; }
    const std::shared_ptr<Connection>& wireless() const { return wireless_; }
    const std::shared_ptr<Connection>& local() const { return local_; }

    // Set before starting. Called once when the relay ends.
    std::function<void()> closed;
    // After every completed send, with both counts.
    std::function<void(std::int64_t bytesToIPad, std::int64_t bytesToMac)> onProgress;
    // When a chunk from the screen-sharing server is about to go to the iPad.
    std::function<void()> onServerBytes;

private:
    Relay(std::shared_ptr<Connection> wireless, std::shared_ptr<Queue> queue);

    double uptime() const;
    void armSetupTimeout();
    void startLocal();
    void localReady();
    void pump(bool towardsIPad);
    void received(shared::net::Received received, bool towardsIPad);
    void sent(const std::optional<shared::net::NetError>& error, bool towardsIPad, std::size_t size, double sendStart,
              bool endOfStream);
    void startSamples();
    void sampleFired();
    void cancelTimers();

    Uuid id_;
    std::shared_ptr<Connection> wireless_;
    std::shared_ptr<Connection> local_;
    std::shared_ptr<Queue> queue_;
    bool retainingLocal_ = false;
    bool ended_ = false;
    std::int64_t bytesToIPad_ = 0;
    std::int64_t bytesToMac_ = 0;
    double lastProgress_ = 0;
    RepeatingTimer idleTimer_;
    RepeatingTimer performanceTimer_;
    std::optional<shared::net::PendingDataTransferReport> pendingReport_;
    int performanceSamples_ = 0;
    double peakSendCompletionMilliseconds_ = 0;
    std::size_t pendingToIPad_ = 0;
    bool checkedFirstClientData_ = false;
};

}  // namespace zd::wireless
