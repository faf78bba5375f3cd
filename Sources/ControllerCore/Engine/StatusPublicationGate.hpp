#pragma once

#include <optional>

#include "Support/Error.hpp"

namespace zd::core {

// When a periodically computed state must be published again: at once when it changed, and
// otherwise at least once per heartbeat interval, so readers can tell a live writer from a stale
// one. The caller always passes readings of one clock (the controller: system uptime).
template <class State>
class StatusPublicationGate {
public:
    explicit StatusPublicationGate(double heartbeatInterval) : heartbeatInterval_(heartbeatInterval) {
        ZD_PRECONDITION(heartbeatInterval > 0, "a publication gate needs a positive interval");
    }

    bool shouldPublish(const State& state, double now) const {
        if (!lastPublished_) return true;
        if (!(state == *lastState_)) return true;
        if (now < *lastPublished_) return true;  // the clock went back
        return now - *lastPublished_ >= heartbeatInterval_;
    }

    // Tell the gate only after the publication succeeded, so a failed one is tried again.
    void didPublish(const State& state, double now) {
        lastState_ = state;
        lastPublished_ = now;
    }

    double heartbeatInterval() const { return heartbeatInterval_; }
    const std::optional<State>& lastState() const { return lastState_; }
    std::optional<double> lastPublished() const { return lastPublished_; }

private:
    double heartbeatInterval_;
    std::optional<State> lastState_;
    std::optional<double> lastPublished_;
};

}  // namespace zd::core
