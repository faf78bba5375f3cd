// The backend's one way to the agent, against the real agent over the simulated display world and
// the scripted fake, on the real clock (these are real processes).
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <filesystem>

#include "ControllerCore/Model/Failure.hpp"
#include "SimWorld/DisplayWorld.hpp"
#include "Support/Cancellation.hpp"
#include "Tests/Fixtures/Configurations.hpp"
#include "Tests/ZendriftController/Harness.hpp"
#include "ZendriftController/Model/NativeBackend/NativeBackend.hpp"

namespace zd::controller {
namespace {

using core::ControllerFailure;
using core::NativeReply;
using testing::BundleTest;
using testing::Lines;
using AgentCallClock = std::chrono::steady_clock;

const std::string target = zd::testing::realConfiguration().deviceID;

class AgentCallTest : public BundleTest {
protected:
    // Runs one backend call to its end on an event loop of its own, so nothing pending carries
    // over from one call to the next. Failures are thrown to the caller.
    NativeReply call(const std::string& command, std::vector<std::string> arguments = {}, Op op = Op(),
                     double timeout = NativeBackend::agentTimeout) {
        asio::io_context io;
        return runUntilComplete(io, backend.call(op, command, std::move(arguments), timeout));
    }
    // The failure's code and message, "ok" for a reply.
    std::string outcome(const std::string& command, std::vector<std::string> arguments = {}, Op op = Op(),
                        double timeout = NativeBackend::agentTimeout) {
        // Only ControllerFailure becomes text. Another exception, such as Cancelled, passes
        // through and fails the test, which is why cancellation is checked through the backend
        // directly.
        try {
            call(command, std::move(arguments), op, timeout);
            return "ok";
        } catch (const ControllerFailure& f) {
            return f.codeText() + " " + f.message();
        }
    }
    Lines nativeLines() const { return journal.named("native."); }

    // The base fixture is complete before this member is built, so the bundle, its variables and
    // the journal already exist when system() uses them.
    NativeBackend backend{zd::testing::realConfiguration(), system()};
};

TEST_F(AgentCallTest, TheRealAgentAnswersOverTheSimulatedWorld) {
    // The agent is a separate process, so the iPad is put into the simulation store on disk before
    // the agent starts.
    store.modify<sim::DisplayWorldState>([](sim::DisplayWorldState& w) {
        sim::SidecarDevice ipad;
        ipad.identifier = target;
        ipad.model = "iPad14,1";
        ipad.name = "书房的 iPad";
        w.sidecar.devices.push_back(ipad);
    });
    const auto reply = call("devices");
    EXPECT_TRUE(reply.success);
    ASSERT_EQ(reply.requireDevices().size(), 1u);
    EXPECT_EQ(reply.requireDevices()[0].name, "书房的 iPad");

    // The agent's own failure, with its code, though it exits 1.
    EXPECT_EQ(outcome("layout", {target}).substr(0, 21), "SIDECAR_NOT_CONNECTED");
    // The failed layout call closes its pair just as the successful one does.
    EXPECT_EQ(nativeLines(), (Lines{{"native.begin", "devices"},
                                    {"native.end", "devices"},
                                    {"native.begin", "layout"},
                                    {"native.end", "layout"}}));
}

TEST_F(AgentCallTest, EveryOutcomeOfTheScriptedAgentReachesTheCaller) {
    const Json ok = {{"version", 1}, {"success", true}, {"devices", Json::array()}};
    scriptAgent({
        {"noisy", {{"noise", {"warning: slow display"}}, {"stderr", {"objc: duplicate class"}}, {"reply", ok}}},
        {"silent", {{"noise", {"nothing to say"}}}},
        {"twice", {{"replyLine", testing::replyLine(ok) + "\n" + testing::replyLine(ok)}}},
        {"badversion", {{"reply", {{"version", 2}, {"success", true}}}}},
        {"crashy", {{"reply", ok}, {"exit", 1}}},
        {"refusing",
         {{"reply", {{"version", 1}, {"success", false}, {"code", "SIDECAR_REJECTED"}, {"message", "iPad 拒绝了随航"}}},
          {"exit", 1}}},
    });
    // Extra output lines and text on stderr do not spoil a call as long as one valid reply line is
    // there.
    EXPECT_EQ(outcome("noisy"), "ok");
    EXPECT_EQ(outcome("silent"), "NATIVE_BAD_RESPONSE 内置显示服务返回了无法识别的状态");
    // Both lines are valid on their own; it is the second one that makes the answer unacceptable.
    EXPECT_EQ(outcome("twice"), "NATIVE_BAD_RESPONSE 内置显示服务返回了无法识别的状态");
    EXPECT_EQ(outcome("badversion"), "NATIVE_BAD_RESPONSE 内置显示服务返回了无法识别的状态");
    // A success reply with exit status 1 contradicts itself, and the exit status wins. In the next
    // case the reply itself reports failure, so its own code and message are kept despite the same
    // status.
    EXPECT_EQ(outcome("crashy"), "NATIVE_EXIT_FAILED 内置显示服务异常退出");
    EXPECT_EQ(outcome("refusing"), "SIDECAR_REJECTED iPad 拒绝了随航");
    // Each call one begin and one end, with the command word only.
    const auto lines = nativeLines();
    // Six calls with two lines each make twelve, whatever the outcome of the call.
    ASSERT_EQ(lines.size(), 12u);
    for (std::size_t i = 0; i < lines.size(); i += 2) {
        EXPECT_EQ(lines[i].first, "native.begin");
        EXPECT_EQ(lines[i + 1].first, "native.end");
        EXPECT_EQ(lines[i].second, lines[i + 1].second);
    }
}

TEST_F(AgentCallTest, TheArgumentsArePassedAsTheyAreButNeverJournaled) {
    // The "*" entry answers both commands below, so the test needs no script for each word.
    scriptAgent({{"*", {{"reply", {{"version", 1}, {"success", true}}}}}});
    call("inspect", {target, "without-spare"});
    call("layout", {"two words"});
    // "two words" must arrive as one argument; joining and splitting the list on the way would
    // make it two.
    EXPECT_EQ(agentRuns(), (std::vector<std::vector<std::string>>{{"inspect", target, "without-spare"},
                                                                  {"layout", "two words"}}));
    // Compares the whole detail, so a device identifier added after the command word would fail
    // here.
    for (const auto& [event, detail] : nativeLines()) EXPECT_TRUE(detail == "inspect" || detail == "layout") << detail;
}

TEST_F(AgentCallTest, AMissingAgentStartsNothing) {
    // Removes only the link in the bundle; the agent it pointed to stays for other tests.
    std::filesystem::remove(agentFile());
    EXPECT_EQ(outcome("devices"), "NATIVE_HELPER_MISSING 应用内置显示服务缺失");
    EXPECT_EQ(nativeLines(), (Lines{{"native.begin", "devices"}, {"native.end", "devices"}}));

    // Not executable is missing too; and so is a program outside any bundle.
    files::writeFileAtomic(agentFile(), "#!/bin/sh\n");
    EXPECT_EQ(outcome("devices").substr(0, 21), "NATIVE_HELPER_MISSING");
    NativeSystem outside = system();
    // An empty optional is how a system says that the program runs outside a bundle.
    outside.bundle = [] { return std::optional<std::filesystem::path>(); };
    NativeBackend unbundled(zd::testing::realConfiguration(), outside);
    asio::io_context io;
    EXPECT_THROW(runUntilComplete(io, unbundled.call(Op(), "devices", {}, 2)), ControllerFailure);
}

TEST_F(AgentCallTest, TheBudgetStopsTheAgentAndASpentOneStartsNothing) {
    scriptAgent({{"slow", {{"delay", 30}, {"reply", {{"version", 1}, {"success", true}}}}}});
    Op op;
    const auto started = AgentCallClock::now();
    // The agent would answer after 30 seconds, but the deadline leaves 0.4, so the wait has to end
    // at the deadline.
    EXPECT_EQ(outcome("slow", {}, op.withDeadline(op.uptime() + 0.4)), "TIMEOUT 操作等待超时");
    const double took = std::chrono::duration<double>(AgentCallClock::now() - started).count();
    // The lower bound allows 0.05 seconds of slack below the 0.4 budget. The upper one is generous
    // for a loaded machine, yet far below the agent's 30 seconds.
    EXPECT_GE(took, 0.35);
    EXPECT_LT(took, 5);
    EXPECT_EQ(nativeLines().size(), 2u);
    // Under load the budget can end the agent before it records its own start.
    const auto runsAfterTimeout = agentRuns().size();
    EXPECT_LE(runsAfterTimeout, 1u);

    // Cleared here so that the empty journal checked below covers both the spent budget and the
    // cancelled call.
    journal.clear();
    // A deadline already past gives another code than one that runs out during the call, and is
    // refused before anything is journaled.
    EXPECT_EQ(outcome("slow", {}, op.withDeadline(op.uptime() - 1)).substr(0, 21), "WAKE_RECOVERY_TIMEOUT");
    Op cancelled;
    cancelled.cancel();
    asio::io_context io;
    EXPECT_THROW(runUntilComplete(io, backend.call(cancelled, "slow", {}, 32)), Cancelled);
    EXPECT_TRUE(journal.all().empty());
    // Compared with the earlier count, not with a fixed number, since the timed-out agent may or
    // may not have recorded its start.
    EXPECT_EQ(agentRuns().size(), runsAfterTimeout);
}

TEST_F(AgentCallTest, TwoCallsAtOnceRunAsTwoAgentsWhileTheMainExecutorRuns) {
    // Each agent waits until the other has started: run one after the other, both would fail.
    const Json ok = {{"version", 1}, {"success", true}};
    scriptAgent({{"devices", {{"touch", "first"}, {"awaitFile", "second"}, {"delay", 0.5}, {"reply", ok}}},
                 {"connected-devices", {{"touch", "second"}, {"awaitFile", "first"}, {"delay", 0.5}, {"reply", ok}}}});
    // Both calls and the timer share this one loop, run by a single thread, so a call that blocked
    // it would also hold up the ticks.
    asio::io_context io;
    auto first = spawn(io.get_executor(), Op(), [&](Op op) { return backend.call(op, "devices", {}, 10); });
    auto second = spawn(io.get_executor(), Op(), [&](Op op) { return backend.call(op, "connected-devices", {}, 10); });
    int ticks = 0;
    asio::steady_timer timer(io);
    // The function re-arms itself by reference. It, the timer and both tasks are locals that
    // outlive io.run(), so the references hold.
    std::function<void()> tick = [&] {
        timer.expires_after(std::chrono::milliseconds(50));
        timer.async_wait([&](std::error_code e) {
            // Without this stop the timer would be armed for ever and io.run() would not return.
            if (e || (first.isDone() && second.isDone())) return;
            ++ticks;
            tick();
        });
    };
    tick();
    const auto started = AgentCallClock::now();
    io.run();
    const double took = std::chrono::duration<double>(AgentCallClock::now() - started).count();
    EXPECT_TRUE(first.get().success);
    EXPECT_TRUE(second.get().success);
    EXPECT_LT(took, 10);  // the hand-shake above already shows they ran side by side
    // Each call takes at least half a second; a call that blocked the executor would leave at most
    // one tick, however loaded the machine is.
    EXPECT_GE(ticks, 3);
    EXPECT_EQ(agentRuns().size(), 2u);
}

}  // namespace
}  // namespace zd::controller
