/*
 * Carries out mode switches, releases and status reads against one backend, and judges a switch to
 * Mac or iPad mode by a fresh inspection, not by the backend calls having returned. An operation
 * waits out a running refresh in mayStart, is turned away if another operation is running, and
 * holds a BusyScope until it ends. A switch inspects, applies and inspects again, and leaves in a
 * shared Run what handleFailure needs for a rollback. The snapshot, phase, failure and remembered
 * modes are shared state that every path updates. System sleep and wake notices arrive outside
 * this scheme, and a running stow notices them by comparing counters.
 */
#include "ControllerCore/Engine/TransitionEngine.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <string_view>
#include <utility>

#include "ControllerCore/Engine/SidecarEntry.hpp"
#include "ControllerCore/Readiness/OperationBudget.hpp"

namespace zd::core {

namespace {

constexpr const char* unverifiedRemedy = "解锁 iPad，检查设备、权限和连接；可重试或恢复 Mac 模式。";

// Failures of the Universal Control scripting that say nothing about the link itself: Mac mode
// goes on to Sidecar without clicking the menu again.
constexpr std::array toleratedUniversalCodes{FailureCode::ucTargetNotFound,      FailureCode::ucNotVerified,
                                             FailureCode::ucUnreadable,          FailureCode::ucClickFailed,
                                             FailureCode::accessibilityRequired, FailureCode::accessibilityUnavailable};

bool isTolerated(const ControllerFailure& failure) {
    return std::find(toleratedUniversalCodes.begin(), toleratedUniversalCodes.end(), failure.code()) !=
           toleratedUniversalCodes.end();
}

ControllerFailure universalStillActive() {
    return ControllerFailure(FailureCode::ucStillActive);
}

// Has the same failure code as sidecarNotReopened, so only the text tells them apart. This one
// stops the way into iPad mode before Universal Control is switched on.
ControllerFailure sidecarNotReleased() {
    return ControllerFailure(FailureCode::sidecarStillActive, "随航尚未确认断开",
                             "重试或恢复 Mac 模式；不会在状态不明时继续切换键鼠。");
}

ControllerFailure sidecarNotReopened() {
    return ControllerFailure(FailureCode::sidecarStillActive, "随航未能重新打开",
                             "共享画面仍可使用；请稍后重试进入随航。");
}

ControllerFailure stowStateUnknown() {
    return ControllerFailure(FailureCode::stowStateUnknown);
}

ControllerFailure stowDisconnectUnverified() {
    return ControllerFailure(FailureCode::stowDisconnectUnverified);
}

ControllerFailure releaseUnverified(std::string message, std::string remedy) {
    return ControllerFailure(FailureCode::releaseUnverified, std::move(message), std::move(remedy));
}

ControllerFailure connectionLost() {
    return ControllerFailure(FailureCode::connectionLost);
}

}  // namespace

// Sets the flag without testing it, so the caller must already have found the engine free, through
// mayStart or, in refresh, by looking at both flags.
TransitionEngine::BusyScope::BusyScope(TransitionEngine& engine, bool refreshing)
    : engine_(engine), refreshing_(refreshing) {
    if (refreshing_)
        engine_.isRefreshing_ = true;
    else
        engine_.isBusy_ = true;
}

// Runs on every way out of the owning coroutine, exceptions included, so no exit path has to clear
// the flag itself.
TransitionEngine::BusyScope::~BusyScope() {
    if (!refreshing_) {
        engine_.isBusy_ = false;
        return;
    }
    // Cleared before the waiters fire, because mayStart tests this flag again when it resumes and
    // would otherwise queue once more.
    engine_.isRefreshing_ = false;
    // The list is swapped for an empty one first, so a waiter that queues again lands in the new
    // list and not in the one being walked.
    for (const auto& waiter : std::exchange(engine_.refreshWaiters_, {})) waiter->fire();
}

// Waits for a refresh but not for another operation. The condition is tested again after each
// wakeup because things may have moved on: if two operations wait for the same refresh, the first
// to resume takes the engine, and the second then sees it busy and gets false.
Awaitable<bool> TransitionEngine::mayStart(Op op) {
    while (!isBusy() && isRefreshing_) {
        auto waiter = Wakeup::make();
        refreshWaiters_.push_back(waiter);
        try {
            co_await waitFor(op, waiter);
        } catch (const Cancelled&) {
            // Cancelled before it began: nothing was done, as when the engine was busy.
            co_return false;
        }
    }
    co_return !isBusy();
}

// snapshot_ is built from clock_, and members are initialised in the order of their declaration,
// so clock_ must stay declared ahead of snapshot_.
TransitionEngine::TransitionEngine(std::shared_ptr<ControllerBackend> backend, double stowNoticeDuration,
                                   EventSink eventSink, std::optional<ConnectionSnapshot> carriedSnapshot,
                                   std::shared_ptr<Clock> clock)
    : clock_(std::move(clock)),
      snapshot_(ConnectionSnapshot::unknownAt(clock_->wall())),
      backend_(std::move(backend)),
      eventSink_(std::move(eventSink)),
      stowNoticeDuration_(stowNoticeDuration) {
    ZD_PRECONDITION(backend_ != nullptr, "the engine needs a backend");
    if (carriedSnapshot) {
        publish(std::move(*carriedSnapshot));
        // Must follow publish, which clears this flag for every snapshot it stores.
        snapshotCarried_ = true;
    }
}

// The list is copied, changed and assigned back as a whole rather than edited in place. The sink
// hears each message, whatever is trimmed here afterwards.
void TransitionEngine::record(std::string message) {
    auto events = events_.get();
    events.emplace_back(message, now());
    events_ = std::move(events);
    if (eventSink_) eventSink_(message);
    if (events_->size() > maximumEvents) {
        auto trimmed = events_.get();
        // Keeps the newest entries. With a maximum of 3 and a fourth event added, end() - 3 points
        // at the second entry, so just the oldest is erased.
        trimmed.erase(trimmed.begin(), trimmed.end() - static_cast<std::ptrdiff_t>(maximumEvents));
        events_ = std::move(trimmed);
    }
}

void TransitionEngine::publish(ConnectionSnapshot snapshot) {
    snapshot_ = std::move(snapshot);
    snapshotCarried_ = false;
}

// Marks the failure as coming from an operation. A caller reporting an observation failure must
// set failureFromObservation_ after this call, as refresh does, or the next good look will not
// clear it.
void TransitionEngine::setFailure(std::optional<ControllerFailure> failure) {
    failure_ = std::move(failure);
    failureFromObservation_ = false;
}

double TransitionEngine::snapshotAge() const { return now().since(snapshot_->checkedAt); }

// Both limits are inclusive. A negative age means the snapshot is stamped later than the clock now
// reads, which is accepted up to the tolerance.
bool TransitionEngine::snapshotIsRecent() const {
    const double age = snapshotAge();
    // NaN fails both comparisons.
    return age >= -observedModeFutureTolerance && age <= observedModeMaximumAge;
}

// An old snapshot yields no mode, even if it once verified one. Mac mode is tested first and wins
// should both verify.
std::optional<DriftMode> TransitionEngine::observedMode() const {
    if (!snapshotIsRecent()) return std::nullopt;
    const Date at = now();
    if (snapshot_->verifies(DriftMode::mac, at)) return DriftMode::mac;
    if (snapshot_->verifies(DriftMode::ipad, at)) return DriftMode::ipad;
    return std::nullopt;
}

// True when Sidecar is down and Universal Control cannot be read now, although its last definite
// reading was connected. That reading may be stamped up to 1 ahead of the present; there is no
// upper limit on its age.
bool TransitionEngine::universalNeedsVerification() const {
    const auto& s = snapshot_.get();
    return s.sidecar == LinkState::disconnected && s.universal == LinkState::unknown &&
           s.lastObservedUniversal == LinkState::connected && s.universalObservedAt &&
           now().since(*s.universalObservedAt) >= -1;
}

ControllerFailure TransitionEngine::unverified(DriftMode mode) {
    return ControllerFailure(FailureCode::notVerified, title(mode) + "尚未通过连接检查", unverifiedRemedy);
}

// False covers both a busy engine and a failed or cancelled run. Only after a run that started do
// phase_ and failure_ tell which it was.
Awaitable<bool> TransitionEngine::transition(Op op, DriftMode mode, bool reconnectDisplay) {
    const bool free = co_await mayStart(op);
    if (!free) co_return false;
    BusyScope busy(*this, false);
    setFailure(std::nullopt);
    lastRequested_ = mode;
    desired_ = mode;
    phase_ = Phase::switching(mode);
    record("开始：" + title(mode));
    // Shared so that whatever switchMode or stow wrote before throwing is still there for
    // handleFailure.
    auto run = std::make_shared<Run>(Run{mode, std::nullopt, false});
    std::exception_ptr error;
    try {
        if (mode == DriftMode::sleep) {
            co_await stow(op, run);
        } else {
            co_await switchMode(op, run, reconnectDisplay);
        }
    } catch (...) {
        // Kept for later because C++ does not allow co_await inside a catch handler, and handling
        // the failure has to await the backend.
        error = std::current_exception();
    }
    if (!error) co_return true;
    co_await handleFailure(op, run, error);
    co_return false;
}

// Throws on any failure and leaves phase_ and failure_ for handleFailure to settle. The rollback
// target is noted only from a state that verified, so an unclear start leaves nothing to return
// to.
Awaitable<void> TransitionEngine::switchMode(Op op, std::shared_ptr<Run> run, bool reconnectDisplay) {
    const DriftMode mode = run->mode;
    OperationBudget::check(op);
    co_await backend_->preflight(op, mode);
    SidecarConnectionPermission::check(op);
    OperationBudget::check(op);
    // Under a deadline someone is waiting, and Mac mode does not depend on a live Universal
    // Control reading.
    const bool probe = mode == DriftMode::ipad || !op.deadline();
    const ConnectionSnapshot first = co_await backend_->inspect(op, probe);
    publish(first);
    OperationBudget::check(op);
    const Date at = now();
    if (first.verifies(DriftMode::mac, at)) {
        run->rollbackTarget = DriftMode::mac;
    } else if (first.verifies(DriftMode::ipad, at)) {
        run->rollbackTarget = DriftMode::ipad;
    }

    // Tested before the check for a target already met: Mac mode may well verify here, yet the
    // caller wants the picture closed and opened again. After the release the code falls through
    // to apply, which connects Sidecar anew.
    if (mode == DriftMode::mac && reconnectDisplay && first.sidecar == LinkState::connected) {
        SidecarConnectionPermission::check(op);
        co_await backend_->prepareDisplay(op);
        OperationBudget::check(op);
        // Set before the disconnect, so that a failure halfway through already counts as a change
        // that may need undoing.
        run->canRollBack = true;
        co_await backend_->setSidecar(op, false);
        co_await backend_->settle(op);
        const ConnectionSnapshot released = co_await backend_->inspect(op, false);
        publish(released);
        if (released.sidecar != LinkState::disconnected) throw sidecarNotReopened();
        record("已释放后台随航连接，准备重新打开 iPad 随航画面。");
    } else if (first.verifies(mode, at)) {
        // Nothing has been changed on this path, so it ends without apply and without a second
        // inspection.
        phase_ = Phase::ready(mode);
        lastSuccessful_ = mode;
        record("当前状态已符合目标，无需重复连接。");
        co_return;
    }

    run->canRollBack = true;
    co_await apply(op, mode);
    const ConnectionSnapshot result = co_await backend_->inspect(op, probe);
    publish(result);
    OperationBudget::check(op);
    // The clock is read again, since apply may have taken long enough for the earlier reading to
    // be out of date.
    if (!result.verifies(mode, now())) throw unverified(mode);
    lastSuccessful_ = mode;
    phase_ = Phase::ready(mode);
    record("完成：" + title(mode) + "，连接状态已核验。");
}

// Ends Sidecar, confirms that it ended, and only then asks for sleep. checkStow follows the
// awaited steps up to the request, so a system notice or a spent budget stops the sequence before
// its next step.
Awaitable<void> TransitionEngine::stow(Op op, std::shared_ptr<Run> run) {
    OperationBudget::check(op);
    co_await backend_->preflight(op, DriftMode::sleep);
    OperationBudget::check(op);
    // A sleep or wake announced by the system meanwhile ends the stow as a stop: the system has
    // taken over.
    const std::int64_t revisionMark = systemSleepRevision_;
    // Holding op by reference works because the parameter and this lambda live in the same
    // coroutine frame. The lambda must not be handed to anything that outlives stow.
    const auto checkStow = [this, &op, revisionMark] {
        OperationBudget::check(op);
        if (systemSleepRevision_ != revisionMark) throw Cancelled();
    };
    const ConnectionSnapshot first = co_await backend_->inspect(op, false);
    publish(first);
    checkStow();
    // With an unknown state there is no telling whether a disconnect is needed, so the stow stops
    // before changing anything.
    if (first.sidecar == LinkState::unknown) throw stowStateUnknown();
    if (first.verifies(DriftMode::mac, now())) run->rollbackTarget = DriftMode::mac;
    record("正在收起：先结束随航，再让 Mac 睡眠。");
    co_await OperationBudget::sleep(op, stowNoticeDuration_);
    checkStow();

    const bool sidecarWasUp = snapshot_->sidecar == LinkState::connected;
    if (sidecarWasUp) {
        co_await backend_->prepareDisplay(op);
        checkStow();
        run->canRollBack = true;
        co_await backend_->setSidecar(op, false);
        checkStow();
        co_await backend_->settle(op);
        checkStow();
        const ConnectionSnapshot released = co_await backend_->inspect(op, false);
        publish(released);
        checkStow();
        if (released.sidecar != LinkState::disconnected) throw stowDisconnectUnverified();
        record("已确认随航结束，正在请求 Mac 睡眠。");
    }

    // Taken right before the request, so only a sleep notice that arrives while the request runs
    // counts as its confirmation.
    const std::int64_t notificationMark = sleepNotificationCount_;
    std::exception_ptr sleepError;
    try {
        co_await backend_->requestSleep(op);
    } catch (...) {
        sleepError = std::current_exception();
    }
    const bool announced = sleepNotificationCount_ != notificationMark;
    // The system is already going to sleep: a failed request no longer matters. A cancellation
    // still stops the run.
    if (sleepError && (!announced || isCancellation(sleepError) || op.isCancelled())) {
        std::rethrow_exception(sleepError);
    }
    if (!announced) {
        // Written only without a notice. Otherwise the phase set by the notification handlers
        // stands and must not be overwritten.
        phase_ = Phase::sleepRequested();
        record("睡眠请求已发送；等待系统通知，iPad 请单独锁屏。");
    } else {
        record("收起请求已由系统睡眠通知确认。");
    }
}

// The system may have announced sleep while the operation ran, and that phase has to survive the
// stop.
void TransitionEngine::stopped(bool withEvent) {
    if (phase_->kind() != Phase::Kind::sleeping) phase_ = Phase::idle();
    if (withEvent) record("操作已停止；不继续执行切换或回滚。");
}

// Settles a failed run in a fixed order: a cancellation ends it at once without rollback, then
// comes the rollback, then a last look, and the original failure is published at the end.
Awaitable<void> TransitionEngine::handleFailure(Op op, std::shared_ptr<Run> run, std::exception_ptr error) {
    if (isCancellation(error) || op.isCancelled()) {
        stopped(true);
        co_return;
    }
    const ControllerFailure failure = normalizeFailure(error);
    record("失败 [" + failure.codeText() + "]：" + failure.message());

    const auto target = run->rollbackTarget;
    // Rolls back only if something was changed and the verified starting mode differs from the
    // requested one. Going from Mac to iPad mode, a failure in apply leads back to Mac; a failed
    // reopening within Mac mode has the same mode on both sides and is left alone.
    if (run->canRollBack && failure.code() != FailureCode::wakeRecoveryTimeout && target && *target != run->mode) {
        record("尝试恢复切换前已核验的" + title(*target) + "。");
        std::exception_ptr rollbackError;
        try {
            // Uses the same operation as the failed switch, so the rollback gets only the time
            // that is left.
            co_await apply(op, *target);
            const ConnectionSnapshot restored = co_await backend_->inspect(op, true);
            publish(restored);
            if (!restored.verifies(*target, now())) throw unverified(*target);
            // The restored mode becomes the remembered one, but the phase still ends as failed
            // below, because the requested switch did not happen.
            lastSuccessful_ = target;
            desired_ = target;
            record("已恢复" + title(*target) + "。原切换未完成。");
        } catch (...) {
            rollbackError = std::current_exception();
        }
        if (rollbackError) {
            if (isCancellation(rollbackError) || op.isCancelled()) {
                stopped(false);
                co_return;
            }
            record("自动恢复未完成：" + normalizeFailure(rollbackError).message() +
                   "。请使用“恢复 Mac 模式”或外接显示器。");
            // After a failed rollback neither mode is known to hold, so none is kept as verified
            // or desired.
            lastSuccessful_ = std::nullopt;
            desired_ = std::nullopt;
        }
    }

    // Out of time or cancelled: publish the failure as it stands, without another look.
    bool budgetLeft = true;
    try {
        OperationBudget::check(op);
    } catch (...) {
        budgetLeft = false;
    }
    if (budgetLeft) {
        try {
            const ConnectionSnapshot last = co_await backend_->inspect(op, false);
            publish(last);
        } catch (...) {
            // The failure of the switch is what the user needs to see.
        }
    }
    setFailure(failure);
    phase_ = Phase::failed();
}

// An empty result means the engine was busy or the look failed; LinkState::unknown is a look that
// succeeded without a clear answer. The snapshot is published, while phase_ and failure_ stay as
// they were.
Awaitable<std::optional<LinkState>> TransitionEngine::inspectSidecarState(Op op) {
    const bool free = co_await mayStart(op);
    if (!free) co_return std::nullopt;
    BusyScope busy(*this, false);
    try {
        const ConnectionSnapshot seen = co_await backend_->inspect(op, false);
        publish(seen);
        co_return seen.sidecar;
    } catch (...) {
        // A quiet look: nothing is reported.
    }
    co_return std::nullopt;
}

// Does not check the outcome; the caller must inspect afterwards to learn whether Sidecar really
// ended.
Awaitable<void> TransitionEngine::releaseSidecar(Op op) {
    co_await backend_->prepareDisplay(op);
    co_await backend_->setSidecar(op, false);
    co_await backend_->settle(op);
}

// Without allowSidecarDisconnect, a connected or unknown Sidecar is refused. With it, a connected
// one is released, and an unknown one too unless refuseUnknown is set. There is no rollback: after
// a failure the remembered modes stay forgotten.
Awaitable<bool> TransitionEngine::releaseDevice(Op op, bool allowSidecarDisconnect, bool refuseUnknown) {
    const bool free = co_await mayStart(op);
    if (!free) co_return false;
    BusyScope busy(*this, false);
    setFailure(std::nullopt);
    // Forgotten before anything is released, also when the release then fails.
    desired_ = std::nullopt;
    lastSuccessful_ = std::nullopt;
    lastRequested_ = std::nullopt;
    std::exception_ptr error;
    try {
        const ConnectionSnapshot first = co_await backend_->inspect(op, false);
        publish(first);
        if (first.sidecar == LinkState::connected) {
            if (!allowSidecarDisconnect) {
                throw ControllerFailure(FailureCode::sidecarNotReleasable);
            }
            co_await releaseSidecar(op);
        } else if (first.sidecar == LinkState::unknown) {
            if (!allowSidecarDisconnect || refuseUnknown) {
                throw ControllerFailure(FailureCode::sidecarStateUnknown);
            }
            co_await releaseSidecar(op);
        }
        const ConnectionSnapshot released = co_await backend_->inspect(op, false);
        publish(released);
        if (released.sidecar != LinkState::disconnected) {
            throw releaseUnverified("旧 Mac 尚未确认断开随航", "保持旧 Mac 可连接，稍后重试切换。");
        }
        // Universal Control is switched off only when this reading shows it connected. After that,
        // nothing short of a disconnected reading passes, so an unknown one fails the release.
        if (released.universal == LinkState::connected) {
            co_await backend_->setUniversal(op, false);
            const ConnectionSnapshot after = co_await backend_->inspect(op, true);
            publish(after);
            if (after.universal != LinkState::disconnected) {
                throw releaseUnverified("旧 Mac 键鼠连接尚未确认断开", "在旧 Mac 断开通用控制后重试。");
            }
        }
    } catch (...) {
        error = std::current_exception();
    }
    if (!error) {
        phase_ = Phase::idle();
        record("已释放随航；自动恢复暂停，等待再次选择此 Mac。");
        co_return true;
    }
    const ControllerFailure failure = normalizeFailure(error);
    setFailure(failure);
    phase_ = Phase::failed();
    record("释放未完成：" + failure.message() + "。自动恢复保持暂停。");
    co_return false;
}

Awaitable<bool> TransitionEngine::disconnectInput(Op op) {
    const bool free = co_await mayStart(op);
    if (!free) co_return false;
    BusyScope busy(*this, false);
    setFailure(std::nullopt);
    record("开始断开 iPad 键鼠连接。");
    std::exception_ptr error;
    try {
        const ConnectionSnapshot first = co_await backend_->inspect(op, true);
        publish(first);
        // An unknown state gets the disconnect request as well; only a reading of disconnected
        // makes it unnecessary.
        if (first.universal != LinkState::disconnected) co_await backend_->setUniversal(op, false);
        const ConnectionSnapshot after = co_await backend_->inspect(op, true);
        publish(after);
        if (after.universal != LinkState::disconnected) {
            throw ControllerFailure(FailureCode::ucDisconnectUnverified);
        }
        // Mac mode can still verify with the input link gone. Then it stays the current and
        // desired mode; otherwise the phase is idle and both memories are cleared.
        const bool macVerified = after.verifies(DriftMode::mac, now());
        phase_ = macVerified ? Phase::ready(DriftMode::mac) : Phase::idle();
        lastSuccessful_ = macVerified ? std::optional(DriftMode::mac) : std::nullopt;
        desired_ = lastSuccessful_.get();
        record("iPad 键鼠连接已断开并核验。");
    } catch (...) {
        error = std::current_exception();
    }
    if (!error) co_return true;
    const ControllerFailure failure = normalizeFailure(error);
    setFailure(failure);
    phase_ = Phase::failed();
    record("断开失败：" + failure.message());
    try {
        const ConnectionSnapshot last = co_await backend_->inspect(op, false);
        publish(last);
    } catch (...) {
        // The failure above is what the user needs to see.
    }
    co_return false;
}

// Gives way instead of waiting: it returns at once if an operation or another refresh is running.
// Operations that arrive meanwhile queue in mayStart until its scope ends.
Awaitable<void> TransitionEngine::refresh(Op op, bool probeUniversal) {
    if (isBusy() || isRefreshing_) co_return;
    BusyScope busy(*this, true);
    std::optional<ConnectionSnapshot> seen;
    std::exception_ptr error;
    try {
        const ConnectionSnapshot inspected = co_await backend_->inspect(op, probeUniversal);
        seen = inspected;
    } catch (...) {
        error = std::current_exception();
    }
    if (!seen) {
        publishUnknown();
        // A failure an operation set stays on show.
        if (!failure_.get() || failureFromObservation_) {
            setFailure(normalizeFailure(error));
            // Set after setFailure, which has just cleared it, so that a later good look may
            // withdraw this failure.
            failureFromObservation_ = true;
        }
        phase_ = Phase::failed();
        co_return;
    }

    publish(*seen);
    const Date at = now();
    const bool macVerified = seen->verifies(DriftMode::mac, at);
    if (failureFromObservation_) {
        // A lost connection is cleared only once Mac mode verifies again; any other observation
        // failure by the first successful look.
        const bool stillLost = failure_.get() && failure_.get()->code() == FailureCode::connectionLost && !macVerified;
        // If the connection was lost and iPad mode is seen now, the failure stays. If Mac mode
        // verifies, it is cleared to idle here, and the end of this method can raise the phase to
        // ready.
        if (!stillLost) {
            setFailure(std::nullopt);
            phase_ = Phase::idle();
            record("连接检查已恢复。");
        }
    }
    // Losing a verified Mac mode is reported as a failure, whereas losing iPad mode below only
    // drops the phase to idle.
    if (phase_.get() == Phase::ready(DriftMode::mac) && !macVerified) {
        phase_ = Phase::failed();
        setFailure(connectionLost());
        failureFromObservation_ = true;
        record("检测到 Mac 显示连接或布局变化。");
    }
    if (phase_.get() == Phase::ready(DriftMode::ipad) && !seen->verifies(DriftMode::ipad, at)) phase_ = Phase::idle();
    const auto kind = phase_->kind();
    // A failure on show and the two sleep phases are not overwritten by what the look found.
    if (!failure_.get() && kind != Phase::Kind::sleeping && kind != Phase::Kind::sleepRequested) {
        const auto observed = observedMode();
        phase_ = observed ? Phase::ready(*observed) : Phase::idle();
    }
}

// Throws when the engine is busy or the look fails, and leaves phase_ and failure_ alone, so the
// recovery that called it decides what the sample means.
Awaitable<ConnectionSnapshot> TransitionEngine::observeForRecovery(Op op, DriftMode mode) {
    const bool free = co_await mayStart(op);
    if (!free) throw ControllerFailure(FailureCode::busy, "等待当前操作", "稍后检查。");
    BusyScope busy(*this, false);
    OperationBudget::check(op);
    const ConnectionSnapshot seen = co_await backend_->inspect(op, mode == DriftMode::ipad);
    // A sample taken past the deadline is not published.
    OperationBudget::check(op);
    publish(seen);
    co_return seen;
}

// Acts only while the missing record is the failure on show, so it cannot wipe out an unrelated
// one. A size mismatch takes its place; any other failure passed in leaves everything unchanged.
void TransitionEngine::displayRecordRecovered(std::optional<ControllerFailure> mismatch) {
    if (isBusy()) return;
    if (!failure_.get() || failure_.get()->code() != FailureCode::virtualRecordMissing) return;
    if (mismatch && mismatch->code() != FailureCode::virtualSizeMismatch) return;
    const bool mismatched = mismatch.has_value();
    setFailure(std::move(mismatch));
    phase_ = mismatched ? Phase::failed() : Phase::idle();
    record("备用屏幕记录已修复；等待用户再次选择模式，未自动切换连接。");
}

// Inspects nothing itself, so the caller must have verified the mode beforehand.
void TransitionEngine::confirmWakeRecovery(DriftMode mode) {
    setFailure(std::nullopt);
    phase_ = Phase::ready(mode);
    lastSuccessful_ = mode;
    desired_ = mode;
}

void TransitionEngine::failWakeRecovery(ControllerFailure failure) {
    // Built before the failure is moved from in the next step.
    const std::string text = "唤醒恢复停止 [" + failure.codeText() + "]：" + failure.message();
    setFailure(std::move(failure));
    phase_ = Phase::failed();
    record(text);
}

// Does not wait for a running operation. The revision moves on sleep and on wake and makes a stow
// stop at its next check; the notification count moves on sleep only and tells the stow that its
// request took effect.
void TransitionEngine::systemWillSleep() {
    ++systemSleepRevision_;
    ++sleepNotificationCount_;
    desired_ = DriftMode::sleep;
    phase_ = Phase::sleeping();
    publishUnknown();
    record("收到 macOS 即将睡眠通知。");
}

// Leaves the notification count alone, so a wake cannot pass for the confirmation of a sleep
// request. desired_ is not touched either.
void TransitionEngine::systemDidWake() {
    ++systemSleepRevision_;
    phase_ = Phase::idle();
    publishUnknown();
    record("Mac 已唤醒，连接状态需要重新检查。");
}

// Serves both the switch and its rollback. Its inspections are not published and its result is not
// proven here; the caller has to inspect, publish and verify.
Awaitable<void> TransitionEngine::apply(Op op, DriftMode mode) {
    OperationBudget::check(op);
    co_await backend_->prepareDisplay(op);
    OperationBudget::check(op);
    record("备用虚拟屏幕已就绪。");
    if (mode == DriftMode::sleep) co_return;
    ConnectionSnapshot start = co_await backend_->inspect(op, false);
    if (mode == DriftMode::mac) {
        co_await applyMac(op, std::move(start));
    } else {
        co_await applyIPad(op, std::move(start));
    }
}

// Works in a set order: Universal Control off, Sidecar on, then the layout, which is applied only
// once Sidecar reads connected.
Awaitable<void> TransitionEngine::applyMac(Op op, ConnectionSnapshot start) {
    // The first attempt reuses the starting snapshot unless Universal Control had to go first.
    std::optional<ConnectionSnapshot> pending = start;
    if (start.universal == LinkState::connected) {
        // Dropped because the request below makes the starting snapshot out of date, so the first
        // attempt inspects anew.
        pending.reset();
        std::exception_ptr error;
        try {
            co_await backend_->setUniversal(op, false);
            const ConnectionSnapshot after = co_await backend_->inspect(op, true);
            // This failure code is not among the tolerated ones, so a link that is definitely
            // still up ends the switch, while an unknown one lets it go on.
            if (after.universal == LinkState::connected) throw universalStillActive();
            if (after.universal == LinkState::unknown) {
                record("键鼠断开状态暂时无法确认，继续直接恢复随航；不重复点击键鼠菜单。");
            }
        } catch (...) {
            error = std::current_exception();
        }
        if (error) {
            // A spent budget or a cancellation wins over whatever the step failed with.
            OperationBudget::check(op);
            try {
                std::rethrow_exception(error);
            } catch (const ControllerFailure& failure) {
                if (!isTolerated(failure)) throw;
                record("键鼠菜单无法核验 [" + failure.codeText() + "]，继续直接恢复随航；不重复点击键鼠菜单。");
            }
        }
    }

    // A deadline means someone is waiting: one attempt only, however far away it is.
    const int limit = op.deadline() ? 1 : 2;
    // Without a deadline, a first failure is recorded and 1 >= 2 does not hold, so a second
    // attempt runs; if that fails too, 2 >= 2 rethrows its error. With a deadline the first error
    // is final.
    for (int attempt = 1;; ++attempt) {
        std::exception_ptr outcome;
        bool connected = false;
        try {
            OperationBudget::check(op);
            // Empties pending, so a second attempt cannot reuse the first one's snapshot.
            std::optional<ConnectionSnapshot> current = std::exchange(pending, std::nullopt);
            if (!current) current = co_await backend_->inspect(op, false);
            if (current->sidecar != LinkState::connected) {
                SidecarConnectionPermission::check(op);
                co_await backend_->setSidecar(op, true);
            }
            const ConnectionSnapshot requested = co_await backend_->inspect(op, false);
            connected = requested.sidecar == LinkState::connected;
            // The link may need time to come up, so a first negative look is followed by a
            // settling pause and one more look before the attempt counts as failed.
            if (!connected) {
                co_await backend_->settle(op);
                const ConnectionSnapshot settled = co_await backend_->inspect(op, false);
                connected = settled.sidecar == LinkState::connected;
            }
        } catch (...) {
            outcome = std::current_exception();
        }
        if (connected) break;
        if (outcome) {
            // Out of time or cancelled: stop at once, without counting the attempt.
            OperationBudget::check(op);
        } else {
            // Not connecting without any exception still needs an error to throw once the attempts
            // run out.
            outcome = std::make_exception_ptr(unverified(DriftMode::mac));
        }
        record("随航第 " + std::to_string(attempt) + " 次尝试未通过状态检查。");
        if (attempt >= limit) std::rethrow_exception(outcome);
    }

    OperationBudget::check(op);
    co_await backend_->configureLayout(op);
    record("已应用 iPad 主屏与虚拟屏幕镜像。");
}

// Sidecar must read disconnected before Universal Control is switched on; an unknown state is sent
// the disconnect as well and fails if it stays unknown. Whether Universal Control came up is left
// for the caller's inspection.
Awaitable<void> TransitionEngine::applyIPad(Op op, ConnectionSnapshot start) {
    if (start.sidecar != LinkState::disconnected) co_await backend_->setSidecar(op, false);
    co_await backend_->settle(op);
    OperationBudget::check(op);
    const ConnectionSnapshot released = co_await backend_->inspect(op, false);
    if (released.sidecar != LinkState::disconnected) throw sidecarNotReleased();
    co_await backend_->setUniversal(op, true);
    record("已执行通用控制连接，正在核验。");
}

}  // namespace zd::core
