#pragma once

// The transition engine's backend on the real system: every native step is one run of the native
// display agent in the application bundle, one process per command.
//
// Main executor only; agent processes are awaited off it, so calls made by different tasks run at
// the same time as separate agents. Callers keep the backend alive while they await it.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ControllerCore/Engine/ControllerBackend.hpp"
#include "ControllerCore/Model/Configuration.hpp"
#include "ControllerCore/Model/NativeReply.hpp"
#include "ControllerCore/Readiness/ConnectionEnvironment.hpp"
#include "ControllerCore/Readiness/ProcessRunner.hpp"
#include "ControllerCore/Readiness/ReadinessProbes.hpp"
#include "ControllerCore/Recovery/UnlockDisplayRecovery.hpp"
#include "Platform/DisplayCondition.hpp"
#include "Platform/ChildProcess.hpp"
#include "Platform/ProcessHandle.hpp"
#include "Support/Async.hpp"
#include "Support/Op.hpp"
#include "ZendriftController/Model/Journal.hpp"
#include "ZendriftController/Model/NativeBackend/DisplayWakeLease.hpp"
#include "ZendriftController/Model/UniversalControl/UniversalControl.hpp"

namespace zd::controller {

// What the backend reaches of the system. Tests replace parts of it.
struct NativeSystem {
    // Runs every one-shot program: the agent's commands, the power manager, the readers.
    core::ProcessRunner::Function runner = core::ProcessRunner::function();
    // The application bundle the agent lives in, looked up afresh on every call.
    std::function<std::optional<std::filesystem::path>()> bundle;
    JournalSink journal = runtimeJournal();
    // The storage root, under which "native-display/agent.log" lies.
    std::function<std::filesystem::path()> storageRoot;
    std::function<std::optional<bool>()> sessionReady;
    std::function<bool()> ownSessionLocked;
    // Whether a display of the agent's numbering is online, active and asleep.
    std::function<platform::DisplayCondition(std::uint32_t)> display;
    PowerManager power;
    std::shared_ptr<Clock> clock = systemClock();
    std::function<std::optional<bool>()> wifiPower;
    // Starts the long-lived agent that serves the spare display.
    std::function<std::shared_ptr<platform::ProcessHandle>(const SpawnOptions&)> launch;
    UniversalControlSystem universal;

    // The platform's own: the standard runner, this program's bundle, the runtime journal, the
    // console session, the radios and the settings application. With executors, a started
    // serving agent is watched (its pidfd waited on on `background`) and reaped when it ends;
    // without, it is reaped when next looked at.
    static NativeSystem standard(asio::any_io_executor main = {}, asio::any_io_executor background = {});
};

class NativeBackend final : public core::ControllerBackend, public core::UnlockDisplayBackend {
public:
    // Upper bounds of the agent's commands; the operation's budget may clip them.
    static constexpr double agentTimeout = 32;
    static constexpr double quickTimeout = 2;  // "virtual-status", "virtual-recover"
    static constexpr double stopTimeout = 8;   // "virtual-stop"
    static constexpr double sleepToolTimeout = 8;
    static constexpr double settleSeconds = 1;
    static constexpr std::string_view agentRelativePath = "Contents/MacOS/zendrift-native";
    // The spare display's start: a first pause, then at most this many status checks apart.
    static constexpr double servePollInterval = 0.25;
    static constexpr int servePollLimit = 20;
    static constexpr double layoutWindow = 5;
    static constexpr double layoutRetryInterval = 0.2;

    explicit NativeBackend(core::Configuration config, NativeSystem system = NativeSystem::standard());
    NativeBackend(const NativeBackend&) = delete;
    NativeBackend& operator=(const NativeBackend&) = delete;

    const core::Configuration& config() const { return config_; }
    // A new target identifier (compared in lower case) forgets the Universal Control reading; a
    // new name alone keeps it.
    void setConfig(core::Configuration config);

    // Universal Control reading and switching.
    UniversalControl universal;
    // Armed by the real-device rollback test: the next enabling of Universal Control fails once.
    bool failNextUniversalConnectionForRecoveryTest = false;
    // The last serving agent started; it outlives the backend.
    const std::shared_ptr<platform::ProcessHandle>& displayProcess() const { return displayProcess_; }

    // The engine's steps. requestSleep asks the power manager to sleep the Mac: "SLEEP_REJECTED"
    // for a non-zero exit; the runner's failures (a missing tool among them) pass unchanged.
    // settle is the pause between a link change and the next look, journaled from start to end
    // even when it is cancelled; it makes no budget check of its own.
    Awaitable<void> preflight(Op op, core::DriftMode mode) override;
    Awaitable<core::ConnectionSnapshot> inspect(Op op, bool probeUniversal) override;
    Awaitable<void> prepareDisplay(Op op) override;
    Awaitable<void> setSidecar(Op op, bool enabled) override;
    Awaitable<void> configureLayout(Op op) override;
    Awaitable<void> setUniversal(Op op, bool enabled) override;
    Awaitable<void> requestSleep(Op op) override;
    Awaitable<void> settle(Op op) override;

    // The unlock screen. Each step but the end first confirms that the console session is still
    // this user's locked one ("SESSION_CHANGED"); connecting is the Sidecar connect sequence
    // alone, with no layout and no Universal Control step.
    bool isOwnLockedSession() override;
    void beginUnlockDisplay(double seconds) override;
    Awaitable<core::UnlockDisplayObservation> observeUnlockDisplay(Op op) override;
    Awaitable<void> connectUnlockDisplay(Op op) override;
    void endUnlockDisplay() noexcept override;
    const DisplayWakeLease& unlockDisplayLease() const { return unlockDisplayLease_; }

    // Whether a mode may be restored now; a ready result spares the next preflight for the same
    // mode and target one gathering, within 2 s.
    Awaitable<core::WakeReadiness> wakeReadiness(Op op, core::DriftMode mode);
    // The facts a mode needs (without a mode: a diagnosis). Agent failures become the
    // environment's discovery error, never a failure.
    Awaitable<core::ConnectionEnvironment> connectionEnvironment(Op op, std::optional<core::DriftMode> mode);
    // Has the serving agent rebuild its record, and checks it against the configured size.
    Awaitable<void> recoverDisplayRecord(Op op);

    // Runs one agent command and decodes its reply line. The reply's own failure comes before
    // the exit status; a success reply with a non-zero exit is "NATIVE_EXIT_FAILED". Journals
    // "native.begin" and exactly one "native.end" with the command word (never the arguments),
    // except when the budget is already spent, which fails before anything is started.
    Awaitable<core::NativeReply> call(Op op, std::string command, std::vector<std::string> arguments, double timeout);

    // The agent's executable in the bundle; absent outside a bundle.
    std::optional<std::filesystem::path> agentPath() const;

private:
    bool spareWanted() const { return config_.usesSpareDisplay(); }
    // The target, followed by "without-spare" when the spare display is off.
    std::vector<std::string> targetArguments() const;
    Awaitable<void> layoutOnce(Op op);
    Awaitable<void> startSpareDisplay(Op op, int width, int height);

    core::Configuration config_;
    NativeSystem system_;
    std::shared_ptr<platform::ProcessHandle> displayProcess_;
    core::ReadinessReuse readinessReuse_;
    DisplayWakeLease unlockDisplayLease_;
};

}  // namespace zd::controller
