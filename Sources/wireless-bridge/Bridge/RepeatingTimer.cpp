/*
 * Builds a repeating timer from single delayed calls: each firing runs the work, then arms the
 * next.
 */
#include "wireless-bridge/Bridge/RepeatingTimer.hpp"

namespace zd::wireless {

struct RepeatingTimer::State : std::enable_shared_from_this<State> {
    Queue* queue = nullptr;
    double interval = 0;
    std::function<void()> work;
    TimerHandle next;
    bool cancelled = false;

    void arm(double delay) {
        next = queue->after(delay, [weak = weak_from_this()] {
            auto self = weak.lock();
            if (!self || self->cancelled) return;
            // The work may cancel the timer; the copy keeps it alive meanwhile.
            auto work = self->work;
            work();
            // The interval counts from the end of the work: at 30 s, work that takes 2 s starts
            // about every 32 s.
            if (!self->cancelled) self->arm(self->interval);
        });
    }
};

RepeatingTimer::RepeatingTimer(Queue& queue, double first, double interval, std::function<void()> work)
    : state_(std::make_shared<State>()) {
    state_->queue = &queue;
    state_->interval = interval;
    state_->work = std::move(work);
    state_->arm(first);
}

void RepeatingTimer::cancel() {
    if (!state_) return;
    // A firing in progress still holds the state and reads this flag before arming again.
    state_->cancelled = true;
    state_->next.cancel();
    state_->work = nullptr;
    state_.reset();
}

}  // namespace zd::wireless
