/*
 * Carries out the controller's display and connection steps, mostly by running a helper executable
 * once per command and checking its parsed reply. Those commands go through call, which checks the
 * operation's budget before and after the run; the spare display's server is launched directly
 * instead, because it has to keep running. The configuration, the last universal observation and
 * the reusable readiness result are shared between steps: wakeReadiness records a result that a
 * later preflight may consume. The unlock steps form a separate path that demands this user's
 * locked session, and the wake lease they begin is given back by endUnlockDisplay.
 */
#include "ZendriftController/Model/NativeBackend/NativeBackend.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "ControllerCore/Engine/SidecarEntry.hpp"
#include "ControllerCore/Model/Failure.hpp"
#include "ControllerCore/Readiness/OperationBudget.hpp"
#include "ControllerCore/Storage/ControllerStorage.hpp"
#include "Platform/Paths.hpp"
#include "Platform/ToolTable.hpp"
#include "Platform/WiFiPowerReader.hpp"
#include "Support/Text.hpp"
#include "Support/Uuid.hpp"
#include "ZendriftController/Model/NativeBackend/ConnectionDiagnostics.hpp"

namespace zd::controller {

namespace {

using core::ConnectionEnvironment;
using core::ConnectionSnapshot;
using core::ControllerFailure;
using core::DriftMode;
using core::LinkState;
using core::NativeReply;
namespace OperationBudget = core::OperationBudget;

ControllerFailure helperMissing() {
    return ControllerFailure(FailureCode::nativeHelperMissing);
}

ControllerFailure exitFailed() {
    return ControllerFailure(FailureCode::nativeExitFailed);
}

ControllerFailure sleepRejected() {
    return ControllerFailure(FailureCode::sleepRejected);
}

ControllerFailure setupRequired(const char* message, const char* remedy) {
    return ControllerFailure(FailureCode::setupRequired, message, remedy);
}

ControllerFailure virtualRecordMissing() {
    return ControllerFailure(FailureCode::virtualRecordMissing);
}

ControllerFailure virtualNotReady() {
    return ControllerFailure(FailureCode::virtualNotReady);
}

ControllerFailure recoveryFailed(const char* message, const char* remedy) {
    return ControllerFailure(FailureCode::virtualRecoveryFailed, message, remedy);
}

std::string size(std::int64_t w, std::int64_t h) { return std::to_string(w) + "×" + std::to_string(h); }

std::string modeName(std::optional<DriftMode> mode) { return mode ? std::string(core::rawValue(*mode)) : "diagnose"; }

bool sameTarget(std::string_view a, std::string_view b) { return text::asciiEqualIgnoringCase(a, b); }

// The fact of an accessibility reading: available true, permission required false, else unknown.
std::optional<bool> accessibilityFact(core::AccessibilityReadiness r) { return core::accessibility::observation(r); }

// A reply without the spare display: the same checks as requireSnapshot, except that a ready
// layout does not need a ready spare display.
ConnectionSnapshot snapshotWithoutSpare(const NativeReply& reply, Date now) {
    const auto incomplete = [] { return ControllerFailure(FailureCode::nativeIncompleteState); };
    if (!reply.sidecar || !reply.virtualReady || !reply.layoutReady || !reply.virtualID) throw incomplete();
    // The flag and the identifier must agree: ready with identifier 0 is refused, and so is not
    // ready with identifier 7.
    if (*reply.virtualReady != (*reply.virtualID != 0)) throw incomplete();
    // A ready layout needs a connected sidecar and a real display; an absent display identifier
    // counts as 0 and is refused.
    if (*reply.layoutReady && (*reply.sidecar != LinkState::connected || reply.displayID.value_or(0) == 0))
        throw incomplete();
    // The universal state is not part of this reply, so it starts as unknown and inspect fills it
    // in afterwards.
    return ConnectionSnapshot(*reply.sidecar, LinkState::unknown, *reply.virtualReady, *reply.layoutReady, now);
}

// stat follows symbolic links, so a link to an executable file passes. The regular-file test is
// needed because a directory can also grant execute permission.
bool isExecutableFile(const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

}  // namespace

// The executors are copied into the functions, so the result does not depend on the arguments
// staying alive. Launched processes get both executors, while the universal control and power
// parts work with the background one.
NativeSystem NativeSystem::standard(asio::any_io_executor main, asio::any_io_executor background) {
    NativeSystem s;
    s.bundle = [] { return bundleRoot(); };
    s.storageRoot = [] { return core::ControllerStorage::root(); };
    s.sessionReady = [] { return ConnectionDiagnostics::sessionReady(); };
    s.ownSessionLocked = [] { return ConnectionDiagnostics::ownSessionLocked(); };
    s.display = [](std::uint32_t id) { return platform::DisplayCondition::of(id); };
    s.wifiPower = [] { return platform::WiFiPowerReader::read(); };
    s.launch = [main, background](const SpawnOptions& options) {
        return platform::ProcessHandle::launch(options, main, background);
    };
    s.universal = UniversalControlSystem::standard(background);
    s.power = PowerManager::standard(background);
    return s;
}

// `universal` is declared first, so it is made from the system before the system moves.
NativeBackend::NativeBackend(core::Configuration config, NativeSystem system)
    : universal(system.universal),
      config_(std::move(config)),
      system_(std::move(system)),
      unlockDisplayLease_(system_.power, system_.journal, system_.clock) {}

void NativeBackend::setConfig(core::Configuration config) {
    // Must be computed before the configuration is replaced, or the old identifier is gone. Letter
    // case is ignored, so saving the same device in another case keeps its observation, while a
    // different device drops it.
    const bool newTarget = text::asciiLowercase(config.deviceID) != text::asciiLowercase(config_.deviceID);
    config_ = std::move(config);
    if (newTarget) universal.observation.clear();
}

// The device identifier always comes first. The extra word follows the same spareWanted condition
// by which inspect picks its reply check, so the request and the check have to stay in step.
std::vector<std::string> NativeBackend::targetArguments() const {
    std::vector<std::string> args{config_.deviceID};
    if (!spareWanted()) args.emplace_back("without-spare");
    return args;
}

std::optional<std::filesystem::path> NativeBackend::agentPath() const {
    // Only builds the path and does not look at the disk. Without a bundle there is no path, which
    // call reports as a missing helper.
    const auto bundle = system_.bundle ? system_.bundle() : std::nullopt;
    if (!bundle) return std::nullopt;
    return *bundle / agentRelativePath;
}

Awaitable<core::NativeReply> NativeBackend::call(Op op, std::string command, std::vector<std::string> arguments,
                                                 double timeout) {
    // Checked ahead of the journal entry, so an operation that is already spent leaves no begin
    // line and starts no process.
    OperationBudget::check(op);
    system_.journal("native.begin", command);
    const JournalAtExit end(system_.journal, "native.end", [command] { return command; });

    const auto path = agentPath();
    if (!path || !isExecutableFile(*path)) throw helperMissing();

    std::vector<std::string> argv;
    argv.reserve(arguments.size() + 1);
    argv.push_back(command);
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    auto run = system_.runner(op, path->string(), std::move(argv), timeout);
    const core::ProcessResult result = co_await std::move(run);

    // The agent answered, but too late for the operation.
    OperationBudget::check(op);
    // Parsed before the exit status is looked at, so an error raised by parse takes precedence
    // over the general exit failure. A reply that parses is still refused when the process ended
    // with a non-zero status.
    auto reply = core::NativeReply::parse(result.output);
    if (result.status != 0) throw exitFailed();
    co_return reply;
}

// Uses the system's power tool rather than the agent, so there is no reply to parse and the exit
// status alone decides the outcome.
Awaitable<void> NativeBackend::requestSleep(Op op) {
    auto run = system_.runner(op, std::string(tools::powerManager), {"sleepnow"}, sleepToolTimeout);
    const core::ProcessResult result = co_await std::move(run);
    if (result.status != 0) throw sleepRejected();
}

Awaitable<void> NativeBackend::settle(Op op) {
    system_.journal("settle.begin", "");
    const JournalAtExit end(system_.journal, "settle.end", [] { return std::string(); });
    co_await zd::sleep(op, settleSeconds);
}

}  // namespace zd::controller

namespace zd::controller {

Awaitable<void> NativeBackend::preflight(Op op, DriftMode mode) {
    OperationBudget::check(op);
    // Sleep needs neither a configured device nor a connection, so it passes before those checks.
    if (mode == DriftMode::sleep) co_return;
    if (!config_.isValid()) throw setupRequired("请先完成内置显示配置", "选择目标 iPad 和备用屏幕比例，再保存配置。");
    if (mode == DriftMode::ipad) {
        universal.basics().requireConnectionEnabled();
        const auto accessibility = universal.readAccessibility();
        // Done before requireAvailable can throw; otherwise the refusal would leave the earlier
        // observation standing as current.
        if (accessibility != core::AccessibilityReadiness::available) universal.observation.invalidateCurrent();
        core::accessibility::requireAvailable(accessibility);
    }
    // A result recorded by wakeReadiness can replace a second gathering, matched by mode, device
    // and time. The configuration check, and for the iPad mode the checks above, come first and so
    // run even when a result is reused.
    if (readinessReuse_.consume(mode, config_.deviceID, OperationBudget::now(op))) {
        system_.journal("readiness.reused", modeName(mode));
        co_return;
    }
    auto gathering = connectionEnvironment(op, mode);
    const auto environment = co_await std::move(gathering);
    const auto readiness = environment.readiness(mode);
    // A waiting result stops the switch here, before anything has been changed.
    if (readiness.isWaiting())
        throw ControllerFailure(FailureCode::connectionNotReady, "连接条件尚未就绪",
                                readiness.text() + " 可选择“等待并恢复”进行限时等待。当前连接未改动。");
}

// Unlike preflight, this hands a waiting result back to the caller instead of throwing. The result
// is recorded just before it is returned, so that the following preflight for the same mode and
// device can use it.
Awaitable<core::WakeReadiness> NativeBackend::wakeReadiness(Op op, DriftMode mode) {
    if (!config_.isValid()) throw setupRequired("请先完成设备配置", "选择目标 iPad 并保存。");
    auto gathering = connectionEnvironment(op, mode);
    const auto environment = co_await std::move(gathering);
    const auto readiness = environment.readiness(mode);
    readinessReuse_.record(readiness, mode, config_.deviceID, OperationBudget::now(op));
    co_return readiness;
}

// Gathers facts in order of cost: local readings first, then Wi-Fi and Bluetooth, then the agent.
// The mac mode skips the radios, the ipad mode skips the agent, and an absent mode, used for
// diagnosis, takes both. Without a ready session neither group is read and those facts stay unset.
Awaitable<ConnectionEnvironment> NativeBackend::connectionEnvironment(Op op, std::optional<DriftMode> mode) {
    OperationBudget::check(op);
    const auto name = modeName(mode);
    system_.journal("readiness.begin", name);
    const JournalAtExit end(system_.journal, "readiness.end", [name] { return name; });

    const auto basics = universal.basics();
    const auto accessibility = universal.readAccessibility();
    if (accessibility != core::AccessibilityReadiness::available) universal.observation.invalidateCurrent();
    ConnectionEnvironment environment(op.wall());
    environment.sessionReady = system_.sessionReady ? system_.sessionReady() : std::nullopt;
    // An unknown session counts as not ready here, while the environment keeps the difference
    // between unknown and false.
    const bool sessionReady = environment.sessionReady == true;

    if (mode != DriftMode::mac && sessionReady) {
        environment.wifiOn = system_.wifiPower ? system_.wifiPower() : std::nullopt;
        system_.journal("bluetooth.begin", "");
        auto reading = core::BluetoothPowerReader::read(op, system_.runner);
        environment.bluetoothOn = co_await std::move(reading);
        system_.journal("bluetooth.end", environment.bluetoothOn ? (*environment.bluetoothOn ? "true" : "false") : "unknown");
    }
    environment.basics = basics;
    environment.accessibility = accessibilityFact(accessibility);
    if (mode == DriftMode::ipad || !sessionReady) co_return environment;

    std::exception_ptr failure;
    try {
        auto inspection = call(op, "inspect", {config_.deviceID}, agentTimeout);
        const auto reply = co_await std::move(inspection);
        // Stored before the device listing starts, so a listing that fails still leaves this fact
        // in the environment beside the discovery error.
        environment.sidecarConnected = reply.requireSnapshot(op.wall()).sidecar == LinkState::connected;
        auto listing = call(op, "devices", {}, agentTimeout);
        const auto listed = co_await std::move(listing);
        const auto devices = listed.requireDevices();
        bool discovered = false;
        for (const auto& d : devices)
            if (sameTarget(d.id, config_.deviceID)) {
                discovered = true;
                break;
            }
        // Set only after the whole listing succeeded; a failed listing leaves it unset rather than
        // false, so "not found" and "could not look" stay apart.
        environment.sidecarDiscovered = discovered;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // A spent budget or a cancellation ends the gathering; any other failure is a fact.
        OperationBudget::check(op);
        environment.discoveryError = core::normalizeFailure(failure).message();
    }
    co_return environment;
}

// Asks the agent to restore the spare display's record, then accepts the outcome only if the reply
// is complete and the running size equals the configured one.
Awaitable<void> NativeBackend::recoverDisplayRecord(Op op) {
    std::optional<NativeReply> reply;
    std::exception_ptr failure;
    try {
        auto recovery = call(op, "virtual-recover", {}, quickTimeout);
        reply = co_await std::move(recovery);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // Only a timeout is reworded as a recovery failure; other failures pass on unchanged with
        // their own code.
        if (core::failureCode(failure) == FailureCode::timeout)
            throw recoveryFailed("核对或修复备用屏幕记录超时",
                                 "本次检查已停止，现有画面保留；请导出诊断后检查，不要结束显示服务。");
        std::rethrow_exception(failure);
    }
    const auto& agent = reply->agent;
    // Zero counts as missing for the identifier, the process and both sizes. The test of agent
    // must stand before the reads through it, and the size comparison below relies on this check
    // for its dereferences.
    const bool complete = reply->virtualReady == true && reply->virtualID.value_or(0) != 0 && agent &&
                          agent->pid.value_or(0) > 0 && agent->width.value_or(0) > 0 && agent->height.value_or(0) > 0;
    if (!complete)
        throw recoveryFailed("备用屏幕记录尚未恢复", "显示服务没有返回完整的恢复结果。现有画面保留，请导出诊断后检查。");
    const auto [width, height] = core::VirtualSizing::pixels(config_.aspectWidth, config_.aspectHeight);
    // Both sides must match exactly: a running 1920×1200 against a configured 1920×1080 fails,
    // even though the record itself has been recovered by then.
    if (*agent->width == width && *agent->height == height) co_return;
    throw ControllerFailure(FailureCode::virtualSizeMismatch, "记录已恢复，但备用屏幕尺寸与配置不同",
                            "运行尺寸为 " + size(*agent->width, *agent->height) + "，配置为 " + size(width, height) +
                                "。请在设备与连接中核对比例；现有显示没有被重建。");
}

Awaitable<ConnectionSnapshot> NativeBackend::inspect(Op op, bool probeUniversal) {
    const auto basics = universal.basics();
    const bool spare = spareWanted();
    if (const auto a = universal.readAccessibility(); a != core::AccessibilityReadiness::available)
        universal.observation.invalidateCurrent();
    // With no device chosen there is nothing to ask the agent, so the snapshot carries unknown
    // states plus the local basics.
    if (config_.deviceID.empty())
        co_return ConnectionSnapshot(LinkState::unknown, LinkState::unknown, false, false, op.wall(), basics, spare);

    auto inspection = call(op, "inspect", targetArguments(), agentTimeout);
    const auto reply = co_await std::move(inspection);
    auto snapshot = spare ? reply.requireSnapshot(op.wall()) : snapshotWithoutSpare(reply, op.wall());
    snapshot.spareDisplayRequired = spare;
    snapshot.universalBasics = basics;

    // A connected sidecar makes earlier universal observations obsolete, so they are dropped and
    // not shown as the last known state. Otherwise the passive state is used, which a probe below
    // may replace.
    if (snapshot.sidecar == LinkState::connected) {
        universal.observation.clear();
        snapshot.universal = LinkState::unknown;
    } else {
        snapshot.universal = universal.passiveState();
    }
    // Compared with false on purpose: an unreadable setting is absent and does not count as
    // disabled. This branch also overrides the state chosen above, and it rules out a probe.
    if (basics.enabled == false || basics.supported == false) {
        snapshot.universal = LinkState::disconnected;
        universal.observation.clear();
    } else if (probeUniversal && snapshot.sidecar == LinkState::disconnected) {
        // Read again because the agent call above took time, and the permission may have changed
        // since the first reading.
        if (universal.readAccessibility() == core::AccessibilityReadiness::available) {
            std::optional<LinkState> read;
            try {
                auto reading = universal.state(op, config_.deviceName, std::nullopt);
                read = co_await std::move(reading);
            } catch (...) {
                // A failed read is no state; the budget check below still ends a spent operation.
            }
            if (read) {
                snapshot.universal = *read;
            } else {
                // The passive state set earlier must not stand in for a probe that failed, so both
                // the observation and the snapshot give up their current value.
                universal.observation.invalidateCurrent();
                snapshot.universal = LinkState::unknown;
            }
        } else {
            universal.observation.invalidateCurrent();
        }
    }
    // Read after the branches above, so the snapshot shows the observation as they left it,
    // including one that the probe has just made.
    if (const auto& last = universal.observation.last()) {
        snapshot.lastObservedUniversal = last->state;
        snapshot.universalObservedAt = last->checkedAt;
    }
    OperationBudget::check(op);
    co_return snapshot;
}

// Makes sure a spare display of the configured size is running. It creates one only when the
// decision says so; a missing record or a different size is reported as a failure and the running
// display is left alone.
Awaitable<void> NativeBackend::prepareDisplay(Op op) {
    if (!spareWanted()) co_return;
    const auto [width, height] = core::VirtualSizing::pixels(config_.aspectWidth, config_.aspectHeight);
    auto checking = call(op, "virtual-status", {}, quickTimeout);
    const auto status = co_await std::move(checking);
    namespace Preparation = core::VirtualDisplayPreparation;
    // An absent ready flag counts as not ready, while absent sizes are passed on as absent, so the
    // decision can tell them from real numbers.
    const auto decision = Preparation::decide(status.virtualReady.value_or(false),
                                              status.agent ? status.agent->width : std::nullopt,
                                              status.agent ? status.agent->height : std::nullopt, {width, height});
    switch (decision.kind()) {
    case Preparation::Decision::Kind::alreadyPrepared:
        co_return;
    case Preparation::Decision::Kind::recordMissing:
        throw virtualRecordMissing();
    case Preparation::Decision::Kind::sizeMismatch: {
        // Relies on the decision carrying a reported size whenever its kind is sizeMismatch.
        const auto running = *decision.reported();
        throw ControllerFailure(FailureCode::virtualSizeMismatch, "正在运行的备用屏幕尺寸与配置不同",
                                "当前 " + size(running.width, running.height) + "，配置 " + size(width, height) +
                                    "。请先确认可用本机屏幕或独立远程控制，再调整备用屏幕；现有画面会保留。");
    }
    case Preparation::Decision::Kind::needsCreation:
        break;
    }
    auto start = startSpareDisplay(op, width, height);
    co_await std::move(start);
}

Awaitable<void> NativeBackend::startSpareDisplay(Op op, int width, int height) {
    const auto folder = (system_.storageRoot ? system_.storageRoot() : core::ControllerStorage::root()) / "native-display";
    const core::ControllerStorage::ChildLog log(folder, "agent.log", "无法打开备用屏幕日志");

    SpawnOptions options;
    // The path is not tested here: prepareDisplay has just run virtual-status through call, which
    // refuses a missing or non-executable agent.
    options.executable = agentPath().value_or(std::filesystem::path(agentRelativePath));
    options.arguments = {"virtual-serve", std::to_string(width), std::to_string(height)};
    // Both streams share one descriptor, so the server's normal output and its errors end up in
    // the same log.
    options.standardOutput = log.fd();
    options.standardError = log.fd();
    options.ownSession = true;
    OperationBudget::check(op);
    displayProcess_ = system_.launch(options);
    // A copy of the handle keeps the loop watching the process it started, even if the member is
    // replaced while the coroutine is suspended.
    const auto serving = displayProcess_;

    // Waits first, then asks, so the server has one interval to start. With a limit of 3, attempts
    // runs 0, 1, 2 and the third unsuccessful answer throws. A status call that fails ends the
    // loop at once with its own error.
    for (int attempts = 0;; ++attempts) {
        co_await zd::sleep(op, servePollInterval);
        auto checking = call(op, "virtual-status", {}, quickTimeout);
        const auto status = co_await std::move(checking);
        if (status.virtualReady == true && status.agent && status.agent->width == width && status.agent->height == height)
            co_return;
        // Tested after the status, so a matching answer on the last attempt still succeeds. A
        // server that has exited ends the wait early.
        if (!serving->isRunning() || attempts == servePollLimit - 1) throw virtualNotReady();
    }
}

Awaitable<void> NativeBackend::setSidecar(Op op, bool enabled) {
    // Cleared before either direction is attempted, so an observation from before the switch does
    // not survive a failure half way.
    universal.observation.clear();
    const auto target = config_.deviceID;
    if (!enabled) {
        auto disconnecting = call(op, "disconnect", {target}, agentTimeout);
        co_await std::move(disconnecting);
        co_return;
    }
    auto listing = call(op, "devices", {}, agentTimeout);
    const auto listed = co_await std::move(listing);
    // The result of resolve is discarded; if it throws for this target, the switch stops before
    // any other device has been disconnected.
    const auto devices = listed.requireDevices();
    (void)core::SidecarTargetRouting::resolve(target, devices);
    auto connectedListing = call(op, "connected-devices", {}, agentTimeout);
    const auto connectedReply = co_await std::move(connectedListing);
    const auto connected = connectedReply.requireDevices();
    const auto targetUuid = Uuid::parse(target);
    for (const auto& device : connected) {
        // Parsed identifiers are compared, so a difference in letter case does not disconnect the
        // target itself. Other connected devices are disconnected one after another before the
        // target is connected.
        if (targetUuid && Uuid::parse(device.id) == targetUuid) continue;
        core::SidecarConnectionPermission::check(op);
        auto disconnecting = call(op, "disconnect", {device.id}, agentTimeout);
        co_await std::move(disconnecting);
    }
    // Asked again although the loop asks before each disconnect: the loop may have run no step,
    // and awaited calls let time pass.
    core::SidecarConnectionPermission::check(op);
    auto connecting = call(op, "connect", {target}, agentTimeout);
    co_await std::move(connecting);
}

Awaitable<void> NativeBackend::layoutOnce(Op op) {
    // Whether the spare display is wanted is read again on every try.
    auto arranging = call(op, "layout", targetArguments(), agentTimeout);
    co_await std::move(arranging);
}

Awaitable<void> NativeBackend::configureLayout(Op op) {
    // apply decides when to try again within the window, and each try runs the whole layout
    // command. The function holds a plain pointer to this backend, which must therefore outlive
    // the operation.
    auto applying = core::DisplayLayoutReadiness::apply(op, layoutWindow, layoutRetryInterval,
                                                        [this](Op tryOp) { return layoutOnce(std::move(tryOp)); });
    co_await std::move(applying);
}

Awaitable<void> NativeBackend::setUniversal(Op op, bool enabled) {
    if (enabled && failNextUniversalConnectionForRecoveryTest) {
        // Reset before throwing, so one connection fails and the next goes through. A request to
        // disconnect leaves the flag set.
        failNextUniversalConnectionForRecoveryTest = false;
        throw ControllerFailure(FailureCode::recoveryTestInjected);
    }
    OperationBudget::check(op);
    auto switching = universal.set(op, enabled, config_.deviceName);
    co_await std::move(switching);
}

namespace {
ControllerFailure sessionChanged() {
    return ControllerFailure(FailureCode::sessionChanged);
}
}  // namespace

// Without a session reader the answer is false, so the unlock steps are refused rather than run on
// a guess.
bool NativeBackend::isOwnLockedSession() { return system_.ownSessionLocked && system_.ownSessionLocked(); }

void NativeBackend::beginUnlockDisplay(double seconds) {
    // The step has no operation of its own to check: the recovery checks its budget around it.
    if (!config_.isValid()) throw setupRequired("请先选择目标 iPad", "完成配置。");
    // Checked before the lease begins, so a refusal takes no power assertions.
    if (!isOwnLockedSession()) throw sessionChanged();
    unlockDisplayLease_.begin(seconds);
}

Awaitable<core::UnlockDisplayObservation> NativeBackend::observeUnlockDisplay(Op op) {
    if (!isOwnLockedSession()) throw sessionChanged();
    auto inspection = call(op, "inspect", targetArguments(), agentTimeout);
    const auto reply = co_await std::move(inspection);
    core::UnlockDisplayObservation seen;
    // An absent state is treated like a disconnected one. This path reports only whether the
    // target is listed; the connected path below leaves that field at its default.
    if (reply.sidecar != LinkState::connected) {
        auto listing = call(op, "devices", {}, agentTimeout);
        const auto listed = co_await std::move(listing);
        for (const auto& d : listed.requireDevices())
            if (sameTarget(d.id, config_.deviceID)) seen.available = true;
        co_return seen;
    }
    const auto display = reply.displayID.value_or(0);
    if (display != 0 && system_.display) {
        const auto condition = system_.display(display);
        // The agent's word alone is not enough: the system must also show the display online,
        // active and awake. If one of these is missing, the result stays at its defaults although
        // the sidecar is connected.
        if (condition.online && condition.active && !condition.asleep) {
            seen.connected = true;
            seen.layoutReady = reply.layoutReady == true;
        }
    }
    co_return seen;
}

Awaitable<void> NativeBackend::connectUnlockDisplay(Op op) {
    OperationBudget::check(op);
    // Tested again in each unlock step, since the user may have unlocked the Mac between one step
    // and the next.
    if (!isOwnLockedSession()) throw sessionChanged();
    system_.journal("unlockDisplay.connect", "locked session; no layout or UC operations");
    auto connecting = setSidecar(op, true);
    co_await std::move(connecting);
}

// Can be called whether or not a lease was begun, because releasing an empty lease does nothing.
void NativeBackend::endUnlockDisplay() noexcept { unlockDisplayLease_.end(); }

}  // namespace zd::controller
