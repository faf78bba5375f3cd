#pragma once

// How the tests wait: for a condition on the real clock (sockets, child processes, the window
// system), with one guard for every wait; and in virtual time, which moves only when a test moves
// it. Qt's event loop is waited on through QtWaits.hpp.
//
//   ASSERT_TRUE(zd::testing::waitUntil([&] { return server.requests("/feed") == 1; }));
//   ASSERT_TRUE(zd::testing::waitUntil(rt, [&] { return listener->port(); }));   // runs rt's ready work
//   ASSERT_TRUE(zd::testing::advanceUntil(rt, [&] { return !engine.isBusy(); }));

#include <chrono>
#include <functional>
#include <stdexcept>

namespace asio {
class io_context;
}

namespace zd::test {
class VirtualRuntime;
}

namespace zd::testing {

// How long a wait on the real clock may take before the test fails: long enough for a loaded
// two-core machine under the sanitizers, so no test needs a guard of its own.
inline constexpr std::chrono::milliseconds waitGuard{30'000};

// One turn of whatever does the work a wait is for (an io_context, a child's output); true when it
// did something, so the wait polls again at once.
using WaitTurn = std::function<bool()>;

// Polls done() until it holds or the guard passes, sleeping a little between polls; whether it
// holds.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds guard = waitGuard);
// The same, with turn() run between polls instead of the sleep, and the sleep only when it did
// nothing.
bool waitUntil(const std::function<bool()>& done, const WaitTurn& turn, std::chrono::milliseconds guard = waitGuard);
// The same, running the context's handlers meanwhile.
bool waitUntil(asio::io_context& io, const std::function<bool()>& done, std::chrono::milliseconds guard = waitGuard);
// The same, running the runtime's ready work meanwhile; its virtual time stands still.
bool waitUntil(zd::test::VirtualRuntime& rt, const std::function<bool()>& done,
               std::chrono::milliseconds guard = waitGuard);

// As waitUntil, for a test's helpers that cannot assert: throws WaitTimedOut, which fails the test,
// when the guard passes.
struct WaitTimedOut : std::runtime_error {
    WaitTimedOut() : std::runtime_error("the awaited condition did not hold within the guard") {}
};
void requireUntil(const std::function<bool()>& done, std::chrono::milliseconds guard = waitGuard);
void requireUntil(const std::function<bool()>& done, const WaitTurn& turn, std::chrono::milliseconds guard = waitGuard);
void requireUntil(zd::test::VirtualRuntime& rt, const std::function<bool()>& done,
                  std::chrono::milliseconds guard = waitGuard);

// Runs the runtime's ready work and fires its timers in order until done() holds, at most
// `seconds` of virtual time; whether it holds (false also when nothing is left to run).
bool advanceUntil(zd::test::VirtualRuntime& rt, const std::function<bool()>& done, double seconds = 3600);

}  // namespace zd::testing
