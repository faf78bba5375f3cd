/*
 * Checks what the session reader reports about the session in front on seat zero. The answer has
 * two possible sources, and the fixture lets each test choose: while the simulation store is
 * empty, the login service on the system bus answers; once a SessionState is put there, the store
 * answers instead. The logind tests talk to a mock service and skip where it cannot run. A source
 * that cannot be read gives no session at all rather than one with default values.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>

#include "Platform/ConsoleSession.hpp"
#include "SimWorld/Session.hpp"
#include "SimWorld/SimStore.hpp"
#include "Support/SafeFile.hpp"
#include "Tests/Fixtures/MockLogind.hpp"
#include "Tests/Fixtures/ScopedEnv.hpp"

namespace zd::platform {
namespace {

using zd::testing::MockLogind;
using zd::testing::ScopedEnv;

class ConsoleSessionTest : public ::testing::Test {
protected:
    // The body runs after the members below are initialised, so folder, variable and store exist
    // by then.
    ConsoleSessionTest() { sim::registerBuiltInServices(); }
    // Members initialise in declaration order, so this one must stay above simRoot and store,
    // which build their paths from it.
    files::TemporaryDirectory folder = files::TemporaryDirectory::create("zd-session-test-");
    // An empty simulation folder: logind answers.
    ScopedEnv simRoot{"ZENDRIFT_SIM_ROOT", (folder.path() / "sim").c_str()};
    sim::SimStore store{folder.path() / "sim"};
    const std::uint32_t me = static_cast<std::uint32_t>(::getuid());
};

TEST_F(ConsoleSessionTest, ReadsSeatZerosActiveSessionFromLogind) {
    MockLogind logind;
    if (logind.unavailable()) GTEST_SKIP() << MockLogind::whyUnavailable;
    ASSERT_TRUE(logind.running());

    // No seat yet: nothing can be told.
    EXPECT_EQ(ConsoleSession::read(), std::nullopt);

    logind.addSession("c1", "seat0", me, "me", true);
    auto s = ConsoleSession::read();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->user, me);
    EXPECT_TRUE(s->onConsole);
    EXPECT_EQ(s->state, "active");
    EXPECT_TRUE(s->loginDone);
    EXPECT_FALSE(s->locked);
    EXPECT_FALSE(s->greeterInFront);

    // The hint changes between two reads and the second must show it, so a reading may not be kept
    // for the next call.
    logind.set("c1", "LockedHint", "boolean", "true");
    s = ConsoleSession::read();
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->locked);

    logind.set("c1", "State", "string", "closing");
    EXPECT_FALSE(ConsoleSession::read()->loginDone);

    // Another user's session comes in front, then the login screen.
    logind.addSession("c2", "seat0", me + 1, "other", true);
    // c1 still has its LockedHint set; a false here shows that the values come from the session in
    // front.
    s = ConsoleSession::read();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->user, me + 1);
    EXPECT_FALSE(s->locked);

    logind.addSession("c3", "seat0", 119, "greeter", true);
    logind.set("c3", "Class", "string", "greeter");
    EXPECT_TRUE(ConsoleSession::read()->greeterInFront);
}

TEST_F(ConsoleSessionTest, AnInactiveSessionInFrontIsNotOnTheConsole) {
    MockLogind logind;
    if (logind.unavailable()) GTEST_SKIP() << MockLogind::whyUnavailable;
    logind.addSession("c1", "seat0", me, "me", true);
    // The session still belongs to the seat, so it is reported, only with onConsole false.
    logind.set("c1", "Active", "boolean", "false");
    const auto s = ConsoleSession::read();
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->onConsole);
}

TEST_F(ConsoleSessionTest, NoBusIsUnreadable) {
    // Nothing creates this socket, so connecting to the bus fails.
    ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (folder.path() / "no-bus").string()).c_str());
    EXPECT_EQ(ConsoleSession::readLogind(), std::nullopt);
    EXPECT_EQ(ConsoleSession::read(), std::nullopt);
}

TEST_F(ConsoleSessionTest, TheSimulatedSessionOverridesLogind) {
    // With no bus to reach, the answers below can only come from the store.
    ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (folder.path() / "no-bus").string()).c_str());
    sim::SessionState state;
    state.locked = true;
    store.put(state);
    auto s = ConsoleSession::read();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->user, me);  // the reader's own user unless one is named
    EXPECT_TRUE(s->onConsole);
    EXPECT_TRUE(s->loginDone);
    EXPECT_TRUE(s->locked);

    state.user = me + 7;
    state.locked = false;
    state.greeterInFront = true;
    store.put(state);
    s = ConsoleSession::read();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->user, me + 7);
    EXPECT_TRUE(s->greeterInFront);

    // The user and flags stay set in the state, but an unreadable session hides them all.
    state.readable = false;
    store.put(state);
    EXPECT_EQ(ConsoleSession::read(), std::nullopt);
}

}  // namespace
}  // namespace zd::platform
