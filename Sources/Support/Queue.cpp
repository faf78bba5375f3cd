#include "Support/Queue.hpp"

#include <asio/post.hpp>

#include <cstdio>
#include <future>

#include "Support/Error.hpp"

namespace zd {

Queue::Queue(std::string label, std::shared_ptr<Clock> clock)
    : label_(std::move(label)), clock_(std::move(clock)), io_(1) {
    keepRunning_.emplace(io_.get_executor());
    thread_ = std::thread([this] { io_.run(); });
}

Queue::Queue(std::string label, std::shared_ptr<Clock> clock, Manual)
    : label_(std::move(label)), clock_(std::move(clock)), io_(1), manual_(true) {}

Queue::~Queue() {
    if (thread_.joinable()) {
        ZD_PRECONDITION(!isCurrent(), "a queue cannot be destroyed from its own work");
        keepRunning_.reset();
        io_.stop();
        thread_.join();
    }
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

void Queue::async(std::function<void()> work) { asio::post(io_, guarded(std::move(work))); }

TimerHandle Queue::after(double seconds, std::function<void()> work) {
    return clock_->schedule(io_.get_executor(), durationFromSeconds(seconds), guarded(std::move(work)));
}

void Queue::runElsewhereAndWait(const std::function<void()>& work) {
    std::promise<void> done;
    auto finished = done.get_future();
    asio::post(io_, [&work, &done] {
        work();
        done.set_value();
    });
    if (!manual_) {
        finished.wait();
        return;
    }
    // Runs what was queued before, then the work, on the calling thread.
    io_.restart();
    while (finished.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        ZD_PRECONDITION(io_.poll_one() > 0, "a manual queue lost the work given to sync");
    }
}

std::size_t Queue::runReady() {
    ZD_PRECONDITION(manual_, "only a manual queue is driven by hand");
    io_.restart();
    return io_.poll();
}

}  // namespace zd
