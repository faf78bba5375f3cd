// The commands behind the gate and the two the video service sends for an iPad it serves: mode
// switches, status and check, the release of the iPad and the Sidecar target list.
#include <gtest/gtest.h>

#include "Tests/ZendriftController/ControlService/ControlServiceHarness.hpp"

namespace zd::controller::testing {
namespace {

std::string lowerCase(std::string s) {
    // tolower is undefined for negative values other than EOF, which a plain char above 127 can
    // be; hence the cast to unsigned char first.
    for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
}

// Runs the commands against the demo model. Each test begins with a record that says the iPad is
// not released, so a release or a claim shows up as a change in that record.
class DemoCommands : public ControlServiceTest {
protected:
    void SetUp() override {
        startDemo();
        writeOwnership(false);
    }
    // Reads the record from its file on each call, so the tests see what a command saved and not
    // what the model holds in memory.
    shared::MacControlOwnership ownership() const {
        return shared::MacControlOwnershipStore(file("mac-control-ownership.json")).load(rt.wallNow());
    }
    // An empty target or generation leaves that field of the request unset. For release-ipad, no
    // target means the configured iPad.
    core::ControlRequest targeted(const std::string& command, std::optional<std::string> target,
                                  std::optional<std::string> generation = std::nullopt) {
        auto r = request(command);
        r.sidecarTargetID = std::move(target);
        r.ownershipGeneration = std::move(generation);
        return r;
    }
};

TEST_F(DemoCommands, AModeCommandAnswersWithThePhaseItEndedIn) {
    // The record starts as released, so "ipad", the first word, has to claim it. "mac" must then
    // leave it claimed, and "sleep", which comes last, must not change a byte of the file.
    writeOwnership(true);
    for (const auto* word : {"ipad", "mac", "sleep"}) {
        SCOPED_TRACE(word);
        const auto before = readRaw("mac-control-ownership.json");
        const auto reply = serve(word);
        EXPECT_EQ(reply["message"], model->engine()->phase().title());
        // Holds for either outcome of the switch: the reply succeeds exactly when the engine has
        // no failure, and it carries a failure field exactly when the engine has one.
        EXPECT_EQ(reply["success"], !model->engine()->failure().has_value());
        EXPECT_EQ(reply.contains("failure"), model->engine()->failure().has_value());
        if (std::string(word) == "sleep") {
            EXPECT_EQ(readRaw("mac-control-ownership.json"), before) << "sleep claims nothing";
        } else {
            EXPECT_FALSE(ownership().released) << "claimed for this Mac";
        }
        // These fields belong to the replies of other commands; a mode switch must not carry them.
        for (const auto* key : {"connectionReport", "deviceReleased", "releasedCurrentSidecar", "sidecarTargets"})
            EXPECT_FALSE(reply.contains(key)) << key;
        rt.advance(5);
    }
}

TEST_F(DemoCommands, StatusKeepsAnEarlierFailureAndCheckAnswersTheSameFields) {
    // Plants a failure that neither command caused. Both have to report it and leave it in place:
    // check runs second and must still show the same failure as status.
    model->engine()->failWakeRecovery(core::ControllerFailure::reported("RECOVERY_TEST", "较早的失败", "重试。"));
    const auto status = serve("status");
    EXPECT_EQ(status["success"], false);
    EXPECT_EQ(failureCode(status), "RECOVERY_TEST");
    EXPECT_EQ(status["message"], model->connectionTitle());
    const auto check = serve("check");
    for (const auto* key : {"success", "demo", "message", "busy", "failure"}) EXPECT_EQ(status[key], check[key]) << key;
}

TEST_F(DemoCommands, ReleaseChoosesTheConfiguredIPadBranchByUUIDValue) {
    // No target, and the configured iPad in another letter case: the iPad is released here.
    for (const auto& target : {std::optional<std::string>(), std::optional(lowerCase(testDeviceID))}) {
        // Written anew for each round, because the release in the first round leaves the record
        // released. The second round also names the generation this record holds, "initial".
        writeOwnership(false);
        const auto reply = serve(targeted("release-ipad", target, target ? std::optional<std::string>("initial") : std::nullopt));
        EXPECT_EQ(reply["success"], true);
        EXPECT_EQ(reply["message"], "此 Mac 已释放 iPad");
        EXPECT_EQ(reply["deviceReleased"], true);
        EXPECT_EQ(reply["releasedCurrentSidecar"], true);
        EXPECT_TRUE(reply.contains("events")) << "the reply tail follows";
        EXPECT_TRUE(ownership().released);
    }
    EXPECT_EQ(runner.count("inspect"), 0u) << "the configured branch asks no agent";
}

TEST_F(DemoCommands, ReleaseOfTheConfiguredIPadReportsItsOutcome) {
    // Not released: the keyboard link cannot be verified as off.
    model->demo()->state.universal = core::LinkState::connected;
    // With this fault the demo cannot confirm that the link went off. The release then answers
    // with deviceReleased false, where a refused request below has no such field at all.
    model->demo()->fault = core::DemoBackend::Fault::unverified;
    auto reply = serve("release-ipad");
    EXPECT_EQ(reply["success"], false);
    EXPECT_EQ(reply["message"], "旧连接尚未确认释放");
    EXPECT_EQ(reply["deviceReleased"], false);
    EXPECT_EQ(reply["releasedCurrentSidecar"], false);
    EXPECT_EQ(reply["failure"]["code"], model->engine()->failure()->codeText());
    // Cleared so that the releases further down can be verified again.
    model->demo()->fault = core::DemoBackend::Fault::none;

    // A generation the record neither holds nor was released from: nothing changes.
    writeOwnership(false);
    const auto before = readRaw("mac-control-ownership.json");
    // A random generation cannot match the record, so the request is refused before any release
    // begins. Comparing the raw file shows that not even a rewrite with other contents took place.
    reply = serve(targeted("release-ipad", std::string(testDeviceID), Uuid::random().string()));
    EXPECT_EQ(failureCode(reply), "OWNERSHIP_NOT_READY");
    EXPECT_EQ(reply["failure"]["remedy"], "重新连接旧 Mac 后重试。");
    EXPECT_FALSE(reply.contains("deviceReleased"));
    EXPECT_EQ(readRaw("mac-control-ownership.json"), before);

    // Released from "initial"; a repeat naming that generation goes on with the release.
    reply = serve(targeted("release-ipad", std::string(testDeviceID), "initial"));
    EXPECT_EQ(reply["success"], true);
    reply = serve(targeted("release-ipad", std::string(testDeviceID), "initial"));
    EXPECT_EQ(reply["success"], true);
    EXPECT_EQ(reply["deviceReleased"], true);

    // The setup window: the release's own refusal.
    model->setup().setShowSetup(true);
    reply = serve("release-ipad");
    EXPECT_EQ(failureCode(reply), "BUSY");
    EXPECT_EQ(reply["message"], "请先关闭旧 Mac 的配置窗口");
}

TEST_F(DemoCommands, AnotherIPadIsOnlyAskedAboutAndAnsweredWithoutTheTail) {
    const auto other = lowerCase(Uuid::random().string());
    // The agent reports that the other iPad has no Sidecar session here, which is enough to answer
    // that it is released. Nothing has to be disconnected for it.
    runner.reply("inspect", inspectReply(core::LinkState::disconnected, 0, false));
    const auto r = targeted("release-ipad", other, "initial");
    const auto reply = serve(r);
    EXPECT_EQ(reply["success"], true);
    EXPECT_EQ(reply["message"], "当前 iPad 已不在此 Mac 的随航连接中；其他设备保持。");
    EXPECT_EQ(reply["busy"], false);
    EXPECT_EQ(reply["deviceReleased"], true);
    for (const auto* key : {"events", "wakeRecovery", "loginItemStatus", "displayHotKeyStatus", "accessibilityAuthorized",
                            "releasedCurrentSidecar", "failure"})
        EXPECT_FALSE(reply.contains(key)) << key;
    EXPECT_EQ(runner.log(), std::vector<std::string>{"inspect " + other}) << "the target exactly as it came";
    // This short reply logs only the beginning of the request. Requests that go through the usual
    // reply log a second line with their outcome, as the mismatch cases below do.
    EXPECT_EQ(requestLines(), (Lines{{"request.begin", "release-ipad queued_ms=0"}}));
    // The record is about the configured iPad, so an answer about another one must leave it held.
    EXPECT_FALSE(ownership().released);
}

TEST_F(DemoCommands, AnotherIPadStillOnSidecarOrInAnUnknownStateIsAMismatch) {
    struct Case {
        const char* what;
        Json reply;
        std::string code;
    };
    Json incomplete = inspectReply(core::LinkState::disconnected, 0, false);
    // One missing field makes the whole agent reply unusable; it is not filled in with a default.
    incomplete.erase("layoutReady");
    Json unknown = inspectReply(core::LinkState::disconnected, 0, false);
    // An unknown state counts as a mismatch, like a live connection: only a confirmed disconnect
    // may be answered as released.
    unknown["sidecar"] = "unknown";
    const std::vector<Case> cases{
        {"connected", inspectReply(core::LinkState::connected, 0, false, 3), "TARGET_MISMATCH"},
        {"unknown", unknown, "TARGET_MISMATCH"},
        {"incomplete", incomplete, "NATIVE_INCOMPLETE_STATE"},
        {"failed", failureReply("SIDECAR_TIMEOUT", "随航无响应"), "SIDECAR_TIMEOUT"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        runner = ScriptedRunner();
        model.reset();
        // The count of two request lines below is meant for one case alone, so the lines of the
        // case before must go.
        journal.clear();
        startDemo();
        runner.reply("inspect", c.reply);
        const auto reply = serve(targeted("release-ipad", Uuid::random().string()));
        EXPECT_EQ(failureCode(reply), c.code);
        EXPECT_FALSE(reply.contains("deviceReleased"));
        EXPECT_TRUE(reply.contains("events"));
        EXPECT_EQ(requestLines().size(), 2u);
    }
}

TEST_F(DemoCommands, AnOtherIPadReplyThatCannotBeWrittenFailsTheRequest) {
    runner.reply("inspect", inspectReply(core::LinkState::disconnected, 0, false));
    const auto r = targeted("release-ipad", Uuid::random().string());
    // A folder with something in it stands at the path of the reply file, so the reply cannot be
    // put there. The agent's answer alone would have made this request succeed.
    std::filesystem::create_directories(responses() / core::ControlSpool::fileName(r.id) / "occupied");
    // Queues the request and runs one pass by hand, since there will be no reply for serve to
    // return.
    put(r);
    pass();
    ASSERT_EQ(requestLines().size(), 2u);
    // A second line appears only because the write failed. The log must then say success=false,
    // although the iPad itself was found disconnected.
    EXPECT_EQ(requestLines()[1].second.rfind("release-ipad success=false", 0), 0u);
}

TEST_F(DemoCommands, TheTargetListFollowsTheAgentWithinItsLimit) {
    // Random identifiers in lower case, named "iPad 0", "iPad 1" and so on, so that both the order
    // and the letter case can be checked in the reply.
    auto devices = [](std::size_t n) {
        std::vector<std::pair<std::string, std::string>> list;
        for (std::size_t i = 0; i < n; ++i) list.emplace_back(lowerCase(Uuid::random().string()), "iPad " + std::to_string(i));
        return list;
    };
    struct Case {
        const char* what;
        Json reply;
        std::string code;
        std::size_t listed = 0;
    };
    const auto twelve = devices(12);
    // Both entries have the same UUID value, so they count as one device listed twice, and the
    // whole list is refused.
    Json twin = devicesReply({{testDeviceID, "甲"}, {lowerCase(testDeviceID), "乙"}});
    Json unnamed = devicesReply({{testDeviceID, ""}});
    // A successful reply without a device list is an error. An empty list is not: it simply means
    // that no iPad is in reach.
    Json none = {{"version", 1}, {"success", true}};
    // Twelve devices are the most a reply may list. Thirteen fail the request as a whole and are
    // not cut down to twelve. An empty code stands for a reply without a failure.
    const std::vector<Case> cases{
        {"none in reach", devicesReply({}), "", 0},
        {"twelve", devicesReply(twelve), "", 12},
        {"thirteen", devicesReply(devices(13)), "TARGET_LIST_TOO_LARGE"},
        {"one identifier in two letter cases", twin, "NATIVE_BAD_DEVICES"},
        {"an empty name", unnamed, "NATIVE_BAD_DEVICES"},
        {"no list", none, "NATIVE_BAD_DEVICES"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        runner = ScriptedRunner();
        model.reset();
        startDemo();
        runner.reply("devices", c.reply);
        const auto reply = serve("sidecar-targets");
        EXPECT_EQ(failureCode(reply), c.code);
        if (!c.code.empty()) {
            EXPECT_FALSE(reply.contains("sidecarTargets"));
            continue;
        }
        EXPECT_EQ(reply["message"], "已读取本机随航设备");
        EXPECT_EQ(reply["busy"], false);
        ASSERT_EQ(reply["sidecarTargets"].size(), c.listed);
        if (c.listed == 12) {
            // The agent's order and letter case.
            EXPECT_EQ(reply["sidecarTargets"][0]["id"], twelve[0].first);
            EXPECT_EQ(reply["sidecarTargets"][11]["name"], twelve[11].second);
        }
    }
}

TEST_F(DemoCommands, AnAgentThatHangsEndsTheTargetListAtItsBound) {
    // The agent's answer is 600 seconds away in virtual time, so the request has to end by its own
    // limit. The check below allows 0.6 seconds around that limit.
    runner.answer("devices", ScriptedRunner::Answer{{replyLine(devicesReply({})), 0}, 600});
    const double start = rt.now();
    const auto reply = serve("sidecar-targets");
    EXPECT_EQ(failureCode(reply), "TIMEOUT");
    EXPECT_NEAR(rt.now() - start, NativeBackend::agentTimeout, 0.6);
}

// The same service over a model started in real mode, where a claim for a named iPad first passes
// the session, setup and target checks.
class RealCommands : public ControlServiceTest {
protected:
    void SetUp() override {
        startReal();
        writeOwnership(false);
    }
    Json ipadFor(const std::string& target, std::optional<std::string> generation = std::nullopt) {
        auto r = request("ipad");
        r.sidecarTargetID = target;
        r.ownershipGeneration = std::move(generation);
        return serve(r);
    }
};

TEST_F(RealCommands, IPadWithATargetChecksTheSessionThenTheSetupThenTheTarget) {
    const std::string other = Uuid::random().string();
    const auto before = readRaw("mac-control-ownership.json");
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::string target;
        std::string code;
    };
    // The order of the checks shows in cases that break two rules at once. A locked session with
    // another iPad answers SESSION_LOCKED, and unfinished setup with another iPad answers
    // SETUP_REQUIRED, so the target is compared last. A session that cannot be read counts as
    // locked.
    const std::vector<Case> cases{
        {"locked, for another iPad", [&] { session = false; }, other, "SESSION_LOCKED"},
        {"session unreadable", [&] { session = std::nullopt; }, testDeviceID, "SESSION_LOCKED"},
        {"setup unfinished",
         [&] {
             auto c = model->setup().configuration();
             c.setupComplete = false;
             model->setup().setConfiguration(c);
         },
         other, "SETUP_REQUIRED"},
        {"another iPad", [] {}, other, "TARGET_MISMATCH"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Session and configuration are put back before each case, because arrange changes the
        // shared fixture and a locked session would hide every later code.
        session = true;
        model->setup().setConfiguration(realConfiguration());
        c.arrange();
        const auto reply = ipadFor(c.target);
        EXPECT_EQ(failureCode(reply), c.code);
        EXPECT_EQ(readRaw("mac-control-ownership.json"), before) << "nothing claimed";
    }
    // The last case left the session open and the setup complete, so the wrong target is the only
    // thing to refuse. This time the whole failure object is compared, with its message and
    // remedy.
    const auto mismatch = ipadFor(other);
    EXPECT_EQ(mismatch.at("failure"), (Json{{"code", "TARGET_MISMATCH"}, {"message", "Mac 助手配置的是另一台 iPad"},
                             {"remedy", "在 Mac 助手中选择这台 iPad，或从这台 iPad 连接一次 Mac 模式。"}}));
}

TEST_F(RealCommands, AStaleGenerationFailsTheClaimAndTheReplyShowsIt) {
    // The right iPad, in lower case, passes the target check, so the random generation is what
    // fails, at the claim. The reply's own message is only the general title; the reason is in the
    // failure.
    const auto reply = ipadFor(lowerCase(testDeviceID), Uuid::random().string());
    EXPECT_EQ(reply["success"], false);
    EXPECT_EQ(failureCode(reply), "OWNERSHIP_NOT_READY");
    EXPECT_EQ(reply["failure"]["message"], "这次连接早于最近一次设备切换，请重新连接后再操作。");
    EXPECT_EQ(reply["message"], "需要处理");
}

TEST_F(DemoCommands, IPadWithATargetInDemoModeIsRefusedAfterTheSession) {
    // With the session open, the refusal can only come from the setup check. Demo mode fails it
    // even for the configured iPad.
    session = true;
    EXPECT_EQ(failureCode(serve(targeted("ipad", std::string(testDeviceID)))), "SETUP_REQUIRED");
}

}  // namespace
}  // namespace zd::controller::testing

namespace zd::controller::testing {
namespace {

TEST_F(DemoCommands, DisconnectingTheIPadSuspendsRecoveryAndSaysWhetherItWasVerified) {
    // Verified: the keyboard link reads off afterwards.
    writeIntent(core::DriftMode::ipad, model->setup().appliedConfiguration());
    model->demo()->state.universal = core::LinkState::connected;
    auto reply = serve("disconnect-ipad");
    EXPECT_EQ(reply["success"], true);
    EXPECT_EQ(reply["message"], "iPad 键鼠连接已断开并核验");
    EXPECT_FALSE(reply.contains("failure"));
    EXPECT_EQ(model->demo()->state.universal, core::LinkState::disconnected);
    EXPECT_TRUE(model->automatic().automaticSuspended());
    EXPECT_FALSE(readRaw("resume-intent.json"));
    // Returns the messages of the last n events, oldest first. With five events and n of 2 it
    // starts at index 3. The min keeps the unsigned subtraction from wrapping when there are fewer
    // than n events.
    const auto newest = [](const Json& r, std::size_t n) {
        std::vector<std::string> texts;
        const auto& events = r["events"];
        for (std::size_t i = events.size() - std::min(n, events.size()); i < events.size(); ++i)
            texts.push_back(events[i]["message"].get<std::string>());
        return texts;
    };
    EXPECT_EQ(newest(reply, 2), (std::vector<std::string>{"开始断开 iPad 键鼠连接。", "iPad 键鼠连接已断开并核验。"}));

    // Unverified: the demo's keyboard-and-pointer fault leaves it unknown.
    writeIntent(core::DriftMode::ipad, model->setup().appliedConfiguration());
    model->demo()->state.universal = core::LinkState::connected;
    model->demo()->fault = core::DemoBackend::Fault::unverified;
    reply = serve("disconnect-ipad");
    EXPECT_EQ(reply["success"], false);
    EXPECT_EQ(reply["message"], "需要处理");
    EXPECT_EQ(failureCode(reply), "UC_DISCONNECT_UNVERIFIED");
    EXPECT_EQ(reply["failure"]["remedy"], "重新检查连接标记；未知状态不会按断开成功处理。");
    EXPECT_TRUE(model->automatic().automaticSuspended());
    EXPECT_FALSE(readRaw("resume-intent.json")) << "the intent goes whatever the outcome";
    EXPECT_EQ(newest(reply, 1), (std::vector<std::string>{"断开失败：未能确认键鼠连接已断开"}));
    for (const auto* key : {"connectionReport", "deviceReleased", "releasedCurrentSidecar", "sidecarTargets"})
        EXPECT_FALSE(reply.contains(key)) << key;
}

}  // namespace
}  // namespace zd::controller::testing

namespace zd::controller::testing {
namespace {

TEST_F(DemoCommands, AModeCommandDuringAStopSwitchesNothingAndShowsTheEngineAsItWas) {
    // The stop is held open around the request, and ended before the checks so that a failed one
    // cannot leave the gate closed.
    model->commandGate().beginStop();
    const auto before = readRaw("mac-control-ownership.json");
    const auto reply = serve("mac");
    model->commandGate().endStop();
    // Success is false here although the engine has no failure. The refusal comes from the gate,
    // and its reason goes to the user notice instead of the reply.
    EXPECT_EQ(reply["success"], false);
    EXPECT_FALSE(reply.contains("failure")) << "no earlier failure to show";
    EXPECT_EQ(reply["message"], model->engine()->phase().title());
    EXPECT_EQ(model->userNoticeState().text, AppModel::waitForStopText);
    // The engine was never asked for a mode, so the refusal came before the switch and not out of
    // it.
    EXPECT_FALSE(model->engine()->lastRequested());
    EXPECT_EQ(readRaw("mac-control-ownership.json"), before) << "nothing claimed";
}

}  // namespace
}  // namespace zd::controller::testing
