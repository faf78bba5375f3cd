/*
 * Polls a condition until it holds or a deadline passes. The real-clock waits all end in the
 * overload that takes a turn, given an empty turn, a short run of an io_context or the runtime's
 * ready work, and requireUntil turns a false result into an exception. advanceUntil leaves the
 * real clock alone: it alternates ready work with the next virtual timer.
 */
#include "Tests/Fixtures/Waits.hpp"

#include <asio/io_context.hpp>

#include <thread>

#include "Support/VirtualRuntime.hpp"

namespace zd::testing {

namespace {
constexpr auto pollPause = std::chrono::milliseconds(2);
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds guard) {
    return waitUntil(done, WaitTurn{}, guard);
}

bool waitUntil(const std::function<bool()>& done, const WaitTurn& turn, std::chrono::milliseconds guard) {
    const auto end = std::chrono::steady_clock::now() + guard;
    while (!done()) {
        // One last look, since the condition may have come true after the loop tested it.
        if (std::chrono::steady_clock::now() > end) return done();
        if (!turn || !turn()) std::this_thread::sleep_for(pollPause);
    }
    return true;
}

bool waitUntil(asio::io_context& io, const std::function<bool()>& done, std::chrono::milliseconds guard) {
    return waitUntil(
        done,
        [&io] {
            // A context that ran out of work stays stopped, and run_for would then return at once
            // without running handlers.
            io.restart();
            return io.run_for(std::chrono::milliseconds(10)) > 0;
        },
        guard);
}

bool waitUntil(zd::test::VirtualRuntime& rt, const std::function<bool()>& done, std::chrono::milliseconds guard) {
    return waitUntil(done, [&rt] { return rt.runReady() > 0; }, guard);
}

void requireUntil(const std::function<bool()>& done, std::chrono::milliseconds guard) {
    if (!waitUntil(done, guard)) throw WaitTimedOut();
}

void requireUntil(const std::function<bool()>& done, const WaitTurn& turn, std::chrono::milliseconds guard) {
    if (!waitUntil(done, turn, guard)) throw WaitTimedOut();
}

void requireUntil(zd::test::VirtualRuntime& rt, const std::function<bool()>& done, std::chrono::milliseconds guard) {
    if (!waitUntil(rt, done, guard)) throw WaitTimedOut();
}

bool advanceUntil(zd::test::VirtualRuntime& rt, const std::function<bool()>& done, double seconds) {
    // With seconds = 0.5 the limit lies 500,000,000 ns past the clock's present uptime.
    const auto limit = rt.clock()->uptimeNanoseconds() + std::chrono::nanoseconds(static_cast<std::int64_t>(seconds * 1e9));
    rt.runReady();
    while (!done()) {
        if (!rt.clock()->fireNext(limit)) return false;
        rt.runReady();
    }
    return true;
}

}  // namespace zd::testing
