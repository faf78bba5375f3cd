// The dispatch's gates: which words are served while the engine is busy, a recovery runs or the
// setup window is shown, and the two requests that stop a running recovery first.
#include <gtest/gtest.h>

#include "Tests/ZendriftController/ControlService/ControlServiceHarness.hpp"

namespace zd::controller::testing {
namespace {

// One of these is set up before each word is served; idle is the control case, in which the
// dispatch must refuse nothing.
enum class Condition { idle, engineBusy, recoveryRunning, setupShown };

const char* name(Condition c) {
    switch (c) {
        case Condition::idle: return "idle";
        case Condition::engineBusy: return "engine busy";
        case Condition::recoveryRunning: return "recovery running";
        case Condition::setupShown: return "setup shown";
    }
    return "";
}

class Dispatch : public ControlServiceTest {
protected:
    // Starts the model in real mode, because these tests need the engine and the recovery to have
    // agent calls to wait on. The answers are scripted once here and serve every recovery and
    // inspection a test starts later.
    void SetUp() override {
        startReal();
        writeOwnership(false);
        runner.reply("devices", devicesReply({}));
        // Every look at the connections takes long enough to hold the engine busy on demand.
        runner.answer("inspect",
                      ScriptedRunner::Answer{{replyLine(inspectReply(core::LinkState::disconnected, 1, false)), 0}, agentPause});
    }
    // In virtual seconds. It only has to be above zero: hold() checks the engine without moving
    // the clock, so an inspection begun there is still waiting.
    static constexpr double agentPause = 1;

    // Brings the condition about again; a served request may have ended it.
    void hold(Condition c) {
        // The ASSERT lines in these branches and in startRecovery() end only the helper they stand
        // in; the calling test goes on and records the failure.
        switch (c) {
            case Condition::idle:
                // A served word may have started a recovery; the heartbeat looks at the
                // connections now and then.
                quiesce();
                break;
            case Condition::engineBusy:
                // An inspection begun for the previous word may still be running, and it holds the
                // engine just as well, so a second one is started only when the engine is free.
                if (!model->engine()->isBusy()) {
                    // runReady() takes the inspection to its first wait without advancing time,
                    // which leaves the engine busy when the request arrives.
                    spawn(rt.executor(), rt.op(), [e = model->engine()](Op op) { return inspectHolding(e, op); });
                    rt.runReady();
                }
                ASSERT_TRUE(model->engine()->isBusy());
                break;
            case Condition::recoveryRunning:
                startRecovery();
                break;
            case Condition::setupShown:
                model->setup().setShowSetup(true);
                break;
        }
    }
    // Leaves a recovery that already runs alone; otherwise waits in steps of 0.1 s for the engine
    // to come free and starts one by the manual trigger.
    void startRecovery() {
        // A stopped recovery or a switch still winding down holds a new start back.
        while (!model->recovery().isActive() && model->engine()->isBusy()) rt.advance(0.1);
        if (!model->recovery().isActive()) model->heartbeat().startRecovery(core::DriftMode::mac, std::string(Heartbeat::manualTrigger));
        ASSERT_TRUE(model->recovery().isActive());
    }
    // Whatever a request started has ended, and no recovery runs.
    void quiesce() {
        // Cancelling does not end the work at once, so time has to pass until both flags are
        // clear: the recovery can be inactive while the engine is still finishing a call.
        model->recovery().cancel();
        while (model->engine()->isBusy() || model->recovery().isActive()) rt.advance(0.5);
    }
    // Code and message must both match, so that a BUSY failure with another text, raised by a
    // command itself, is not taken for the gate's answer.
    static bool dispatchBusy(const Json& reply) {
        return failureCode(reply) == "BUSY" && reply["message"] == "控制器正在操作或配置中";
    }
    // Words that must get past the gate in all four conditions. "status" is not among them: it is
    // let through only beside a running recovery, and the test makes that exception itself.
    static bool servedBeforeTheGate(const std::string& word) {
        return word == "release-ipad" || word == "cancel-recovery" || word == "restore-display" ||
               word == "sidecar-targets";
    }
};

TEST_F(Dispatch, EveryWordAgainstEveryCondition) {
    for (const auto condition :
         {Condition::idle, Condition::engineBusy, Condition::recoveryRunning, Condition::setupShown}) {
        SCOPED_TRACE(name(condition));
        for (const auto word : core::controlCommands) {
            SCOPED_TRACE(std::string(word));
            hold(condition);
            // Read before serving, since the pass can move the clock and end the inspection. With
            // the setup window shown over an idle engine, a refused word must therefore report
            // busy as false.
            const bool engineBusy = model->engine()->isBusy();
            const auto reply = serve(std::string(word));
            // For example, "login-on" is gated in every condition but idle, "cancel-recovery" in
            // none, and "status" while the engine is busy or the setup is shown but not while a
            // recovery runs.
            const bool gated = condition != Condition::idle && !servedBeforeTheGate(std::string(word)) &&
                               !(condition == Condition::recoveryRunning && word == "status");
            EXPECT_EQ(dispatchBusy(reply), gated);
            if (gated) {
                EXPECT_EQ(reply["busy"], engineBusy) << "the engine's own flag";
            }
            // The detail is read after the pass, so the reply has to carry the text the recovery
            // still shows; asking for the status must not disturb it.
            if (condition == Condition::recoveryRunning && word == "status") {
                EXPECT_EQ(reply["success"], true);
                EXPECT_EQ(reply["busy"], true);
                EXPECT_EQ(reply["message"], model->recovery().status().detail);
            }
            // Done whatever the condition, as hold() only ever shows the window and would not hide
            // it for the next one.
            model->setup().setShowSetup(false);
        }
        quiesce();
    }
}

// Adds the two kinds of request that may stop a recovery, and the configuration and lease they are
// checked against.
class RecoveryStops : public Dispatch {
protected:
    // An "ipad" request for a target, with or without a generation.
    core::ControlRequest ipadFor(std::optional<std::string> target, std::optional<std::string> generation) {
        auto r = request("ipad");
        r.sidecarTargetID = std::move(target);
        r.ownershipGeneration = std::move(generation);
        return r;
    }
    // The target is always the test device and no generation is given, so the outcome turns on the
    // request identifier and the lease alone.
    core::ControlRequest entryFor(std::optional<Uuid> requestID) {
        auto r = request("enter-sidecar");
        r.sidecarTargetID = testDeviceID;
        r.ipadRequestID = requestID;
        return r;
    }
    // The wall-clock time and the uptime are set back by the same age, so the two clocks agree: an
    // age of 6 puts both 6 s in the past.
    void lease(const Uuid& id, std::string generation, double age) {
        shared::IPadConnectionLease l;
        l.id = id;
        l.generation = std::move(generation);
        l.updatedAt = rt.wallNow().adding(-age);
        l.uptime = rt.now() - age;
        l.active = true;
        shared::HandoffStore(root).write(l);
    }
    // Changes the running model's configuration, so each case can have its own device without a
    // restart.
    void configureDevice(const std::string& id) {
        auto c = model->setup().configuration();
        c.deviceID = id;
        model->setup().setConfiguration(c);
    }
};

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// bytes beyond ASCII can have as plain char.
std::string lower(std::string s) {
    for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
}

// Letter case must not matter on either side of the comparison, while a missing generation,
// another device or a configured name that is no UUID must leave the recovery running and the
// request refused.
TEST_F(RecoveryStops, IPadStopsTheRecoveryOnlyWithAGenerationAndTheConfiguredTarget) {
    struct Case {
        const char* what;
        std::string configured;
        std::optional<std::string> target;
        std::optional<std::string> generation;
        bool stops;
    };
    const std::string upper = testDeviceID;
    const std::vector<Case> cases{
        {"lower-case target", upper, lower(upper), "initial", true},
        {"lower-case configuration", lower(upper), upper, "initial", true},
        {"no generation", upper, upper, std::nullopt, false},
        {"another iPad", upper, Uuid::random().string(), "initial", false},
        {"no target", upper, std::nullopt, std::nullopt, false},
        {"configured identifier not a UUID", "客厅 iPad", upper, "initial", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        configureDevice(c.configured);
        startRecovery();
        const auto reply = serve(ipadFor(c.target, c.generation));
        EXPECT_EQ(model->recovery().isActive(), !c.stops);
        // A stopped recovery lets the request past the gate to its command.
        EXPECT_EQ(dispatchBusy(reply), !c.stops);
        // Lets the work of an accepted request end too, so that the next case changes the device
        // with nothing running.
        quiesce();
    }
}

// The request qualifies to stop the recovery, but the setup window is a second reason to refuse.
// The stop is made first and is not undone, and busy reads false because the engine is no longer
// held.
TEST_F(RecoveryStops, AStopStandsWhenTheGateThenAnswersBusy) {
    startRecovery();
    model->setup().setShowSetup(true);
    const auto reply = serve(ipadFor(std::string(testDeviceID), "initial"));
    EXPECT_TRUE(dispatchBusy(reply));
    EXPECT_FALSE(model->recovery().isActive()) << "a stop once made stands";
    EXPECT_EQ(reply["busy"], false);
}

// The lease must name the same request, carry the current generation and be fresh. The cases place
// the age limit between 1 s, which is accepted, and 6 s, which is not, without fixing it more
// closely.
TEST_F(RecoveryStops, EnterSidecarStopsTheRecoveryOnlyWhenTheIPadsLeaseVouchesForIt) {
    const auto requestID = Uuid::random();
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::optional<Uuid> asked;
        bool stops;
    };
    const std::vector<Case> cases{
        {"no lease", [] {}, requestID, false},
        {"no request identifier", [&] { lease(requestID, "initial", 0); }, std::nullopt, false},
        {"a lease of another request", [&] { lease(Uuid::random(), "initial", 0); }, requestID, false},
        {"another generation", [&] { lease(requestID, Uuid::random().string(), 0); }, requestID, false},
        {"a lease 6 s old", [&] { lease(requestID, "initial", 6); }, requestID, false},
        {"a fresh lease of this request", [&] { lease(requestID, "initial", 1); }, requestID, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ignored;
        // A lease from the previous case must not vouch for this one. The overload with an error
        // code does not throw if removal fails.
        std::filesystem::remove(file("ipad-connection-lease.json"), ignored);
        // The lease's age counts from this moment. startRecovery() moves the clock only while the
        // engine is busy, which quiesce() has ended, so the age still holds when the request is
        // made.
        c.arrange();
        startRecovery();
        const auto reply = serve(entryFor(c.asked));
        EXPECT_EQ(model->recovery().isActive(), !c.stops);
        EXPECT_EQ(dispatchBusy(reply), !c.stops);
        quiesce();
    }
}

}  // namespace
}  // namespace zd::controller::testing
