/*
 * Tries to get the iPad connected as a display while this user's session is locked, one bounded
 * step per call. A step checks the session and the time left, then lets the body observe the
 * backend and start at most one connection. Failures become a status and a retry delay, or close
 * the object for good when retrying is pointless. The start time, the attempt count and the next
 * attempt time persist between steps and bound the whole effort.
 */
#include "ControllerCore/Recovery/UnlockDisplayRecovery.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <string>
#include <string_view>

#include "ControllerCore/Model/Failure.hpp"
#include "ControllerCore/Readiness/OperationBudget.hpp"
#include "Support/Error.hpp"

namespace zd::core {

namespace {

// Failures that retrying cannot improve.
constexpr std::array unlockStopCodes{FailureCode::nativeHelperMissing, FailureCode::setupRequired,
                                     FailureCode::displayWakeFailed};

}  // namespace

UnlockDisplayRecovery::UnlockDisplayRecovery(std::shared_ptr<UnlockDisplayBackend> backend, WakeRecoveryPolicy policy)
    : backend_(std::move(backend)), policy_(policy) {
    ZD_PRECONDITION(backend_ != nullptr, "the unlock display needs a backend");
}

void UnlockDisplayRecovery::setState(const char* state, const char* detail) {
    status_.state = state;
    status_.detail = detail;
}

void UnlockDisplayRecovery::finish(const char* detail) {
    setState("finished", detail);
    backend_->endUnlockDisplay();
    closed_ = true;
}

void UnlockDisplayRecovery::close() {
    backend_->endUnlockDisplay();
    // Unlike `finish`, this leaves the status as it was; later steps return without doing
    // anything.
    closed_ = true;
}

Awaitable<void> UnlockDisplayRecovery::step(Op op) {
    op.throwIfCancelled();
    if (closed_) co_return;
    if (!backend_->isOwnLockedSession()) {
        backend_->endUnlockDisplay();
        setState("waitingForSession", "等待本用户锁定会话；不会在首次登录前或其他用户会话连接。");
        co_return;
    }
    const double now = OperationBudget::now(op);
    // Set once, by the first step that finds the locked session. Later spells outside that session
    // still count towards the time limit.
    if (!started_) started_ = now;
    status_.elapsedSeconds = now - *started_;
    const double timeLeft = policy_.unlockDisplayTimeout - status_.elapsedSeconds;
    if (timeLeft <= 0) {
        finish("解锁画面的准备时间已结束；正常解锁后仍会恢复睡前模式。");
        co_return;
    }

    std::exception_ptr error;
    try {
        // The deadline equals the start time plus the total timeout, so a slow backend call cannot
        // extend the effort from step to step.
        co_await body(op.withDeadline(now + timeLeft), timeLeft);
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        // Any error raised while the operation is cancelled is treated as cancellation, so it
        // leaves no `lastError` behind.
        if (isCancellation(error) || op.isCancelled()) throw Cancelled();
        const auto failure = controllerFailure(error);
        status_.lastError = failure ? failure->codeText() : codeText(FailureCode::unlockDisplayFailed);
        if (failure &&
            std::find(unlockStopCodes.begin(), unlockStopCodes.end(), failure->code()) != unlockStopCodes.end()) {
            finish("无法准备解锁画面；正常解锁后继续模式恢复。");
        } else {
            setState("retrying", "解锁画面暂未连接，正在有限时间内重试；正常解锁不受影响。");
            // Counted from the moment of failure, not from the start of the step, so a slow
            // failure still gets the full delay.
            nextAttempt_ = OperationBudget::now(op) + policy_.unlockDisplayRetryDelay;
        }
    }
    status_.elapsedSeconds = OperationBudget::now(op) - *started_;
}

Awaitable<void> UnlockDisplayRecovery::body(Op op, double timeLeft) {
    backend_->beginUnlockDisplay(timeLeft);
    const UnlockDisplayObservation seen = co_await backend_->observeUnlockDisplay(op);
    OperationBudget::check(op);
    // Asked again because the session may have changed while the observation was suspended.
    if (!backend_->isOwnLockedSession()) {
        backend_->endUnlockDisplay();
        co_return;
    }
    // A connection found established wins over the attempt limit; the limit wins over the
    // iPad's availability.
    if (seen.connected) {
        setState("connected", seen.layoutReady ? "解锁画面的随航连接已建立，请在 iPad 上正常解锁 Mac。"
                                               : "随航已连接，布局待解锁后修复；若看不到密码框，请使用备用登录方式。");
        co_return;
    }
    // Tested after the connection, so the final attempt may still succeed: with a maximum of 3,
    // the step after the third attempt either finds the connection or finishes.
    if (status_.attempts >= policy_.unlockDisplayMaximumAttempts) {
        finish("解锁画面多次连接未完成；正常解锁后仍会恢复睡前模式。");
        co_return;
    }
    if (!seen.available) {
        setState("waitingForIPad", "等待 iPad 亮屏解锁，以显示 Mac 解锁界面。");
        co_return;
    }
    // The delay holds back new connections only; observation goes on in each step.
    if (OperationBudget::now(op) < nextAttempt_) co_return;
    OperationBudget::check(op);
    if (!backend_->isOwnLockedSession()) co_return;
    // Counted before the call, so an attempt that throws uses up one of the allowed number.
    status_.attempts += 1;
    setState("connecting", "正在连接 iPad，准备 Mac 解锁界面。");
    co_await backend_->connectUnlockDisplay(op);
    OperationBudget::check(op);
    // A call that returns normally does not yet report "connected"; a later observation does. The
    // delay keeps the next steps from connecting again meanwhile.
    nextAttempt_ = OperationBudget::now(op) + policy_.unlockDisplayRetryDelay;
}

}  // namespace zd::core
