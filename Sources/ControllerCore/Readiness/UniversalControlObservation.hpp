#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "ControllerCore/Model/Modes.hpp"
#include "Support/Async.hpp"
#include "Support/Date.hpp"
#include "Support/Op.hpp"

namespace zd::core {

// The last definite Universal Control reading, and whether it still stands as the current state.
// The last reading survives an invalidation so that its value and time stay on show.
class UniversalControlObservation {
public:
    struct Reading {
        LinkState state;  // connected or disconnected, never unknown
        Date checkedAt;
        friend bool operator==(const Reading&, const Reading&) = default;
    };

    // A reading counts as current for this long.
    static constexpr double freshSeconds = 15;

    const std::optional<Reading>& last() const { return last_; }

    // A definite state becomes the current reading; unknown only makes the last one stale.
    void record(LinkState state, Date at);
    void invalidateCurrent() { currentIsValid_ = false; }
    void clear();
    // The current reading's state while it is valid and younger than 15 s (a reading stamped after
    // `at` counts as stale); unknown otherwise.
    LinkState current(Date at) const;

    friend bool operator==(const UniversalControlObservation&, const UniversalControlObservation&) = default;

private:
    std::optional<Reading> last_;
    bool currentIsValid_ = false;
};

namespace UniversalControlVerification {

// Takes one reading; it is given the wall-clock moment the poll window closes.
using Observation = std::function<Awaitable<LinkState>(Date windowEnd)>;
using UptimeClock = std::function<double()>;

// Waits, within 12 s or the operation's remaining budget, until a reading shows `expected`, pausing
// min(interval, what is left) before each reading. "UC_TARGET_NOT_FOUND" readings are tolerated;
// any other error of a reading ends the poll unchanged. Fails with "UC_NOT_VERIFIED" when the
// window closes, with "WAKE_RECOVERY_TIMEOUT" when the deadline passes, and passes cancellation on.
// `now` is the clock of the window; empty means the operation's uptime.
Awaitable<void> poll(Op op, LinkState expected, std::uint64_t intervalNanoseconds, UptimeClock now,
                     Observation observation);

}  // namespace UniversalControlVerification

}  // namespace zd::core
