#pragma once

#include <functional>
#include <memory>

#include "Support/Queue.hpp"

namespace zd::wireless {

// Work on a queue, first after `first` seconds and then every `interval` seconds, until cancelled.
// Cancelling (also from inside the work) stops it for good; dropping the timer cancels it.
class RepeatingTimer {
public:
    RepeatingTimer() = default;
    RepeatingTimer(Queue& queue, double first, double interval, std::function<void()> work);
    ~RepeatingTimer() { cancel(); }
    RepeatingTimer(RepeatingTimer&& other) noexcept = default;
    RepeatingTimer& operator=(RepeatingTimer&& other) noexcept {
        cancel();
        state_ = std::move(other.state_);
        return *this;
    }

    void cancel();
    bool active() const { return state_ != nullptr; }

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace zd::wireless
