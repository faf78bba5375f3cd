#include "Support/Queue.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <variant>
#include <vector>

#include "Support/Error.hpp"

namespace zd {

struct Queue::Strand {
    std::variant<asio::strand<asio::io_context::executor_type>, asio::strand<asio::any_io_executor>> v;

    asio::any_io_executor executor() const {
        return std::visit([](const auto& s) { return asio::any_io_executor(s); }, v);
    }
    bool runningInThisThread() const {
        return std::visit([](const auto& s) { return s.running_in_this_thread(); }, v);
    }
    template <class F>
    void post(F&& work) const {
        std::visit([&](const auto& s) { asio::post(s, std::forward<F>(work)); }, v);
    }
};

struct Queue::OwnThread {
    asio::io_context io{1};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keepRunning{io.get_executor()};
    std::thread thread{[this] { io.run(); }};
};

// The pending works of a queue on the system clock, by due time, under one timer of the queue's
// executor that waits for the earliest of them: scheduling and cancelling a work touch only the
// list (the timer only when the earliest one changes or none is left), where a timer of its own
// for each would be made, armed in the reactor and cancelled by a turn there, every time.
struct Queue::Timers : std::enable_shared_from_this<Queue::Timers> {
    using Time = std::chrono::steady_clock::time_point;
    struct Entry;
    using List = std::multimap<Time, std::shared_ptr<Entry>>;

    struct Entry final : TimerHandle::Control {
        std::weak_ptr<Timers> owner;
        std::atomic<bool> cancelled{false};
        // Under the owner's lock while listed; then only the turn that runs it.
        std::function<void()> work;
        List::iterator at;
        bool listed = false;

        void cancel() override {
            cancelled = true;
            if (auto timers = owner.lock()) timers->remove(*this);
        }
    };

    Timers(asio::any_io_executor executor, Strand strand) : strand(std::move(strand)), timer(std::move(executor)) {}

    Strand strand;
    std::mutex lock;
    List pending;
    // When the timer is set to fire; max while it waits for nothing.
    Time armedFor = Time::max();
    asio::steady_timer timer;  // on the strand

    TimerHandle add(std::chrono::nanoseconds delay, std::function<void()> work) {
        auto entry = std::make_shared<Entry>();
        entry->owner = weak_from_this();
        entry->work = std::move(work);
        const Time due = std::chrono::steady_clock::now() + delay;
        bool rearm = false;
        {
            std::lock_guard guard(lock);
            entry->at = pending.emplace(due, entry);
            entry->listed = true;
            if (due < armedFor) {
                armedFor = due;
                rearm = true;
            }
        }
        if (rearm) onStrand([](Timers& t) { t.arm(); });
        return TimerHandle(entry);
    }

    void remove(Entry& entry) {
        std::function<void()> dropped;
        bool idle = false;
        {
            std::lock_guard guard(lock);
            if (!entry.listed) return;
            pending.erase(entry.at);
            entry.listed = false;
            dropped = std::move(entry.work);
            // With nothing left to wait for, the timer holds no work of the executor either.
            if (pending.empty() && armedFor != Time::max()) {
                armedFor = Time::max();
                idle = true;
            }
        }
        if (idle) onStrand([](Timers& t) { t.arm(); });
    }

    // Now when the caller runs on the strand, else in a turn there.
    template <class F>
    void onStrand(F f) {
        if (strand.runningInThisThread()) {
            f(*this);
        } else {
            strand.post([self = shared_from_this(), f] { f(*self); });
        }
    }

    // Sets the timer to what the list is due for now; on the strand.
    void arm() {
        Time due;
        {
            std::lock_guard guard(lock);
            due = pending.empty() ? Time::max() : pending.begin()->first;
            armedFor = due;
        }
        if (due == Time::max()) {
            timer.cancel();
            return;
        }
        timer.expires_at(due);
        timer.async_wait([self = shared_from_this()](const std::error_code& e) {
            if (!e) self->fire();
        });
    }

    void fire() {
        std::vector<std::shared_ptr<Entry>> due;
        {
            std::lock_guard guard(lock);
            const Time now = std::chrono::steady_clock::now();
            while (!pending.empty() && pending.begin()->first <= now) {
                auto entry = std::move(pending.begin()->second);
                pending.erase(pending.begin());
                entry->listed = false;
                due.push_back(std::move(entry));
            }
            armedFor = Time::max();
        }
        arm();
        for (auto& entry : due) {
            auto work = std::move(entry->work);
            if (!entry->cancelled && work) work();
        }
    }
};

std::unique_ptr<Queue::Strand> Queue::makeStrand(const asio::any_io_executor& executor) {
    if (const auto* context = executorTarget<asio::io_context::executor_type>(executor))
        return std::make_unique<Strand>(Strand{asio::make_strand(*context)});
    return std::make_unique<Strand>(Strand{asio::make_strand(executor)});
}

Queue::Queue(std::string label, asio::any_io_executor executor, std::shared_ptr<Clock> clock, Drive drive)
    : label_(std::make_shared<const std::string>(std::move(label))),
      clock_(std::move(clock)),
      strand_(makeStrand(executor)),
      executor_(strand_->executor()),
      drive_(std::move(drive)) {
    if (clock_ == systemClock()) timers_ = std::make_shared<Timers>(executor_, *strand_);
}

Queue::Queue(std::string label, std::shared_ptr<Clock> clock)
    : label_(std::make_shared<const std::string>(std::move(label))),
      clock_(std::move(clock)),
      own_(std::make_unique<OwnThread>()),
      strand_(std::make_unique<Strand>(Strand{asio::make_strand(own_->io.get_executor())})),
      executor_(strand_->executor()) {
    if (clock_ == systemClock()) timers_ = std::make_shared<Timers>(executor_, *strand_);
}

bool Queue::isCurrent() const {
    return strand_->runningInThisThread();
}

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
            std::fprintf(stderr, "queue %s: %s\n", label->c_str(), e.what());
            ZD_PRECONDITION(false, "work on a queue let an exception escape");
        }
    };
}

void Queue::async(std::function<void()> work) {
    strand_->post(guarded(std::move(work)));
}

TimerHandle Queue::after(double seconds, std::function<void()> work) {
    if (timers_) return timers_->add(durationFromSeconds(seconds), guarded(std::move(work)));
    return clock_->schedule(executor_, durationFromSeconds(seconds), guarded(std::move(work)));
}

namespace {

// True when the calling thread is running work of the executor's context, where waiting for other
// work of that context could wait for ever.
bool runningInContextOf(const asio::any_io_executor& executor) {
    const auto* context = executorTarget<asio::io_context::executor_type>(executor);
    return context && context->running_in_this_thread();
}
bool runningInContextOf(const asio::io_context::executor_type& executor) {
    return executor.running_in_this_thread();
}

}  // namespace

void Queue::runElsewhereAndWait(const std::function<void()>& work) {
    std::promise<void> done;
    auto finished = done.get_future();
    strand_->post([&work, &done] {
        work();
        done.set_value();
    });
    if (!drive_) {
        ZD_PRECONDITION(!std::visit([](const auto& s) { return runningInContextOf(s.get_inner_executor()); }, strand_->v),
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
