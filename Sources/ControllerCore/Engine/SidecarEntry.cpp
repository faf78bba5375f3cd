/*
 * Holds the decisions around entering Sidecar: whether an operation may go on, how long to wait
 * for the iPad, which device is meant, which mode to resume after sleep and whether the virtual
 * display fits. The parts do not call each other, and only the wait takes time. Sleep recovery
 * works in two stages: the constructor fixes a mode, and target later decides whether to hand it
 * out.
 */
#include "ControllerCore/Engine/SidecarEntry.hpp"

#include <algorithm>
#include <cmath>

#include "ControllerCore/Model/Failure.hpp"
#include "ControllerCore/Readiness/OperationBudget.hpp"
#include "Support/Error.hpp"
#include "Support/Uuid.hpp"

namespace zd::core {

namespace SidecarConnectionPermission {

const Op::Validator& validate(const Op& op) { return op.validator(); }

void check(const Op& op) {
    op.throwIfCancelled();
    // An operation without a validator counts as permitted. Withdrawn permission ends it just as
    // cancellation does.
    if (const auto& allowed = op.validator(); allowed && !allowed()) throw Cancelled();
}

}  // namespace SidecarConnectionPermission

namespace SidecarEntryWait {

namespace {

ControllerFailure connectionNotReady() {
    return ControllerFailure(FailureCode::connectionNotReady, "系统暂未重新发现 iPad",
                             "共享画面仍可使用。保持 iPad 解锁并靠近，或接上数据线后重试进入随航。");
}

}  // namespace

Awaitable<void> wait(Op op, double timeout, double pollInterval, WaitingCallback onWaiting, Probe probe) {
    ZD_PRECONDITION(std::isfinite(timeout) && std::isfinite(pollInterval), "wait durations must be finite");
    const double own = OperationBudget::now(op) + timeout;
    const auto& outer = op.deadline();
    // The earlier deadline wins: at time 100 with a timeout of 30 and a caller's deadline of 110,
    // the wait ends at 110. The probe and the sleep receive the same bounded operation.
    const Op bounded = op.withDeadline(outer ? std::min(*outer, own) : own);
    try {
        bool reported = false;
        for (;;) {
            OperationBudget::check(bounded);
            const WakeReadiness answer = co_await probe(bounded);
            if (answer.isReady()) co_return;
            // Only the first answer that is not ready is reported; if the first probe is ready,
            // the callback never runs.
            if (!reported) {
                reported = true;
                if (onWaiting) onWaiting(answer.text());
            }
            co_await OperationBudget::sleep(bounded, pollInterval);
        }
    } catch (const ControllerFailure& failure) {
        // Running out of time, whoever's deadline it was, means the iPad did not show up in time.
        if (failure.code() != FailureCode::wakeRecoveryTimeout) throw;
        throw connectionNotReady();
    }
}

}  // namespace SidecarEntryWait

namespace SidecarTargetRouting {

Device resolve(std::string_view target, const std::vector<Device>& candidates) {
    // The length test comes first, so only a 36-character id is accepted, whatever other forms the
    // parser may take.
    const auto wanted = target.size() == 36 ? Uuid::parse(target) : std::nullopt;
    if (!wanted) {
        throw ControllerFailure(FailureCode::invalidTarget, "当前 iPad 的随航目标无效",
                                "在 iPad 中重新选择一次本机随航目标。");
    }
    const Device* match = nullptr;
    std::size_t matches = 0;
    for (const auto& candidate : candidates) {
        // Compares parsed values. A candidate whose id does not parse yields no value and cannot
        // match, since wanted is known to be set.
        if (Uuid::parse(candidate.id) == wanted) {
            match = &candidate;
            ++matches;
        }
    }
    // The count is tested first because match is null when nothing matched. Two candidates with
    // the same id are refused rather than one being picked.
    if (matches != 1 || match->name.empty()) {
        throw ControllerFailure(FailureCode::targetUnavailable);
    }
    return *match;
}

}  // namespace SidecarTargetRouting

namespace {

bool isRestorable(std::optional<DriftMode> mode) { return mode == DriftMode::mac || mode == DriftMode::ipad; }

}  // namespace

SleepRecoveryContinuation::SleepRecoveryContinuation(bool active, std::optional<DriftMode> requested,
                                                     std::optional<DriftMode> lastSuccessful,
                                                     std::optional<DriftMode> saved, bool permitted)
    : interrupted(permitted && active && isRestorable(requested)) {
    // An interrupted request outranks the history, and saved counts only when there is no last
    // successful mode. If that last mode is sleep, the result is no mode, even with Mac mode
    // saved.
    const auto candidate = interrupted ? requested : (lastSuccessful ? lastSuccessful : saved);
    if (permitted && isRestorable(candidate)) mode = candidate;
}

std::optional<DriftMode> SleepRecoveryContinuation::target(bool restoreOnWake, bool permitted) const {
    // An interrupted transition is resumed even with restoreOnWake off, but permission is asked
    // for again at this point.
    if ((interrupted || restoreOnWake) && permitted) return mode;
    return std::nullopt;
}

namespace VirtualDisplayPreparation {

Decision decide(bool virtualReady, std::optional<std::int64_t> agentWidth, std::optional<std::int64_t> agentHeight,
                Size expected) {
    // The order sets the priority: a display that is not ready needs creation whatever size is on
    // record. Once it is ready, an absent or non-positive side counts as a missing record, not as
    // a mismatch.
    if (!virtualReady) return Decision::needsCreation();
    if (!agentWidth || !agentHeight || *agentWidth <= 0 || *agentHeight <= 0) return Decision::recordMissing();
    const Size reported{*agentWidth, *agentHeight};
    if (reported == expected) return Decision::alreadyPrepared();
    return Decision::sizeMismatch(reported);
}

}  // namespace VirtualDisplayPreparation

}  // namespace zd::core
