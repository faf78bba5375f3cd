#include "Support/Clock.hpp"

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include <atomic>
#include <cmath>
#include <ctime>
#include <limits>

#include "Support/Error.hpp"

namespace zd {

std::chrono::nanoseconds durationFromSeconds(double seconds) {
    ZD_PRECONDITION(std::isfinite(seconds), "a duration must be finite");
    if (seconds <= 0) return std::chrono::nanoseconds(0);
    const double ns = std::round(seconds * 1e9);
    // 2^63 is exactly representable; anything at or above it does not fit the timers.
    ZD_PRECONDITION(ns < 9223372036854775808.0, "a duration must fit in 64-bit nanoseconds");
    return std::chrono::nanoseconds(static_cast<std::int64_t>(ns));
}

double SystemClock::uptime() const {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

Date SystemClock::wall() const { return Date::now(); }

namespace {

// std::chrono::steady_clock is CLOCK_MONOTONIC on Linux, the same clock as uptime().
struct SteadyTimer {
    explicit SteadyTimer(const asio::any_io_executor& executor) : timer(executor) {}
    asio::steady_timer timer;
    std::atomic<bool> cancelled{false};
};

// True when the executor is a strand (of either kind a queue makes) and the caller runs in it.
bool runsOnStrand(const asio::any_io_executor& executor) {
    if (const auto* s = executorTarget<asio::strand<asio::io_context::executor_type>>(executor))
        return s->running_in_this_thread();
    if (const auto* s = executorTarget<asio::strand<asio::any_io_executor>>(executor)) return s->running_in_this_thread();
    return false;
}

// Only the pending wait owns the timer, so a handle that outlives its io_context holds nothing
// that belongs to it.
struct SteadyTimerControl final : TimerHandle::Control {
    std::weak_ptr<SteadyTimer> weak;

    void cancel() override {
        auto timer = weak.lock();
        if (!timer) return;
        timer->cancelled = true;
        // The timer itself may only be touched on its executor: at once when that is where the
        // caller runs (a queue cancelling its own timer), else in a turn of its own there.
        const auto executor = timer->timer.get_executor();
        if (runsOnStrand(executor)) {
            timer->timer.cancel();
            return;
        }
        asio::post(executor, [weak = weak] {
            if (auto t = weak.lock()) t->timer.cancel();
        });
    }
};

}  // namespace

TimerHandle SystemClock::schedule(asio::any_io_executor executor, std::chrono::nanoseconds delay,
                                  std::function<void()> work) {
    auto timer = std::make_shared<SteadyTimer>(executor);
    timer->timer.expires_after(delay);
    timer->timer.async_wait([timer, work = std::move(work)](const asio::error_code& error) {
        if (!error && !timer->cancelled) work();
    });
    auto control = std::make_shared<SteadyTimerControl>();
    control->weak = timer;
    return TimerHandle(control);
}

const std::shared_ptr<Clock>& systemClock() {
    static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
    return clock;
}

}  // namespace zd
