#pragma once

// Coroutines on Asio. Every asynchronous operation returns asio::awaitable<T>; it takes an Op by
// value as its first parameter when it honours deadlines or cancellation.
//
// g++ 12 miscompiles some coroutine shapes, so: keep co_await a whole statement or an initialiser,
// take coroutine parameters by value, never write a capturing coroutine lambda (a plain lambda that
// calls a coroutine function is fine), and let spawned work hold a shared_ptr to its object.

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "Support/Error.hpp"
#include "Support/Op.hpp"

namespace zd {

template <class T>
using Awaitable = asio::awaitable<T>;

// A one-shot signal a coroutine can wait for and any thread can fire, before or during the wait.
class Wakeup {
public:
    static std::shared_ptr<Wakeup> make() { return std::make_shared<Wakeup>(); }
    // The first call wakes the waiter; later calls do nothing.
    void fire();
    bool hasFired() const;

    // For waitFor: takes the waiter's timer, to cancel when fired; false when already fired.
    bool attach(const std::shared_ptr<asio::steady_timer>& timer);

private:
    mutable std::mutex mutex_;
    bool fired_ = false;
    // Owned by the waiting coroutine; fire() cancels it to resume the waiter.
    std::weak_ptr<asio::steady_timer> timer_;
};

// Resumes once the wakeup has fired (at once when it already has).
Awaitable<void> waitFor(std::shared_ptr<Wakeup> wakeup);
// The same, and ends with Cancelled when the operation is cancelled first.
Awaitable<void> waitFor(Op op, std::shared_ptr<Wakeup> wakeup);

// Turns a callback operation into an awaitable. `begin` receives a one-shot function to call, from
// any thread, with the result; the coroutine resumes on its executor, never inside that call.
// Cancelling the operation ends the wait with Cancelled; a result that comes later is dropped.
// Build it in its own statement, then co_await std::move(it).
template <class T, class Begin>
Awaitable<T> awaitCallback(Op op, Begin begin) {
    struct Slot {
        std::mutex mutex;
        std::optional<T> value;
    };
    auto slot = std::make_shared<Slot>();
    auto wakeup = Wakeup::make();
    begin([slot, wakeup](T value) {
        {
            std::lock_guard lock(slot->mutex);
            if (slot->value) return;
            slot->value.emplace(std::move(value));
        }
        wakeup->fire();
    });
    co_await waitFor(op, wakeup);
    std::lock_guard lock(slot->mutex);
    ZD_PRECONDITION(slot->value.has_value(), "a callback woke its awaiter without a result");
    co_return std::move(*slot->value);
}

// Pauses for the duration on the operation's clock. Throws Cancelled when the operation is
// cancelled before or during the pause. It knows nothing of the deadline: the operation budget
// clips its pauses to it. Zero or negative durations do not pause but still yield.
Awaitable<void> sleep(Op op, std::chrono::nanoseconds duration);
Awaitable<void> sleep(Op op, double seconds);

namespace detail {

struct Unit {};

template <class T>
struct AwaitableValue;
template <class T>
struct AwaitableValue<asio::awaitable<T, asio::any_io_executor>> {
    using type = T;
};

template <class T>
class TaskState {
public:
    using Stored = std::conditional_t<std::is_void_v<T>, Unit, T>;

    explicit TaskState(Op op) : op_(std::move(op)) {}

    void cancel() const { op_.cancel(); }

    bool isDone() const {
        std::lock_guard lock(mutex_);
        return !std::holds_alternative<std::monostate>(outcome_);
    }

    void finish(std::variant<std::monostate, Stored, std::exception_ptr> outcome) {
        std::vector<std::shared_ptr<Wakeup>> waiters;
        {
            std::lock_guard lock(mutex_);
            outcome_ = std::move(outcome);
            waiters.swap(waiters_);
        }
        for (auto& w : waiters) w->fire();
    }

    // False when the task is already done.
    bool addWaiter(std::shared_ptr<Wakeup> waiter) {
        std::lock_guard lock(mutex_);
        if (!std::holds_alternative<std::monostate>(outcome_)) return false;
        waiters_.push_back(std::move(waiter));
        return true;
    }

    Stored result() const {
        std::lock_guard lock(mutex_);
        ZD_PRECONDITION(!std::holds_alternative<std::monostate>(outcome_), "the task has not finished");
        if (auto* error = std::get_if<std::exception_ptr>(&outcome_)) std::rethrow_exception(*error);
        return std::get<Stored>(outcome_);
    }

private:
    // The work's own operation, kept for cancel().
    Op op_;
    mutable std::mutex mutex_;
    std::variant<std::monostate, Stored, std::exception_ptr> outcome_;
    std::vector<std::shared_ptr<Wakeup>> waiters_;
};

template <class T>
Awaitable<void> runTask(std::shared_ptr<TaskState<T>> state, Awaitable<T> body) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(body);
            state->finish(Unit{});
        } else {
            T value = co_await std::move(body);
            state->finish(std::move(value));
        }
    } catch (...) {
        state->finish(std::current_exception());
    }
}

template <class T>
Awaitable<void> awaitDone(std::shared_ptr<TaskState<T>> state) {
    auto wakeup = Wakeup::make();
    if (state->addWaiter(wakeup)) co_await waitFor(wakeup);
}

template <class T>
Awaitable<T> joinTask(std::shared_ptr<TaskState<T>> state) {
    co_await awaitDone(state);
    if constexpr (std::is_void_v<T>) {
        state->result();
    } else {
        co_return state->result();
    }
}

}  // namespace detail

// A piece of work running on an executor. Dropping the handle does not stop the work.
template <class T>
class Task {
public:
    Task() = default;
    explicit Task(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}

    bool isValid() const { return state_ != nullptr; }
    // Asks the work to stop: its Op reports cancelled and its pauses end with Cancelled.
    void cancel() const {
        if (state_) state_->cancel();
    }
    bool isDone() const { return state_ && state_->isDone(); }
    // The work's result, or its error rethrown (Cancelled included). Any number of joiners.
    Awaitable<T> join() const {
        ZD_PRECONDITION(state_ != nullptr, "join on an empty task");
        return detail::joinTask<T>(state_);
    }
    // The result of a finished task, or its error rethrown.
    T get() const {
        ZD_PRECONDITION(isDone(), "the task has not finished");
        if constexpr (std::is_void_v<T>) {
            state_->result();
        } else {
            return state_->result();
        }
    }

private:
    std::shared_ptr<detail::TaskState<T>> state_;
};

// Starts body(op') on the executor, where op' is op with a cancellation of its own that op's
// cancellation reaches (pass op.detached() for work that must outlive the caller's cancellation).
// body is called at once and must return an awaitable; the work starts on a later turn of the
// executor, never inside the caller's current step.
template <class F>
auto spawn(asio::any_io_executor executor, Op op, F&& body)
    -> Task<typename detail::AwaitableValue<std::invoke_result_t<F, Op>>::type> {
    using T = typename detail::AwaitableValue<std::invoke_result_t<F, Op>>::type;
    Op inner = op.child();
    auto state = std::make_shared<detail::TaskState<T>>(inner);
    auto work = detail::runTask<T>(state, std::forward<F>(body)(std::move(inner)));
    // Posted rather than dispatched, so the work never starts inside the caller's own step.
    asio::post(executor, [executor, work = std::move(work)]() mutable {
        asio::co_spawn(executor, std::move(work), asio::detached);
    });
    return Task<T>(std::move(state));
}

// Runs a blocking call (file work, a blocking library call) on `pool`, the program's executor for
// blocking work, and resumes on the awaiting coroutine's own executor with its result or its error.
// Cancelling the operation ends the wait with Cancelled; the call itself runs to its end and what
// it returns is dropped.
template <class F>
auto runBlocking(Op op, asio::any_io_executor pool, F call) -> Awaitable<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    struct Outcome {
        std::optional<std::conditional_t<std::is_void_v<R>, detail::Unit, R>> value;
        std::exception_ptr error;
    };
    auto waiting =
        awaitCallback<std::shared_ptr<Outcome>>(std::move(op), [pool, call = std::move(call)](auto done) mutable {
            asio::post(pool, [call = std::move(call), done = std::move(done)]() mutable {
                auto outcome = std::make_shared<Outcome>();
                try {
                    if constexpr (std::is_void_v<R>) {
                        call();
                        outcome->value.emplace();
                    } else {
                        outcome->value.emplace(call());
                    }
                } catch (...) {
                    outcome->error = std::current_exception();
                }
                done(std::move(outcome));
            });
        });
    auto outcome = co_await std::move(waiting);
    if (outcome->error) std::rethrow_exception(outcome->error);
    if constexpr (!std::is_void_v<R>) co_return std::move(*outcome->value);
}

// Runs the work on the io_context until it finishes and returns its result (or rethrows its
// error): the main loop of a command-line tool or of a real-time test.
template <class T>
T runUntilComplete(asio::io_context& io, Awaitable<T> work) {
    auto state = std::make_shared<detail::TaskState<T>>(Op());
    asio::co_spawn(io, detail::runTask<T>(state, std::move(work)), asio::detached);
    io.restart();
    while (!state->isDone()) {
        if (io.run_one() == 0) {
            io.restart();
            ZD_PRECONDITION(state->isDone(), "the work waits for something that never comes");
        }
    }
    if constexpr (std::is_void_v<T>) {
        state->result();
    } else {
        return state->result();
    }
}

}  // namespace zd
