#include "ControllerCore/Readiness/OperationBudget.hpp"

#include <algorithm>
#include <cmath>

#include "ControllerCore/Model/Failure.hpp"
#include "Support/Error.hpp"

namespace zd::core::OperationBudget {

double now(const Op& op) { return op.uptime(); }

std::optional<double> deadline(const Op& op) { return op.deadline(); }

void check(const Op& op) {
    op.throwIfCancelled();
    if (const auto& d = op.deadline(); d && *d <= now(op)) throw ControllerFailure(FailureCode::wakeRecoveryTimeout);
}

double timeout(const Op& op, double seconds) {
    ZD_PRECONDITION(std::isfinite(seconds), "a time-out must be finite");
    check(op);
    const auto& d = op.deadline();
    if (!d) return seconds;
    const double remaining = std::max(*d - now(op), 0.0);
    return std::min(remaining, seconds);
}

Awaitable<void> sleep(Op op, double seconds) {
    const double t = timeout(op, seconds);
    const bool endsAtDeadline = t < seconds;
    co_await zd::sleep(op, durationFromSeconds(t));
    check(op);
    // The pause ran until the deadline, so the budget is spent even if the clock reads a hair
    // short of it.
    if (endsAtDeadline) throw ControllerFailure(FailureCode::wakeRecoveryTimeout);
}

}  // namespace zd::core::OperationBudget
