#pragma once

// The application's main executor: work posted to it runs on the Qt GUI thread, in Qt's own event
// loop (no polling). The timers and sockets that work on it makes live on the program's network
// context, which the program's Runtime runs on its one network thread, so every completion is
// handed to the GUI thread. Timers for work on the GUI thread are Qt's own (the context's clock):
// the heartbeat and the adapters' timers then wake the GUI thread alone, not the network thread
// first. The model sees only asio::any_io_executor and Clock.
//
// QtRuntime puts the two together: the application's top object owns one and ends it in one order.

#include <asio/execution.hpp>
#include <asio/io_context.hpp>

#include "Support/Clock.hpp"
#include "Support/Runtime.hpp"

#include <QObject>

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace zd::controller {

class QtMainExecutor;

class QtMainContext {
public:
    // One piece of posted work, type-erased (asio's handlers are move-only).
    struct Work {
        virtual ~Work() = default;
        virtual void run() = 0;
    };
    // What an executor posts through: it stays valid after the context has gone, and then drops
    // what is posted to it.
    struct Poster;

    // On the GUI thread, once the application object exists.
    QtMainContext();
    // Closes, when that has not been done.
    ~QtMainContext();
    QtMainContext(const QtMainContext&) = delete;
    QtMainContext& operator=(const QtMainContext&) = delete;

    // The executor, whose timers and sockets live on `io` (the program's network context, which
    // outlives every use of the executor).
    QtMainExecutor executor(asio::io_context& io);
    // The system clock whose timers for work on this context's executors are Qt timers of the GUI
    // thread; work for other executors is timed as the system clock times it. Pending Qt timers go
    // with the context, their work destroyed unrun on the GUI thread.
    std::shared_ptr<Clock> clock();

    bool onMainThread() const;
    // On the GUI thread: runs the work posted so far, and says how much ran.
    std::size_t runPosted();
    // On the GUI thread, once nothing can post from elsewhere any more (the program's other threads
    // have been joined): destroys the work still posted and the pending Qt timers here, and from
    // then on work posted is destroyed where it is posted, unrun.
    void close();

private:
    class Receiver;
    class MainClock;
    std::shared_ptr<Poster> poster_;
};

struct QtMainContext::Poster {
    // From any thread. Once the context is closing the work is kept to be destroyed on the GUI
    // thread with the context; once it has gone the work is destroyed where it stands.
    void post(std::unique_ptr<Work> work);
    bool onMainThread() const { return std::this_thread::get_id() == mainThread; }
    bool closed() const { return gone.load(); }

    std::thread::id mainThread;
    std::mutex mutex;
    // Both under the mutex; the receiver is null once closing.
    Receiver* receiver = nullptr;
    std::vector<std::unique_ptr<Work>> dropped;
    std::atomic<bool> gone{false};
};

class QtMainExecutor {
public:
    QtMainExecutor(asio::io_context& io, std::shared_ptr<QtMainContext::Poster> poster, bool neverBlocking = false) noexcept
        : context_(&io), poster_(std::move(poster)), never_(neverBlocking) {}

    // Where asio makes the I/O objects of work on this executor: the network context.
    asio::execution_context& query(asio::execution::context_t) const noexcept { return *context_; }
    asio::execution::blocking_t query(asio::execution::blocking_t) const noexcept {
        return never_ ? asio::execution::blocking_t(asio::execution::blocking.never)
                      : asio::execution::blocking_t(asio::execution::blocking.possibly);
    }
    QtMainExecutor require(asio::execution::blocking_t::never_t) const noexcept { return {*context_, poster_, true}; }
    QtMainExecutor require(asio::execution::blocking_t::possibly_t) const noexcept { return {*context_, poster_, false}; }

    // Runs inline when already on the GUI thread and blocking is allowed; posts otherwise. Work for
    // a context that has gone is dropped.
    template <class F>
    void execute(F&& f) const {
        if (!never_ && poster_->onMainThread() && !poster_->closed()) {
            std::forward<F>(f)();
            return;
        }
        struct Held final : QtMainContext::Work {
            explicit Held(std::decay_t<F>&& fn) : fn(std::move(fn)) {}
            void run() override { fn(); }
            std::decay_t<F> fn;
        };
        poster_->post(std::make_unique<Held>(std::decay_t<F>(std::forward<F>(f))));
    }

    const std::shared_ptr<QtMainContext::Poster>& poster() const noexcept { return poster_; }

    friend bool operator==(const QtMainExecutor& a, const QtMainExecutor& b) noexcept {
        return a.poster_ == b.poster_ && a.never_ == b.never_;
    }
    friend bool operator!=(const QtMainExecutor& a, const QtMainExecutor& b) noexcept { return !(a == b); }

private:
    // Read only while the network context lives: by asio when it makes an object of the executor's.
    asio::io_context* context_;
    std::shared_ptr<QtMainContext::Poster> poster_;
    bool never_;
};

// The application's executors: the main executor on the GUI thread, and the program's Runtime with
// its one network thread (where the main executor's timers and sockets live too) and its pool for
// blocking work. Made on the GUI thread once the application object exists.
class QtRuntime {
public:
    explicit QtRuntime(std::size_t blockingThreads = Runtime::Options().blockingThreads);
    // Shuts down, when the owner has not.
    ~QtRuntime();
    QtRuntime(const QtRuntime&) = delete;
    QtRuntime& operator=(const QtRuntime&) = delete;

    Runtime& runtime() { return *runtime_; }
    const asio::any_io_executor& main() const { return runtime_->main(); }
    Executors executors() { return runtime_->executors(); }

    // In this order, from the GUI thread and never from the runtime's own work: the runtime's
    // shutdown (the root operation cancelled, the threads stopped and joined, the work that is ready
    // on every context, the GUI thread's included, drained), then the main context closed, so
    // that what is still posted or pending is destroyed on the GUI thread. Later calls do nothing
    // more.
    void shutdown();

private:
    QtMainContext context_;
    std::unique_ptr<Runtime> runtime_;
};

}  // namespace zd::controller
