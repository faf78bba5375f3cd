#pragma once

// How long one controller operation may take. The deadline travels in the operation's Op (bind it
// with op.withDeadline(OperationBudget::now(op) + seconds)); every step below checks it, clips its
// own time-outs to it and pauses without overrunning it. The same checks honour cancellation,
// which always wins over the deadline.

#include <optional>

#include "Support/Async.hpp"
#include "Support/Op.hpp"

namespace zd::core::OperationBudget {

// Seconds of system uptime on the operation's clock.
double now(const Op& op);
std::optional<double> deadline(const Op& op);

// Throws Cancelled when the operation is cancelled, then "WAKE_RECOVERY_TIMEOUT" once the
// deadline is reached.
void check(const Op& op);

// The time-out a step may use: `seconds`, or what is left of the deadline when that is shorter.
double timeout(const Op& op, double seconds);

// A pause that never outlives the budget: it does not start after the deadline or a cancellation,
// ends at once on cancellation, and a pause cut short at the deadline ends with
// "WAKE_RECOVERY_TIMEOUT". Negative durations do not pause.
Awaitable<void> sleep(Op op, double seconds);

}  // namespace zd::core::OperationBudget
