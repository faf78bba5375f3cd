#pragma once

#include <asio/any_io_executor.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <typeinfo>

#include "Support/Date.hpp"

namespace zd {

// The executor's target when it is a T, else null: any_io_executor::target() itself casts to
// whatever it is asked for.
template <class T>
const T* executorTarget(const asio::any_io_executor& executor) noexcept {
    return executor.target_type() == typeid(T) ? executor.target<T>() : nullptr;
}

// Turns a duration in seconds into whole nanoseconds for a timer. Negative durations mean no
// pause; a non-finite or absurdly long one (beyond the range of the timers) is a programming error.
// Rounds to the nearest nanosecond so that a pause computed as "deadline minus now" ends on the
// deadline rather than a nanosecond short of it.
std::chrono::nanoseconds durationFromSeconds(double seconds);

// Cancels work scheduled on a clock; a cancelled piece of work never runs, even when its time has
// already come and it is waiting on its executor. An empty handle does nothing.
class TimerHandle {
public:
    struct Control {
        virtual ~Control() = default;
        virtual void cancel() = 0;
    };

    TimerHandle() = default;
    explicit TimerHandle(std::shared_ptr<Control> control) : control_(std::move(control)) {}
    void cancel() const {
        if (control_) control_->cancel();
    }

private:
    std::shared_ptr<Control> control_;
};

// The clocks a rule reads and the timers every wait goes through. Production code uses the system
// clock; tests hand in the virtual clock of zd::test::VirtualRuntime.
class Clock {
public:
    virtual ~Clock() = default;
    // Seconds of system uptime (CLOCK_MONOTONIC: it does not advance while the machine sleeps and
    // is the same in every process).
    virtual double uptime() const = 0;
    // Wall-clock time (CLOCK_REALTIME).
    virtual Date wall() const = 0;
    // Runs work on the executor once `delay` of uptime has passed, unless the handle is cancelled
    // first. A delay of zero or less runs it as soon as the executor gets to it.
    virtual TimerHandle schedule(asio::any_io_executor executor, std::chrono::nanoseconds delay,
                                 std::function<void()> work) = 0;
};

class SystemClock final : public Clock {
public:
    double uptime() const override;
    Date wall() const override;
    TimerHandle schedule(asio::any_io_executor executor, std::chrono::nanoseconds delay,
                         std::function<void()> work) override;
};

// The one system clock of the process.
const std::shared_ptr<Clock>& systemClock();

}  // namespace zd
