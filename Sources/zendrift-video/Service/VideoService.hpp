#pragma once

// The video service program: it serves one paired iPad at a time a video session of the Mac
// screen. Two "video" listeners (the shared pairing's and the per-iPad one) take the iPad's streams
// over Wi-Fi; over USB the service dials the bound iPad itself, through two loopback pipes into
// usbmuxd, offering the registry's credentials in turn. Every authenticated stream ends in one
// attach(), which makes a new session unless one runs that does not give way. A 2 s exit watch
// ends the program when its parent or the pairing record changes.
//
// Everything runs on the service's queue but the pipes, which are threads of their own that read
// only the USB job file and usbmuxd (their blocking relay loop), joined by the service's stop().
// The program runs the service on a Runtime and ends it on SIGTERM or SIGINT, or when the exit
// watch says so, in one order: the service stops on its queue (the session, the paused sessions,
// the pipes, the listeners), then the runtime's executors end.

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "Shared/Handoff/IPadConnectionLease.hpp"
#include "Shared/Links/PerDeviceListenerSet.hpp"
#include "Shared/Links/PerDeviceUSB.hpp"
#include "Shared/Net/Connection.hpp"
#include "Shared/Net/ServiceDiscovery.hpp"
#include "Shared/Pairing/WirelessPairing.hpp"
#include "Shared/Trust/SecureConnectionAdmission.hpp"
#include "Support/Queue.hpp"
#include "VideoCore/HandoffSessionSlot.hpp"
#include "VideoCore/PausedSidecarSession.hpp"
#include "VideoCore/VideoPeer.hpp"

namespace zd::video {

inline constexpr std::string_view videoQueueLabel = "studio.halvek.zendrift.video";
inline constexpr std::string_view videoStartLine = "视频服务已启动；HEVC 硬件编码，配对 TLS，系统账户认证。";
inline constexpr std::string_view videoStartFailure = "视频服务未启动：请先完成无线配对及 USB 绑定，再重试。\n";
inline constexpr std::string_view videoServiceName = "video";

// The program: serves until SIGTERM or SIGINT, or until the exit watch ends it, then ends in its
// order; the exit status (1 after the failure line when the start fails). `helper` is the program's
// own path, which the control tool is found by.
int runVideoService(const std::filesystem::path& helper);

// Where the service reads the system's files.
struct VideoServicePaths {
    std::filesystem::path pairingURL;
    // "devices" beside the pairing record.
    std::filesystem::path registryDirectory;
    // The USB relay's job, which names the bound iPad.
    std::filesystem::path usbJob;
    std::filesystem::path muxSocket;

    // Under the system root.
    static VideoServicePaths standard();
};

// One loopback pipe: 127.0.0.1:localPort carried through usbmuxd to devicePort on the bound iPad,
// one local connection at a time, on a thread of its own, until stop() (or its end, at the latest).
class USBPipe {
public:
    struct Settings {
        std::uint16_t localPort = 0;
        std::uint16_t devicePort = 0;
        std::filesystem::path usbJob;
        std::filesystem::path muxSocket;
    };

    // Throws USBMux::MuxError(unavailable) when the port cannot be listened on.
    explicit USBPipe(Settings settings);
    ~USBPipe();
    // Ends a relay in progress within its poll interval and joins the thread; any number of times.
    void stop();
    USBPipe(const USBPipe&) = delete;
    USBPipe& operator=(const USBPipe&) = delete;

private:
    void serve();
    void relay(int local);
    bool stillBound(const std::string& binding, double& nextCheck) const;

    Settings settings_;
    int listener_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

class VideoService : public std::enable_shared_from_this<VideoService> {
public:
    struct Settings {
        std::shared_ptr<Queue> queue;
        VideoServicePaths paths = VideoServicePaths::standard();
        // The services of each new session.
        std::function<VideoPeerServices()> peerServices;
        std::function<pid_t()> parentProcess = [] { return ::getppid(); };
        // Ends the program with the status; the process's own exit unless a test says otherwise.
        std::function<void(int)> exit;
        // The system's advertiser when empty.
        std::shared_ptr<shared::net::ServiceDiscovery> discovery;
    };

    static constexpr int admissionLimit = 8;
    static constexpr double admissionTimeout = 5;
    static constexpr double usbTickInterval = 1;
    static constexpr double exitWatchInterval = 2;
    static constexpr double usbRetryDelay = 3;

    static std::shared_ptr<VideoService> make(Settings settings);
    ~VideoService();
    VideoService(const VideoService&) = delete;
    VideoService& operator=(const VideoService&) = delete;

    // On the queue, once. False when the pairing record cannot be read or a pipe cannot be opened:
    // the program then writes the failure line and exits 1.
    bool start();
    // On the queue, once and for good: closes the session and the paused sessions, stops the USB
    // trial and the pipes, then the listeners.
    void stop();

    // Reading the state, on the queue (for the tests).
    const std::shared_ptr<VideoPeer>& peer() const { return peer_; }
    const std::optional<std::string>& peerUSBID() const { return peerUSBID_; }
    const std::shared_ptr<shared::PerDeviceListenerSet>& listenerSet() const { return listenerSet_; }
    std::size_t pendingLegacyStreams() const;
    std::size_t legacyTokenCount() const { return legacyTokens_.size(); }
    HandoffSessionSlot<PausedSidecarSession>& sidecarSessions() { return sidecarSessions_; }
    const std::optional<std::string>& currentUSB() const { return currentUSB_; }
    bool usbAttemptWaiting() const { return usbAttempt_.has_value(); }

    static void event(const std::string& name, const Json& fields);

private:
    using Token = shared::PerDeviceConnections::Token;
    using Connection = shared::net::Connection;

    struct Attachment {
        std::shared_ptr<Connection> stream;
        std::optional<std::string> usbID;
        std::optional<std::string> deviceID;
        std::optional<shared::IPadConnectionLease::Identity> leaseIdentity;
        Token token;
        std::function<bool()> revalidate;
    };

    struct USBAttempt {
        std::shared_ptr<Connection> stream;
        std::string binding;
        shared::PerDeviceUSBTrial::Credential credential;
        bool legacy = false;
    };

    explicit VideoService(Settings settings);
    std::weak_ptr<VideoService> weak() { return weak_from_this(); }

    // Wi-Fi streams and the one session.
    void acceptLegacy(std::shared_ptr<Connection> stream, Token token);
    void legacyReady(const std::shared_ptr<Connection>& stream);
    void legacyFailed(const std::shared_ptr<Connection>& stream);
    void acceptDevice(std::shared_ptr<Connection> stream, const std::string& deviceID, Token token);
    bool slotOpen() const;
    void refuse(const Attachment& attachment);
    void attach(Attachment attachment);
    void attachAfterYield(Attachment attachment);
    void closePeer();
    void exitWatch();
    bool pairingUnchanged() const;

    // USB links.
    std::optional<std::string> boundUSB() const;
    shared::PerDeviceWire::CredentialSegments usbSegments() const;
    void usbTick();
    void resetUSBTrial();
    void usbRegistryChanged(const std::optional<shared::PairingRegistry>& registry);
    void startNextUSBAttempt(const std::string& binding);
    void usbAttemptReady(const std::shared_ptr<Connection>& stream);
    void usbAttemptFailed(const std::shared_ptr<Connection>& stream, const std::optional<shared::net::NetError>& error);
    void finishUSBOutcome(shared::PerDeviceUSBTrial::Outcome outcome);
    void recordUSBExhausted(const shared::PerDeviceUSBTrial& trial);
    bool usbStillCurrent(const USBAttempt& attempt) const;

    void armUSBTick();
    void armExitWatch();
    void leave(int status);

    Settings settings_;
    std::shared_ptr<Queue> queue_;
    pid_t ownerPID_ = 0;
    shared::WirelessPairing pairing_;
    std::shared_ptr<VideoPeer> peer_;
    std::optional<std::string> peerUSBID_;
    HandoffSessionSlot<PausedSidecarSession> sidecarSessions_;
    std::shared_ptr<shared::PerDeviceListenerSet> listenerSet_;
    std::shared_ptr<shared::SecureConnectionAdmission> wirelessAdmission_;
    std::shared_ptr<shared::SecureConnectionAdmission> usbAdmission_;
    std::unordered_map<const Connection*, Token> legacyTokens_;
    std::vector<std::unique_ptr<USBPipe>> pipes_;

    std::optional<std::string> currentUSB_;
    std::optional<shared::PerDeviceUSBTrial> usbTrial_;
    std::optional<USBAttempt> usbAttempt_;
    std::string usbTrialFingerprint_;
    shared::USBExhaustionLog usbExhaustion_;
    std::optional<shared::PairingRegistry> lastUSBRegistry_;
    double nextUSBTrial_ = 0;

    TimerHandle usbTimer_;
    TimerHandle exitTimer_;
    bool started_ = false;
    bool leaving_ = false;
};

}  // namespace zd::video
