#include "Support/Queue.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <cstdio>
#include <future>
#include <thread>

#include "Support/Error.hpp"

namespace zd {

struct Queue::OwnThread {
    asio::io_context io{1};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keepRunning{io.get_executor()};
    std::thread thread{[this] { io.run(); }};
};

Queue::Queue(std::string label, asio::any_io_executor executor, std::shared_ptr<Clock> clock, Drive drive)
    : label_(std::move(label)),
      clock_(std::move(clock)),
      strand_(asio::make_strand(std::move(executor))),
      drive_(std::move(drive)) {}

Queue::Queue(std::string label, std::shared_ptr<Clock> clock)
    : label_(std::move(label)),
      clock_(std::move(clock)),
      own_(std::make_unique<OwnThread>()),
      strand_(asio::make_strand(asio::any_io_executor(own_->io.get_executor()))) {}

Queue::~Queue() {
    if (!own_) return;
    ZD_PRECONDITION(!isCurrent(), "a queue cannot be destroyed from its own work");
    own_->keepRunning.reset();
    own_->io.stop();
    own_->thread.join();
}

std::function<void()> Queue::guarded(std::function<void()> work) const {
    return [work = std::move(work), label = label_] {
        try {
            work();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "queue %s: %s\n", label.c_str(), e.what());
            ZD_PRECONDITION(false, "work on a queue let an exception escape");
        }
    };
}

void Queue::async(std::function<void()> work) {
    asio::post(strand_, guarded(std::move(work)));
}

TimerHandle Queue::after(double seconds, std::function<void()> work) {
    return clock_->schedule(strand_, durationFromSeconds(seconds), guarded(std::move(work)));
}

namespace {

// True when the calling thread is running work of the executor's context, where waiting for other
// work of that context could wait for ever.
bool runningInContextOf(const asio::any_io_executor& executor) {
    if (auto* io = executor.target<asio::io_context::executor_type>()) return io->running_in_this_thread();
    return false;
}

}  // namespace

void Queue::runElsewhereAndWait(const std::function<void()>& work) {
    std::promise<void> done;
    auto finished = done.get_future();
    asio::post(strand_, [&work, &done] {
        work();
        done.set_value();
    });
    if (!drive_) {
        ZD_PRECONDITION(!runningInContextOf(strand_.get_inner_executor()),
                        "sync from work on the same executor would wait for itself");
        finished.wait();
        return;
    }
    // Runs what was queued before, then the work, on the calling thread.
    while (finished.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        ZD_PRECONDITION(drive_() > 0, "a queue driven by hand lost the work given to sync");
    }
}

}  // namespace zd
