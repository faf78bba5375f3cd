/*
 * Keeps the last definite link reading with a separate validity flag, and polls for an expected
 * link state within a time window. The poll sleeps first, then takes a reading through the
 * callback, and checks the budget and the window around each suspension. It does not touch the
 * stored observation; recording a reading is left to the caller.
 */
#include "ControllerCore/Readiness/UniversalControlObservation.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "ControllerCore/Model/Failure.hpp"
#include "ControllerCore/Readiness/OperationBudget.hpp"

namespace zd::core {

void UniversalControlObservation::record(LinkState state, Date at) {
    if (state == LinkState::unknown) {
        // `last_` is kept for display; only its standing as the current state is withdrawn.
        currentIsValid_ = false;
        return;
    }
    last_ = Reading{state, at};
    currentIsValid_ = true;
}

void UniversalControlObservation::clear() {
    last_.reset();
    currentIsValid_ = false;
}

LinkState UniversalControlObservation::current(Date at) const {
    if (!currentIsValid_ || !last_) return LinkState::unknown;
    const double age = at.since(last_->checkedAt);
    if (age < 0 || age >= freshSeconds) return LinkState::unknown;
    return last_->state;
}

namespace UniversalControlVerification {

namespace {

constexpr double windowSeconds = 12;

ControllerFailure notVerified() {
    return ControllerFailure(FailureCode::ucNotVerified);
}

bool isTargetNotFound(const std::exception_ptr& error) {
    return failureCode(error) == FailureCode::ucTargetNotFound;
}

}  // namespace

Awaitable<void> poll(Op op, LinkState expected, std::uint64_t intervalNanoseconds, UptimeClock now,
                     Observation observation) {
    if (!now) now = [clock = op.sharedClock()] { return clock->uptime(); };
    const double start = now();
    const double windowEnd = start + OperationBudget::timeout(op, windowSeconds);
    // Clamped because a count above the signed 64-bit maximum would turn negative in the
    // conversion.
    const auto interval = std::chrono::nanoseconds(
        static_cast<std::int64_t>(std::min<std::uint64_t>(intervalNanoseconds, std::numeric_limits<std::int64_t>::max())));
    for (;;) {
        if (now() >= windowEnd) throw notVerified();
        OperationBudget::check(op);

        double pause = std::min(windowEnd - now(), windowSeconds);
        // The deadline is measured on the operation's clock, which may differ from the `now`
        // passed in.
        if (const auto& d = op.deadline()) pause = std::min(pause, *d - OperationBudget::now(op));
        if (!(pause > 0)) throw notVerified();
        // With a full 12 s window, a 5 s interval and instant readings, readings come at 5 s and
        // 10 s; the last pause is cut to 2 s and the poll then fails without a third.
        co_await zd::sleep(op, std::min(durationFromSeconds(pause), interval));

        OperationBudget::check(op);
        if (windowEnd - now() <= 0) throw notVerified();

        std::exception_ptr readingError;
        LinkState reading = LinkState::unknown;
        try {
            // Converts what is left of the uptime window into a wall-clock moment: 4 s left gives
            // the present time plus 4 s.
            const LinkState seen = co_await observation(op.wall().adding(windowEnd - now()));
            reading = seen;
        } catch (...) {
            readingError = std::current_exception();
        }
        if (readingError) {
            if (isTargetNotFound(readingError)) continue;
            std::rethrow_exception(readingError);
        }

        OperationBudget::check(op);
        // A matching reading that arrives after the window closed does not count; the next pass
        // throws.
        if (now() < windowEnd && reading == expected) co_return;
    }
}

}  // namespace UniversalControlVerification

}  // namespace zd::core
