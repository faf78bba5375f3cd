/*
 * Drives a sleep watcher against a mock logind and checks when its delay lock is held, let go and
 * taken again. Announcements made by the mock reach the two handlers through the io_context, so
 * each step calls prepareForSleep and then waits on that context until the expected handler has
 * been recorded. A second case points the system bus address at a missing socket and expects no
 * watcher.
 */
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "Platform/SleepWatcher.hpp"
#include "Tests/Fixtures/MockLogind.hpp"
#include "Tests/Fixtures/ScopedEnv.hpp"
#include "Tests/Fixtures/Waits.hpp"

namespace zd::platform {
namespace {

using zd::testing::MockLogind;

TEST(SleepWatcher, TheSleepHandlerRunsWhileTheDelayLockIsHeldAndTheLockReturnsOnWake) {
    MockLogind logind;
    if (logind.unavailable()) GTEST_SKIP() << MockLogind::whyUnavailable;
    ASSERT_TRUE(logind.running());
    asio::io_context io;
    std::vector<std::string> heard;
    std::vector<int> locksDuringSleepHandler;
    auto watcher = SleepWatcher::logind(
        io.get_executor(),
        [&] {
            heard.push_back("sleep");
            // Counted inside the handler because the lock goes soon after it; a count taken after
            // the wait could already be 0.
            locksDuringSleepHandler.push_back(logind.delayLocks());
        },
        [&] { heard.push_back("wake"); });
    ASSERT_TRUE(watcher);
    EXPECT_TRUE(watcher->holdsDelayLock());
    EXPECT_EQ(logind.delayLocks(), 1);

    logind.prepareForSleep(true);
    ASSERT_TRUE(zd::testing::waitUntil(io, [&] { return heard.size() == 1; }));
    EXPECT_EQ(locksDuringSleepHandler, std::vector<int>{1});
    EXPECT_FALSE(watcher->holdsDelayLock());
    // The mock's count is polled since it may lag behind the watcher's own flag.
    EXPECT_TRUE(zd::testing::waitUntil(io, [&] { return logind.delayLocks() == 0; }));

    // A second announcement while asleep: the handler runs again, with no lock left to let go.
    logind.prepareForSleep(true);
    ASSERT_TRUE(zd::testing::waitUntil(io, [&] { return heard.size() == 2; }));

    logind.prepareForSleep(false);
    ASSERT_TRUE(zd::testing::waitUntil(io, [&] { return heard.size() == 3; }));
    EXPECT_EQ(heard, (std::vector<std::string>{"sleep", "sleep", "wake"}));
    EXPECT_TRUE(watcher->holdsDelayLock());
    EXPECT_EQ(logind.delayLocks(), 1);

    // Destroying the watcher must also give back the lock regained on wake.
    watcher.reset();
    EXPECT_TRUE(zd::testing::waitUntil(io, [&] { return logind.delayLocks() == 0; }));
}

TEST(SleepWatcher, WithoutABusThereIsNoWatcher) {
    zd::testing::ScopedEnv bus{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus"};
    asio::io_context io;
    EXPECT_FALSE(SleepWatcher::logind(io.get_executor(), [] {}, [] {}));
}

}  // namespace
}  // namespace zd::platform
