#pragma once

// The virtual-time runtime for tests: everything that is ready runs, then the clocks jump straight
// to the next timer, so rules about 15, 25 or 90 seconds run in microseconds and always in the
// same order.
//
//     zd::test::VirtualRuntime rt;
//     auto op = rt.op().withDeadline(rt.now() + 2);
//     EXPECT_THROW(rt.run(zd::sleep(op, 5.0)), ...);   // result or error of the coroutine
//     rt.advance(3);                                   // fires the timers of the next 3 s

#include <asio/io_context.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Support/Async.hpp"
#include "Support/Clock.hpp"
#include "Support/Executors.hpp"
#include "Support/Op.hpp"
#include "Support/Queue.hpp"

namespace zd::test {

// Time that moves only when told. Uptime starts at 1000 s; the wall clock moves with it from its
// own starting point and can also be set on its own, as the real one can jump.
class VirtualClock final : public Clock {
public:
    VirtualClock();

    double uptime() const override;
    Date wall() const override;
    TimerHandle schedule(asio::any_io_executor executor, std::chrono::nanoseconds delay,
                         std::function<void()> work) override;

    std::chrono::nanoseconds uptimeNanoseconds() const;
    void setWall(Date date);
    std::size_t pendingTimers() const;
    // The due time of the earliest timer, if any.
    std::optional<std::chrono::nanoseconds> nextDue() const;
    // Moves to the earliest timer due no later than `limit` and posts its work; false when none.
    bool fireNext(std::chrono::nanoseconds limit);
    // Moves the clock forward to `to` without firing anything (never backwards).
    void moveTo(std::chrono::nanoseconds to);
    // Drops every pending timer without running it.
    void discardTimers();

private:
    struct State;
    std::shared_ptr<State> state_;
};

class VirtualRuntime {
public:
    VirtualRuntime();
    ~VirtualRuntime();
    VirtualRuntime(const VirtualRuntime&) = delete;
    VirtualRuntime& operator=(const VirtualRuntime&) = delete;

    // The main executor; in virtual time it also stands for the network context and the pool for
    // blocking work, so that everything runs on the test's thread, in one order.
    asio::any_io_executor executor() { return io_.get_executor(); }
    asio::io_context& context() { return io_; }
    const std::shared_ptr<VirtualClock>& clock() const { return clock_; }
    // A root operation on the virtual clock: no deadline, its own cancellation.
    Op op() const { return Op(clock_); }
    // A serial queue on the virtual clock: a strand of the main executor, run by this runtime.
    std::shared_ptr<Queue> makeQueue(std::string label);
    // The main executor as all three, on the virtual clock.
    Executors executors();

    double now() const { return clock_->uptime(); }
    Date wallNow() const { return clock_->wall(); }

    // Runs the coroutine, with whatever else it wakes, until it finishes, and returns its result
    // or rethrows its error. Jumps the clocks from timer to timer while nothing is ready. Work it
    // started that is still pending afterwards stays pending. A coroutine that waits for something
    // no timer will ever bring throws std::logic_error.
    template <class T>
    T run(Awaitable<T> work) {
        auto task = spawn(io_.get_executor(), op(), [&work](Op) { return std::move(work); });
        while (!task.isDone()) {
            runReady();
            if (task.isDone()) break;
            if (!clock_->fireNext(std::chrono::nanoseconds::max())) stalled();
        }
        return task.get();
    }

    // Runs everything that is ready without moving the clock; returns how many pieces ran.
    std::size_t runReady();
    // Lets `seconds` of virtual time pass, firing every timer due in that span in order.
    void advance(double seconds);

private:
    [[noreturn]] static void stalled();

    std::shared_ptr<VirtualClock> clock_;
    asio::io_context io_;
};

}  // namespace zd::test
