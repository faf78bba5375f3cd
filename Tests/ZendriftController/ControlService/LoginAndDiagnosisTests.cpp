// "login-on", "login-off", "login-status" over a login item in every state, and "diagnose" in the
// demo, in real mode and beside a diagnosis of the windows; and every command of the recovery,
// login and diagnosis groups bounded when the agent hangs.
#include <gtest/gtest.h>

#include <charconv>

#include "Tests/ZendriftController/ControlService/ControlServiceHarness.hpp"

namespace zd::controller::testing {
namespace {

// Every word the scripted item can show. Only "enabled" and "disabled" can be the result of a
// successful switch; the other three serve as starting points and as failed outcomes.
const std::vector<std::string> loginItemWords{"disabled", "enabled", "requiresApproval", "notFound", "unknown"};

// Runs the login commands against a scripted login item that the model and the test share, so a
// test can change the item under a running model and count what was done to it.
class LoginCommands : public ControlServiceTest {
protected:
    void SetUp() override { startWithLoginShell(true); }
    // Builds the model here instead of through start(), because the shell has to be in the
    // environment before the model is made from it. The old model is dropped before the
    // configuration is written anew.
    void startWithLoginShell(bool demo) {
        model.reset();
        auto c = realConfiguration();
        c.demo = demo;
        writeConfiguration(c);
        auto e = environment();
        e.shell = login;
        model = AppModel::make(std::move(e));
    }
    // Compares the whole text and looks through all events in the reply, whatever their position.
    bool hasEvent(const Json& reply, const std::string_view text) const {
        for (const auto& e : reply["events"])
            if (e["message"] == std::string(text)) return true;
        return false;
    }
    std::shared_ptr<ScriptedLoginShell> login = std::make_shared<ScriptedLoginShell>();
};

// Every starting state is switched both ways. Each round assigns a new shell into the object the
// model already holds, which sets the counters back to zero without a restart. From
// "requiresApproval", "login-on" registers once and ends at "enabled"; from "enabled" it registers
// nothing and still succeeds.
TEST_F(LoginCommands, SwitchingSucceedsOnlyWhenTheItemReadsAsAsked) {
    for (const auto& initial : loginItemWords) {
        for (const bool on : {true, false}) {
            SCOPED_TRACE(initial + (on ? " login-on" : " login-off"));
            *login = ScriptedLoginShell();
            login->status = initial;
            const auto reply = serve(on ? "login-on" : "login-off");
            const std::string wanted = on ? "enabled" : "disabled";
            EXPECT_EQ(reply["success"], true);
            EXPECT_EQ(reply["message"], "登录启动设置：" + wanted);
            EXPECT_EQ(reply["busy"], false);
            EXPECT_EQ(reply["loginItemStatus"], wanted);
            EXPECT_FALSE(reply.contains("failure"));
            EXPECT_FALSE(reply.contains("connectionReport"));
            // Only an item that is not already as asked is changed.
            EXPECT_EQ(login->registrations, on && initial != "enabled" ? 1 : 0);
            EXPECT_EQ(login->unregistrations, !on && initial != "disabled" ? 1 : 0);
            // The event is expected even when the item already stood as asked and nothing was
            // registered or unregistered.
            EXPECT_TRUE(hasEvent(reply, on ? Setup::loginEnabledText : Setup::loginDisabledText));
            // This is the word the model holds, not the shell's own, so the command must also have
            // brought the model up to date.
            EXPECT_EQ(model->shell().loginItemStatus(), wanted);
        }
    }
}

// Two kinds of failure are told apart. When the switch goes through but the item then reads
// otherwise, the shell throws a failure record with code and remedy; when the platform refuses, a
// plain exception arrives and the reply has only its message.
TEST_F(LoginCommands, AChangeThatDidNotTakeEffectIsAFailureWithTheStateReached) {
    struct Case {
        const char* what;
        bool on;
        std::string initial;
        // Scripts the platform for this case; it runs after the shell has been reset, or the reset
        // would wipe it out.
        std::function<void()> platform;
        std::string message;
        std::string code;  // empty: the platform's own error, no failure record
        // The state expected afterwards. A refusal is thrown before the shell changes its status,
        // so there it equals the initial word; otherwise it is what registering or unregistering
        // left.
        std::string word;
    };
    // In the first case "disabled" leads to one registration that leaves "requiresApproval"; as
    // this is not "enabled", the shell throws with that word in its message.
    const std::vector<Case> cases{
        {"an approval still pending", true, "disabled", [&] { login->afterRegister = "requiresApproval"; },
         "登录启动设置尚未生效（requiresApproval）", "LOGIN_ITEM_NOT_ENABLED", "requiresApproval"},
        {"an approval still pending, asked again", true, "requiresApproval",
         [&] { login->afterRegister = "requiresApproval"; }, "登录启动设置尚未生效（requiresApproval）",
         "LOGIN_ITEM_NOT_ENABLED", "requiresApproval"},
        {"an item the system does not find", false, "notFound", [&] { login->afterUnregister = "notFound"; },
         "登录启动设置尚未生效（notFound）", "LOGIN_ITEM_NOT_ENABLED", "notFound"},
        {"a state the system does not name", true, "disabled", [&] { login->afterRegister = "unknown"; },
         "登录启动设置尚未生效（unknown）", "LOGIN_ITEM_NOT_ENABLED", "unknown"},
        {"registering refused", true, "disabled",
         [&] { login->registerFailure = std::make_exception_ptr(std::runtime_error("系统拒绝了登录项注册")); },
         "系统拒绝了登录项注册", "", "disabled"},
        {"unregistering refused", false, "enabled",
         [&] { login->unregisterFailure = std::make_exception_ptr(std::runtime_error("系统拒绝了登录项移除")); },
         "系统拒绝了登录项移除", "", "enabled"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        *login = ScriptedLoginShell();
        login->status = c.initial;
        c.platform();
        // Counted before the request, so that any event the failed change adds shows as a
        // difference.
        const auto events = model->engine()->events().size();
        const auto reply = serve(c.on ? "login-on" : "login-off");
        EXPECT_EQ(reply["success"], false);
        EXPECT_EQ(reply["message"], c.message);
        EXPECT_EQ(failureCode(reply), c.code);
        // The remedy belongs to the failure record, so the platform's own errors have none to
        // compare.
        if (!c.code.empty()) {
            EXPECT_EQ(reply["failure"]["remedy"], "在系统设置 → 通用 → 登录项中检查此应用；不会改动账户密码或自动登录设置。");
        }
        EXPECT_EQ(reply["loginItemStatus"], c.word) << "the state the item was left in";
        EXPECT_EQ(model->shell().loginItemStatus(), c.word);
        // The mark has to be cleared on the failing path as well: while it is set, a request for a
        // change is answered BUSY.
        EXPECT_FALSE(model->shell().loginItemBusy());
        EXPECT_EQ(model->engine()->events().size(), events) << "no event for a change that failed";
    }
}

// A command that meets a switch in progress must neither wait for it nor start its own. It
// compares what is asked with the state as it stands: still "disabled", so "login-on" is refused
// and "login-off" is already fulfilled.
TEST_F(LoginCommands, AChangeAskedForWhileTheWindowsChangeTheItemReportsOnlyWhatStands) {
    // The windows switch the item on; it takes a while before the platform acts.
    login->status = "disabled";
    // The shell sleeps before it touches the status, so for these 5 s the item still reads
    // "disabled". serveNow() answers without moving the clock, which keeps both requests inside
    // that time.
    login->delay = 5;
    auto windows = spawn(rt.executor(), rt.op(), [m = model](Op op) { return m->setup().setLoginAtLaunch(op, true); });
    rt.runReady();
    ASSERT_TRUE(model->shell().loginItemBusy());

    // Asked for what is not yet so: the change was not made, and the reply says the controller is busy.
    auto reply = serveNow("login-on");
    EXPECT_EQ(failureCode(reply), "BUSY");
    EXPECT_EQ(reply["message"], "控制器正在操作或配置中");
    // Asked for what already stands: done.
    reply = serveNow("login-off");
    EXPECT_EQ(reply["success"], true);
    EXPECT_EQ(reply["message"], "登录启动设置：disabled");
    // The sum is zero because the windows' own switch has not acted yet either.
    EXPECT_EQ(login->registrations + login->unregistrations, 0) << "the command changed nothing";

    // One second past the delay, so the windows' switch has acted. The single registration is
    // theirs, and the "login-off" answered in between did not cancel it.
    rt.advance(6);
    ASSERT_TRUE(windows.isDone());
    EXPECT_EQ(login->registrations, 1);
    EXPECT_EQ(model->shell().loginItemStatus(), "enabled");
}

// Observers must be told on every "login-status", even if the word is the same, and the item
// itself must not be switched by reading it.
TEST_F(LoginCommands, StatusReadsTheItemAndPublishesItsWordEvenUnchanged) {
    int published = 0;
    // Adds 1 for a notice about the login item and 0 for one about any other property.
    auto subscription = model->observe([&](AppModelProperty property) {
        published += property == AppModelProperty::loginItemStatus;
    });
    for (const auto& word : loginItemWords) {
        SCOPED_TRACE(word);
        login->status = word;
        // Read once before, so the command meets the word it already holds.
        model->shell().refreshLoginItemStatus(true);
        // Taken after the refresh, so that the refresh's own notice does not count for the
        // command.
        const int before = published;
        const auto reply = serve("login-status");
        EXPECT_EQ(reply["success"], true);
        EXPECT_EQ(reply["message"], "登录启动设置：" + word);
        EXPECT_EQ(reply["loginItemStatus"], word);
        EXPECT_EQ(reply["busy"], false);
        EXPECT_FALSE(reply.contains("failure"));
        EXPECT_GE(published, before + 1) << "published although unchanged";
    }
    EXPECT_EQ(login->registrations + login->unregistrations, 0);
}

class DiagnoseCommand : public ControlServiceTest {
protected:
    static constexpr const char* doneText = "连接条件检查完成；未读取的项目需要手动确认";
    // at() throws when a key is missing, so a reply without a report fails the test here.
    Json environmentOf(const Json& reply) const { return reply.at("connectionReport").at("environment"); }
};

// An unread fact is an empty optional, which differs from false: false would claim that the
// session was found not ready or the device not discovered. Besides the empty facts, the empty
// runner log shows that no agent or tool was started.
TEST_F(DiagnoseCommand, TheDemoReadsNothingAndAnswersAChecklistOfUnreadFacts) {
    startDemo();
    const auto at = rt.wallNow();
    const auto reply = serve("diagnose");
    EXPECT_EQ(reply["success"], true);
    EXPECT_EQ(reply["message"], doneText);
    EXPECT_EQ(reply["busy"], false);
    ASSERT_TRUE(model->diagnosis().report());
    EXPECT_EQ(reply["connectionReport"], model->diagnosis().report()->toJson()) << "the windows see the same checklist";
    const auto environment = core::ConnectionEnvironment::fromJson(environmentOf(reply));
    EXPECT_EQ(environment.sessionReady, std::nullopt);
    EXPECT_EQ(environment.sidecarDiscovered, std::nullopt);
    EXPECT_EQ(environment.firewallBlocksAll, std::nullopt);
    EXPECT_NEAR(environment.checkedAt.since(at), 0, 0.5);
    EXPECT_TRUE(runner.log().empty()) << "nothing run";
    EXPECT_FALSE(model->diagnosis().busy());
}

// A diagnosis succeeds even when its readings fail; the failure goes into the report. An agent
// error fills discoveryError and leaves sidecarConnected empty, while an unknown session keeps the
// agent and the Bluetooth tool from being run.
TEST_F(DiagnoseCommand, RealModeReadsWhatItCanAndStillSucceeds) {
    struct Case {
        const char* what;
        std::optional<bool> session;
        bool agentFails;
    };
    for (const auto& c : {Case{"an agent that fails at once", true, true}, Case{"the session unknown", std::nullopt, false}}) {
        SCOPED_TRACE(c.what);
        // Each case gets a new runner, model and journal. Without this, run counts and readiness
        // lines of the first case would add to the second and break the exact comparisons below.
        runner = ScriptedRunner();
        model.reset();
        journal.clear();
        startReal();
        session = c.session;
        if (c.agentFails) runner.reply("inspect", failureReply("SIDECAR_UNAVAILABLE", "随航不可用"));
        const auto reply = serve("diagnose");
        EXPECT_EQ(reply["success"], true);
        EXPECT_EQ(reply["message"], doneText);
        const auto environment = core::ConnectionEnvironment::fromJson(environmentOf(reply));
        EXPECT_EQ(environment.sessionReady, c.session);
        if (c.agentFails) {
            EXPECT_EQ(environment.discoveryError, "随航不可用");
            EXPECT_EQ(environment.sidecarConnected, std::nullopt);
        } else {
            EXPECT_EQ(runner.count("inspect") + runner.count("devices"), 0u) << "no agent run without a ready session";
            EXPECT_EQ(runner.count("/usr/sbin/system_profiler"), 0u) << "no Bluetooth reading";
        }
        // Exactly one begin and one end, also after an agent failure: a begin without its end
        // would leave the diagnosis open.
        EXPECT_EQ(journal.named("readiness."),
                  (Lines{{"readiness.begin", "diagnose"}, {"readiness.end", "diagnose"}}));
        EXPECT_FALSE(model->diagnosis().busy());
    }
}

// Two diagnoses overlap, and the model has to stay busy until the last one ends. A plain flag
// cleared by the first to finish would fail here.
TEST_F(DiagnoseCommand, ADiagnosisOfTheWindowsRunningAlongsideKeepsTheModelDiagnosing) {
    startReal();
    // Each agent reading takes two seconds.
    runner.answer("inspect", {{replyLine(inspectReply(core::LinkState::disconnected, 0, false)), 0}, 2});
    runner.answer("devices", {{replyLine(devicesReply({})), 0}, 2});
    auto windows = spawn(rt.executor(), rt.op(), [m = model](Op op) { return m->diagnosis().diagnose(op); });
    rt.advance(1);
    ASSERT_TRUE(model->diagnosis().busy());
    auto r = request("diagnose");
    put(r);
    // Spawned instead of run through pass(), so that the test can step the clock and look at the
    // model while the command is still reading.
    auto pass = spawn(rt.executor(), rt.op(), [m = model](Op) { return m->processRequests(); });
    // The windows' diagnosis ends first; the command's is still reading.
    rt.advance(3.5);
    // The clock stands at 4.5 s. The windows' diagnosis, begun at 0, must be over, and the
    // command's, begun at 1, must not be.
    ASSERT_TRUE(windows.isDone());
    ASSERT_FALSE(pass.isDone());
    EXPECT_TRUE(model->diagnosis().busy()) << "one diagnosis still runs";
    // Tries a real action rather than the flag alone: recovering the connection must still be
    // turned away with the busy notice.
    model->recoveryActions().recoverConnection();
    EXPECT_EQ(model->userNoticeState().text, RecoveryActions::recoverBusyText) << "the gates that read it stay shut";
    rt.advance(5);
    ASSERT_TRUE(pass.isDone());
    EXPECT_FALSE(model->diagnosis().busy());
    const auto reply = response(r.id);
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["connectionReport"], model->diagnosis().report()->toJson()) << "the last to finish";
}

// The milliseconds "request.end" gives for the newest served request.
std::int64_t servedMilliseconds(const Lines& lines) {
    // Expects at least one line, the last of which contains "elapsed_ms=".
    const auto& detail = lines.back().second;
    const auto at = detail.find("elapsed_ms=");
    std::int64_t ms = -1;
    // The offset 11 is the length of "elapsed_ms=", so "elapsed_ms=250" gives 250. Parsing stops
    // at the first character that is no digit, and ms keeps its -1 if there are no digits.
    std::from_chars(detail.data() + at + 11, detail.data() + detail.size(), ms);
    return ms;
}

TEST_F(DiagnoseCommand, EveryCommandEndsWithinItsBoundWhenTheAgentHangs) {
    startReal();
    // pass() is not called in this test: the requests are served by the installed service as the
    // clock advances, so its own timing is covered too.
    ControlService::install(*model);
    writeOwnership(false);
    for (const auto* word : {"inspect", "devices", "connected-devices", "virtual-status", "virtual-serve", "connect",
                             "disconnect", "layout"})
        runner.answer(word, {{replyLine(inspectReply(core::LinkState::disconnected, 0, false)), 0}, 600});
    struct Case {
        const char* command;
        std::function<void()> arrange;
        double bound;  // seconds
    };
    // The two commands that wait for the agent are bounded by its timeout plus 2 s; the rest must
    // answer without waiting for it.
    const double agent = NativeBackend::agentTimeout;
    // One model serves all cases without a restart, so their order matters: "recover" starts the
    // recovery that "cancel-recovery" later has to stop.
    const std::vector<Case> cases{
        {"recover", [] {}, 0.1},
        {"restore-display", [] {}, 0.1},
        // The recovery just started is stuck in an agent call: stopping it does not wait for that.
        {"cancel-recovery", [] {}, 1},
        {"diagnose", [] {}, agent + 2},
        {"test-ipad-recovery", [] {}, agent + 2},
        {"login-on", [] {}, 0.1},
        {"login-off", [] {}, 0.1},
        {"login-status", [] {}, 0.1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        c.arrange();
        auto r = request(c.command);
        put(r);
        // Gives up after 4000 steps of 0.25 s, or 1000 virtual seconds. That is longer than the
        // 600 s hang, so a command that waits the hang out still answers and then fails on its
        // bound.
        for (int i = 0; i < 4000 && !response(r.id); ++i) rt.advance(0.25);
        ASSERT_TRUE(response(r.id));
        // Taken from the journal, not from the loop, whose steps of 0.25 s are too coarse to check
        // a bound of 0.1 s.
        const auto ms = servedMilliseconds(journal.named("request.end"));
        EXPECT_LE(ms, static_cast<std::int64_t>(c.bound * 1000));
        // Lets work left behind by this command go on for a while before the next request; it is
        // not part of the time measured.
        rt.advance(5);
    }
}

}  // namespace
}  // namespace zd::controller::testing
