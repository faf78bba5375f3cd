#include "Support/Op.hpp"

#include <cmath>

#include "Support/Error.hpp"

namespace zd {

Op::Op() : Op(systemClock()) {}

Op::Op(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {
    ZD_PRECONDITION(clock_ != nullptr, "an operation needs a clock");
}

Op Op::withDeadline(std::optional<double> deadline) const {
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

Op Op::withCancellation(CancelToken cancellation) const {
    Op copy = *this;
    copy.cancellation_ = std::move(cancellation);
    return copy;
}

Op Op::child() const { return withCancellation(cancellation_.child()); }

Op Op::detached() const { return withCancellation(CancelToken()); }

}  // namespace zd
