#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/strand.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "Support/Clock.hpp"

namespace zd {

// A serial queue: work runs one piece at a time, in the order it was queued. It is a strand of a
// shared executor (a program's network context or its pool for blocking work, both owned and ended
// by the program's Runtime, or a test runtime that runs it by hand in virtual time); it owns no
// thread, and dropping it ends nothing. Work must not throw: an escaping exception is a
// programming error and stops the program.
class Queue {
public:
    // Runs ready work of a context driven by hand and returns how much ran (see sync()).
    using Drive = std::function<std::size_t()>;

    Queue(std::string label, asio::any_io_executor executor, std::shared_ptr<Clock> clock = systemClock(),
          Drive drive = {});
    // Its own thread, for the callers not yet on a Runtime's executors.
    explicit Queue(std::string label, std::shared_ptr<Clock> clock = systemClock());
    ~Queue();
    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;

    const std::string& label() const { return *label_; }
    const std::shared_ptr<Clock>& clock() const { return clock_; }
    // For coroutines and Asio objects that live on the queue.
    asio::any_io_executor executor() const { return executor_; }

    // True while the calling code runs on this queue.
    bool isCurrent() const;

    void async(std::function<void()> work);
    // Runs the work after the delay (negative: no pause) unless the handle is cancelled first.
    // On the system clock a queue's pending works share one timer of the executor.
    TimerHandle after(double seconds, std::function<void()> work);

    // For tests, which watch a queue from outside: runs the work on the queue and waits for its
    // result or error. Inline when already on the queue. On a queue driven by hand it runs the
    // context's ready work, on the calling thread, until the work has run. Never from other work
    // on the same context, which would wait for itself.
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

private:
    struct OwnThread;
    struct Timers;

    // Queues the work and returns once it has run; the caller is not on the queue.
    void runElsewhereAndWait(const std::function<void()>& work);
    std::function<void()> guarded(std::function<void()> work) const;

    // Shared with the work in flight, which names the queue when it fails and may outlive it.
    std::shared_ptr<const std::string> label_;
    std::shared_ptr<Clock> clock_;
    std::unique_ptr<OwnThread> own_;
    // Over an io_context's executor itself where the queue is given one (every context of a
    // Runtime, and the test runtime's), so that the executor the queue hands out fits in place and
    // the copies every socket and timer operation makes of it allocate nothing; over the
    // type-erased executor otherwise. Defined in the source, so that its includers need not
    // compile both strands.
    struct Strand;
    static std::unique_ptr<Strand> makeStrand(const asio::any_io_executor& executor);
    std::unique_ptr<Strand> strand_;
    // The strand made into an executor once: copies share it, where making one allocates.
    asio::any_io_executor executor_;
    Drive drive_;
    // On the system clock; it goes on by itself while works wait in it, as dropping the queue ends
    // nothing.
    std::shared_ptr<Timers> timers_;
};

}  // namespace zd
