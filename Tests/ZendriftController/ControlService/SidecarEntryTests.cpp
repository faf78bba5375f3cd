// "enter-sidecar" in virtual time over a scripted agent: the checks before anything is awaited,
// and the ways the bounded wait for the iPad ends. Requests are served by the heartbeat, as in the
// controller, so no refresh of the heartbeat runs beside them.
#include <gtest/gtest.h>

#include "Tests/ZendriftController/ControlService/ControlServiceHarness.hpp"

namespace zd::controller::testing {
namespace {

// A cancelled entry is recognised by this exact message, because its reply carries no failure code
// to compare.
constexpr const char* entryCancelledText = "操作已取消";
// Compared for equality with the engine's event messages, so a change of wording in the service
// makes the count in waitingEvents drop to zero.
constexpr const char* entryWaitingText = "等待系统发现目标 iPad：解锁并靠近 Mac，或接上数据线并完成信任。";

// Writes the video service's lease of a request every second while `keep` holds.
Awaitable<void> keepEntryLease(Op op, std::filesystem::path root, Uuid id, std::string generation,
                               std::shared_ptr<bool> keep) {
    // The flag is looked at once per round, after the sleep. Clearing it prevents further writes
    // but leaves the last lease on disk with its old times, which is how a test lets a lease grow
    // stale.
    while (*keep) {
        shared::IPadConnectionLease lease;
        lease.id = id;
        lease.generation = generation;
        // Both times come from the operation's virtual clock, so the lease ages with rt.advance
        // and not with real time.
        lease.updatedAt = op.wall();
        lease.uptime = op.uptime();
        lease.active = true;
        shared::HandoffStore(root).write(lease);
        co_await zd::sleep(op, 1);
    }
}

// The model is taken by value so that the coroutine keeps it alive while the release is suspended,
// even if the fixture has moved on to another model.
Awaitable<void> releaseForEntryTest(std::shared_ptr<AppModel> model, Op op) {
    try {
        (void)co_await model->ownership().releaseDevice(op, std::nullopt, false, std::nullopt, std::nullopt);
    } catch (const std::exception&) {
        // Only its start matters here.
    }
}

Awaitable<void> restoreForEntryTest(std::shared_ptr<AppModel> model) {
    (void)co_await model->recoveryActions().restoreMacDisplay(std::string(Heartbeat::restoreTrigger));
}

// Each test begins with a fresh model whose iPad link is disconnected. A request goes in through
// put, and nothing happens to it until virtual time is advanced, either by served or by the test
// itself. Tests that loop over cases call begin or holdSidecar again for every case, so that
// journal lines, events and scripted answers are counted per case.
class SidecarEntry : public ControlServiceTest {
protected:
    void SetUp() override { begin(); }
    // A lease writer may still be asleep when the test ends; with the flag cleared it leaves its
    // loop if it is resumed, instead of writing again.
    ~SidecarEntry() override { *leaseKept = false; }

    // A model of its own over a runner with nothing scripted.
    void restart() {
        // The old script goes first, so answers left over from an earlier case cannot reach the
        // new model. The model is dropped before the journal is cleared, so lines it writes while
        // going away are not counted for its successor.
        runner = ScriptedRunner();
        model.reset();
        journal.clear();
        startReal();
        ControlService::install(*model);
    }
    void begin() {
        restart();
        // Has to follow restart, which replaces the runner and with it everything scripted so far.
        runner.reply("inspect", inspectReply(core::LinkState::disconnected, 0, false));
    }
    // The iPad in reach, or not, as the agent lists Sidecar devices from now on.
    void listed(bool inReach, double delay = 0) {
        runner.answer("devices", ScriptedRunner::Answer{
                                     {replyLine(devicesReply(inReach ? std::vector<std::pair<std::string, std::string>>{
                                                                           {testDeviceID, "客厅 iPad"}}
                                                                     : std::vector<std::pair<std::string, std::string>>{})),
                                      0},
                                     delay});
    }
    // Generation, request and target are separate so that tests can build mismatched requests,
    // such as a generation without a request. Passing no value for all three gives the bare
    // request, which needs no lease.
    core::ControlRequest entry(std::optional<std::string> generation, std::optional<Uuid> requestID,
                               std::optional<std::string> target = std::string(testDeviceID)) {
        auto r = request("enter-sidecar");
        r.ownershipGeneration = std::move(generation);
        r.ipadRequestID = requestID;
        r.sidecarTargetID = std::move(target);
        return r;
    }
    // The response the heartbeat wrote, at most `limit` seconds after the request was put.
    Json served(const core::ControlRequest& r, double limit = 200) {
        // Time moves in steps of a quarter second, so elapsed can exceed the true answering time
        // by up to one step. The default limit lies well beyond the 90 seconds an entry may take,
        // so running into it means that no answer came.
        put(r);
        const double start = rt.now();
        while (!response(r.id) && rt.now() - start < limit) rt.advance(0.25);
        elapsed = rt.now() - start;
        auto j = response(r.id);
        EXPECT_TRUE(j) << "no response";
        // A missing response is recorded as a non-fatal failure and the caller still gets an
        // object, though an empty one.
        return j.value_or(Json::object());
    }
    void keepLease(const Uuid& id, std::string generation = "initial") {
        *leaseKept = false;
        // A new flag is made instead of setting the old one back to true. A writer still asleep on
        // the old flag would otherwise wake, find it true and go on writing the lease of an
        // earlier request over the new one.
        leaseKept = std::make_shared<bool>(true);
        // Everything is captured by value and handed to the coroutine as arguments, so the writer
        // depends neither on this call's locals nor on the lambda.
        spawn(rt.executor(), rt.op(), [root = root, id, generation, keep = leaseKept](Op op) {
            return keepEntryLease(op, root, id, generation, keep);
        });
        // Runs the writer up to its first sleep, so the lease is on disk before the caller puts a
        // request that relies on it.
        rt.runReady();
    }
    void stopLease() { *leaseKept = false; }
    // The tests tell the outcomes apart by these lines: "begin" appears once the wait is entered,
    // while "end" is expected when the iPad was found and is absent after a time-out or a
    // cancellation.
    std::size_t waitLines(const std::string& which) const {
        std::size_t n = 0;
        for (const auto& l : journal.all()) n += l.first == "entry-wait." + which;
        return n;
    }
    std::size_t waitingEvents() const {
        std::size_t n = 0;
        for (const auto& e : model->engine()->events()) n += e.message == entryWaitingText;
        return n;
    }
    // Sidecar seen connected and held by an earlier request.
    void holdSidecar() {
        // Uses restart and not begin, because begin would already have scripted a disconnected
        // link.
        restart();
        runner.reply("inspect", inspectReply(core::LinkState::connected, 5, true, 3));
        while (model->engine()->isBusy()) rt.advance(0.1);
        // The refresh is run only after the engine has finished what it was doing since the start,
        // so that the connected link is what the model knows when the holder is recorded.
        rt.run(refreshHolding(model->engine(), rt.op()));
        model->ownership().recordSidecarHolder(Uuid::random(), std::nullopt);
        // Without a holder here, the later check that the entry cleared it would pass for nothing.
        // A failed assertion returns from this helper only, not from the calling test.
        ASSERT_TRUE(model->ownership().sidecarHolder());
    }
    static void expectCancelled(const Json& reply) {
        EXPECT_EQ(reply["success"], false);
        EXPECT_EQ(reply["message"], entryCancelledText);
        EXPECT_FALSE(reply.contains("failure")) << "a cancellation carries no failure";
    }

    // Starts as a real flag holding false, so stopLease and the destructor can dereference it in
    // tests that never keep a lease.
    std::shared_ptr<bool> leaseKept = std::make_shared<bool>(false);
    double elapsed = 0;
};

TEST_F(SidecarEntry, EachPreparationCheckRefusesOnItsOwn) {
    // Contains upper-case letters on purpose: the lower-case variant, beginning "9b2f0c8e", is
    // refused below, which shows that generations are compared as exact text and not as
    // identifiers.
    const std::string fileGeneration = "9B2F0C8E-3D4A-4B5C-8D6E-7F8091A2B3C4";
    // The arrangement and the request are functions because they must run after holdSidecar has
    // rebuilt the model, not while the table is being filled.
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::function<core::ControlRequest()> make;
        std::string message;
        std::string code;  // empty: no failure in the reply
        std::string remedy;
    };
    const auto requestID = Uuid::random();
    const std::vector<Case> cases{
        {"session locked", [&] { session = false; }, [&] { return entry(std::nullopt, std::nullopt); }, "请先解锁 Mac",
         "SESSION_LOCKED", "在共享画面正常登录后，再进入随航。"},
        {"session unreadable", [&] { session = std::nullopt; }, [&] { return entry(std::nullopt, std::nullopt); },
         "请先解锁 Mac", "SESSION_LOCKED", "在共享画面正常登录后，再进入随航。"},
        {"ownership record unreadable", [&] { writeRaw("mac-control-ownership.json",
                                                     R"({"generation":"bogus","released":false,"updatedAt":0,"version":1})"); },
         [&] { return entry("initial", requestID); },
         "Mac 的设备控制记录无法读取，自动连接已暂停。请在 Mac 中修复控制记录。", "", ""},
        {"another generation", [&] { writeOwnership(false, fileGeneration); },
         [&] { return entry(Uuid::random().string(), requestID); }, "这次连接早于最近一次设备切换，请重新连接后再操作。",
         "", ""},
        {"the generation in lower case", [&] { writeOwnership(false, fileGeneration); },
         [&] {
             std::string lower = fileGeneration;
             // The cast to unsigned char is required because std::tolower is undefined for
             // negative values other than EOF.
             for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
             return entry(lower, requestID);
         },
         "这次连接早于最近一次设备切换，请重新连接后再操作。", "", ""},
        {"a generation without the iPad's request", [&] { writeOwnership(false, fileGeneration); },
         [&] { return entry(fileGeneration, std::nullopt); }, "iPad 连接请求已失效", "OWNERSHIP_NOT_READY",
         "请在 iPad 重新连接。"},
        // Through the preparation, but no lease vouches for the request: the body's first check.
        {"no lease for the request", [] {}, [&] { return entry("initial", requestID); }, entryCancelledText, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case starts with a holder in place, so each one also shows that a refused entry
        // gives up the earlier hold.
        holdSidecar();
        c.arrange();
        const auto reply = served(c.make());
        // The session and the record are put back before the checks, since the next case counts on
        // an unlocked session and, unless it writes one itself, on there being no record.
        session = true;
        std::error_code ignored;
        std::filesystem::remove(file("mac-control-ownership.json"), ignored);
        EXPECT_EQ(reply["success"], false);
        EXPECT_EQ(reply["message"], c.message);
        EXPECT_EQ(failureCode(reply), c.code);
        if (!c.code.empty()) {
            EXPECT_EQ(reply["failure"]["remedy"], c.remedy);
        }
        EXPECT_FALSE(model->ownership().sidecarHolder()) << "cleared before any check";
        EXPECT_EQ(waitLines("begin"), 0u);
        EXPECT_EQ(runner.count("devices"), 0u) << "nothing routed";
    }
}

TEST_F(SidecarEntry, RequestsThePreparationLetThroughReachTheWait) {
    const auto requestID = Uuid::random();
    const std::string generation = "9B2F0C8E-3D4A-4B5C-8D6E-7F8091A2B3C4";
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::function<core::ControlRequest()> make;
    };
    const std::vector<Case> cases{
        // A missing record reads as the initial one.
        {"no record, generation \"initial\"", [&] { keepLease(requestID); }, [&] { return entry("initial", requestID); }},
        {"the record's generation",
         [&] {
             writeOwnership(false, generation);
             keepLease(requestID, generation);
         },
         [&] { return entry(generation, requestID); }},
        // No generation to compare and no permission to hold: nothing vouches, nothing refuses.
        {"a bare request", [] {}, [&] { return entry(std::nullopt, std::nullopt, std::nullopt); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new model per case keeps the count of "begin" lines at one and drops the device
        // answers of the case before.
        begin();
        c.arrange();
        const auto r = c.make();
        // Listed for the re-routing only, so the wait runs to its end.
        if (r.sidecarTargetID) listed(true);
        // The order of the two listings matters: the one in reach is used up by the re-routing,
        // and this one meets the probes of the wait. A bare request names no target, so an answer
        // in reach would go to the wait and end it early.
        listed(false);
        const auto reply = served(r);
        stopLease();
        EXPECT_EQ(waitLines("begin"), 1u);
        EXPECT_EQ(failureCode(reply), "CONNECTION_NOT_READY");
    }
}

TEST_F(SidecarEntry, AnIPadThatNeverComesEndsTheWaitAtItsTimeOut) {
    listed(false);
    // A bare request has no lease that could lapse, so the time-out is the only thing left to end
    // this wait.
    const auto reply = served(entry(std::nullopt, std::nullopt, std::nullopt));
    EXPECT_EQ(reply.at("failure"), (Json{{"code", "CONNECTION_NOT_READY"}, {"message", "系统暂未重新发现 iPad"},
                                         {"remedy", "共享画面仍可使用。保持 iPad 解锁并靠近，或接上数据线后重试进入随航。"}}));
    EXPECT_EQ(reply["busy"], false);
    // The tolerance of one second covers the heartbeat picking up the request and the
    // quarter-second steps of served.
    EXPECT_NEAR(elapsed, ControlService::entryWaitTimeout, 1);
    EXPECT_EQ(waitLines("begin"), 1u);
    EXPECT_EQ(waitLines("end"), 0u);
    EXPECT_EQ(waitingEvents(), 1u) << "the first waiting text only";
    EXPECT_FALSE(model->ownership().sidecarHolder());
    EXPECT_EQ(model->engine()->lastRequested(), std::nullopt) << "no switch was asked for";
}

TEST_F(SidecarEntry, ASlowReRoutingLeavesTheWaitOnlyWhatIsLeftOfTheBudget) {
    // Re-routing to another listed iPad: its listing and the preflight of the new target take
    // 72 s together, so 18 s are left for the wait.
    const std::string other = "6F1C0D2E-8A3B-4C5D-9E6F-7A8B9C0D1E2F";
    // Starts from restart because begin would put an immediate inspect answer ahead of the slow
    // one.
    restart();
    runner.answer("inspect",
                  ScriptedRunner::Answer{{replyLine(inspectReply(core::LinkState::disconnected, 0, false)), 0}, 10});
    runner.reply("inspect", inspectReply(core::LinkState::disconnected, 0, false));
    // Together with the slow inspection this makes 10 + 31 + 31 = 72 seconds. The budget of 90
    // then leaves 18, and a wait that took its full time-out regardless would end well after
    // entryBudget.
    for (int i = 0; i < 2; ++i)
        runner.answer("devices", ScriptedRunner::Answer{{replyLine(devicesReply({{other, "书房 iPad"}})), 0}, 31});
    listed(false);
    const auto reply = served(entry(std::nullopt, std::nullopt, other));
    EXPECT_EQ(failureCode(reply), "CONNECTION_NOT_READY");
    EXPECT_EQ(model->setup().appliedConfiguration().deviceID, other) << "re-routed before the wait";
    EXPECT_NEAR(elapsed, ControlService::entryBudget, 1);
    EXPECT_EQ(waitLines("begin"), 1u);
}

TEST_F(SidecarEntry, ASessionThatLocksDuringTheWaitEndsItAtTheNextProbe) {
    listed(false);
    auto r = entry(std::nullopt, std::nullopt, std::nullopt);
    put(r);
    rt.advance(3);
    ASSERT_EQ(waitLines("begin"), 1u);
    session = false;
    // Two seconds are enough for another probe and far less than the time-out, so the answer must
    // come from the lock.
    rt.advance(2);
    const auto reply = response(r.id);
    ASSERT_TRUE(reply);
    // Code and message match the refusal made before the wait, but the remedy differs, which tells
    // the two checks apart.
    EXPECT_EQ((*reply)["failure"],
              (Json{{"code", "SESSION_LOCKED"}, {"message", "请先解锁 Mac"}, {"remedy", "解锁后再进入随航。"}}));
}

TEST_F(SidecarEntry, AStopAReleaseOrARestoreDuringTheWaitCancelsTheEntry) {
    struct Case {
        const char* what;
        std::function<void()> act;
    };
    // The actions are spawned and not awaited, because the test has to keep advancing the clock
    // for them and for the entry. Each takes the model when it is called, so it acts on the one
    // begin has just made for its case.
    const std::vector<Case> cases{
        {"stop", [&] { spawn(rt.executor(), rt.op(), [m = model](Op) { return m->recoveryActions().stopRecovery(); }); }},
        {"release",
         [&] { spawn(rt.executor(), rt.op(), [m = model](Op op) { return releaseForEntryTest(m, op); }); }},
        {"restore", [&] { spawn(rt.executor(), rt.op(), [m = model](Op) { return restoreForEntryTest(m); }); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        begin();
        writeOwnership(false);
        listed(false);
        auto r = entry(std::nullopt, std::nullopt, std::nullopt);
        put(r);
        rt.advance(3);
        ASSERT_EQ(waitLines("begin"), 1u);
        c.act();
        rt.advance(2);
        const auto reply = response(r.id);
        ASSERT_TRUE(reply);
        expectCancelled(*reply);
        EXPECT_EQ(waitLines("end"), 0u);
        // Gives the spawned action time to go on before the next case replaces the model.
        rt.advance(20);
    }
}

TEST_F(SidecarEntry, ALeaseThatIsNoLongerRefreshedCancelsTheEntry) {
    listed(true);
    listed(false);
    const auto requestID = Uuid::random();
    keepLease(requestID);
    auto r = entry("initial", requestID);
    put(r);
    rt.advance(3);
    ASSERT_EQ(waitLines("begin"), 1u);
    // The last lease is at most a second old here. Four seconds later it is not yet past five and
    // still vouches, so no response may exist; after eight it has lapsed and the entry must be
    // cancelled.
    stopLease();
    // Five seconds after the last refresh the lease no longer vouches.
    rt.advance(4);
    EXPECT_FALSE(response(r.id));
    rt.advance(4);
    const auto reply = response(r.id);
    ASSERT_TRUE(reply);
    expectCancelled(*reply);
}

TEST_F(SidecarEntry, ASwitchThatFailsAnswersWithTheEnginesPhaseAndFailure) {
    // In reach at once; the switch itself finds the agent's display commands missing.
    listed(true);
    const auto requestID = Uuid::random();
    keepLease(requestID);
    const auto reply = served(entry("initial", requestID));
    // The "end" line and the requested Mac mode show that the failure came from the switch and not
    // from the wait, which would have left both absent.
    EXPECT_EQ(waitLines("end"), 1u);
    EXPECT_EQ(model->engine()->lastRequested(), core::DriftMode::mac);
    // Has to be an assertion, since the failure is dereferenced below.
    ASSERT_TRUE(model->engine()->failure());
    EXPECT_EQ(reply["success"], false);
    EXPECT_EQ(reply["message"], model->engine()->phase().title());
    EXPECT_EQ(reply["busy"], false);
    EXPECT_EQ(failureCode(reply), model->engine()->failure()->codeText());
    EXPECT_FALSE(model->ownership().sidecarHolder());
    for (const auto* key : {"connectionReport", "deviceReleased", "releasedCurrentSidecar", "sidecarTargets"})
        EXPECT_FALSE(reply.contains(key)) << key;
}

}  // namespace
}  // namespace zd::controller::testing
