#pragma once

// Everything the Mac needs before an iPad can connect: the USB and wireless relay jobs, the
// installed wireless bridge being current, the shared pairing record, the screen-sharing server
// answering on loopback, the disk-encryption note, the video service child, the pairing code on
// screen and the list of paired iPads.
//
// One instance for the life of the process, made by the app model through make(); all of its state
// lives on the main executor and is touched only there. Setup operations share one `busy` flag: an
// operation started while it is set returns at once without effect. None of them throws to the
// views; results go to the published texts (`notice`, `videoNotice`, `wirelessUpdateError`,
// `wirelessRevocationError`).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ControllerCore/Readiness/ProcessRunner.hpp"
#include "ControllerCore/Readiness/ReadinessProbes.hpp"
#include "Platform/ChildProcess.hpp"
#include "Platform/ProcessHandle.hpp"
#include "Platform/UserDefaults.hpp"
#include "Shared/Exchange/PairingExchangeServer.hpp"
#include "Shared/Exchange/PairingRegistryManager.hpp"
#include "Shared/Exchange/PairingTicket.hpp"
#include "Shared/Handoff/IPadConnectionLease.hpp"
#include "Shared/Handoff/MacControlOwnership.hpp"
#include "Shared/Handoff/PairingRegistryPresentation.hpp"
#include "Shared/Links/USBMux.hpp"
#include "Shared/Links/VideoRecoveryPolicy.hpp"
#include "Support/Async.hpp"
#include "Support/Clock.hpp"
#include "Support/Error.hpp"
#include "Support/Executors.hpp"
#include "Support/Published.hpp"
#include "Support/Queue.hpp"
#include "ZendriftController/Model/Journal.hpp"
#include "ZendriftController/Model/Presenter.hpp"

namespace zd::controller {

// The error of every setup operation; what() is the user text.
class SetupError : public Error {
public:
    // refused, unavailable and missingTool: the administrator-rights tool of this platform said
    // why no authorisation came (see the tool's texts in Platform/SystemJobs.hpp).
    enum class Case {
        registryUnavailable,
        resources,
        usb,
        random,
        service,
        cancelled,
        refused,
        unavailable,
        missingTool,
        host,
        account
    };

    static SetupError registryUnavailable(std::string text) { return SetupError(Case::registryUnavailable, std::move(text)); }
    static SetupError of(Case c);  // every case but registryUnavailable

    Case kind() const noexcept { return case_; }
    static std::string text(Case c);

private:
    SetupError(Case c, std::string text) : Error(std::move(text)), case_(c) {}
    Case case_;
};

// The pairing code as an image: square, one byte per pixel (0 black, 255 white), row by row.
struct QRImage {
    // Pixels per module, and the size in points the view draws it at.
    static constexpr int moduleScale = 5;
    static constexpr int displayPoints = 320;

    int size = 0;
    std::vector<std::uint8_t> pixels;

    // The text as a QR code at correction level M, each module moduleScale pixels square, without
    // a quiet zone (the view draws one); nothing when the text cannot be encoded.
    static std::optional<QRImage> encode(std::string_view text);

    friend bool operator==(const QRImage&, const QRImage&) = default;
};

class ConnectionSetup;

// The pairing window, owned by the model and drawn by the Qt layer (a fake in tests). When the
// person closes it, the window calls the handler it was given, which ends the code.
class PairingWindowController {
public:
    virtual ~PairingWindowController() = default;
    // Shows the window or raises it when shown, makes it key and activates the application.
    virtual void show() = 0;
    virtual void close() = 0;
    virtual void onClosed(std::function<void()> handler) = 0;
};

// What the model reaches of the system. Tests replace parts of it.
struct ConnectionSetupSystem {
    core::ProcessRunner::Function runner = core::ProcessRunner::function();
    // The application bundle; its "Contents/Resources/ConnectionServices" holds the services.
    std::function<std::optional<std::filesystem::path>()> bundle;
    // The controller's storage root ("video/" lies under it).
    std::function<std::filesystem::path()> storageRoot;
    // The user's application support folder (the lease and ownership files are in the storage
    // root inside it).
    std::function<std::filesystem::path()> applicationSupport;
    // The shared pairing record: "Zendrift Wireless/pairing.json" in the system application
    // support folder.
    std::filesystem::path pairingURL;
    JournalSink journal = runtimeJournal();
    std::shared_ptr<Clock> clock = systemClock();
    // The standard defaults unless a test gives its own.
    std::shared_ptr<UserDefaults> defaults;
    // The registry manager's serial queue, for blocking work: it reads and writes files.
    std::shared_ptr<Queue> registryQueue;
    // The pairing listener's queue, of the network context; it outlives every listener of the model.
    std::shared_ptr<Queue> pairingQueue;
    // Starts the video service; the handler runs on the main executor when it ends.
    std::function<std::shared_ptr<platform::ProcessHandle>(const SpawnOptions&, platform::ProcessHandle::EndHandler)> launch;
    // The login name (NSUserName) and the name offered for screen sharing.
    std::function<std::string()> userName;
    std::function<std::string()> accountName;
    // "CFBundleVersion" of the bundle's information dictionary, when it is a non-empty text.
    std::function<std::optional<std::string>()> buildNumber;
    std::shared_ptr<Presenter> presenter;
    // Makes the pairing window for the model; absent: no window is shown.
    std::function<std::shared_ptr<PairingWindowController>(std::weak_ptr<ConnectionSetup>)> pairingWindow;
    // The Mac's name for people, shown on the iPad.
    std::function<std::string()> macName;

    // The platform's own, with the video service watched on the network executor and reported on
    // the main one, and the queues of the given executors.
    static ConnectionSetupSystem standard(const Executors& executors);
};

class ConnectionSetup : public std::enable_shared_from_this<ConnectionSetup> {
public:
    static constexpr std::string_view receiptFingerprintKey = "orvo.pairing.confirmedFingerprint.v1";
    static constexpr std::string_view videoEnabledKey = "hardwareVideoServiceEnabled";
    static constexpr std::string_view registryQueueLabel = "studio.halvek.orvo.pairing-registry";
    static constexpr std::string_view pairingQueueLabel = "studio.halvek.orvo.pairing-issuer";
    static constexpr std::string_view jobPrefix = "system/studio.halvek.zendrift.";
    static constexpr double seenInterval = 60;
    static constexpr double jobQueryTimeout = 4;
    static constexpr double diskQueryTimeout = 4;
    static constexpr double probeWaitLimit = 3;
    static constexpr double probeWaitInterval = 0.05;

    // Status texts.
    static constexpr std::string_view initialVideoNotice = "先完成配对。";
    static constexpr std::string_view initialFileVaultNote = "磁盘加密状态待检查";
    static constexpr std::string_view videoStartedText =
        "视频服务已启动。在 iPad 选择这台 Mac 即可连接共享画面，再进入随航；USB 需完成下方设备绑定。";
    static constexpr std::string_view videoStartFailedText =
        "视频服务未启动。请先生成配对码，在 iPad 添加这台 Mac，并确认安装包完整，再重试。";
    static constexpr std::string_view videoUpdateFirstText = "请先更新无线服务，再开启视频服务。";
    static constexpr std::string_view videoRegistryUnavailableText = "已配对 iPad 列表不可用，视频服务暂不启动。";
    static constexpr std::string_view videoStoppedText =
        "视频服务已停止。请检查配对后重新开启，再从 iPad 连接。已有配对会保留。";
    static constexpr std::string_view videoUserStoppedText = "视频服务已关闭。";

    // The hooks the app model installs at start-up.
    using ReleaseOwnership = std::function<Awaitable<std::optional<std::string>>(shared::OwnershipReleaseExpectation)>;
    using ReleaseBlockedReason = std::function<std::optional<std::string>()>;
    using SidecarHoldingAppliedTarget = std::function<bool(const std::optional<shared::IPadConnectionLease>&,
                                                           const std::optional<shared::MacControlOwnership>&,
                                                           shared::SidecarConnectionState)>;
    using SidecarStateReader = std::function<shared::SidecarConnectionState()>;

    // Schedules the 60 s seen timer on `main`.
    static std::shared_ptr<ConnectionSetup> make(asio::any_io_executor main, ConnectionSetupSystem system);
    // Stops the seen timer, cancels a pending restart, terminates the video service and stops the
    // pairing listener.
    ~ConnectionSetup();
    ConnectionSetup(const ConnectionSetup&) = delete;
    ConnectionSetup& operator=(const ConnectionSetup&) = delete;

    // Published state, in the order the views read it.
    Published<bool> busy{false};
    Published<std::string> notice;
    Published<std::vector<shared::USBDevice>> usbDevices;
    Published<std::string> selectedUSB;
    Published<bool> usbRunning{false};
    Published<bool> wirelessRunning{false};
    Published<bool> pairingExists{false};
    Published<bool> videoRunning{false};
    Published<std::string> videoNotice{std::string(initialVideoNotice)};
    Published<std::string> account;
    Published<bool> sharingReady{false};
    Published<core::ScreenSharingReadiness> sharingReadiness{core::ScreenSharingReadiness::unknown};
    Published<std::string> fileVaultNote{std::string(initialFileVaultNote)};
    Published<std::optional<QRImage>> qrImage;
    Published<std::optional<shared::PairingTicket>> invitation;
    Published<bool> pairingConfirmed{false};
    Published<bool> pairingConsumed{false};
    Published<bool> pairingExpired{false};
    Published<bool> sharingProbeInFlight{false};
    Published<bool> wirelessUpdateNeeded{false};
    Published<std::string> wirelessUpdateError;
    // Why the last removal of every iPad with the wireless service failed (also the notice); "" when
    // it did not, and from the next attempt on.
    Published<std::string> wirelessRevocationError;
    Published<std::vector<shared::PairedDeviceRow>> pairedDevices;
    Published<std::optional<shared::PairedDeviceBanner>> pairedDeviceBanner;
    Published<std::optional<std::string>> pairedDeviceEmptyMessage;

    ReleaseOwnership releaseOwnership;
    ReleaseBlockedReason ownershipReleaseBlockedReason;
    SidecarHoldingAppliedTarget sidecarHoldingAppliedTarget;
    SidecarStateReader sidecarStateReader;

    const std::filesystem::path& pairingURL() const { return system_.pairingURL; }
    shared::PairingRegistryManager& pairingRegistry() { return *pairingRegistry_; }
    const std::shared_ptr<platform::ProcessHandle>& videoProcess() const { return videoProcess_; }
    const shared::VideoRecoveryPolicy& videoRecovery() const { return videoRecovery_; }
    bool hasPendingVideoRestart() const { return videoRetry_.isValid() && !videoRetry_.isDone(); }

    // Status.
    Awaitable<void> refresh();
    void checkWirelessUpdate();

    // The video service.
    void startVideoService();
    Awaitable<void> startVideoServiceFromUser();
    void stopVideoService();
    // Whether the person left the video service on.
    bool videoServiceEnabled() const;

    // Paired iPads and the registry.
    void refreshPairedDevices();
    bool isPairedDeviceInUse(const std::string& deviceID, bool legacy);
    Awaitable<void> renamePairedDevice(std::string deviceID, std::string name);
    Awaitable<void> removePairedDevice(std::string deviceID, bool legacy);
    Awaitable<void> recoverPairedRegistry();

    // The relay jobs.
    Awaitable<void> discoverUSB();
    Awaitable<void> installUSB();
    Awaitable<void> updatePairedWirelessService();
    Awaitable<void> revokeWireless();

    // Pairing.
    static constexpr double pairingLifetime = 600;
    static constexpr double registryWaitLimit = 5;
    static constexpr double registryWaitInterval = 0.25;
    static constexpr double hostNameTimeout = 4;
    static constexpr std::size_t macNameCharacters = 100;
    static constexpr std::size_t accountBytes = 63;
    static constexpr double shortestExpiryDelay = 0.1;
    static constexpr std::string_view pairingExportMessage =
        "仅将此文件交给你自己的 iPad，并在Orvo 中导入；请保持配对窗口打开；文件为10分钟内可使用一次的配对凭据。";
    // Makes everything ready for one pairing code and shows it; `repair` reinstalls the wireless
    // bridge first. Reports through `notice`.
    Awaitable<void> preparePairing(bool repair);
    // Shows the pairing window while a code exists.
    void showPairing();
    // Ends a shown code and closes the pairing window.
    void hidePairing();
    // Saves the current ticket where the person chooses.
    Awaitable<void> exportPairing();

    // For the views' adapters: joins a running probe of the screen-sharing server or starts one
    // (absent when cancelled).
    Awaitable<std::optional<core::ScreenSharingReadiness>> performSharingProbe() { return performSharingProbe(op()); }

    // The model's modal interaction, for the views' confirmations; absent in tests that give none.
    const std::shared_ptr<Presenter>& presenter() const { return system_.presenter; }

    // The relay's device list as it prints it; throws DecodeError for anything else.
    static std::vector<shared::USBDevice> decodeUSBList(std::string_view output);

private:
    friend struct ConnectionSetupTestPeer;

    struct RegistrySnapshot {
        shared::PairingRegistryManager::State state;
        std::vector<shared::PairingRegistryManager::DeviceSummary> devices;
    };
    struct LeaseOwnershipSnapshot {
        std::optional<shared::IPadConnectionLease> lease;
        std::optional<shared::MacControlOwnership> ownership;
        shared::SidecarConnectionState sidecarState = shared::SidecarConnectionState::unknown;
    };
    enum class VideoGate { start, updateFirst, registryUnavailable };

    ConnectionSetup(asio::any_io_executor main, ConnectionSetupSystem system);
    void scheduleSeenTick();

    std::optional<std::filesystem::path> resources() const;
    std::optional<std::string> pairingFingerprint() const;
    Awaitable<std::optional<core::ScreenSharingReadiness>> performSharingProbe(Op op);
    Awaitable<bool> running(Op op, std::string name);
    Awaitable<void> readDiskEncryption(Op op);

    // The video service.
    Awaitable<VideoGate> videoStartGate(Op op);
    Awaitable<void> videoStartAfterGate(std::int64_t generation, Op op);
    static Awaitable<void> videoRestartAfter(std::weak_ptr<ConnectionSetup> weak, double delay, Op op);
    void launchVideoService();
    void videoEnded(const platform::ProcessHandle* child, platform::ProcessHandle::End end,
                    const std::string& pairingID, const Data& pairingKey);
    void videoRecoveryDiagnostic(std::string_view phase);
    void setVideoEnabled(bool enabled);

    // Registry work on the manager's queue, awaited from the main executor.
    template <class R>
    Awaitable<R> performRegistryOperation(std::function<R(shared::PairingRegistryManager&)> body);
    Awaitable<shared::PairingRegistryManager::State> readRegistryState();
    Awaitable<RegistrySnapshot> readRegistry();
    Awaitable<void> refreshPairedDevicesNow();
    void commitSeenInBackground();
    Awaitable<void> commitSeenNow();
    static std::string seenFailureCategory(const std::exception& error);

    // Pairing.
    void expirePairing();
    // Ends a shown code that can no longer be redeemed; the window stays.
    void endPairingCode(std::string text);
    void schedulePairingExpiry(Date expiresAt);
    Awaitable<void> prepareSharedPairing(Op op, bool repair);
    Awaitable<void> waitForFreshLegacyRemoval(Op op, std::string pairingID);
    // Whether the shared pairing record on disk is the one with this identifier.
    bool sharedRecordIs(const std::string& pairingID) const;
    Awaitable<std::string> readLocalHostName(Op op);
    std::optional<std::string> startupLoginAccount(const std::string& account) const;
    std::shared_ptr<shared::PairingExchangeServer> makePairingIssuer(bool perDevice, shared::WirelessPairing pairing);
    void pairingRedeemed(std::uint64_t generation);
    void pairingPersisted(std::uint64_t generation, const shared::WirelessPairing& pairing);
    void pairingIssuerStopped(std::uint64_t generation, shared::PairingExchangeStopReason reason);

    // The service-management script with administrator rights.
    Awaitable<void> manage(Op op, std::string action, std::string input);
    Awaitable<void> performWirelessRevocation();
    LeaseOwnershipSnapshot readLeaseOwnership() const;
    bool sidecarHolding(const LeaseOwnershipSnapshot& snapshot) const;
    // The relay's device list, or nothing with the reason in `notice`.
    Awaitable<std::optional<std::vector<shared::USBDevice>>> listUSB(double timeout, bool requireSuccess);
    // A registry change; false with the error's text in `notice`.
    Awaitable<bool> changeRegistry(std::function<void(shared::PairingRegistryManager&)> change);

    Op op() const { return Op(system_.clock); }
    UserDefaults& defaults() const { return *system_.defaults; }
    double uptime() const { return system_.clock->uptime(); }
    Date now() const { return system_.clock->wall(); }
    // Spawns main-executor work that holds the model weakly.
    template <class F>
    Task<void> spawnWeak(F body);

    asio::any_io_executor main_;
    ConnectionSetupSystem system_;
    std::shared_ptr<shared::PairingRegistryManager> pairingRegistry_;
    std::shared_ptr<platform::ProcessHandle> videoProcess_;
    Task<void> videoRetry_;
    shared::VideoRecoveryPolicy videoRecovery_;
    std::int64_t videoStartGeneration_ = 0;
    std::shared_ptr<shared::PairingExchangeServer> pairingIssuer_;
    std::shared_ptr<PairingWindowController> pairingWindow_;
    TimerHandle seenTimer_;
    TimerHandle expiration_;
    // Which listener pairingIssuer_ is: late events of earlier ones are dropped.
    std::uint64_t pairingIssuerGeneration_ = 0;
    // The new shared record of a preparation once it went to the service script, until the
    // registry's import of it as an iPad from before the upgrade is undone.
    std::optional<std::string> freshPairingID_;
    bool seenCommitInFlight_ = false;
    std::optional<std::string> lastSeenFailureCategory_;
    // Cancelled when the model goes, so its own tasks end quietly.
    std::stop_source lifetime_;
};

}  // namespace zd::controller
