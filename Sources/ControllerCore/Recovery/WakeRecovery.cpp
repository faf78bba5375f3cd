/*
 * Drives a recovery as one spawned coroutine that loops over passes: a pass asks for the session
 * state once, then either waits locked or does one step of connection work. start() cancels the
 * task before it and hands it to the new one, which joins it before touching the engine. The loop
 * and its steps share one Run, while callers see the published values in Core. A step ends the run
 * by returning true or by throwing, and runRecovery turns what was thrown into the final status.
 */
#include "ControllerCore/Recovery/WakeRecovery.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <exception>
#include <string_view>
#include <utility>

#include "ControllerCore/Model/Failure.hpp"
#include "ControllerCore/Readiness/OperationBudget.hpp"

namespace zd::core {

// State that must outlive the WakeRecovery: the task holds it through its Run, so a run that ends
// after the owner is gone still has a place to write its status.
struct WakeRecovery::Core {
    explicit Core(asio::any_io_executor e) : executor(std::move(e)) {}

    asio::any_io_executor executor;
    Published<WakeRecoveryStatus> status;
    Published<bool> isActive{false};
    Task<void> task;
    // Raised by start(). A task that finds another number than its own has been replaced and must
    // leave status, isActive and task alone.
    std::int64_t generation = 0;
    // Kept here and not in Run so that enableUnlockDisplay can set it while a run is going;
    // lockedPass reads it again on its next pass.
    std::shared_ptr<UnlockDisplayBackend> requestedUnlockDisplayBackend;

    // One notification per change, however many fields it touches.
    template <class F>
    void update(F&& change) {
        auto next = status.get();
        change(next);
        status = std::move(next);
    }
};

namespace {

using Core = WakeRecovery::Core;

// Failures that cannot improve by waiting: they end the run.
constexpr std::array stopCodes{
    FailureCode::accessibilityRequired, FailureCode::setupRequired,       FailureCode::ucDisabled,
    FailureCode::ucUnsupported,         FailureCode::ucBasicsUnavailable, FailureCode::nativeHelperMissing,
    FailureCode::virtualSizeMismatch,   FailureCode::wakeRecoveryTimeout};

// The stop failure an error carries, if it is one.
std::optional<ControllerFailure> stopFailure(const std::exception_ptr& error) {
    auto failure = controllerFailure(error);
    if (failure && std::find(stopCodes.begin(), stopCodes.end(), failure->code()) != stopCodes.end()) return failure;
    return std::nullopt;
}

// Whole seconds, the fraction dropped, for the texts.
std::string wholeSeconds(double seconds) { return std::to_string(static_cast<std::int64_t>(std::trunc(seconds))); }

constexpr const char* verifyingText = "连接已恢复，正在持续复查；暂未判定稳定。";

// Builds a fresh record, so the attempts, contention warning and unlock-display result of an
// earlier run do not carry over. The remaining time shows the default 90 until the first show()
// computes it from the policy.
WakeRecoveryStatus startingStatus(DriftMode mode, const std::string& trigger) {
    WakeRecoveryStatus s;
    s.mode = mode;
    s.state = WakeRecoveryStatus::waiting;
    s.trigger = trigger;
    s.detail = "等待设备就绪，随后检查连接。";
    return s;
}

// The working state of one run, shared by its outer loop and its steps.
struct Run {
    std::shared_ptr<Core> core;
    DriftMode mode;
    std::shared_ptr<TransitionEngine> engine;
    WakeRecoveryPolicy policy;
    WakeRecovery::SessionReady sessionReady;
    WakeRecovery::Readiness readiness;
    std::string trigger;
    std::shared_ptr<Clock> clock;

    double started = 0;
    RecoveryTiming timing;
    // Uptime of the first sample in the current unbroken verified stretch; samples counts the
    // readings in that same stretch, so the two are reset together.
    std::optional<double> stableSince;
    std::int64_t samples = 0;
    // Set once per run: a second lock and unlock does not bring the initial delay back.
    bool initialDelayDone = false;
    // Survives restartStretch(), because the contention warning needs to know that the mode worked
    // earlier in this run.
    bool everVerified = false;
    // Once the session was seen unlocked, a later lock no longer creates an unlock-display
    // recovery.
    bool sessionSeenReady = false;
    std::shared_ptr<UnlockDisplayRecovery> unlockRecovery;
    std::string lastUnlockDetail;

    const WakeRecoveryStatus& status() const { return core->status.get(); }
    // Sets state and detail and brings the clocks up to date.
    void show(const char* state, std::string detail) {
        core->update([&](WakeRecoveryStatus& s) {
            s.state = state;
            s.detail = std::move(detail);
            s.refreshClocks(*clock, started, timing, policy, stableSince);
        });
    }
    // The published stableSeconds keeps its old value until the next show() recomputes it.
    void restartStretch() {
        stableSince.reset();
        samples = 0;
    }
    std::string modeTitle() const { return title(mode); }
};

// One step of an unlocked pass, under the remaining connection budget; true when the run is done.
Awaitable<bool> unlockedStep(Op op, std::shared_ptr<Run> run) {
    // The attempts and the stretch live in Run and the status, not in this coroutine, so a step
    // can return after any wait and the loop looks at the session again before going on.
    const auto& policy = run->policy;
    OperationBudget::check(op);
    if (!run->initialDelayDone) {
        run->initialDelayDone = true;
        co_await OperationBudget::sleep(op, policy.initialDelay);
        co_return false;
    }
    if (run->engine->isBusy()) {
        run->show(WakeRecoveryStatus::waiting, "等待当前操作结束。");
        co_await OperationBudget::sleep(op, 0.25);
        co_return false;
    }
    run->show(WakeRecoveryStatus::checking, "正在读取连接条件与当前状态。");

    // C++ forbids co_await inside a catch handler, so the error is stored and handled after the
    // block. A readiness wait leaves both variables empty; if its sleep throws, that too lands in
    // readError.
    std::optional<ConnectionSnapshot> sample;
    std::exception_ptr readError;
    try {
        const WakeReadiness readiness = co_await run->readiness(op);
        if (readiness.isWaiting()) {
            run->restartStretch();
            run->show(WakeRecoveryStatus::waiting, readiness.text());
            co_await OperationBudget::sleep(op, policy.observationInterval);
        } else {
            const ConnectionSnapshot seen = co_await run->engine->observeForRecovery(op, run->mode);
            sample = seen;
        }
    } catch (...) {
        readError = std::current_exception();
    }
    if (readError) {
        // Out of time or cancelled ends the step whatever the reading failed with.
        OperationBudget::check(op);
        // A stop code ends the run at once. Other reading errors break the verified stretch but
        // use up no reconnection attempt.
        if (auto stop = stopFailure(readError)) throw *stop;
        run->restartStretch();
        run->show(WakeRecoveryStatus::waiting, "暂时无法读取连接，稍后在时间上限内复查。");
        co_await OperationBudget::sleep(op, policy.observationInterval);
        co_return false;
    }
    if (!sample) co_return false;  // the readiness wait above

    if (sample->verifies(run->mode, op.wall())) {
        run->everVerified = true;
        // The first good sample starts the stretch at zero seconds, so one sample alone cannot
        // satisfy a positive stableDuration.
        if (!run->stableSince) {
            run->stableSince = OperationBudget::now(op);
            run->samples = 1;
        } else {
            run->samples += 1;
        }
        run->show(WakeRecoveryStatus::verifying, verifyingText);
        // Relies on show() just above having refreshed stableSeconds. With the defaults and
        // instant readings, samples fall at about 0, 3, 6, 9, 12 and 15 s, and the sixth reaches
        // the 15 s. With samples 10 s apart the third is already at 20 s, but the minimum of four
        // asks for one more.
        if (run->status().stableSeconds < policy.stableDuration || run->samples < policy.minimumSamples) {
            co_await OperationBudget::sleep(op, policy.observationInterval);
            co_return false;
        }
        run->engine->confirmWakeRecovery(run->mode);
        const std::string done =
            "已连续复查至少 " + wholeSeconds(policy.stableDuration) + " 秒，" + run->modeTitle() + "恢复完成。";
        run->show(WakeRecoveryStatus::stable, done);
        run->engine->record(done);
        co_return true;
    }

    // Given at most once per run, since a warning already in the status blocks it, and only after
    // the mode had verified before. It informs the user and does not change the retry that
    // follows.
    if (run->everVerified && run->mode == DriftMode::ipad && !run->status().contentionWarning) {
        const char* lead =
            sample->universal == LinkState::disconnected ? "键鼠恢复后再次中断" : "恢复后的键鼠状态无法持续确认";
        const std::string warning = std::string(lead) +
                                    "，可能有其他 Mac 连接同一 iPad，也可能是锁屏或无线连接变化。请检查其他 Mac "
                                    "的通用控制；当前无法直接确认争用来源。";
        run->core->update([&](WakeRecoveryStatus& s) { s.contentionWarning = warning; });
        run->engine->record(warning);
    }
    run->restartStretch();
    // Attempts are counted over the whole run and are not given back by a verified stretch or a
    // lock. With a maximum of 3, three transitions may run, and the next sample that does not
    // verify ends the run here.
    if (run->status().attempts >= policy.maximumAttempts) {
        throw ControllerFailure(FailureCode::wakeRecoveryUnstable);
    }
    const std::int64_t attempts = run->status().attempts + 1;
    // Counted before the transition starts, so one that fails or throws has used its attempt.
    run->core->update([&](WakeRecoveryStatus& s) { s.attempts = attempts; });
    const std::string retrying = "正在恢复" + run->modeTitle() + "（" + std::to_string(attempts) + "/" +
                                 std::to_string(policy.maximumAttempts) + "）。";
    run->show(WakeRecoveryStatus::retrying, retrying);
    run->engine->record(retrying);

    const bool reached = co_await run->engine->transition(op, run->mode, false);
    // Comes before the result is looked at, so a passed deadline or a cancellation is not taken
    // for an ordinary failed attempt.
    OperationBudget::check(op);
    // A transition that reached the mode counts as the first sample of a new stretch; the
    // remaining ones still have to come from readings.
    if (reached) {
        run->everVerified = true;
        run->stableSince = OperationBudget::now(op);
        run->samples = 1;
        run->show(WakeRecoveryStatus::verifying, verifyingText);
        co_await OperationBudget::sleep(op, policy.observationInterval);
        co_return false;
    }
    if (const auto& failure = run->engine->failure();
        failure && std::find(stopCodes.begin(), stopCodes.end(), failure->code()) != stopCodes.end())
        throw *failure;
    run->show(WakeRecoveryStatus::waiting, "连接尚未就绪，稍后在时间上限内重试。");
    // The wait doubles with the attempts: with a retryDelay of 2 it is 2 s after the first, 4 s
    // after the second and 8 s after the third, cut short by the connection budget.
    co_await OperationBudget::sleep(op, policy.retryDelay * std::pow(2.0, static_cast<double>(attempts - 1)));
    co_return false;
}

// Switches the clock to connection time before the budget is computed, and closes the unlock
// screen's recovery on every pass, which is harmless when repeated.
Awaitable<bool> unlockedPass(Op op, std::shared_ptr<Run> run, double t) {
    run->sessionSeenReady = true;
    if (run->unlockRecovery) run->unlockRecovery->close();
    run->timing.observe(true, t);
    if (run->status().state == WakeRecoveryStatus::waitingForUnlock) {
        run->engine->record("Mac 会话已解锁，继续恢复" + run->modeTitle() + "；保留本轮已用时间和重连次数。");
        run->show(WakeRecoveryStatus::checking, "Mac 已解锁，正在开始连接检查。");
    }
    // Time spent locked does not count. With a timeout of 90, 30 s of connection time and then a
    // long lock, the step's deadline is t + 60. An overspent budget gives zero, so the deadline is
    // t itself.
    const double remaining = std::max(0.0, run->policy.timeout - run->timing.connectionTime(t));
    const bool finished = co_await unlockedStep(op.withDeadline(t + remaining), run);
    co_return finished;
}

// Stops the connection clock and drops the verified stretch, because stability has to be shown
// without a lock in between.
Awaitable<void> lockedPass(Op op, std::shared_ptr<Run> run, double t) {
    run->timing.observe(false, t);
    run->restartStretch();
    if (run->status().state != WakeRecoveryStatus::waitingForUnlock) {
        run->engine->record("等待 Mac 正常解锁；工作模式恢复计时暂停，解锁画面使用独立预算。");
    }
    const auto& requested = run->core->requestedUnlockDisplayBackend;
    // Created here when the backend arrived through enableUnlockDisplay; a backend given to
    // start() has its recovery already.
    if (!run->unlockRecovery && !run->sessionSeenReady && requested) {
        run->unlockRecovery = std::make_shared<UnlockDisplayRecovery>(requested, run->policy);
    }
    if (run->unlockRecovery && !run->engine->isBusy()) {
        // A copy of the pointer keeps the object alive across the co_await, as step() requires.
        auto recovery = run->unlockRecovery;
        co_await recovery->step(op);
        const UnlockDisplayStatus unlock = recovery->status();
        run->core->update([&](WakeRecoveryStatus& s) { s.unlockDisplay = unlock; });
        // The loop comes by every few seconds, so a detail is recorded only when it differs from
        // the last one.
        if (unlock.detail != run->lastUnlockDetail) {
            run->lastUnlockDetail = unlock.detail;
            if (!unlock.detail.empty()) run->engine->record(unlock.detail);
        }
    }
    const auto& unlock = run->status().unlockDisplay;
    // The text is copied out because show() replaces the published value that unlock refers to.
    const std::string waitingText = unlock ? unlock->detail : std::string("等待 Mac 正常解锁。");
    run->show(WakeRecoveryStatus::waitingForUnlock,
              waitingText + " 解锁后自动恢复" + run->modeTitle() + "；可停止自动恢复。");
    // No deadline applies while locked; only a stop ends the wait.
    co_await zd::sleep(op, durationFromSeconds(std::max(run->policy.observationInterval, 0.001)));
}

Awaitable<void> recoveryBody(Op op, std::shared_ptr<Run> run) {
    run->engine->record(run->trigger + "恢复：先准备解锁画面并等待 Mac 解锁；解锁后最多 " +
                        wholeSeconds(run->policy.timeout) + " 秒、" + std::to_string(run->policy.maximumAttempts) +
                        " 次重连。");
    for (;;) {
        op.throwIfCancelled();
        const double t = OperationBudget::now(op);
        // An absent answer compares unequal to true and is treated as locked. The session is asked
        // once per pass, so a lock during a step is noticed when that step returns.
        if (run->sessionReady() == true) {
            const bool finished = co_await unlockedPass(op, run, t);
            if (finished) co_return;
        } else {
            co_await lockedPass(op, run, t);
        }
    }
}

Awaitable<void> runRecovery(Op op, std::shared_ptr<Run> run) {
    run->started = OperationBudget::now(op);
    run->timing = RecoveryTiming::startingAt(run->started);
    std::exception_ptr error;
    try {
        // Whoever started the task does not limit the run; each step binds its own deadline.
        co_await recoveryBody(op.withDeadline(std::nullopt), run);
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        // An error that surfaces after the run was cancelled counts as a stop, not a failure,
        // whatever its type.
        if (isCancellation(error) || op.isCancelled()) {
            const std::string stopped = "自动恢复已停止，现有连接保持当前状态。";
            run->show(WakeRecoveryStatus::cancelled, stopped);
            run->engine->record(stopped);
        } else {
            ControllerFailure failure(FailureCode::wakeRecoveryFailed, "", "检查设备后手动重试。");
            try {
                std::rethrow_exception(error);
            } catch (const ControllerFailure& f) {
                // The most specific handler comes first so that the failure keeps its own code and
                // text; the others wrap theirs in wakeRecoveryFailed.
                failure = f;
            } catch (const std::exception& e) {
                failure = ControllerFailure(FailureCode::wakeRecoveryFailed, e.what(), "检查设备后手动重试。");
            } catch (...) {
                failure = ControllerFailure(FailureCode::wakeRecoveryFailed, "未知错误", "检查设备后手动重试。");
            }
            run->show(WakeRecoveryStatus::failed, failure.message());
            run->engine->failWakeRecovery(failure);
        }
    }
    if (run->unlockRecovery) run->unlockRecovery->close();
}

Awaitable<void> startedRun(Op op, std::shared_ptr<Run> run, Task<void> previous, std::int64_t generation) {
    auto core = run->core;
    if (previous.isValid()) {
        try {
            co_await previous.join();
        } catch (...) {
            // A run never fails; whatever it ended with is not this run's business.
        }
    }
    if (core->generation != generation) co_return;  // a later start owns the recovery
    // Set again although start() already did, because the previous run has meanwhile written its
    // own ending into the shared status.
    core->status = startingStatus(run->mode, run->trigger);
    co_await runRecovery(op, run);
    // If a newer start took over during the run, isActive and task belong to it and clearing them
    // would hide a live run.
    if (core->generation == generation) {
        core->isActive = false;
        core->task = Task<void>();
    }
}

}  // namespace

WakeRecovery::WakeRecovery(asio::any_io_executor executor) : core_(std::make_shared<Core>(std::move(executor))) {}

WakeRecovery::~WakeRecovery() { core_->task.cancel(); }

const WakeRecoveryStatus& WakeRecovery::status() const { return core_->status.get(); }
bool WakeRecovery::isActive() const { return core_->isActive.get(); }

Subscription WakeRecovery::observeStatus(std::function<void(const WakeRecoveryStatus&)> f) {
    return core_->status.observe(std::move(f));
}
Subscription WakeRecovery::observeActive(std::function<void(const bool&)> f) {
    return core_->isActive.observe(std::move(f));
}

void WakeRecovery::start(Op op, DriftMode mode, std::shared_ptr<TransitionEngine> engine, WakeRecoveryPolicy policy,
                         std::string trigger, SessionReady sessionReady,
                         std::shared_ptr<UnlockDisplayBackend> unlockDisplayBackend, Readiness readiness) {
    if (mode == DriftMode::sleep) return;
    ZD_PRECONDITION(engine && sessionReady && readiness, "a wake recovery needs an engine, a session check and readiness");
    // The old task is kept so that the new one can join it; cancelling asks it to end but does not
    // wait.
    Task<void> previous = core_->task;
    previous.cancel();
    const std::int64_t generation = ++core_->generation;
    // Assigned even when null, so a backend requested for an earlier run is not picked up by this
    // one.
    core_->requestedUnlockDisplayBackend = unlockDisplayBackend;
    // Published here and not in the task, so the caller sees an active run as soon as start()
    // returns. The status must be built before trigger is moved into the run below.
    core_->isActive = true;
    core_->status = startingStatus(mode, trigger);

    auto run = std::make_shared<Run>();
    run->core = core_;
    run->mode = mode;
    run->engine = std::move(engine);
    run->policy = policy;
    run->sessionReady = std::move(sessionReady);
    run->readiness = std::move(readiness);
    run->trigger = std::move(trigger);
    run->clock = op.sharedClock();
    if (unlockDisplayBackend) run->unlockRecovery = std::make_shared<UnlockDisplayRecovery>(unlockDisplayBackend, policy);
    // Keeps op's values (the connection permission among them) but not its cancellation.
    core_->task = spawn(core_->executor, op.detached(),
                        [run, previous, generation](Op taskOp) { return startedRun(taskOp, run, previous, generation); });
}

void WakeRecovery::cancel() {
    if (!isActive()) return;
    // Shown before the task is cancelled, so that it cannot replace the "cancelled" the run writes
    // at its end.
    core_->update([](WakeRecoveryStatus& s) {
        s.state = WakeRecoveryStatus::cancelling;
        s.detail = "正在停止自动恢复。";
    });
    core_->task.cancel();
}

Awaitable<void> WakeRecovery::stop() {
    cancel();
    co_await waitUntilFinished();
}

Awaitable<void> WakeRecovery::waitUntilFinished() {
    // A copy, because the ending run replaces core_->task with an empty one. A run started later
    // is not waited for.
    const Task<void> task = core_->task;
    if (!task.isValid()) co_return;
    try {
        co_await task.join();
    } catch (...) {
        // The run has ended; how is in the status.
    }
}

void WakeRecovery::enableUnlockDisplay(std::shared_ptr<UnlockDisplayBackend> backend) {
    const auto& s = core_->status.get();
    // Zero connection time together with the waiting state means the run has not yet been unlocked
    // for any time. The request takes effect on the next locked pass; in any other state the call
    // does nothing.
    if (isActive() && s.state == WakeRecoveryStatus::waitingForUnlock && !s.unlockDisplay &&
        s.connectionElapsedSeconds == 0) {
        core_->requestedUnlockDisplayBackend = std::move(backend);
    }
}

}  // namespace zd::core
