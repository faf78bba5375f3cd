#pragma once

// The application's main executor: work posted to it runs on the Qt GUI thread, in Qt's own event
// loop (no polling). Its context is one io_context that a background thread runs, so the sockets
// and child watchers of the model live there while every completion resumes on the GUI thread.
// Timers for work on the GUI thread are Qt's own (the context's clock): the heartbeat and the
// adapters' timers then wake the GUI thread alone, not the background thread first. The model
// sees only asio::any_io_executor and Clock.

#include <asio/execution.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "Support/Clock.hpp"

#include <QObject>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace zd::controller {

class QtMainExecutor;

class QtMainContext : public asio::io_context {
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
    // On the GUI thread: marks the poster closed, stops the background thread, then drops the work
    // still posted, so that what it holds is destroyed on the GUI thread before the io_context's
    // services go.
    ~QtMainContext();
    QtMainContext(const QtMainContext&) = delete;
    QtMainContext& operator=(const QtMainContext&) = delete;

    QtMainExecutor executor();
    // The background io_context's own executor, for work that must not run on the GUI thread.
    asio::io_context::executor_type background() { return get_executor(); }
    // The system clock whose timers for work on this context's executor are Qt timers of the GUI
    // thread; work for other executors is timed as the system clock times it. Pending Qt timers go
    // with the context, their work destroyed unrun on the GUI thread.
    std::shared_ptr<Clock> clock();

    bool onMainThread() const;

private:
    class Receiver;
    class MainClock;
    std::shared_ptr<Poster> poster_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::thread thread_;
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
    QtMainExecutor(QtMainContext& context, std::shared_ptr<QtMainContext::Poster> poster,
                   bool neverBlocking = false) noexcept
        : context_(&context), poster_(std::move(poster)), never_(neverBlocking) {}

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
    // Read only while the context lives: by asio when it makes an object of the executor's.
    QtMainContext* context_;
    std::shared_ptr<QtMainContext::Poster> poster_;
    bool never_;
};

}  // namespace zd::controller
