// The unlock-screen backend: the wake lease (in virtual time, and on the mock logind), and the
// observation, connection and recovery through the real agent over the simulated display world.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "ControllerCore/Model/Failure.hpp"
#include "ControllerCore/Recovery/UnlockDisplayRecovery.hpp"
#include "SimWorld/DisplayWorld.hpp"
#include "SimWorld/Power.hpp"
#include "SimWorld/Session.hpp"
#include "Support/Runtime.hpp"
#include "Support/Text.hpp"
#include "Support/VirtualRuntime.hpp"
#include "Tests/ControllerCore/AsyncOutcome.hpp"
#include "Tests/Fixtures/Configurations.hpp"
#include "Tests/Fixtures/MockLogind.hpp"
#include "Tests/ZendriftController/Harness.hpp"
#include "ZendriftController/Model/NativeBackend/DisplayWakeLease.hpp"
#include "Tests/Fixtures/Waits.hpp"

namespace zd::controller {
namespace {

using core::LinkState;
using platform::PowerAssertion::Kind;
using testing::Lines;

// A power manager that hands out numbers and can fail one request.
struct FakePower {
    std::vector<std::string> calls;
    // Numbers handed out and not yet released; a lease that lets go of everything leaves this
    // empty.
    std::set<std::uint32_t> held;
    std::uint32_t next = 100;
    std::optional<std::size_t> failAt;  // the index of the request that fails
    std::size_t requests = 0;

    // The three functions hold a pointer to this object, so it has to outlive every lease made
    // from the manager. The tests declare it before the lease for that reason.
    PowerManager manager() {
        PowerManager p;
        p.create = [this](Kind kind, std::string_view name, std::string_view, double t, std::uint32_t& id) {
            // std::to_string writes six decimals, which is why a limit of 60 appears as
            // "60.000000" in the expected calls.
            return take(std::string(kind == Kind::preventIdleDisplaySleep ? "display " : "system ") + std::string(name) +
                            " " + std::to_string(t),
                        id);
        };
        p.declareUserActivity = [this](std::string_view name, std::uint32_t& id) {
            return take("activity " + std::string(name), id);
        };
        p.release = [this](std::uint32_t id) {
            // The call is recorded even for an unknown number, and such a release answers -2, so a
            // double release shows up in the list of calls and in the result.
            calls.push_back("release " + std::to_string(id));
            return held.erase(id) ? 0 : -2;
        };
        return p;
    }
    // Records the call first, then decides. With failAt at 1 the request with index 0 gets number
    // 100, and the next one returns the error with the caller's number untouched and nothing held.
    // An empty failAt equals no index, so no request fails.
    std::int32_t take(std::string call, std::uint32_t& id) {
        calls.push_back(std::move(call));
        if (failAt == requests++) return -536870201;
        id = next++;
        held.insert(id);
        return 0;
    }
};

TEST(DisplayWakeLease, TakesThreeAssertionsOnceAndReleasesThemTogether) {
    zd::test::VirtualRuntime rt;
    FakePower power;
    testing::JournalLines journal;
    DisplayWakeLease lease(power.manager(), journal.sink(), rt.clock());

    // The asked 120 s are cut to 60, as the recorded calls and the journal show. The user activity
    // is recorded without a time, since that request takes none.
    lease.begin(120);
    EXPECT_EQ(lease.assertions(), (std::vector<std::uint32_t>{100, 101, 102}));
    EXPECT_EQ(power.calls, (std::vector<std::string>{"display Zendrift unlock display 60.000000",
                                                     "system Zendrift unlock display 60.000000",
                                                     "activity Zendrift show unlock display"}));
    lease.begin(5);  // a live lease is left as it is
    EXPECT_EQ(power.calls.size(), 3u);
    EXPECT_EQ(journal.all(), (Lines{{"unlockDisplay.power.begin", "max 60.0s"}}));

    lease.end();
    EXPECT_TRUE(lease.assertions().empty());
    EXPECT_TRUE(power.held.empty());
    // A second end finds nothing to release and writes no second journal line.
    lease.end();
    EXPECT_EQ(journal.all(), (Lines{{"unlockDisplay.power.begin", "max 60.0s"}, {"unlockDisplay.power.end", ""}}));

    journal.clear();
    // Zero is raised to the lower limit of 0.1 s, so a lease is still taken.
    lease.begin(0);
    EXPECT_EQ(journal.all(), (Lines{{"unlockDisplay.power.begin", "max 0.1s"}}));
    // Needed before the next begin: the virtual clock has not moved, so the 0.1 s lease is still
    // live and another begin would leave it as it is.
    lease.end();
    journal.clear();
    lease.begin(12.5);
    EXPECT_EQ(journal.all(), (Lines{{"unlockDisplay.power.begin", "max 12.5s"}}));
}

TEST(DisplayWakeLease, AFailedRequestReleasesWhatWasTaken) {
    zd::test::VirtualRuntime rt;
    // Index 1 fails the second request and index 2 the third, so one or two numbers are already
    // held when the error comes and have to be given back.
    for (std::size_t failing : {1u, 2u}) {
        FakePower power;
        power.failAt = failing;
        testing::JournalLines journal;
        DisplayWakeLease lease(power.manager(), journal.sink(), rt.clock());
        try {
            lease.begin(30);
            ADD_FAILURE() << "the lease was taken";
        } catch (const core::ControllerFailure& f) {
            EXPECT_EQ(f.codeText(), "DISPLAY_WAKE_FAILED");
            EXPECT_EQ(f.message(), "无法唤醒 Mac 显示（-536870201）");
            EXPECT_EQ(f.remedy(), "用 Mac 原机键鼠唤醒后重试。");
        }
        EXPECT_TRUE(lease.assertions().empty());
        EXPECT_TRUE(power.held.empty());
        // No begin line appears, because the lease is journaled as begun only once all the
        // requests have passed. The release of the part taken still writes its end line.
        EXPECT_EQ(journal.all(), (Lines{{"unlockDisplay.power.end", ""}}));
    }
}

TEST(DisplayWakeLease, ALapsedLeaseIsTakenAfresh) {
    zd::test::VirtualRuntime rt;
    FakePower power;
    testing::JournalLines journal;
    DisplayWakeLease lease(power.manager(), journal.sink(), rt.clock());
    lease.begin(10);
    rt.advance(9.9);
    lease.begin(10);
    EXPECT_EQ(lease.assertions(), (std::vector<std::uint32_t>{100, 101, 102}));
    // The clock now stands at 9.9 + 0.1 = 10 s, exactly the length of the lease, and that already
    // counts as lapsed.
    rt.advance(0.1);
    lease.begin(10);
    EXPECT_EQ(lease.assertions(), (std::vector<std::uint32_t>{103, 104, 105}));
    // The old numbers 100 to 102 have to be released and not just forgotten, or they would still
    // be held beside the new ones.
    EXPECT_EQ(power.held, (std::set<std::uint32_t>{103, 104, 105}));
    EXPECT_EQ(journal.named("unlockDisplay.power").size(), 3u);  // begin, end of the stale one, begin
}

// The pipe descriptors of this process (the mock logind's inhibitor locks).
std::size_t pipes() {
    std::size_t n = 0;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code e;
        // Counts links that start with "pipe:". A descriptor that closes while the list is read
        // gives an error and an empty path, which does not count.
        n += std::filesystem::read_symlink(fd.path(), e).string().rfind("pipe:", 0) == 0;
    }
    return n;
}

// The pipe count once it is `expected`, or after the wait's guard: the bus messages that carried
// the locks hold copies of their descriptors until the bus lets them go, which under load can come
// after the call has returned.
std::size_t pipesOnceAt(std::size_t expected) {
    std::size_t n = 0;
    // The condition stores each count it takes, so after a time-out the caller gets the last real
    // count and the expectation shows it on failure.
    zd::testing::waitUntil([&] { return (n = pipes()) == expected; });
    return n;
}

TEST(DisplayWakeLeaseOnLogind, HoldsBothLocksUntilTheEndOrTheTimeOut) {
    auto folder = files::TemporaryDirectory::create("zd-lease-logind-");
    zd::testing::ScopedEnv simEnv("ZENDRIFT_SIM_ROOT", (folder.path() / "sim").c_str());
    zd::testing::ScopedEnv noDisplay("DISPLAY", nullptr);
    zd::testing::MockLogind logind;
    if (logind.unavailable()) GTEST_SKIP() << zd::testing::MockLogind::whyUnavailable;
    ASSERT_TRUE(logind.running());
    testing::JournalLines journal;
    // The time-outs are timed on a network context, as the controller's are.
    Runtime runtime;
    DisplayWakeLease lease(PowerManager::standard(runtime.network()), journal.sink(), systemClock());
    // The process may hold pipes of its own, so the test compares with this starting count and not
    // with zero.
    const auto before = pipes();

    lease.begin(30);
    // The lease has three assertions but only two of them hold a logind lock, so the count rises
    // by two.
    EXPECT_EQ(pipesOnceAt(before + 2), before + 2);
    lease.end();
    EXPECT_EQ(pipesOnceAt(before), before);

    // Lapsed by their own time-out, then taken afresh by the next begin. The short lease is not
    // looked at while it holds: a slow bus can take longer for one lock than the lease lasts.
    lease.begin(0.2);
    const double lapsed = systemClock()->uptime() + 0.2;  // no earlier than the lease's own lapse
    ASSERT_EQ(lease.assertions().size(), 3u);
    // The locks go without a call to end: their own time-outs close them.
    EXPECT_EQ(pipesOnceAt(before), before);
    const auto stale = lease.assertions();
    // The lease has to be past its lapse by the clock as well, or the next begin would take it for
    // live and leave it without locks.
    zd::testing::waitUntil([&] { return systemClock()->uptime() >= lapsed; });
    lease.begin(30);
    EXPECT_NE(lease.assertions(), stale);
    EXPECT_EQ(pipesOnceAt(before + 2), before + 2);
    lease.end();
    EXPECT_EQ(pipesOnceAt(before), before);
}

const auto unlockConfiguration = zd::testing::realConfiguration();

// Starts with the user's own locked session and one iPad that is listed but not connected. Runs
// the real agent through the backend and records just the command words it is given.
class UnlockDisplayTest : public testing::BundleTest {
protected:
    UnlockDisplayTest() {
        sim::SessionState locked;
        locked.locked = true;
        store.put(locked);
        store.put(sim::PowerState{});
        store.modify<sim::DisplayWorldState>([](sim::DisplayWorldState& w) {
            sim::SidecarDevice ipad;
            // Stored in lower case and as a string, so the device is found only if identifiers are
            // compared without regard to letter case.
            ipad.identifier = text::asciiLowercase(unlockConfiguration.deviceID);
            ipad.identifierKind = sim::IdentifierKind::string;
            ipad.model = "iPad13,4";
            ipad.name = unlockConfiguration.deviceName;
            w.sidecar.devices.push_back(ipad);
        });
        auto s = system(io.get_executor());
        // The inner runner is copied into the closure before the new one is assigned, so the
        // wrapper calls the original and not itself.
        s.runner = [commands = commands, runner = s.runner](Op op, std::string tool, std::vector<std::string> args,
                                                            double timeout) {
            if (std::string_view(tool).ends_with("/zendrift-native")) commands->push_back(args.front());
            return runner(std::move(op), std::move(tool), std::move(args), timeout);
        };
        backend = std::make_shared<NativeBackend>(unlockConfiguration, s);
    }
    template <class T>
    T run(Awaitable<T> work) {
        return runUntilComplete(io, std::move(work));
    }
    // Turns a controller failure into its code, so that a row of refusals can be compared as text.
    // Other exceptions pass through and fail the test.
    std::string outcome(const std::function<void()>& f) {
        try {
            f();
            return "ok";
        } catch (const core::ControllerFailure& e) {
            return e.codeText();
        }
    }
    // Replaces the session with a fresh one, which is no longer locked. A given user makes it
    // another person's session as well.
    void unlock(std::optional<std::uint32_t> user = std::nullopt) {
        sim::SessionState s;
        s.user = user;
        store.put(s);
    }
    // Asks at the current uptime, so an assertion whose time has run out is not counted.
    std::size_t held() const { return store.get<sim::PowerState>().held(systemClock()->uptime()).size(); }
    // Looks the display up by the device's display number and uses the result without a check, so
    // the iPad has to be connected before this is called.
    void editIPadDisplay(const std::function<void(sim::DisplayEntry&)>& change) {
        store.modify<sim::DisplayWorldState>([&](sim::DisplayWorldState& w) {
            change(*w.find(w.sidecar.devices[0].displayID));
        });
    }

    asio::io_context io;
    std::shared_ptr<std::vector<std::string>> commands = std::make_shared<std::vector<std::string>>();
    std::shared_ptr<NativeBackend> backend;
};

TEST_F(UnlockDisplayTest, ObservesALiveIPadDisplayAndConnectsWithoutLayoutOrUniversalControl) {
    EXPECT_TRUE(backend->isOwnLockedSession());
    // Listed in other letter case and not connected: available.
    EXPECT_EQ(run(backend->observeUnlockDisplay(Op())), (core::UnlockDisplayObservation{false, true, false}));

    run(backend->connectUnlockDisplay(Op()));
    // Covers the observation and the connection together, since the list is not cleared in
    // between. A layout command in it would mean that windows were being arranged behind the lock.
    EXPECT_EQ(*commands, (std::vector<std::string>{"inspect", "devices", "devices", "connected-devices", "connect"}));
    EXPECT_EQ(journal.named("unlockDisplay.connect"),
              (Lines{{"unlockDisplay.connect", "locked session; no layout or UC operations"}}));
    EXPECT_TRUE(journal.named("uc.").empty());

    // Connected, online and awake: a connection without its layout.
    EXPECT_EQ(run(backend->observeUnlockDisplay(Op())), (core::UnlockDisplayObservation{true, false, false}));
    // Either change alone is enough: a sleeping or an inactive display counts neither as connected
    // nor as available to connect.
    for (auto change : std::vector<std::function<void(sim::DisplayEntry&)>>{
             [](sim::DisplayEntry& d) { d.asleep = true; }, [](sim::DisplayEntry& d) { d.active = false; }}) {
        editIPadDisplay(change);
        EXPECT_EQ(run(backend->observeUnlockDisplay(Op())), (core::UnlockDisplayObservation{}));
        // Undoes both changes, so each case starts from the awake, active display.
        editIPadDisplay([](sim::DisplayEntry& d) {
            d.asleep = false;
            d.active = true;
        });
    }
}

TEST_F(UnlockDisplayTest, AChangedSessionRefusesEveryStepBeforeAnyAgentRuns) {
    EXPECT_EQ(outcome([&] { backend->beginUnlockDisplay(30); }), "ok");
    EXPECT_EQ(held(), 3u);
    // The first change is a plain unlock, the second also puts in a user whose id is not that of
    // this process.
    for (const auto& change : std::vector<std::function<void()>>{[&] { unlock(); },
                                                                 [&] { unlock(static_cast<std::uint32_t>(::getuid()) + 1); }}) {
        change();
        commands->clear();
        EXPECT_FALSE(backend->isOwnLockedSession());
        EXPECT_EQ(outcome([&] { backend->beginUnlockDisplay(30); }), "SESSION_CHANGED");
        EXPECT_EQ(outcome([&] { run(backend->observeUnlockDisplay(Op())); }), "SESSION_CHANGED");
        EXPECT_EQ(outcome([&] { run(backend->connectUnlockDisplay(Op())); }), "SESSION_CHANGED");
        // The session is checked ahead of the agent in each of the three calls, so a refused step
        // leaves no trace in the simulated world.
        EXPECT_TRUE(commands->empty());
    }
    // Ending works although the session has changed, so the assertions taken while it was locked
    // can still be given back.
    backend->endUnlockDisplay();
    EXPECT_EQ(held(), 0u);

    core::Configuration incomplete;
    incomplete.demo = false;
    NativeBackend unset(incomplete, system());
    // The session in the store is still the changed one, yet the answer is about the setup, so the
    // configuration is checked before the session.
    EXPECT_EQ(outcome([&] { unset.beginUnlockDisplay(30); }), "SETUP_REQUIRED");
}

TEST_F(UnlockDisplayTest, TheRecoveryShowsTheUnlockScreenAndEndsHoldingNoLock) {
    core::WakeRecoveryPolicy policy;
    // No pause between attempts, so the steps below can follow each other at once on the real
    // clock.
    policy.unlockDisplayRetryDelay = 0;
    core::UnlockDisplayRecovery recovery(backend, policy);
    // The recovery moves on by one step per call and may need several. The loop stops at the first
    // connected status, and six steps bound it if that never comes.
    for (int i = 0; i < 6 && recovery.status().state != "connected"; ++i) run(recovery.step(Op()));
    EXPECT_EQ(recovery.status().state, "connected");
    EXPECT_EQ(held(), 3u);
    bool connected = false;
    for (const auto& d : store.get<sim::DisplayWorldState>().sidecar.devices) connected = connected || d.connected;
    EXPECT_TRUE(connected);
    EXPECT_EQ(std::count(commands->begin(), commands->end(), "layout"), 0);

    // Unlocked by the person: the next step lets go of everything.
    unlock();
    // The recovery notices the unlock only inside a step, so one has to run before the assertions
    // are gone.
    run(recovery.step(Op()));
    EXPECT_EQ(held(), 0u);
    // Closing after everything has been released has to be harmless.
    recovery.close();
    EXPECT_EQ(held(), 0u);
}

}  // namespace
}  // namespace zd::controller
