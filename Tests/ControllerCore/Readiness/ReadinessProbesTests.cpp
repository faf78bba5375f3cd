/*
 * Checks how raw answers from tools, the platform and display code become readiness values, and
 * that an answer which can't be read stays unknown instead of turning into a negative. Parsing and
 * mapping rules are fed literal values, while retry and deadline rules run on VirtualRuntime so
 * that times can be compared almost exactly. Other tests go through more of the real path: nc
 * against a loopback socket, and the bundled profiler shim through ProcessRunner. Simulation tests
 * first point ZENDRIFT_SIM_ROOT at a private folder, then register the services, and change the
 * outcome by putting new states into a SimStore on that folder.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/io_context.hpp>

#include "ControllerCore/Model/Failure.hpp"
#include "ControllerCore/Readiness/ReadinessProbes.hpp"
#include "Platform/Accessibility.hpp"
#include "Platform/ToolTable.hpp"
#include "SimWorld/Accessibility.hpp"
#include "SimWorld/Bluetooth.hpp"
#include "SimWorld/SimStore.hpp"
#include "Support/SafeFile.hpp"
#include "Tests/ControllerCore/AsyncOutcome.hpp"
#include "Tests/Fixtures/ScopedEnv.hpp"

namespace zd::core {
namespace {

using test::outcome;

// The platform answers come from the simulated accessibility service.
TEST(AccessibilityReadiness, FollowsTheSimulatedService) {
    auto folder = files::TemporaryDirectory::create("zd-accessibility-test-");
    zd::testing::ScopedEnv sim("ZENDRIFT_SIM_ROOT", folder.path().c_str());
    sim::registerBuiltInServices();
    // Both platform questions are asked again on each call, so every put below is seen by the next
    // state().
    auto state = [] { return accessibility::readiness(platform::isAccessibilityTrusted(), platform::probeSettingsWindows()); };
    EXPECT_EQ(state(), AccessibilityReadiness::permissionRequired);  // nothing granted yet
    const sim::SimStore store(folder.path());
    // Together these cases show that either answer is enough: the flag with -25212 is available,
    // and so is 0 without the flag. The same -25212 without the flag is unavailable, which is kept
    // apart from the permissionRequired of an empty store.
    store.put(sim::AccessibilityState{true, -25212});
    EXPECT_EQ(state(), AccessibilityReadiness::available);
    store.put(sim::AccessibilityState{false, -25212});
    EXPECT_EQ(state(), AccessibilityReadiness::unavailable);
    store.put(sim::AccessibilityState{false, 0});
    EXPECT_EQ(state(), AccessibilityReadiness::available);
}

TEST(BluetoothPowerReader, ParsesOnlyTheExactShape) {
    const std::string on = R"({"SPBluetoothDataType":[{"controller_properties":{"controller_state":"attrib_on"}}]})";
    struct Case {
        std::string text;
        // Three outcomes matter: on, off and unreadable. nullopt must not be folded into false,
        // which would claim that Bluetooth is off.
        std::optional<bool> expected;
    };
    // Only one controller entry with one of the two exact strings counts. A different letter case,
    // a number, a missing key, an empty list and an object in place of the list all give nullopt,
    // and so do two entries even when both say on.
    const std::vector<Case> cases{
        {on, true},
        {R"({"SPBluetoothDataType":[{"controller_properties":{"controller_state":"attrib_off"}}]})", false},
        {R"({"SPBluetoothDataType":[{"controller_properties":{"controller_state":"attrib_On"}}]})", std::nullopt},
        {R"({"SPBluetoothDataType":[{"controller_properties":{"controller_state":1}}]})", std::nullopt},
        {R"({"SPBluetoothDataType":[{"controller_properties":{}}, {}]})", std::nullopt},
        {R"({"SPBluetoothDataType":[{"controller_properties":{"controller_state":"attrib_on"}},{"controller_properties":{"controller_state":"attrib_on"}}]})",
         std::nullopt},
        {R"({"SPBluetoothDataType":[]})", std::nullopt},
        {R"({"SPBluetoothDataType":{}})", std::nullopt},
        {"[1]", std::nullopt},
        {"not json", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(BluetoothPowerReader::parse(c.text), c.expected) << c.text;
}

// Builds a runner that starts no process: it checks the tool path and the 3 s limit, optionally
// stores the arguments, and then returns or throws whatever answer does. The coroutine reaches
// answer and seen through the closure, so the closure must stay alive until the coroutine ends,
// and so must the vector behind seen.
ProcessRunner::Function scripted(std::function<ProcessResult()> answer, std::vector<std::string>* seen = nullptr) {
    return [answer, seen](Op, std::string path, std::vector<std::string> args, double timeout) -> Awaitable<ProcessResult> {
        EXPECT_EQ(path, "/usr/sbin/system_profiler");
        EXPECT_EQ(timeout, 3);
        if (seen) *seen = args;
        co_return answer();
    };
}

TEST(BluetoothPowerReader, ReadJudgesStatusAndErrors) {
    zd::test::VirtualRuntime rt;
    std::vector<std::string> args;
    const auto on = ProcessResult{R"({"SPBluetoothDataType":[{"controller_properties":{"controller_state":"attrib_on"}}]})", 0};
    EXPECT_EQ(rt.run(BluetoothPowerReader::read(rt.op(), scripted([&] { return on; }, &args))), true);
    EXPECT_EQ(args, (std::vector<std::string>{"-json", "-detailLevel", "mini", "SPBluetoothDataType"}));
    // The output is the same valid text as before, so only the non-zero status can turn the result
    // into nullopt.
    EXPECT_EQ(rt.run(BluetoothPowerReader::read(rt.op(), scripted([&] { return ProcessResult{on.output, 1}; }))), std::nullopt);
    // A timeout of the tool itself is absorbed and read as unknown, unlike the two cases below,
    // where the whole operation is over.
    auto timesOut = scripted([]() -> ProcessResult { throw ControllerFailure::reported("TIMEOUT", "m", "r"); });
    EXPECT_EQ(rt.run(BluetoothPowerReader::read(rt.op(), timesOut)), std::nullopt);
    // The scripted runner would answer on, so the error can only come from the operation. An
    // expired deadline and a cancellation must reach the caller, not be reported as an unknown
    // power state.
    auto expired = rt.op().withDeadline(rt.now() - 1);
    EXPECT_EQ(outcome(rt, BluetoothPowerReader::read(expired, scripted([&] { return on; }))), "WAKE_RECOVERY_TIMEOUT");
    auto cancelled = rt.op();
    cancelled.cancel();
    EXPECT_EQ(outcome(rt, BluetoothPowerReader::read(cancelled, scripted([&] { return on; }))), "CANCELLED");
}

TEST(ScreenSharing, StatesTextsAndProbeMapping) {
    using S = ScreenSharingReadiness;
    // The port has to stay the last argument, because the listener test below replaces args.back()
    // with its own.
    EXPECT_EQ(ScreenSharingProbe::arguments(), (std::vector<std::string>{"-z", "-w", "1", "127.0.0.1", "5900"}));
    EXPECT_EQ(ScreenSharingProbe::readiness(0), S::responsive);
    EXPECT_EQ(ScreenSharingProbe::readiness(1), S::unresponsive);
    // Failing to run the probe says nothing about the port, so it maps to unknown; unresponsive is
    // for a probe that ran and ended with status 1.
    EXPECT_EQ(ScreenSharingProbe::readinessForProbeError(), S::unknown);
    EXPECT_EQ(json::fromRaw<S>("responsive"), S::responsive);
    // Raw values are matched by exact letter case.
    EXPECT_FALSE(json::fromRaw<S>("Responsive"));
    EXPECT_TRUE(screenSharing::needsUserAction(S::unknown));
    EXPECT_TRUE(screenSharing::needsUserAction(S::unresponsive));
    EXPECT_FALSE(screenSharing::needsUserAction(S::checking));
    // An answering port shows that something listens, not that an account can log in, so even the
    // best state leaves this false.
    EXPECT_FALSE(screenSharing::isAccountAccessVerified(S::responsive));
    EXPECT_EQ(screenSharing::title(S::unresponsive), "未检测到屏幕共享");
}

// The port probe as the native backend runs it: the real nc against a loopback listener.
TEST(ScreenSharing, PortProbeFollowsAListener) {
    // Close-on-exec keeps the socket from being handed to the nc processes started below.
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zero initialisation leaves the port at 0, which makes bind pick a free one. getsockname then
    // reads the chosen port back into the same structure.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ::getsockname(server, reinterpret_cast<sockaddr*>(&address), &length);
    // sin_port is in network byte order and has to be converted before it is printed as a decimal
    // argument.
    const std::string port = std::to_string(ntohs(address.sin_port));
    // Runs the production tool, arguments and time limit, with only the port changed, and maps the
    // exit status as the product code does.
    auto probe = [&] {
        asio::io_context io;
        auto args = ScreenSharingProbe::arguments();
        args.back() = port;
        const auto r = runUntilComplete(
            io, ProcessRunner::run(Op(), std::string(ScreenSharingProbe::tool), args, ScreenSharingProbe::processTimeout));
        return ScreenSharingProbe::readiness(r.status);
    };
    EXPECT_EQ(probe(), ScreenSharingReadiness::unresponsive);  // bound, not listening
    ASSERT_EQ(::listen(server, 4), 0);
    // The kernel completes connections into the listen backlog, so nc succeeds although the test
    // never calls accept.
    EXPECT_EQ(probe(), ScreenSharingReadiness::responsive);
    ::close(server);
    EXPECT_EQ(probe(), ScreenSharingReadiness::unresponsive);
}

// The one code that the layout retry treats as a reason to try again; the other code tried below
// ends it at once.
ControllerFailure notReady() {
    return ControllerFailure::reported("DISPLAY_NOT_READY", "m", "r");
}

// Stands in for the layout operation: each attempt notes its virtual start time and then follows
// the next scripted result. At least one result is needed, and the last one repeats.
struct LayoutScript {
    std::vector<std::string> results;  // "ok", "notReady", or another code
    std::vector<double> attempts;
    // The returned function keeps this and a reference to rt, so the script and the runtime must
    // both outlive the apply call.
    DisplayLayoutReadiness::Operation operation(zd::test::VirtualRuntime& rt) {
        return [this, &rt](Op) -> Awaitable<void> {
            attempts.push_back(rt.now());
            // The attempt was recorded just above, so size() - 1 is its own index. With one result
            // and a fourth attempt this is min(3, 0) = 0, which repeats that result.
            const auto r = results.at(std::min(attempts.size() - 1, results.size() - 1));
            if (r == "notReady") throw notReady();
            if (r != "ok") throw ControllerFailure::reported(r, "m", "r");
            co_return;
        };
    }
};

TEST(DisplayLayoutReadiness, RetriesNotReadyWithinTheWindow) {
    zd::test::VirtualRuntime rt;
    {
        // The first attempt is made at once and the others follow 0.2 s apart, at 0, 0.2, 0.4 and
        // 0.6 s; a success ends the loop with most of the window unused.
        LayoutScript s{{"notReady", "notReady", "notReady", "ok"}};
        const double start = rt.now();
        EXPECT_EQ(outcome(rt, DisplayLayoutReadiness::apply(rt.op(), 5, 0.2, s.operation(rt))), "ok");
        ASSERT_EQ(s.attempts.size(), 4u);
        for (size_t i = 0; i < 4; ++i) EXPECT_NEAR(s.attempts[i] - start, 0.2 * static_cast<double>(i), 1e-9);
    }
    {
        // A window of zero still allows one attempt, and its failure is what the caller gets.
        LayoutScript s{{"notReady"}};
        EXPECT_EQ(outcome(rt, DisplayLayoutReadiness::apply(rt.op(), 0, 0.2, s.operation(rt))), "DISPLAY_NOT_READY");
        EXPECT_EQ(s.attempts.size(), 1u);
    }
    {
        // A different failure on the third attempt is passed on unchanged although plenty of the
        // window is left.
        LayoutScript s{{"notReady", "notReady", "NATIVE_BAD_RESPONSE"}};
        EXPECT_EQ(outcome(rt, DisplayLayoutReadiness::apply(rt.op(), 5, 0.2, s.operation(rt))), "NATIVE_BAD_RESPONSE");
        EXPECT_EQ(s.attempts.size(), 3u);
    }
    {
        // A pause of 0 is slept as 1 ms, so time still moves between attempts.
        LayoutScript s{{"notReady", "ok"}};
        const double start = rt.now();
        EXPECT_EQ(outcome(rt, DisplayLayoutReadiness::apply(rt.op(), 5, 0, s.operation(rt))), "ok");
        EXPECT_NEAR(s.attempts[1] - start, 0.001, 1e-9);
    }
    {
        LayoutScript s{{"notReady"}};
        const double start = rt.now();
        EXPECT_EQ(outcome(rt, DisplayLayoutReadiness::apply(rt.op(), 1, 0.3, s.operation(rt))), "DISPLAY_NOT_READY");
        EXPECT_EQ(s.attempts.size(), 4u);  // 0, 0.3, 0.6, 0.9; the pause after it ends the window
        // The pause after the attempt at 0.9 s is cut from 0.3 to 0.1 s, so the call ends at
        // exactly 1.0 s and not at 1.2 s.
        EXPECT_NEAR(rt.now() - start, 1.0, 1e-9);
    }
    {
        LayoutScript s{{"notReady"}};
        // The operation ends at 0.5 s, long before the 5 s window, so its own timeout code is
        // reported and not DISPLAY_NOT_READY.
        auto op = rt.op().withDeadline(rt.now() + 0.5);
        EXPECT_EQ(outcome(rt, DisplayLayoutReadiness::apply(op, 5, 0.2, s.operation(rt))), "WAKE_RECOVERY_TIMEOUT");
    }
}

TEST(ReadinessReuse, OneConfirmationServesOneCheck) {
    const std::string id = "A0B1C2D3-E4F5-4607-8899-AABBCCDDEEFF";
    const std::string lowerID = "a0b1c2d3-e4f5-4607-8899-aabbccddeeff";
    struct Case {
        DriftMode mode;
        std::string id;
        double at;
        bool expected;
    };
    // Every case asks about a confirmation recorded at 100 for mac. It holds from 100 up to but
    // not including 102, so 101.9 passes while 102 and 99.9 do not. The mode must match, and the
    // id is compared without regard to letter case.
    for (const auto& c : std::vector<Case>{{DriftMode::mac, lowerID, 101.9, true},
                                           {DriftMode::mac, id, 100, true},
                                           {DriftMode::ipad, id, 100.5, false},
                                           {DriftMode::mac, id, 102, false},
                                           {DriftMode::mac, id, 99.9, false}}) {
        ReadinessReuse reuse;
        reuse.record(WakeReadiness::ready(), DriftMode::mac, id, 100);
        EXPECT_EQ(reuse.consume(c.mode, c.id, c.at), c.expected) << c.at;
        // The same question asked again fails even where the first one succeeded, so one
        // confirmation can't cover two checks.
        EXPECT_FALSE(reuse.consume(c.mode, c.id, c.at));
    }
    ReadinessReuse reuse;
    reuse.record(WakeReadiness::ready(), DriftMode::mac, id, 100);
    // A later result that is not ready cancels the earlier confirmation, though mode, id and time
    // would still fit.
    reuse.record(WakeReadiness::waiting("x"), DriftMode::mac, id, 100);
    EXPECT_FALSE(reuse.consume(DriftMode::mac, id, 100.5));
    reuse.record(WakeReadiness::ready(), DriftMode::mac, id, 100);
    // Recording ready with an empty id also drops the confirmation held for the real one.
    reuse.record(WakeReadiness::ready(), DriftMode::mac, "", 100);
    EXPECT_FALSE(reuse.consume(DriftMode::mac, id, 100.5));
}

// The profiler shim in the bundle, through the tool table and the runner, fed by the simulation folder.
TEST(BluetoothPowerReader, ShimReportsTheSimulatedStateAndNeverOffWhenUnknown) {
    auto folder = files::TemporaryDirectory::create("zd-bluetooth-test-");
    zd::testing::ScopedEnv sim("ZENDRIFT_SIM_ROOT", folder.path().c_str());
    zd::testing::ScopedEnv bundle("ZENDRIFT_BUNDLE_ROOT", ZD_BINARY_DIR "/bundle/Orvo 助手.app");
    sim::registerBuiltInServices();
    sim::SimStore store(folder.path());
    // This is the real runner on a fresh io_context, so each call starts a new process that picks
    // up the state stored just before it.
    auto read = [] {
        asio::io_context io;
        return runUntilComplete(io, BluetoothPowerReader::read(Op(), ProcessRunner::function()));
    };
    store.put(sim::BluetoothState{true, std::nullopt, 0});
    EXPECT_EQ(read(), true);
    store.put(sim::BluetoothState{false, std::nullopt, 0});
    EXPECT_EQ(read(), false);
    // An unset power state must come out as unknown; false here would be a claim that Bluetooth is
    // off.
    store.put(sim::BluetoothState{std::nullopt, std::nullopt, 0});
    EXPECT_EQ(read(), std::nullopt);
    // Power is on in this state and the next, yet neither may be read as on: first the garbage
    // text, then the 1 in the third field makes the answer unusable.
    store.put(sim::BluetoothState{true, std::string("garbage"), 0});
    EXPECT_EQ(read(), std::nullopt);
    store.put(sim::BluetoothState{true, std::nullopt, 1});
    EXPECT_EQ(read(), std::nullopt);
}

// With a bundle root the listed tools resolve into its Tools folder; without one, system_profiler
// keeps its logical path. For nc only the file name is compared, which leaves its folder open.
TEST(ToolTable, MapsLogicalPathsAndLeavesOthersAlone) {
    EXPECT_EQ(tools::resolve("/usr/sbin/system_profiler", std::filesystem::path("/b.app")),
              "/b.app/Contents/Resources/Tools/system_profiler");
    EXPECT_EQ(tools::resolve("/usr/sbin/system_profiler", std::nullopt), "/usr/sbin/system_profiler");
    EXPECT_EQ(tools::resolve("/usr/bin/open", std::filesystem::path("/b.app")), "/b.app/Contents/Resources/Tools/open");
    EXPECT_TRUE(tools::resolve("/usr/bin/nc", std::nullopt).filename() == "nc");
    EXPECT_EQ(tools::resolve("/bin/sh", std::nullopt), "/bin/sh");
}

}  // namespace
}  // namespace zd::core
