// The video service as the controller's child: a gated start, restarts after a crash with a small
// budget, the user's stop, a status line and "video/recovery.json" for diagnostics.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>

#include "ControllerCore/Storage/ControllerStorage.hpp"
#include "Shared/Pairing/WirelessPairing.hpp"
#include "Support/SafeFile.hpp"
#include "ZendriftController/Model/ConnectionSetup/ConnectionSetup.hpp"
#include "ZendriftController/Model/ConnectionSetup/SetupStatus.hpp"

namespace zd::controller {

namespace {

// stat follows symbolic links, so a link to an executable regular file passes too.
bool videoExecutable(const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

}  // namespace

// A preference that was never stored counts as off.
bool ConnectionSetup::videoServiceEnabled() const { return defaults().boolean(videoEnabledKey).value_or(false); }

void ConnectionSetup::setVideoEnabled(bool enabled) {
    try {
        defaults().set(videoEnabledKey, enabled);
    } catch (const std::exception&) {
        // The preference is a convenience; the service itself is not held back by it.
    }
}

// Begins a fresh start: a waiting retry is dropped, the recovery policy is new, and the gate runs
// as its own task. It returns before anything is launched, and the task holds the model alive
// until the gate has answered.
void ConnectionSetup::startVideoService() {
    videoRetry_.cancel();
    videoRetry_ = {};
    videoRecovery_ = shared::VideoRecoveryPolicy();
    // The new number outdates every gate still being awaited from an earlier start.
    const auto generation = ++videoStartGeneration_;
    const auto self = shared_from_this();
    (void)spawn(main_, op().withStopSource(lifetime_).child(),
                [self, generation](Op op) { return self->videoStartAfterGate(generation, op); });
}

Awaitable<void> ConnectionSetup::videoStartAfterGate(std::int64_t generation, Op op) {
    auto gate = videoStartGate(op);
    const auto outcome = co_await std::move(gate);
    // A start or stop during the await has raised the number: if this gate began as 5 and the
    // user's stop made it 6, the result is dropped and no service appears after the stop.
    if (generation != videoStartGeneration_ || op.isCancelled()) co_return;
    switch (outcome) {
        case VideoGate::start: launchVideoService(); break;
        case VideoGate::updateFirst: videoNotice = std::string(videoUpdateFirstText); break;
        case VideoGate::registryUnavailable: videoNotice = std::string(videoRegistryUnavailableText); break;
    }
}

// The update check comes first, so the registry is read only when no update is needed. A missing
// registry or directory also asks for the update, while one that exists but can't be used is
// reported as unavailable.
Awaitable<ConnectionSetup::VideoGate> ConnectionSetup::videoStartGate(Op) {
    checkWirelessUpdate();
    if (*wirelessUpdateNeeded) co_return VideoGate::updateFirst;
    auto reading = readRegistry();
    const auto snapshot = co_await std::move(reading);
    using Case = shared::PairingRegistryManager::State::Case;
    switch (snapshot.state.kind) {
        case Case::ready:
        case Case::empty: co_return VideoGate::start;
        case Case::absent:
        case Case::directoryMissing: co_return VideoGate::updateFirst;
        case Case::unavailable:
        case Case::macMismatch:
        case Case::lost: co_return VideoGate::registryUnavailable;
    }
    // Reached only if the state holds a value outside the listed cases.
    co_return VideoGate::registryUnavailable;
}

// Launches the child and records it as running; also the path a retry takes. It keeps the current
// recovery policy, unlike startVideoService. A failure in the try block ends in the same notice,
// with the running flag and the stored preference left as they were.
void ConnectionSetup::launchVideoService() {
    if (videoProcess_ && videoProcess_->isRunning()) return;
    try {
        const auto pairing = setupStatus::sharedPairingRecord(system_.pairingURL);
        if (!pairing) throw SetupError::of(SetupError::Case::resources);
        const auto folder = resources();
        if (!folder || !videoExecutable(*folder / "zendrift-video")) throw SetupError::of(SetupError::Case::resources);

        const auto videoFolder = system_.storageRoot() / "video";
        const core::ControllerStorage::ChildLog log(videoFolder, "service.log", "无法打开视频服务日志");

        SpawnOptions options;
        options.executable = *folder / "zendrift-video";
        options.standardOutput = log.fd();
        options.standardError = log.fd();
        options.ownProcessGroup = true;
        // The handle is known only once launched; the end is reported on this executor later, so
        // the slot is filled before it can be read.
        auto identity = std::make_shared<const platform::ProcessHandle*>(nullptr);
        std::weak_ptr<ConnectionSetup> weak = weak_from_this();
        // The pairing's id and key are captured as they were at launch, so videoEnded can tell
        // whether the pairing has changed since. The weak pointer keeps a running child from
        // holding the model alive.
        auto child = system_.launch(options, [weak, identity, id = pairing->id, key = pairing->key](platform::ProcessHandle::End end) {
            if (auto self = weak.lock()) self->videoEnded(*identity, end, id, key);
        });
        *identity = child.get();
        videoProcess_ = std::move(child);
    } catch (const std::exception&) {
        videoNotice = std::string(videoStartFailedText);
        return;
    }
    videoRunning = true;
    videoRecovery_.ready(uptime());
    // videoEnded restarts a crashed child only while this preference reads true, so it is stored
    // once the launch has worked.
    setVideoEnabled(true);
    videoNotice = std::string(videoStartedText);
    videoRecoveryDiagnostic("running");
}

void ConnectionSetup::videoEnded(const platform::ProcessHandle* child, platform::ProcessHandle::End end,
                                 const std::string& pairingID, const Data& pairingKey) {
    // Only the child in the slot counts. stopVideoService empties the slot before signalling, so
    // the end of that child matches nothing here and can't replace the user's stop notice or cause
    // a restart.
    if (!child || videoProcess_.get() != child) return;
    videoProcess_.reset();
    videoRunning = false;

    // Exit status 0 is a normal end and is never retried; a signal or any other status is a crash.
    const bool crashed = end.signalled || end.status != 0;
    std::optional<double> delay;
    if (videoServiceEnabled() && crashed) {
        const auto pairing = setupStatus::sharedPairingRecord(system_.pairingURL);
        // The record is read again: a restart is considered only for the pairing the child was
        // launched with. Otherwise the delay stays absent and the service remains stopped.
        if (pairing && pairing->id == pairingID && pairing->key == pairingKey) delay = videoRecovery_.failed(uptime());
    }
    if (!delay) {
        videoNotice = std::string(videoStoppedText);
        videoRecoveryDiagnostic("stopped");
        return;
    }
    // The text shows rounded seconds, the wait uses the exact value: a delay of 2.5 would read as
    // 3.
    videoNotice = "视频服务意外停止，" + std::to_string(static_cast<long long>(std::llround(*delay))) + " 秒后自动恢复（" +
                  std::to_string(videoRecovery_.attempts()) + "/3）。";
    videoRecoveryDiagnostic("retry_wait");
    videoRetry_ = spawn(main_, op().withStopSource(lifetime_).child(),
                        [weak = weak_from_this(), d = *delay](Op op) { return videoRestartAfter(weak, d, op); });
}

// Waits out the delay with only a weak pointer, so a pending retry doesn't keep the model alive.
// After the wait the model, the cancellation and the preference are checked again, since each may
// have changed meanwhile.
Awaitable<void> ConnectionSetup::videoRestartAfter(std::weak_ptr<ConnectionSetup> weak, double delay, Op op) {
    try {
        co_await zd::sleep(op, delay);
    } catch (const Cancelled&) {
        co_return;
    }
    auto self = weak.lock();
    if (!self || op.isCancelled() || !self->videoServiceEnabled()) co_return;
    // This task is the one the handle refers to, so the handle is emptied before the launch.
    self->videoRetry_ = {};
    self->launchVideoService();
}

// Starts the service only if screen sharing answers a probe. The busy flag is tested and set with
// no await between, so a second call on the main executor returns at once.
Awaitable<void> ConnectionSetup::startVideoServiceFromUser() {
    if (*busy) co_return;
    busy = true;
    // Must be declared before the scope: locals are destroyed in reverse order, so the flag is
    // cleared while the model is still held.
    const auto self = shared_from_this();
    const BusyScope scope(busy);
    auto probing = performSharingProbe(op().withStopSource(lifetime_).child());
    const auto readiness = co_await std::move(probing);
    if (lifetime_.stop_requested()) co_return;
    if (readiness == core::ScreenSharingReadiness::responsive) {
        // This only spawns the gate, so the busy flag can clear before the service is up.
        startVideoService();
    } else {
        videoNotice = "未启动共享画面：" + core::screenSharing::detail(readiness.value_or(core::ScreenSharingReadiness::unknown));
    }
}

// Closes each way back to a launch: the preference stops crash restarts, the new generation voids
// a pending gate, and the cancel ends a waiting retry.
void ConnectionSetup::stopVideoService() {
    setVideoEnabled(false);
    ++videoStartGeneration_;
    videoRetry_.cancel();
    videoRetry_ = {};
    videoRecovery_ = shared::VideoRecoveryPolicy();
    // The slot is emptied before the signal is sent, which makes videoEnded ignore this child.
    if (auto child = std::exchange(videoProcess_, nullptr)) child->signal(SIGTERM);
    videoRunning = false;
    videoNotice = std::string(videoUserStoppedText);
    videoRecoveryDiagnostic("user_stopped");
}

// Writes the current attempts and pid, so callers update the slot first: after an end or a stop
// the pid is 0.
void ConnectionSetup::videoRecoveryDiagnostic(std::string_view phase) {
    try {
        auto build = system_.buildNumber ? system_.buildNumber() : std::nullopt;
        if (!build || build->empty()) build = "?";
        Json record = {{"attempts", videoRecovery_.attempts()},
                       {"build", *build},
                       {"phase", std::string(phase)},
                       {"pid", videoProcess_ ? static_cast<long long>(videoProcess_->pid()) : 0LL},
                       {"time", now().iso8601()}};
        const auto folder = system_.storageRoot() / "video";
        // Only into a folder a launch made: a missing folder means nothing is written.
        if (!std::filesystem::is_directory(folder)) return;
        files::writeFileAtomic(folder / "recovery.json", json::dumpCompact(record));
    } catch (const std::exception&) {
        // Diagnostics only.
    }
}

}  // namespace zd::controller
