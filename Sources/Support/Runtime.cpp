/*
 * Runs a network context on one thread and a blocking pool on one or more, beside a main executor
 * that is either an owned context or one the program supplies. Queues made here are strands over
 * the first two. Shutdown stops and joins the threads, then finishes ready work on the calling
 * thread; the destructor does this first and then drops what is still pending.
 */
#include "Support/Runtime.hpp"

#include "Support/Error.hpp"

namespace zd {

namespace {

std::size_t poolSize(const Runtime::Options& options) {
    return std::max<std::size_t>(options.blockingThreads, 1);
}

}  // namespace

Runtime::Runtime(Options options)
    : clock_(std::move(options.clock)),
      root_(clock_),
      blocking_(static_cast<int>(poolSize(options))),
      ownMain_(std::make_unique<Context>(1)),
      main_(ownMain_->get_executor()) {
    pollMain_ = [main = ownMain_.get()] {
        // A poll that runs out of work leaves the context stopped, and without a restart the next
        // one would run nothing.
        main->restart();
        return main->poll();
    };
    start(poolSize(options));
}

Runtime::Runtime(const MakeMain& makeMain, Options options)
    : clock_(std::move(options.clock)),
      pollMain_(std::move(options.pollMain)),
      root_(clock_),
      blocking_(static_cast<int>(poolSize(options))),
      main_(makeMain(network_)) {
    ZD_PRECONDITION(main_ != asio::any_io_executor(), "a runtime needs its program's main executor");
    start(poolSize(options));
}

void Runtime::start(std::size_t blockingThreads) {
    ZD_PRECONDITION(clock_ != nullptr, "a runtime needs a clock");
    // Without these guards in place first, run() would return at once on an idle context and end
    // its thread.
    networkWork_.emplace(network_.get_executor());
    blockingWork_.emplace(blocking_.get_executor());
    threads_.emplace_back([this] { network_.run(); });
    for (std::size_t i = 0; i < blockingThreads; ++i) threads_.emplace_back([this] { blocking_.run(); });
}

Runtime::~Runtime() {
    shutdown();
    // Every context's pending work goes before any context does: work of one may hold a queue,
    // and so a strand, of another.
    network_.dropPending();
    blocking_.dropPending();
    if (ownMain_) ownMain_->dropPending();
}

asio::io_context& Runtime::mainContext() {
    ZD_PRECONDITION(ownMain_ != nullptr, "this runtime runs on its program's own main executor");
    return *ownMain_;
}

std::shared_ptr<Queue> Runtime::makeQueue(std::string label) {
    return std::make_shared<Queue>(std::move(label), network(), clock_);
}

std::shared_ptr<Queue> Runtime::makeBlockingQueue(std::string label) {
    return std::make_shared<Queue>(std::move(label), blocking(), clock_);
}

std::size_t Runtime::pollReady() {
    std::size_t ran = 0;
    network_.restart();
    ran += network_.poll();
    blocking_.restart();
    ran += blocking_.poll();
    if (pollMain_) ran += pollMain_();
    return ran;
}

void Runtime::shutdown() {
    if (shutDown_) return;
    ZD_PRECONDITION(
        !network_.get_executor().running_in_this_thread() && !blocking_.get_executor().running_in_this_thread(),
        "a runtime is shut down by its owner, never from its own work");
    shutDown_ = true;
    root_.cancel();
    networkWork_.reset();
    blockingWork_.reset();
    network_.stop();
    blocking_.stop();
    for (auto& thread : threads_) thread.join();
    threads_.clear();
    // Work may post more work to another context, so passes repeat until one runs nothing; timers
    // not yet due are not waited for.
    while (pollReady() > 0) {
    }
}

}  // namespace zd
