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

Awaitable<void> waitFor(std::shared_ptr<Wakeup> wakeup) {
    auto executor = co_await asio::this_coro::executor;
    // A timer that never expires by itself: fire() cancels it. While it waits it also keeps the
    // executor's io_context from running out of work.
    auto timer = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
    bool fired = false;
    {
        std::lock_guard lock(wakeup->mutex_);
        fired = wakeup->fired_;
        if (!fired) wakeup->timer_ = timer;
    }
    if (!fired) {
        asio::error_code ignored;
        co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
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
        auto registration = op.cancellation().onCancel(wake);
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
