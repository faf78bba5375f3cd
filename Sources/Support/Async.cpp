#include "Support/Async.hpp"

#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>

namespace zd {

void Wakeup::fire() {
    std::shared_ptr<asio::steady_timer> timer;
    {
        std::lock_guard lock(mutex_);
        if (fired_) return;
        fired_ = true;
        timer = timer_.lock();
    }
    if (!timer) return;
    // The waiter's timer may only be touched on its own executor. Let go of it before waking the
    // waiter: once woken, the waiter may finish and its io_context go away, and this thread must
    // not be the one that destroys the timer then.
    std::weak_ptr<asio::steady_timer> weak = timer;
    auto executor = timer->get_executor();
    timer.reset();
    asio::dispatch(executor, [weak] {
        if (auto t = weak.lock()) t->cancel();
    });
}

bool Wakeup::hasFired() const {
    std::lock_guard lock(mutex_);
    return fired_;
}

bool Wakeup::attach(const std::shared_ptr<asio::steady_timer>& timer) {
    std::lock_guard lock(mutex_);
    if (fired_) return false;
    timer_ = timer;
    return true;
}

namespace {

// A timer that never expires by itself: fire() cancels it, and so does the operation's
// cancellation when there is one. While it waits it also keeps the executor's io_context from
// running out of work.
Awaitable<void> waitForWakeup(std::shared_ptr<Wakeup> wakeup, std::optional<Op> op) {
    auto executor = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
    if (!wakeup->attach(timer)) co_return;
    std::optional<StopCallback> onCancel;
    if (op) {
        onCancel.emplace(op->stopToken(), [weak = std::weak_ptr<asio::steady_timer>(timer), executor] {
            asio::dispatch(executor, [weak] {
                if (auto t = weak.lock()) t->cancel();
            });
        });
        // Cancelled already, perhaps inline above before there was a wait to cancel.
        if (op->isCancelled()) throw Cancelled();
    }
    asio::error_code ignored;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    if (op && !wakeup->hasFired()) throw Cancelled();
}

}  // namespace

Awaitable<void> waitFor(std::shared_ptr<Wakeup> wakeup) {
    return waitForWakeup(std::move(wakeup), std::nullopt);
}

Awaitable<void> waitFor(Op op, std::shared_ptr<Wakeup> wakeup) {
    op.throwIfCancelled();
    co_await waitForWakeup(std::move(wakeup), std::move(op));
}

Awaitable<void> sleep(Op op, std::chrono::nanoseconds duration) {
    op.throwIfCancelled();
    auto executor = co_await asio::this_coro::executor;
    if (duration <= std::chrono::nanoseconds(0)) {
        co_await asio::post(executor, asio::use_awaitable);
    } else {
        auto wakeup = Wakeup::make();
        std::weak_ptr<Wakeup> weak = wakeup;
        auto wake = [weak] {
            if (auto w = weak.lock()) w->fire();
        };
        TimerHandle timer = op.clock().schedule(executor, duration, wake);
        std::stop_callback registration(op.stopToken(), wake);
        co_await waitFor(wakeup);
        timer.cancel();
    }
    op.throwIfCancelled();
}

Awaitable<void> sleep(Op op, double seconds) {
    const auto duration = durationFromSeconds(seconds);
    co_await sleep(std::move(op), duration);
}

}  // namespace zd
