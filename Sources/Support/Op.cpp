/*
 * Carries an operation's clock, deadline, validator and cancellation as a value. Every derived
 * operation starts as a copy, which shares the scope and thus the cancellation, until a function
 * gives it a scope of its own.
 */
#include "Support/Op.hpp"

#include <cmath>

#include "Support/Error.hpp"

namespace zd {

Op::Op() : Op(systemClock()) {}

Op::Op(std::shared_ptr<Clock> clock) : clock_(std::move(clock)), scope_(std::make_shared<Scope>()) {
    // Tests the member, since the parameter has already been moved from.
    ZD_PRECONDITION(clock_ != nullptr, "an operation needs a clock");
}

void Op::throwIfCancelled() const {
    if (isCancelled()) throw Cancelled();
}

Op Op::withDeadline(std::optional<double> deadline) const {
    // NaN compares false with everything, so it could never count as reached; infinities are
    // accepted.
    ZD_PRECONDITION(!deadline || !std::isnan(*deadline), "a deadline must be a number");
    Op copy = *this;
    copy.deadline_ = deadline;
    return copy;
}

Op Op::withValidator(Validator validator) const {
    Op copy = *this;
    copy.validator_ = std::move(validator);
    return copy;
}

Op Op::withStopSource(std::stop_source source) const {
    Op copy = *this;
    // A new scope comes first, because assigning into the shared one would change this operation
    // as well.
    copy.scope_ = std::make_shared<Scope>();
    copy.scope_->source = std::move(source);
    return copy;
}

Op Op::child() const {
    Op copy = *this;
    copy.scope_ = std::make_shared<Scope>();
    // Holds the child's stop state, not the scope, so the parent never keeps the link alive.
    copy.scope_->parentLink.emplace(stopToken(), [source = copy.scope_->source]() mutable { source.request_stop(); });
    return copy;
}

Op Op::detached() const {
    Op copy = *this;
    copy.scope_ = std::make_shared<Scope>();
    return copy;
}

}  // namespace zd
