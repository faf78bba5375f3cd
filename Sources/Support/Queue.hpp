#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>

#include "Support/Clock.hpp"

namespace zd {

// A serial queue: work runs one piece at a time, in the order it was queued. The production queue
// runs an io_context on its own thread; a manual queue runs only when its owner drives it
// (zd::test::VirtualRuntime does, in virtual time). Work must not throw: an escaping exception is a
// programming error and stops the program.
class Queue {
public:
    struct Manual {};

    // Its own thread, timers on the given clock.
    explicit Queue(std::string label, std::shared_ptr<Clock> clock = systemClock());
    // Driven by hand through runReady().
    Queue(std::string label, std::shared_ptr<Clock> clock, Manual);
    // Stops the thread; work that has not run by then is dropped. Never call it from the queue.
    ~Queue();
    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;

    const std::string& label() const { return label_; }
    const std::shared_ptr<Clock>& clock() const { return clock_; }
    // For coroutines and Asio objects that live on the queue.
    asio::any_io_executor executor() { return io_.get_executor(); }

    // True while the calling code runs on this queue.
    bool isCurrent() const { return io_.get_executor().running_in_this_thread(); }

    void async(std::function<void()> work);
    // Runs the work after the delay (negative: no pause) unless the handle is cancelled first.
    TimerHandle after(double seconds, std::function<void()> work);

    // Runs the work on the queue and waits for its result or error. Inline when already on the
    // queue, so calling it from the queue itself cannot deadlock. On a manual queue it first runs
    // what was queued before, then the work, on the calling thread.
    template <class F>
    auto sync(F&& work) -> std::invoke_result_t<F> {
        using R = std::invoke_result_t<F>;
        if (isCurrent()) return std::forward<F>(work)();
        std::exception_ptr error;
        if constexpr (std::is_void_v<R>) {
            runElsewhereAndWait([&] {
                try {
                    work();
                } catch (...) {
                    error = std::current_exception();
                }
            });
            if (error) std::rethrow_exception(error);
        } else {
            std::optional<R> value;
            runElsewhereAndWait([&] {
                try {
                    value.emplace(work());
                } catch (...) {
                    error = std::current_exception();
                }
            });
            if (error) std::rethrow_exception(error);
            return std::move(*value);
        }
    }

    // Manual queues only: runs what is ready now; returns how many pieces ran.
    std::size_t runReady();

private:
    // Queues the work and returns once it has run; the caller is not on the queue.
    void runElsewhereAndWait(const std::function<void()>& work);
    std::function<void()> guarded(std::function<void()> work) const;

    std::string label_;
    std::shared_ptr<Clock> clock_;
    mutable asio::io_context io_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keepRunning_;
    std::thread thread_;
    bool manual_ = false;
};

}  // namespace zd
