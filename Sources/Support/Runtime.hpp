#pragma once

// The executors of one program, owned by its top-level object and ended by it in one explicit,
// ordered shutdown. The main executor is the program's own (an io_context it runs, or Qt's event
// loop); beside it the runtime runs one network context on one thread, where timers, sockets and
// child watchers live, and one pool of threads for blocking work (file I/O, blocking library
// calls). A serial queue is a strand of one of the two; no other object owns a thread.
//
//     zd::Runtime runtime;    // the top object's first member, so that it goes last
//     auto queue = runtime.makeQueue("studio.halvek.zendrift.example");
//     ... runtime.mainContext().run() until the program ends ...
//     service->stop();        // stop accepting work
//     runtime.shutdown();     // cancel, drain, join
//
// Everything that holds a queue or an I/O object of the runtime goes before the runtime does;
// what is still pending then is dropped with it.

#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "Support/Clock.hpp"
#include "Support/Executors.hpp"
#include "Support/Op.hpp"
#include "Support/Queue.hpp"

namespace zd {

class Runtime {
public:
    struct Options {
        std::shared_ptr<Clock> clock = systemClock();
        // Threads of the pool for blocking work.
        std::size_t blockingThreads = 2;
        // Runs the main executor's ready work without blocking and says how much ran; the shutdown
        // drains the main executor with it. Absent when the main executor is drained elsewhere.
        std::function<std::size_t()> pollMain;
    };

    // Starts the network thread and the pool. The main executor is an io_context of the runtime's
    // own, which the program runs on its main thread (mainContext()); pollMain is not used.
    explicit Runtime(Options options);
    Runtime() : Runtime(Options()) {}
    // With the program's own main executor (Qt's event loop, say), made once the network context
    // exists: the timers and sockets of the work on the main executor live there, on the network
    // thread, and only their completions run on the main executor.
    using MakeMain = std::function<asio::any_io_executor(asio::io_context& network)>;
    Runtime(const MakeMain& makeMain, Options options);
    // With a main executor of the program's whose I/O objects live elsewhere (a test's own context).
    Runtime(asio::any_io_executor main, Options options)
        : Runtime([main](asio::io_context&) { return main; }, std::move(options)) {}
    // Shuts down when the owner has not (only an owner that unwinds gets here without shutdown()),
    // then drops the work still pending on the runtime's contexts.
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    const asio::any_io_executor& main() const { return main_; }
    // The runtime's own main context; only when it was made without a main executor.
    asio::io_context& mainContext();
    asio::any_io_executor network() { return network_.get_executor(); }
    asio::io_context& networkContext() { return network_; }
    asio::any_io_executor blocking() { return blocking_.get_executor(); }
    const std::shared_ptr<Clock>& clock() const { return clock_; }

    Executors executors() { return Executors{main_, network(), blocking(), clock_, {}}; }

    // A serial queue of the network context, for an object that owns sockets or timers.
    std::shared_ptr<Queue> makeQueue(std::string label);
    // A serial queue of the pool, for an object whose work blocks (files, blocking calls).
    std::shared_ptr<Queue> makeBlockingQueue(std::string label);

    // The program's root operation: the shutdown cancels it, and with it every operation derived
    // from it.
    Op op() const { return root_; }

    // In this order: cancels the root operation; stops the threads once the work they are running
    // has returned; then runs, on the calling thread, whatever work is ready on the network
    // context, the pool and the main executor, until none is left (the completions the
    // cancellations bring included). Work that waits for a timer or a socket never runs: it is
    // dropped with the contexts. Called once, from the main thread, never from the runtime's own
    // work; later calls do nothing.
    void shutdown();
    bool isShutDown() const { return shutDown_; }

private:
    // An io_context whose pending work can be dropped before any of the contexts goes, since the
    // work of one may hold queues of another.
    class Context final : public asio::io_context {
    public:
        using asio::io_context::io_context;
        void dropPending() { shutdown(); }
    };

    void start(std::size_t blockingThreads);
    std::size_t pollReady();

    std::shared_ptr<Clock> clock_;
    std::function<std::size_t()> pollMain_;
    Op root_;
    Context network_{1};
    Context blocking_;
    std::unique_ptr<Context> ownMain_;
    asio::any_io_executor main_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> networkWork_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> blockingWork_;
    std::vector<std::thread> threads_;
    bool shutDown_ = false;
};

}  // namespace zd
