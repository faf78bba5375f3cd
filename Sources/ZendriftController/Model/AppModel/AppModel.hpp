#pragma once

// The controller's one observable model: it starts the controller, runs the heartbeat, turns the
// person's, the hot keys' and the control tool's requests into mode switches, claims and releases
// the iPad and publishes the controller's handoff status. It is a small coordinator over rooms that
// each own their part of the state and the operations on it (setup and settings, ownership, the
// heartbeat, recovery, handoff publication, diagnosis, the shell's controls, the engine and its
// backends); the model starts them, holds the notice line and the mode actions, and hands them out.
//
// Main executor only; no locks. Every asynchronous operation resumes on the main executor, so any
// state may change across an await. Made through make() and held by a shared_ptr: the timer, the
// observers and the hooks it hands out hold it weakly and fall back to their defaults once it is gone.

#include <asio/any_io_executor.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ControllerCore/Engine/DemoBackend.hpp"
#include "ControllerCore/Engine/RecoveryCommandGate.hpp"
#include "ControllerCore/Engine/SidecarEntry.hpp"
#include "ControllerCore/Engine/StatusPublicationGate.hpp"
#include "ControllerCore/Engine/TransitionEngine.hpp"
#include "ControllerCore/Model/Configuration.hpp"
#include "ControllerCore/Model/Failure.hpp"
#include "ControllerCore/Model/UniversalControlBasics.hpp"
#include "ControllerCore/Readiness/ConnectionEnvironment.hpp"
#include "ControllerCore/Recovery/WakeRecovery.hpp"
#include "ControllerCore/Storage/ResumeIntent.hpp"
#include "ControllerCore/Storage/SetupDraft.hpp"
#include "Platform/SleepWatcher.hpp"
#include "Platform/UserDefaults.hpp"
#include "Shared/Handoff/HandoffGate.hpp"
#include "Shared/Handoff/HandoffRecords.hpp"
#include "Shared/Handoff/LauncherReadiness.hpp"
#include "Shared/Handoff/PairingRegistryPresentation.hpp"
#include "Shared/Status/ConnectionObservation.hpp"
#include "Shared/Status/ConnectionStatusServer.hpp"
#include "Support/Clock.hpp"
#include "Support/Executors.hpp"
#include "Support/Published.hpp"
#include "Support/SafeFile.hpp"
#include "Support/Uuid.hpp"
#include "ZendriftController/Model/AppModel/AppModelProperty.hpp"
#include "ZendriftController/Model/AppModel/AppShell.hpp"
#include "ZendriftController/Model/AppModel/ConnectionSetupLink.hpp"
#include "ZendriftController/Model/AppModel/Backends/Backends.hpp"
#include "ZendriftController/Model/AppModel/DisplayHotKeyStatus.hpp"
#include "ZendriftController/Model/AppModel/Handoff/HandoffPublication.hpp"
#include "ZendriftController/Model/AppModel/Heartbeat/Heartbeat.hpp"
#include "ZendriftController/Model/AppModel/Ownership/Ownership.hpp"
#include "ZendriftController/Model/AppModel/Recovery/AutomaticRecovery.hpp"
#include "ZendriftController/Model/AppModel/Recovery/RecoveryActions.hpp"
#include "ZendriftController/Model/AppModel/Setup/Setup.hpp"
#include "ZendriftController/Model/AppModel/Shell/ShellControls.hpp"
#include "ZendriftController/Model/ControlService/RequestSpoolState.hpp"
#include "ZendriftController/Model/Journal.hpp"
#include "ZendriftController/Model/NativeBackend/NativeBackend.hpp"
// Setup, settings, diagnosis and export.
#include "ZendriftController/Model/AppModel/DiagnosticsReport.hpp"
#include "ZendriftController/Model/AppModel/Diagnosis/Diagnosis.hpp"
#include "ZendriftController/Model/Presenter.hpp"

namespace zd::controller {

class ConnectionSetup;
class PairingWindowController;

enum class UserNoticeSeverity { normal, attention };

// The one notice line of the controller windows.
struct UserNoticeState {
    std::string text;
    UserNoticeSeverity severity = UserNoticeSeverity::normal;

    // attention exactly when the text is not empty.
    static UserNoticeState fromMessage(std::string text) {
        const auto severity = text.empty() ? UserNoticeSeverity::normal : UserNoticeSeverity::attention;
        return {std::move(text), severity};
    }
    friend bool operator==(const UserNoticeState&, const UserNoticeState&) = default;
};

// Everything the model reaches outside itself. standard() is the application's; tests replace parts.
struct AppModelEnvironment {
    asio::any_io_executor executor;
    std::shared_ptr<Clock> clock = systemClock();
    // The process's arguments, the program first.
    std::vector<std::string> arguments;
    bool isolatedDemo = false;
    std::filesystem::path storageRoot;
    JournalSink journal = runtimeJournal();
    // "CFBundleShortVersionString" and "CFBundleVersion" of the bundle.
    std::optional<std::string> shortVersion;
    std::optional<std::string> buildNumber;
    UserDefaults* defaults = nullptr;
    NativeSystem native;
    std::shared_ptr<AppShell> shell = std::make_shared<NullAppShell>();
    // Given the model's presenter, which the connection setup shares.
    std::function<std::shared_ptr<ConnectionSetupLink>(std::shared_ptr<Presenter>)> makeConnections =
        [](std::shared_ptr<Presenter>) { return std::make_shared<IdleConnectionSetup>(); };
    // The status service; absent where none is to run.
    std::function<std::unique_ptr<shared::ConnectionStatusServer>(shared::ConnectionStatusServer::Observe)>
        makeStatusServer;
    std::function<std::unique_ptr<platform::SleepWatcher>(platform::SleepWatcher::Handler willSleep,
                                                          platform::SleepWatcher::Handler didWake)>
        watchSleep;
    std::function<std::optional<bool>()> sessionReady;
    // Alerts, save panels and system sounds; without one every alert counts as dismissed and
    // every save panel as cancelled.
    std::shared_ptr<Presenter> presenter;

    // Setup, settings, diagnosis and export: the system's name for the report.
    std::string systemVersion;

    // This process's own: its arguments, storage root, bundle, defaults, native agent, logind, on
    // the program's executors; the connection setup shows its pairing windows through
    // `pairingWindow` (none without it).
    static AppModelEnvironment standard(
        const Executors& executors,
        std::function<std::shared_ptr<PairingWindowController>(std::weak_ptr<ConnectionSetup>)> pairingWindow = {});
};

// Whether the engine asked for the system's sleep or heard of it.
inline bool sleeping(const core::Phase& phase) {
    return phase.kind() == core::Phase::Kind::sleepRequested || phase.kind() == core::Phase::Kind::sleeping;
}

class AppModel : public std::enable_shared_from_this<AppModel> {
public:
    static constexpr std::string_view demoStartText = "演示模式：不会连接设备或使 Mac 睡眠。";
    static constexpr std::string_view realStartText = "真实设备模式：根据手动操作及已启用的恢复选项管理本机连接。";
    static constexpr std::string_view awaitingIPadText = "等待 iPad 发起连接；恢复在线后不会自动抢回画面。";

    // Start-up: never fails; what goes wrong is absorbed into the state.
    static std::shared_ptr<AppModel> make(AppModelEnvironment environment);
    AppModel(const AppModel&) = delete;
    AppModel& operator=(const AppModel&) = delete;

    // Told every published property, of the model or of one of its rooms, after it was assigned.
    [[nodiscard]] Subscription observe(std::function<void(AppModelProperty)> f) { return changed_.connect(std::move(f)); }

    // The rooms, each with its own state and operations.
    // Setup and settings: the configuration in force and the one edited, the sheet and the draft.
    Setup& setup() { return setup_; }
    const Setup& setup() const { return setup_; }
    // Diagnosis and its export: the checklist and whether a diagnosis runs.
    Diagnosis& diagnosis() { return diagnosis_; }
    const Diagnosis& diagnosis() const { return diagnosis_; }
    // The login item and the hot keys.
    ShellControls& shell() { return shell_; }
    const ShellControls& shell() const { return shell_; }
    // Mac-control ownership: the claim, the release and the request that holds Sidecar.
    Ownership& ownership() { return ownership_; }
    const Ownership& ownership() const { return ownership_; }
    // The heartbeat, its timer and the start of every recovery run.
    Heartbeat& heartbeat() { return heartbeat_; }
    const Heartbeat& heartbeat() const { return heartbeat_; }
    // The recovery commands, the hot keys, sleep and wake, and the re-routing of Sidecar.
    RecoveryActions& recoveryActions() { return recoveryActions_; }
    const RecoveryActions& recoveryActions() const { return recoveryActions_; }
    // What automatic recovery may do by itself, and the mode it resumes.
    AutomaticRecovery& automatic() { return automatic_; }
    const AutomaticRecovery& automatic() const { return automatic_; }
    // The handoff status and the connection status service.
    HandoffPublication& publication() { return publication_; }
    const HandoffPublication& publication() const { return publication_; }

    // The collaborators, held by the rooms that drive them.
    const std::shared_ptr<core::TransitionEngine>& engine() const { return backends_.engine(); }
    NativeBackend& native() const { return backends_.native(); }
    // The same, for work that must keep it while the model may go.
    const std::shared_ptr<NativeBackend>& sharedNative() const { return backends_.sharedNative(); }
    const std::shared_ptr<core::DemoBackend>& demo() const { return backends_.demo(); }
    core::WakeRecovery& recovery() const { return recoveryActions_.recovery(); }
    core::RecoveryCommandGate& commandGate() { return recoveryActions_.commandGate(); }
    ConnectionSetupLink& connections() const { return *connections_; }

    // The notice line of the windows, and the guidance after a switch to iPad mode.
    const UserNoticeState& userNoticeState() const { return userNoticeState_; }
    void setNotice(UserNoticeState notice) { assign(userNoticeState_, std::move(notice), AppModelProperty::userNoticeState); }
    const std::optional<std::string>& ipadGuidanceNotice() const { return ipadGuidanceNotice_; }
    void clearIPadGuidanceNotice() { assign(ipadGuidanceNotice_, std::nullopt, AppModelProperty::ipadGuidanceNotice); }

    // Presentation.
    std::string connectionTitle() const;
    shared::LauncherReadiness launcherReadiness() const;
    bool canContinuePairing() const;

    // Mode actions.
    static constexpr std::string_view waitForStopText = "请等待停止或释放操作完成。";
    static constexpr std::string_view sleepQuestion = "让这台 Mac 进入睡眠？";
    static constexpr std::string_view sleepExplanation = "先结束随航，再让 Mac 睡眠。iPad 请单独锁屏；恢复时先唤醒并解锁设备。";
    static constexpr std::string_view sleepButton = "睡眠";
    static constexpr std::string_view cancelButton = "取消";
    static constexpr std::string_view ipadModeUnavailableText = "暂时不能进入 iPad 模式：请先完成配置或等待当前操作结束。";
    // Whether the mode buttons and menu commands are enabled.
    bool modeActionsAvailable() const;
    // The interactive switch: confirms where the switch has a visible cost, then transitions.
    Awaitable<void> run(Op op, core::DriftMode mode);
    // The one path of every switch: the gates, the ownership claim for Mac and iPad mode, the
    // engine's transition, and the resume intent while the transition is still the current one.
    Awaitable<bool> performTransition(Op op, core::DriftMode mode, bool reconnectDisplay,
                                      std::optional<std::string> generation);
    // The iPad-mode hot key: no dialog (the Mac may have no screen), a sound for the outcome.
    Awaitable<void> enterIPadModeWithoutScreen(Op op);

    // The control-request service (Model/ControlService): one pass over the request spool.
    // Serves up to 8 pending requests and answers each; never throws. A call while a pass runs
    // returns at once.
    Awaitable<void> processRequests();
    RequestSpoolState& requestSpool() { return requestSpool_; }
    const RequestSpoolState& requestSpool() const { return requestSpool_; }

    // The environment.
    const AppModelEnvironment& environment() const { return environment_; }
    const std::filesystem::path& storageRoot() const { return environment_.storageRoot; }
    std::filesystem::path file(std::string_view name) const { return environment_.storageRoot / name; }
    const std::shared_ptr<Clock>& clock() const { return environment_.clock; }
    const JournalSink& journal() const { return environment_.journal; }
    // Whether the console session is unlocked and in front; unknown without a reading.
    std::optional<bool> sessionReady() const;
    // An Op on the model's clock.
    Op op() const { return Op(environment_.clock); }
    double now() const { return environment_.clock->uptime(); }
    // The main executor, where the views start the model's operations.
    const asio::any_io_executor& executor() const { return environment_.executor; }
    void playSound(std::string_view name) const {
        if (environment_.presenter) environment_.presenter->playSound(std::string(name));
    }

    // The rooms assign their published values through assign(), which announces them.
    template <class T, class U>
    void assign(T& field, U&& value, AppModelProperty property) {
        field = std::forward<U>(value);
        announce(property);
    }
    void announce(AppModelProperty property) { changed_.emit(property); }
    // A new engine over the applied configuration's backend, carrying the snapshot when given.
    void makeEngine(std::optional<core::ConnectionSnapshot> carried) { backends_.makeEngine(std::move(carried)); }

private:
    explicit AppModel(AppModelEnvironment environment);
    void start();

    // Dismissed when there is no presenter.
    Awaitable<AlertResponse> ask(AlertRequest request);

    AppModelEnvironment environment_;
    Signal<AppModelProperty> changed_;
    ShellControls shell_;
    Diagnosis diagnosis_;
    Ownership ownership_;
    HandoffPublication publication_;
    AutomaticRecovery automatic_;
    Heartbeat heartbeat_;
    Setup setup_;
    // Declared before the recovery actions, so the recovery runner goes before the engine and the
    // backends it drives.
    Backends backends_;
    RecoveryActions recoveryActions_;
    UserNoticeState userNoticeState_;
    std::optional<std::string> ipadGuidanceNotice_;
    std::shared_ptr<ConnectionSetupLink> connections_;
    RequestSpoolState requestSpool_;
};

}  // namespace zd::controller
