/*
 * Carries out a switch to Mac, iPad or sleep mode through a backend, and words the current
 * connection state for display. apply prepares the display, then inspects the links and hands that
 * snapshot to applyMac or applyIPad, whose failures leave as exceptions. The title and summary
 * methods ask the backend nothing: they work from the stored phase, snapshot, failure and last
 * request. A snapshot counts as proof of a mode only while it is recent, so these texts can change
 * with time alone.
 */
#include "ControllerCore/TransitionEngine.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <string_view>
#include <utility>

#include "ControllerCore/OperationBudget.hpp"
#include "ControllerCore/SidecarEntry.hpp"

namespace zd::core {

namespace {

constexpr const char* unverifiedRemedy = "解锁 iPad，检查设备、权限和连接；可重试或恢复 Mac 模式。";

// Failures of the Universal Control scripting that say nothing about the link itself: Mac mode
// goes on to Sidecar without clicking the menu again.
constexpr std::array<std::string_view, 6> toleratedUniversalCodes{
    "UC_TARGET_NOT_FOUND", "UC_NOT_VERIFIED",           "UC_UNREADABLE",
    "UC_CLICK_FAILED",     "ACCESSIBILITY_REQUIRED", "ACCESSIBILITY_UNAVAILABLE"};

// Only the code decides; the message and the remedy play no part.
bool isTolerated(const ControllerFailure& failure) {
    return std::find(toleratedUniversalCodes.begin(), toleratedUniversalCodes.end(), failure.code()) !=
           toleratedUniversalCodes.end();
}

ControllerFailure universalStillActive() {
    return ControllerFailure("UC_STILL_ACTIVE", "通用控制仍显示已连接",
                             "重新检查键鼠连接后重试；不会重复点击已操作的菜单。");
}

ControllerFailure sidecarNotReleased() {
    return ControllerFailure("SIDECAR_STILL_ACTIVE", "随航尚未确认断开",
                             "重试或恢复 Mac 模式；不会在状态不明时继续切换键鼠。");
}

}  // namespace

// isRefreshing_ is set before isBusy_ and cleared after it, so it already has its right value
// whenever isBusy_ is true. The flags are not counted, so scopes must not nest: the inner one's
// end would clear them for the outer one.
TransitionEngine::BusyScope::BusyScope(TransitionEngine& engine, bool refreshing) : engine_(engine) {
    engine_.isRefreshing_ = refreshing;
    engine_.isBusy_ = true;
}

TransitionEngine::BusyScope::~BusyScope() {
    engine_.isBusy_ = false;
    engine_.isRefreshing_ = false;
}

// clock_ has to be declared ahead of snapshot_, whose initialiser already reads the time from it;
// the clock must therefore not be null.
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
        // Set after publish, which clears this flag.
        snapshotCarried_ = true;
    }
}

void TransitionEngine::record(std::string message) {
    auto events = events_.get();
    events.emplace_back(message, now());
    events_ = std::move(events);
    if (eventSink_) eventSink_(message);
    // The new line is already stored and sent to the sink here; at the limit, one more line drops
    // the oldest one.
    if (events_->size() > maximumEvents) {
        auto trimmed = events_.get();
        trimmed.erase(trimmed.begin(), trimmed.end() - static_cast<std::ptrdiff_t>(maximumEvents));
        events_ = std::move(trimmed);
    }
}

void TransitionEngine::publish(ConnectionSnapshot snapshot) {
    snapshot_ = std::move(snapshot);
    snapshotCarried_ = false;
}

void TransitionEngine::setFailure(std::optional<ControllerFailure> failure) {
    failure_ = std::move(failure);
    // Cleared on every call, so code that takes a failure from an observation has to set the flag
    // after calling this.
    failureFromObservation_ = false;
}

double TransitionEngine::snapshotAge() const { return now().since(snapshot_->checkedAt); }

// The age is negative when the snapshot is dated ahead of the clock, as after the clock was set
// back; a small lead is accepted, a larger one makes the snapshot count as old.
bool TransitionEngine::snapshotIsRecent() const {
    const double age = snapshotAge();
    // NaN fails both comparisons.
    return age >= -observedModeFutureTolerance && age <= observedModeMaximumAge;
}

std::optional<DriftMode> TransitionEngine::observedMode() const {
    if (!snapshotIsRecent()) return std::nullopt;
    const Date at = now();
    if (snapshot_->verifies(DriftMode::mac, at)) return DriftMode::mac;
    if (snapshot_->verifies(DriftMode::ipad, at)) return DriftMode::ipad;
    return std::nullopt;
}

// True when Sidecar is known to be off and Universal Control cannot be read now but was connected
// when last seen. That sighting has no maximum age; it is only refused when dated more than 1
// ahead of the present.
bool TransitionEngine::universalNeedsVerification() const {
    const auto& s = snapshot_.get();
    return s.sidecar == LinkState::disconnected && s.universal == LinkState::unknown &&
           s.lastObservedUniversal == LinkState::connected && s.universalObservedAt &&
           now().since(*s.universalObservedAt) >= -1;
}

// The order is the precedence: a running operation, then sleep, then a verified mode, then a link
// last seen connected, and the phase's own title when nothing else applies.
std::string TransitionEngine::connectionTitle() const {
    const auto kind = phase_->kind();
    if (showsOperationProgress()) return phase_->title();
    if (kind == Phase::Kind::sleepRequested || kind == Phase::Kind::sleeping) return phase_->title();
    if (const auto mode = observedMode()) return title(*mode) + "已核验";
    if (universalNeedsVerification()) return "iPad 键鼠控制 · 当前状态待核验";
    return phase_->title();
}

std::string TransitionEngine::connectionTitle(bool recoveryPaused) const {
    const auto kind = phase_->kind();
    if (!recoveryPaused || showsOperationProgress() || kind == Phase::Kind::sleepRequested ||
        kind == Phase::Kind::sleeping) {
        return connectionTitle();
    }
    if (const auto mode = observedMode()) return title(*mode) + "已核验 · 自动恢复已暂停";
    // Needs a recent snapshot; an old one that said disconnected falls through to the text that
    // asks for verification.
    if (snapshotIsRecent() && snapshot_->sidecar == LinkState::disconnected) return "已断开随航 · 自动恢复已暂停";
    return "自动恢复已暂停 · 当前连接待核验";
}

// With no verified mode, the failure's message replaces the title, so the pause note has to be
// added again here. With one, the title stays and already carries that note. If Mac is verified
// after a failed request for iPad, the text is Mac's title followed by the remark that iPad was
// not completed; a failure found by observation, or without any request, shows its own message
// instead.
std::string TransitionEngine::connectionSummary(bool recoveryPaused) const {
    std::string t = connectionTitle(recoveryPaused);
    const auto& standing = failure_.get();
    if (showsOperationProgress() || !standing) return t;
    if (!observedMode()) return standing->message() + (recoveryPaused ? " · 自动恢复已暂停" : "");
    const auto& requested = lastRequested_.get();
    const std::string detail = (failureFromObservation_ || !requested) ? standing->message()
                                                                       : "本次" + title(*requested) + "未完成";
    return t + " · " + detail;
}

ControllerFailure TransitionEngine::unverified(DriftMode mode) {
    return ControllerFailure("NOT_VERIFIED", title(mode) + "尚未通过连接检查", unverifiedRemedy);
}

// The budget is checked again after the wait, since time may run out or a cancellation arrive
// while the display is prepared. Sleep needs nothing beyond the display, so it ends before the
// links are inspected.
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

Awaitable<void> TransitionEngine::applyMac(Op op, ConnectionSnapshot start) {
    // The first attempt reuses the starting snapshot unless Universal Control had to go first.
    std::optional<ConnectionSnapshot> pending = start;
    // Only a link seen as connected is switched off; an unknown one is left alone and the work
    // goes straight to Sidecar.
    if (start.universal == LinkState::connected) {
        // Switching off makes the starting snapshot outdated, so the first attempt below has to
        // inspect afresh.
        pending.reset();
        std::exception_ptr error;
        try {
            co_await backend_->setUniversal(op, false);
            const ConnectionSnapshot after = co_await backend_->inspect(op, true);
            // UC_STILL_ACTIVE is not among the tolerated codes, so this passes through the
            // handlers below and ends the switch before Sidecar is touched. An unknown state only
            // leaves a line in the log.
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
                // Exceptions of other types are not caught here and end the switch too.
                if (!isTolerated(failure)) throw;
                record("键鼠菜单无法核验 [" + failure.code() + "]，继续直接恢复随航；不重复点击键鼠菜单。");
            }
        }
    }

    // A deadline means someone is waiting: one attempt only, however far away it is.
    const int limit = op.deadline() ? 1 : 2;
    // Without a deadline, a failed first attempt is recorded and a second one runs; if that fails
    // too, its own error is thrown, not the first one's. With a deadline the first failure is
    // final.
    for (int attempt = 1;; ++attempt) {
        std::exception_ptr outcome;
        bool connected = false;
        try {
            OperationBudget::check(op);
            // Emptying pending limits the starting snapshot to the first attempt; the second
            // inspects again.
            std::optional<ConnectionSnapshot> current = std::exchange(pending, std::nullopt);
            if (!current) current = co_await backend_->inspect(op, false);
            if (current->sidecar != LinkState::connected) {
                // Checked only when a connection has to be made; a link that is already up needs
                // no permission.
                SidecarConnectionPermission::check(op);
                co_await backend_->setSidecar(op, true);
            }
            const ConnectionSnapshot requested = co_await backend_->inspect(op, false);
            connected = requested.sidecar == LinkState::connected;
            // The link may come up late, so it gets one settling wait and a second look before the
            // attempt counts as failed.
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
            // Nothing was thrown but the link is not up. The rethrow below needs a real exception,
            // as rethrowing a null one is undefined.
            outcome = std::make_exception_ptr(unverified(DriftMode::mac));
        }
        record("随航第 " + std::to_string(attempt) + " 次尝试未通过状态检查。");
        if (attempt >= limit) std::rethrow_exception(outcome);
    }

    // Reached only once Sidecar was seen connected. A failure from here on is outside the loop and
    // is not retried.
    OperationBudget::check(op);
    co_await backend_->configureLayout(op);
    record("已应用 iPad 主屏与虚拟屏幕镜像。");
}

// Sidecar must be seen disconnected before Universal Control is started, and unknown does not
// count as disconnected: it causes a disconnect request at the start and SIDECAR_STILL_ACTIVE
// after settling.
Awaitable<void> TransitionEngine::applyIPad(Op op, ConnectionSnapshot start) {
    if (start.sidecar != LinkState::disconnected) co_await backend_->setSidecar(op, false);
    co_await backend_->settle(op);
    OperationBudget::check(op);
    const ConnectionSnapshot released = co_await backend_->inspect(op, false);
    if (released.sidecar != LinkState::disconnected) throw sidecarNotReleased();
    // Returning means that the connection was requested, not that it is up; no inspection follows
    // here.
    co_await backend_->setUniversal(op, true);
    record("已执行通用控制连接，正在核验。");
}

}  // namespace zd::core
