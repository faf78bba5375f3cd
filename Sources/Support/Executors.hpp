#pragma once

#include <asio/any_io_executor.hpp>

#include <memory>
#include <string>

#include "Support/Clock.hpp"
#include "Support/Queue.hpp"

namespace zd {

// The executors a part of a program runs on, handed down from the program's Runtime (or, in tests,
// from the virtual-time runtime, where all three are the test's own executor).
struct Executors {
    // Where the program's state lives.
    asio::any_io_executor main;
    // Timers, sockets and child watchers.
    asio::any_io_executor network;
    // Blocking work: files, blocking library calls.
    asio::any_io_executor blocking;
    std::shared_ptr<Clock> clock = systemClock();
    // For a runtime driven by hand (see Queue::sync).
    Queue::Drive drive;

    // A serial queue for an object that owns sockets or timers.
    std::shared_ptr<Queue> makeQueue(std::string label) const {
        return std::make_shared<Queue>(std::move(label), network, clock, drive);
    }
    // A serial queue for an object whose work blocks.
    std::shared_ptr<Queue> makeBlockingQueue(std::string label) const {
        return std::make_shared<Queue>(std::move(label), blocking, clock, drive);
    }
};

}  // namespace zd
