/*
 * Runs asio work on a simulated clock, so that time passes only when timers fire or advance is
 * called. VirtualClock keeps its timers ordered by due time; fireNext takes the earliest, moves
 * the clock to it and posts its work to its executor. VirtualRuntime polls the io_context on the
 * calling thread and alternates that with firing, until nothing is ready or the target time is
 * reached. A mutex guards the clock's state, and timer handles reach that state through a weak
 * pointer.
 */
#include "Support/VirtualRuntime.hpp"

#include <asio/post.hpp>

#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>

namespace zd::test {

using std::chrono::nanoseconds;

struct VirtualClock::State {
    struct Key {
        nanoseconds due;
        // Keeps keys unique and lets timers with the same due time fire in the order they were
        // scheduled.
        std::uint64_t sequence;
        friend auto operator<=>(const Key&, const Key&) = default;
    };
    struct Entry {
        asio::any_io_executor executor;
        std::function<void()> work;
        std::shared_ptr<std::atomic<bool>> cancelled;
    };

    mutable std::mutex mutex;
    nanoseconds now{std::chrono::seconds(1000)};
    // Wall time is this offset plus now, so setWall changes only the offset and leaves uptime and
    // pending timers alone.
    double wallAtZero = 800'000'000.0 - 1000.0;  // wall time 2026-05-08 at the start
    std::uint64_t nextSequence = 0;
    std::map<Key, Entry> timers;
};

namespace {

struct VirtualTimerControl final : TimerHandle::Control {
    std::function<void()> forget;
    std::shared_ptr<std::atomic<bool>> cancelled;

    void cancel() override {
        *cancelled = true;
        // Removing the entry is not enough once fireNext has posted the work; the flag set before
        // stops that work when it comes to run. Erasing a key that is already gone does nothing.
        forget();
    }
};

}  // namespace

VirtualClock::VirtualClock() : state_(std::make_shared<State>()) {}

double VirtualClock::uptime() const {
    std::lock_guard lock(state_->mutex);
    return static_cast<double>(state_->now.count()) / 1e9;
}

std::chrono::nanoseconds VirtualClock::uptimeNanoseconds() const {
    std::lock_guard lock(state_->mutex);
    return state_->now;
}

Date VirtualClock::wall() const {
    std::lock_guard lock(state_->mutex);
    return Date{state_->wallAtZero + static_cast<double>(state_->now.count()) / 1e9};
}

void VirtualClock::setWall(Date date) {
    std::lock_guard lock(state_->mutex);
    state_->wallAtZero = date.sinceReference - static_cast<double>(state_->now.count()) / 1e9;
}

TimerHandle VirtualClock::schedule(asio::any_io_executor executor, nanoseconds delay, std::function<void()> work) {
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    State::Key key;
    {
        std::lock_guard lock(state_->mutex);
        // A negative delay counts as zero, so no timer is due before the present.
        key = State::Key{state_->now + std::max(delay, nanoseconds(0)), state_->nextSequence++};
        state_->timers.emplace(key, State::Entry{std::move(executor), std::move(work), cancelled});
    }
    auto control = std::make_shared<VirtualTimerControl>();
    control->cancelled = cancelled;
    // A cancelled timer leaves the queue at once, so it never draws the clock forward.
    std::weak_ptr<State> weak = state_;
    control->forget = [weak, key] {
        if (auto state = weak.lock()) {
            std::lock_guard lock(state->mutex);
            state->timers.erase(key);
        }
    };
    return TimerHandle(control);
}

std::size_t VirtualClock::pendingTimers() const {
    std::lock_guard lock(state_->mutex);
    return state_->timers.size();
}

std::optional<nanoseconds> VirtualClock::nextDue() const {
    std::lock_guard lock(state_->mutex);
    if (state_->timers.empty()) return std::nullopt;
    return state_->timers.begin()->first.due;
}

bool VirtualClock::fireNext(nanoseconds limit) {
    State::Entry entry;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->timers.empty()) return false;
        auto first = state_->timers.begin();
        if (first->first.due > limit) return false;
        // A timer may be due earlier than now after moveTo, and the clock must not run backwards.
        state_->now = std::max(state_->now, first->first.due);
        entry = std::move(first->second);
        state_->timers.erase(first);
    }
    // The work is only queued here, outside the lock, and runs when its executor is next polled.
    asio::post(entry.executor, [work = std::move(entry.work), cancelled = std::move(entry.cancelled)] {
        if (!*cancelled) work();
    });
    return true;
}

void VirtualClock::discardTimers() {
    // Declared outside the locked block so that the entries are destroyed after the unlock.
    // Destroying their work may cancel another timer, which locks the same mutex.
    std::map<State::Key, State::Entry> dropped;
    {
        std::lock_guard lock(state_->mutex);
        dropped.swap(state_->timers);
    }
}

void VirtualClock::moveTo(nanoseconds to) {
    std::lock_guard lock(state_->mutex);
    state_->now = std::max(state_->now, to);
}

VirtualRuntime::VirtualRuntime() : clock_(std::make_shared<VirtualClock>()), io_(1) {}

VirtualRuntime::~VirtualRuntime() {
    // Timers first: their work may hold objects that live on the io_context.
    clock_->discardTimers();
}

std::shared_ptr<Queue> VirtualRuntime::makeQueue(std::string label) {
    return executors().makeQueue(std::move(label));
}

Executors VirtualRuntime::executors() {
    auto drive = [this] {
        // An io_context that has run out of work stays stopped, and polling it would run nothing
        // until it is restarted.
        io_.restart();
        return io_.poll_one();
    };
    return Executors{io_.get_executor(), io_.get_executor(), io_.get_executor(), clock_, drive};
}

std::size_t VirtualRuntime::runReady() {
    std::size_t total = 0;
    for (;;) {
        std::size_t ran = 0;
        io_.restart();
        ran += io_.poll();
        // Timers due now are ready too.
        while (clock_->fireNext(clock_->uptimeNanoseconds())) ++ran;
        // Firing a timer only posts its work, so a round that fired one is followed by another
        // that polls it. Work that keeps rescheduling itself without delay keeps this loop going.
        if (ran == 0) return total;
        total += ran;
    }
}

void VirtualRuntime::advance(double seconds) {
    // The target is fixed before any work runs. From 1000 s, advance(5) aims at 1005: a timer at
    // 1002 whose work schedules another 2 s later makes that one fire at 1004, still within the
    // call.
    const auto target = clock_->uptimeNanoseconds() + durationFromSeconds(seconds);
    runReady();
    while (clock_->fireNext(target)) runReady();
    // The last timer may have left the clock short of the target, at 1004 in that example.
    clock_->moveTo(target);
    runReady();
}

void VirtualRuntime::stalled() {
    throw std::logic_error("the coroutine waits for something that no timer will bring");
}

}  // namespace zd::test
