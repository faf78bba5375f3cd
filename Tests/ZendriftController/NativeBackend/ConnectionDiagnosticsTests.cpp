/*
 * Checks how connection facts are derived from session records, firewall output and the USB
 * registry's XML. The first tests hand built values straight to the readers; the session tests
 * then change a mock logind or the simulated store and let the argument-free forms find the state
 * themselves. The last tests run the enrich step, which adds the firewall and USB readings to an
 * environment, first over scripted answers in virtual time and then over the process runner.
 * Throughout, nullopt means that a fact could not be read and is kept apart from a definite false.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <map>

#include "ControllerCore/Model/Failure.hpp"
#include "Platform/ChildProcess.hpp"
#include "Platform/ToolTable.hpp"
#include "Platform/UsbRegistry.hpp"
#include "SimWorld/Firewall.hpp"
#include "SimWorld/Session.hpp"
#include "SimWorld/Usb.hpp"
#include "Support/VirtualRuntime.hpp"
#include "Tests/Fixtures/MockLogind.hpp"
#include "Tests/ZendriftController/Harness.hpp"
#include "ZendriftController/Model/NativeBackend/ConnectionDiagnostics.hpp"

namespace zd::controller {
namespace {

namespace Diagnostics = ConnectionDiagnostics;
using core::ConnectionEnvironment;
using core::ProcessResult;
using platform::ConsoleSession;
using zd::testing::MockLogind;

// The session checks compare user numbers, so me + 1 is enough to make a session someone else's.
const std::uint32_t me = static_cast<std::uint32_t>(::getuid());

// The baseline is a session that counts as ready; the cases below change one or two fields of it,
// so a wrong answer points at those fields.
ConsoleSession own(bool locked = false) {
    ConsoleSession s;
    s.user = me;
    s.onConsole = true;
    s.state = "active";
    s.loginDone = true;
    s.locked = locked;
    return s;
}

TEST(SessionChecks, AnswerForEverySessionInFront) {
    struct Case {
        const char* what;
        std::optional<ConsoleSession> session;
        // Three answers are possible here, while ownLocked is a plain bool: an unreadable session
        // gives nullopt for the first and false for the second.
        std::optional<bool> ready;
        bool ownLocked;
    };
    auto other = own();
    other.user = me + 1;
    // The lock flag is set but belongs to another user, so ownSessionLocked has to stay false.
    auto otherLocked = own(true);
    otherLocked.user = me + 1;
    auto greeter = own();
    greeter.greeterInFront = true;
    // Locked on purpose: a lock on this user's session counts only while that session is on the
    // console.
    auto away = own(true);
    away.onConsole = false;
    auto loggingIn = own();
    loggingIn.loginDone = false;
    // An empty record is still a successful reading with nobody in front, hence false and not
    // nullopt.
    auto nobody = ConsoleSession{};
    const Case cases[] = {
        {"this user, unlocked", own(), true, false},
        {"this user, locked", own(true), false, true},
        {"another user", other, false, false},
        {"another user, locked", otherLocked, false, false},
        {"the login screen in front", greeter, false, false},
        {"not on the console", away, false, false},
        {"login not done", loggingIn, false, false},
        {"nobody's session in front", nobody, false, false},
        {"unreadable", std::nullopt, std::nullopt, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Diagnostics::sessionReady(c.session, me), c.ready) << c.what;
        EXPECT_EQ(Diagnostics::ownSessionLocked(c.session, me), c.ownLocked) << c.what;
    }
}

class SessionSources : public testing::BundleTest {};

// The steps build on one another: sessions stay on the seat, and each newly added active one
// becomes the session that the checks see.
TEST_F(SessionSources, TheMockLogindsSeatDecides) {
    MockLogind logind;
    // The mock cannot run on every machine; skipping with its reason keeps that apart from a
    // failed check.
    if (logind.unavailable()) GTEST_SKIP() << MockLogind::whyUnavailable;
    ASSERT_TRUE(logind.running());
    EXPECT_EQ(Diagnostics::sessionReady(), std::nullopt);  // no seat
    EXPECT_FALSE(Diagnostics::ownSessionLocked());

    logind.addSession("c1", "seat0", me, "me", true);
    EXPECT_EQ(Diagnostics::sessionReady(), true);
    EXPECT_FALSE(Diagnostics::ownSessionLocked());
    logind.set("c1", "LockedHint", "boolean", "true");
    EXPECT_EQ(Diagnostics::sessionReady(), false);
    EXPECT_TRUE(Diagnostics::ownSessionLocked());

    // The first session still has its LockedHint, so the false from ownSessionLocked shows that
    // only the session in front is consulted.
    logind.addSession("c2", "seat0", me + 1, "other", true);
    EXPECT_EQ(Diagnostics::sessionReady(), false);
    EXPECT_FALSE(Diagnostics::ownSessionLocked());

    logind.addSession("c3", "seat0", 119, "lightdm", true);
    // The Class property is what marks this session as a login screen; without it the session
    // would look like one more ordinary user.
    logind.set("c3", "Class", "string", "greeter");
    EXPECT_EQ(Diagnostics::sessionReady(), false);
    EXPECT_FALSE(Diagnostics::ownSessionLocked());
}

// The same state object is changed and put again, so fields carry over from step to step unless
// they are reset.
TEST_F(SessionSources, TheSimulatedSessionDecides) {
    sim::SessionState s;
    store.put(s);
    EXPECT_EQ(Diagnostics::sessionReady(), true);
    s.locked = true;
    store.put(s);
    EXPECT_EQ(Diagnostics::sessionReady(), false);
    EXPECT_TRUE(Diagnostics::ownSessionLocked());
    // Unlocking first leaves the greeter as the only reason for the session not being ready.
    s.locked = false;
    s.greeterInFront = true;
    store.put(s);
    EXPECT_EQ(Diagnostics::sessionReady(), false);
    EXPECT_FALSE(Diagnostics::ownSessionLocked());
    // The greeter is still in front here, so this also shows that an unreadable session gives
    // nullopt before any other field is weighed.
    s.readable = false;
    store.put(s);
    EXPECT_EQ(Diagnostics::sessionReady(), std::nullopt);
    EXPECT_FALSE(Diagnostics::ownSessionLocked());
}

TEST(FirewallReading, DisabledWinsAndTheWordsAreCaseSensitive) {
    // The third row holds both words and comes out false, so "disabled" outranks "enabled"
    // wherever it stands. "ENABLED" and "Enabled" match neither lower-case word and give nullopt,
    // as does empty output.
    const std::pair<const char*, std::optional<bool>> cases[] = {
        {"Firewall has block all state set to disabled.", false},
        {"Firewall has block all state set to enabled.", true},
        {"enabled, but block all disabled", false},
        {"Block all ENABLED!", std::nullopt},
        {"Enabled", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [output, expected] : cases) EXPECT_EQ(Diagnostics::firewallBlocksAll(output), expected) << output;
}

// Leaving product out builds a device with only an entry name, which differs from one whose
// product has some other text.
sim::UsbDevice device(std::string name, std::uint32_t vendor, std::optional<std::string> product = std::nullopt,
                      std::vector<sim::UsbDevice> children = {}) {
    sim::UsbDevice d;
    d.name = std::move(name);
    d.vendor = vendor;
    d.product = std::move(product);
    d.children = std::move(children);
    return d;
}

TEST(UsbReading, FindsAnAppleIPadAnywhereInTheTree) {
    using Tree = std::vector<sim::UsbDevice>;
    // A match needs vendor 1452 and a name containing "iPad" in any letter case, both on the same
    // device. In the third row the outer device has the name but not the vendor, and the search
    // must still go down to its child.
    const std::pair<const char*, Tree> present[] = {
        {"attached directly", {device("iPad", 1452, "iPad")}},
        {"behind a hub", {device("Hub", 0x1a40, "USB 2.0 Hub", {device("x", 0x0bda), device("iPad", 1452, "iPad Pro")})}},
        {"another vendor's iPad with one below it",
         {device("iPad Case", 0x1234, "iPad Case", {device("Mein IPAD", 1452, "Mein IPAD")})}},
        {"a name only in the entry name", {device("iPad", 1452)}},
    };
    for (const auto& [what, tree] : present)
        EXPECT_EQ(Diagnostics::usbIPadPresent(platform::usb::registryXml(tree)), true) << what;

    // Each device here meets only part of the condition. The empty tree is false and not nullopt,
    // because its XML is still a valid, empty list.
    const std::pair<const char*, Tree> absent[] = {
        {"no devices", {}},
        {"another vendor's iPad", {device("iPad Case", 0x1234, "iPad Case")}},
        {"an Apple keyboard", {device("Magic Keyboard", 1452, "Magic Keyboard")}},
        // The product name decides when there is one.
        {"entry name only without product", {device("iPad", 1452, "Apple Mobile Device")}},
    };
    for (const auto& [what, tree] : absent)
        EXPECT_EQ(Diagnostics::usbIPadPresent(platform::usb::registryXml(tree)), false) << what;

    // These four inputs are not a device list: nothing at all, plain text, a dictionary at the
    // top, and an array whose entry is not a dictionary. Answering false would claim that no iPad
    // is attached.
    EXPECT_EQ(Diagnostics::usbIPadPresent(""), std::nullopt);
    EXPECT_EQ(Diagnostics::usbIPadPresent("ioreg: no such class"), std::nullopt);
    EXPECT_EQ(Diagnostics::usbIPadPresent("<plist version=\"1.0\"><dict/></plist>"), std::nullopt);
    EXPECT_EQ(Diagnostics::usbIPadPresent("<plist version=\"1.0\"><array><string>x</string></array></plist>"),
              std::nullopt);
}

TEST(Enrich, AddsBothFactsAndKeepsEachOnAFailure) {
    zd::test::VirtualRuntime rt;
    const std::string firewall(tools::firewall), registry(tools::registry);
    const auto ipad = platform::usb::registryXml({device("iPad", 1452, "iPad")});
    // The two facts set below have opposite values, so the checks after the call notice if enrich
    // resets or overwrites either of them.
    ConnectionEnvironment given(rt.wallNow());
    given.sessionReady = true;
    given.sidecarDiscovered = false;

    testing::ScriptedRunner runner;
    runner.answer(firewall, {{"Firewall has block all state set to enabled.", 0}});
    runner.answer(registry, {{ipad, 0}});
    auto enriched = rt.run(Diagnostics::enrich(rt.op(), given, runner.function()));
    EXPECT_EQ(enriched.firewallBlocksAll, true);
    EXPECT_EQ(enriched.usbIPadPresent, true);
    EXPECT_EQ(enriched.sessionReady, true);
    EXPECT_EQ(enriched.sidecarDiscovered, false);
    // The exact log fixes the order, firewall before registry, and one run of each.
    EXPECT_EQ(runner.log(), (std::vector<std::string>{firewall, registry}));

    // Every failure leaves the fact as the caller had it, and the USB step runs anyway.
    given.firewallBlocksAll = false;
    // The caller's firewall value is false while the first failing row prints "enabled" with exit
    // status 1, so using output despite a bad status would turn it to true.
    given.usbIPadPresent = true;
    // The rows cover a non-zero exit status, unreadable output with status 0, a tool without an
    // answer, and no answers at all.
    const std::vector<std::map<std::string, ProcessResult>> failing{
        {{firewall, {"Firewall has block all state set to enabled.", 1}}, {registry, {ipad, 1}}},
        {{firewall, {"who knows", 0}}, {registry, {"not a property list", 0}}},
        {{registry, {"<plist version=\"1.0\"><dict/></plist>", 0}}},  // no firewall tool at all
        {},
    };
    for (const auto& answers : failing) {
        testing::ScriptedRunner r;
        for (const auto& [tool, result] : answers) r.answer(tool, {result});
        const auto kept = rt.run(Diagnostics::enrich(rt.op(), given, r.function()));
        EXPECT_EQ(kept.firewallBlocksAll, false);
        EXPECT_EQ(kept.usbIPadPresent, true);
        // Two entries even when nothing is scripted: the runner logs a call before its lack of an
        // answer matters, and a firewall failure does not end the step.
        EXPECT_EQ(r.log().size(), 2u);
    }
    // A time-out of the firewall tool is dropped as well.
    testing::ScriptedRunner slow;
    // The text and exit status are good, so only the delay of 30 can make this reading be dropped.
    slow.answer(firewall, {{"Firewall has block all state set to enabled.", 0}, 30});
    slow.answer(registry, {{ipad, 0}});
    // Starting from an environment without facts makes nullopt mean that nothing was written,
    // while the USB result shows that the step went on.
    const auto timed = rt.run(Diagnostics::enrich(rt.op(), ConnectionEnvironment(rt.wallNow()), slow.function()));
    EXPECT_EQ(timed.firewallBlocksAll, std::nullopt);
    EXPECT_EQ(timed.usbIPadPresent, true);
}

class EnrichWithShims : public testing::BundleTest {
protected:
    // Each call starts from an empty environment and its own io_context, so a result cannot be
    // left over from an earlier reading.
    ConnectionEnvironment enrich() {
        asio::io_context io;
        return runUntilComplete(io, Diagnostics::enrich(Op(), ConnectionEnvironment(), core::ProcessRunner::function()));
    }
};

TEST_F(EnrichWithShims, ReadsTheSimulatedFirewallAndUsbTree) {
    // No firewall service: the shim fails and the fact stays unknown.
    const auto none = enrich();
    EXPECT_EQ(none.firewallBlocksAll, std::nullopt);

    sim::FirewallState firewall;
    firewall.blockAll = true;
    store.put(firewall);
    sim::UsbState usb;
    // The iPad sits behind a hub so that the nesting has to survive the trip from the store
    // through the shim's output to the reader.
    usb.devices = {device("Hub", 0x1a40, "Hub", {device("iPad", 1452, "iPad")})};
    store.put(usb);
    auto e = enrich();
    EXPECT_EQ(e.firewallBlocksAll, true);
    EXPECT_EQ(e.usbIPadPresent, true);

    // The services now exist and answer no, so both facts must become false; falling back to
    // nullopt would confuse this with the missing service above.
    firewall.blockAll = false;
    store.put(firewall);
    usb.devices.clear();
    store.put(usb);
    e = enrich();
    EXPECT_EQ(e.firewallBlocksAll, false);
    EXPECT_EQ(e.usbIPadPresent, false);
}

TEST_F(EnrichWithShims, TheRegistryShimReadsThisMachinesDevices) {
    // Without a simulated USB service the shim lists the kernel's devices; whatever is attached
    // here, the reading is a definite answer.
    EXPECT_TRUE(enrich().usbIPadPresent.has_value());
}

}  // namespace
}  // namespace zd::controller
