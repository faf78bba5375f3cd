/*
 * Checks power assertions against two back ends. With the mock login service, each sleep assertion
 * is an inhibitor lock that this process holds as an open pipe, so the tests count pipes to see
 * which are held. With a PowerState in the simulation store, requests are recorded there instead.
 * Requests return 0 or a negative error number, and the identifier they fill in is what release
 * takes.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "Platform/PowerAssertion.hpp"
#include "SimWorld/Power.hpp"
#include "SimWorld/SimStore.hpp"
#include "Support/Clock.hpp"
#include "Support/Runtime.hpp"
#include "Support/SafeFile.hpp"
#include "Tests/Fixtures/MockLogind.hpp"
#include "Tests/Fixtures/ScopedEnv.hpp"
#include "Tests/Fixtures/Waits.hpp"

namespace zd::platform {
namespace {

using PowerAssertion::Kind;
using zd::testing::MockLogind;

// The descriptors of this process that are pipes (the inhibitor locks the mock hands out).
std::set<std::string> pipes() {
    // Each entry joins the descriptor number and the pipe's identity, such as "7 pipe:[4711]", so
    // another pipe reusing number 7 would not compare equal.
    std::set<std::string> out;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
        // A descriptor can close between the listing and the reading of its link; the error code
        // lets that entry be skipped instead of throwing.
        std::error_code e;
        const auto target = std::filesystem::read_symlink(fd.path(), e).string();
        if (!e && target.rfind("pipe:", 0) == 0) out.insert(fd.path().filename().string() + " " + target);
    }
    return out;
}

class PowerAssertionTest : public ::testing::Test {
protected:
    PowerAssertionTest() { sim::registerBuiltInServices(); }
    files::TemporaryDirectory folder = files::TemporaryDirectory::create("zd-power-test-");
    zd::testing::ScopedEnv simEnv{"ZENDRIFT_SIM_ROOT", (folder.path() / "sim").c_str()};
    // Without a display, declaring user activity gives the same result on a desktop and on a build
    // machine.
    zd::testing::ScopedEnv noDisplay{"DISPLAY", nullptr};
    sim::SimStore store{folder.path() / "sim"};
};

TEST_F(PowerAssertionTest, InhibitorLocksAreHeldUntilReleasedOrTheirTimeOut) {
    MockLogind logind;
    if (logind.unavailable()) GTEST_SKIP() << MockLogind::whyUnavailable;
    ASSERT_TRUE(logind.running());
    // Taken once the mock is running, since the process may hold other pipes by now; only the
    // difference counts.
    const auto before = pipes();
    std::uint32_t display = 0, system = 0, activity = 0;
    Runtime runtime;
    // 30 s outlasts the test, so this lock ends by release; the 0.3 s one below ends by itself.
    EXPECT_EQ(PowerAssertion::create(Kind::preventIdleDisplaySleep, "Zendrift", "test", 30, display, runtime.network()),
              0);
    EXPECT_EQ(PowerAssertion::create(Kind::preventIdleSystemSleep, "Zendrift", "test", 0.3, system, runtime.network()),
              0);
    EXPECT_EQ(PowerAssertion::declareUserActivity("Zendrift", activity), 0);  // no X display: nothing to do
    // Two more pipes for three requests: the activity holds no lock.
    EXPECT_EQ(pipes().size(), before.size() + 2);

    // The short one lapses by its own timer.
    zd::testing::waitUntil([&] { return pipes().size() == before.size() + 1; });
    EXPECT_EQ(pipes().size(), before.size() + 1);
    // The lapse has already removed this identifier, so releasing it finds nothing.
    EXPECT_EQ(PowerAssertion::release(system), -ENOENT);
    EXPECT_EQ(PowerAssertion::release(display), 0);
    EXPECT_EQ(PowerAssertion::release(activity), 0);
    // Compares the sets, not only their sizes: exactly the earlier pipes must be left.
    EXPECT_EQ(pipes(), before);
    runtime.shutdown();
}

TEST_F(PowerAssertionTest, WithoutLogindTheRequestFailsWithItsErrno) {
    zd::testing::ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (folder.path() / "none").string()).c_str());
    std::uint32_t id = 0;
    const auto code = PowerAssertion::create(Kind::preventIdleSystemSleep, "Zendrift", "test", 5, id, {});
    EXPECT_LT(code, 0);
    // A bare -1 would also be below zero; ruling it out asks for a telling error number.
    EXPECT_NE(code, -1);
}

TEST_F(PowerAssertionTest, TheSimulatedPowerServiceRecordsAndFailsAChosenKind) {
    store.put(sim::PowerState{});
    std::uint32_t a = 0, b = 0;
    // Read as of the moment before the requests: the short one may lapse while a loaded machine
    // gets to the reading.
    const double asked = systemClock()->uptime();
    EXPECT_EQ(PowerAssertion::create(Kind::preventIdleDisplaySleep, "Zendrift unlock display", "x", 0, a, {}), 0);
    EXPECT_EQ(PowerAssertion::declareUserActivity("Zendrift show unlock display", b), 0);
    auto held = store.get<sim::PowerState>().held(asked);
    ASSERT_EQ(held.size(), 2u);
    EXPECT_EQ(held[0].kind, "idle");
    // The request was made at or after asked and before now, so the two bounds pin a time out of 0
    // to 0.1 s on a slow machine too. Asked at 100.00 and requested at 100.02, it expires at
    // 100.12: 0.12 after asked, and no more than 0.1 from any later reading.
    EXPECT_GE(*held[0].expires - asked, 0.1);  // at least 0.1 s
    EXPECT_LE(*held[0].expires - systemClock()->uptime(), 0.1);
    EXPECT_EQ(held[1].kind, "activity");
    EXPECT_EQ(PowerAssertion::release(b), 0);
    EXPECT_EQ(PowerAssertion::release(b), -ENOENT);

    // Only the named kind fails, and the chosen code must come back from create unchanged.
    store.modify<sim::PowerState>([](sim::PowerState& s) {
        s.failing = "sleep";
        s.failCode = -13;
    });
    std::uint32_t c = 0;
    EXPECT_EQ(PowerAssertion::create(Kind::preventIdleSystemSleep, "Zendrift", "x", 5, c, {}), -13);
}

}  // namespace
}  // namespace zd::platform
