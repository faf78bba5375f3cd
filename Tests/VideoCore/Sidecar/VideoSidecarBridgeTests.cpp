/*
 * Tests a bridge that runs a command line tool and turns its JSON reply into small outcomes.
 * Paths, argument lists and reply reducers are checked as plain functions, while the fixture's
 * tests start a scripted tool as a real child process and receive the result through a callback. A
 * request goes from precondition check to child process to parsed reply to outcome, and a failure
 * at any of these steps still has to reach the callback. The last test covers the console session
 * query, which reads its state from a simulated store.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "SimWorld/Session.hpp"
#include "Support/Runtime.hpp"
#include "SimWorld/SimStore.hpp"
#include "Tests/Fixtures/PrivateFolder.hpp"
#include "Tests/Fixtures/ProcessChecks.hpp"
#include "Tests/Fixtures/ScopedEnv.hpp"
#include "Tests/Fixtures/ScriptedControlTool.hpp"
#include "VideoCore/VideoSidecarBridge.hpp"
#include "Tests/Fixtures/Waits.hpp"

namespace zd::video {
namespace {

namespace fs = std::filesystem;

// Waits for one completion of a bridge call and counts how many came.
template <class T>
class Completion {
public:
    // The returned function holds a pointer to this object, so the Completion must outlive the
    // bridge call it is handed to.
    std::function<void(T)> handler() {
        return [this](T value) {
            std::lock_guard guard(lock_);
            ++calls_;
            value_ = std::move(value);
            // Notifying under the lock keeps a waiter from returning and destroying this object
            // before notify_all is done.
            changed_.notify_all();
        };
    }
    // Empty means that no completion came within the limit. When T is itself optional there are
    // two layers: an empty outer value is a missing callback, an empty inner one is a callback
    // that reported no reply. The count is never reset, so a second wait returns at once with the
    // value already there; use a new Completion for each call.
    std::optional<T> wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock guard(lock_);
        // Testing the count and not just the signal covers a completion that came before the wait
        // as well as a spurious wake-up.
        changed_.wait_for(guard, limit, [&] { return calls_ > 0; });
        return value_;
    }
    int calls() {
        std::lock_guard guard(lock_);
        return calls_;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    int calls_ = 0;
    std::optional<T> value_;
};

using testing::ScriptedTool;

using testing::liveMembersOf;

constexpr const char* sidecarTestTarget = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
// The same target in upper case, the form in which the bridge passes it to the tool whatever case
// it was given.
constexpr const char* sidecarTestTargetUpper = "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D";

TEST(VideoSidecarBridgePaths, TheToolSitsBesideTheServiceInTheBundle) {
    EXPECT_EQ(VideoSidecarBridge::controllerCLI("/A/X.app/Contents/Resources/ConnectionServices/zendrift-video"),
              fs::path("/A/X.app/Contents/MacOS/zendriftctl"));
    // The first four paths each differ from the accepted layout in one component: the file name,
    // its folder, Resources and Contents. The last two have no bundle around them at all.
    for (const char* path : {"/A/X.app/Contents/Resources/ConnectionServices/zendrift-video2",
                             "/A/X.app/Contents/Resources/Other/zendrift-video",
                             "/A/X.app/Contents/Stuff/ConnectionServices/zendrift-video",
                             "/A/X.app/Other/Resources/ConnectionServices/zendrift-video", "zendrift-video", ""})
        EXPECT_FALSE(VideoSidecarBridge::controllerCLI(path)) << path;
}

TEST(VideoSidecarBridgeRequests, ArgumentListsAndPreconditions) {
    const auto request = *Uuid::parse("11112222-3333-4444-5555-666677778888");
    const auto entry = VideoSidecarBridge::entryRequest("initial", request, sidecarTestTarget);
    EXPECT_EQ(entry.arguments,
              (std::vector<std::string>{"enter-sidecar", "--ownership-generation", "initial", "--ipad-target",
                                        sidecarTestTargetUpper, "--ipad-request", "11112222-3333-4444-5555-666677778888"}));
    EXPECT_EQ(VideoSidecarBridge::releaseRequest("initial", sidecarTestTarget).arguments,
              (std::vector<std::string>{"release-ipad", "--ownership-generation", "initial", "--ipad-target",
                                        sidecarTestTargetUpper}));
    EXPECT_EQ(VideoSidecarBridge::ipadModeRequest("initial", sidecarTestTarget).arguments,
              (std::vector<std::string>{"ipad", "--ownership-generation", "initial", "--ipad-target",
                                        sidecarTestTargetUpper}));

    struct Case {
        std::optional<std::string> generation;
        std::string target;
        std::string failure;
    };
    // A generation must be the word initial or a UUID, so a missing one and the word later both
    // fail. The target in braces is 36 characters long, just like a real UUID, because two digits
    // were taken out; it shows that checking the length alone is not enough.
    for (const auto& c : std::vector<Case>{
             {std::nullopt, sidecarTestTarget, "OWNERSHIP_NOT_READY"},
             {"later", sidecarTestTarget, "OWNERSHIP_NOT_READY"},
             {"initial", std::string(sidecarTestTarget).substr(1), "TARGET_REQUIRED"},
             {"initial", "{0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c}", "TARGET_REQUIRED"},
             {"initial", "", "TARGET_REQUIRED"},
         }) {
        // The three builders share their preconditions: a failure leaves the argument list empty,
        // which is how a caller can tell that there is nothing to run.
        for (const auto& r : {VideoSidecarBridge::releaseRequest(c.generation, c.target),
                              VideoSidecarBridge::ipadModeRequest(c.generation, c.target),
                              VideoSidecarBridge::entryRequest(c.generation, request, c.target)}) {
            EXPECT_TRUE(r.arguments.empty());
            EXPECT_EQ(r.failure, c.failure) << c.target;
        }
    }
    // A generation that is a UUID counts too.
    EXPECT_FALSE(VideoSidecarBridge::ipadModeRequest("11112222-3333-4444-5555-666677778888", sidecarTestTarget)
                     .arguments.empty());
}

// The tools are watched on the network context of a runtime of the test's own.
class VideoSidecarBridgeRun : public ::testing::Test {
protected:
    VideoSidecarBridge bridgeFor(const fs::path& helper, SidecarToolTimeouts timeouts = {}) const {
        return VideoSidecarBridge(helper, runtime.network(), op, timeouts);
    }
    // Mutable because bridgeFor is const but needs the runtime's network context.
    mutable Runtime runtime;
    // Taken from runtime, so it must stay declared after it. The bridges get this child, and a
    // test can cancel it in place of the runtime's own op.
    Op op = runtime.op().child();
};

TEST_F(VideoSidecarBridgeRun, RunsTheToolWithTheArgumentsAndReducesItsReply) {
    ScriptedTool tool;
    const auto bridge = bridgeFor(tool.helper());
    tool.reply(R"({"success":true,"demo":false,"snapshot":{"sidecar":"connected","layoutReady":true}})");
    Completion<SidecarEntryOutcome> entered;
    bridge.enter("initial", *Uuid::parse("11112222-3333-4444-5555-666677778888"), sidecarTestTarget, entered.handler());
    const auto outcome = entered.wait();
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->connected);
    // The reason holds the general failure code even on success, so connected has to be read
    // first; the reason means something only when connected is false.
    EXPECT_EQ(outcome->reason, "sidecar_failed");
    EXPECT_EQ(tool.arguments().at(0), "enter-sidecar");
    // Index 4 follows from the order of the arguments: the command, the generation flag and its
    // value, the target flag, then the target.
    EXPECT_EQ(tool.arguments().at(4), sidecarTestTargetUpper);

    tool.reply(R"({"success":true,"demo":false,"sidecarTargets":[{"id":")" + std::string(sidecarTestTarget) +
               R"(","name":"书房 iPad"}]})");
    Completion<SidecarTargetsOutcome> listed;
    bridge.targets(listed.handler());
    const auto targets = listed.wait();
    // Two things can be absent here: the completion itself, and the list inside an outcome that
    // reports a failure.
    ASSERT_TRUE(targets && targets->targets);
    // The identifier comes back in the case the tool used; upper case is applied only to what is
    // sent.
    EXPECT_EQ(*targets->targets, (std::vector<shared::SidecarTarget>{{sidecarTestTarget, "书房 iPad"}}));
    EXPECT_EQ(tool.arguments(), std::vector<std::string>{"sidecar-targets"});

    tool.reply(R"({"success":true,"demo":false,"snapshot":{"sidecar":"disconnected","universal":"connected"}})");
    Completion<SidecarIPadModeOutcome> ipad;
    bridge.enterIPadMode("initial", sidecarTestTarget, ipad.handler());
    const auto mode = ipad.wait();
    ASSERT_TRUE(mode);
    EXPECT_TRUE(mode->verified);
    // Unlike the entry outcome, a verified iPad mode carries an empty reason.
    EXPECT_EQ(mode->reason, "");

    tool.reply(R"({"success":true,"demo":false,"deviceReleased":true,"releasedCurrentSidecar":true,
                   "snapshot":{"sidecar":"disconnected"}})");
    Completion<SidecarReleaseOutcome> released;
    bridge.release("initial", sidecarTestTarget, released.handler());
    const auto release = released.wait();
    ASSERT_TRUE(release);
    EXPECT_TRUE(release->released);
    EXPECT_TRUE(release->releasedCurrentSidecar);
}

TEST_F(VideoSidecarBridgeRun, APreconditionFailureCompletesAtOnceWithoutAChild) {
    ScriptedTool tool;
    const auto bridge = bridgeFor(tool.helper());
    std::optional<SidecarEntryOutcome> entry;
    // The callback writes to a local without a lock and nothing waits for it, which works only
    // because a failed precondition completes on the calling thread before enter returns.
    bridge.enter(std::nullopt, Uuid::random(), sidecarTestTarget, [&](SidecarEntryOutcome o) { entry = o; });
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->reason, "OWNERSHIP_NOT_READY");
    std::optional<SidecarReleaseOutcome> release;
    bridge.release("initial", "short", [&](SidecarReleaseOutcome o) { release = o; });
    ASSERT_TRUE(release);
    EXPECT_EQ(release->reason, "TARGET_REQUIRED");
    std::optional<SidecarIPadModeOutcome> ipad;
    // An empty generation is treated like a missing one.
    bridge.enterIPadMode("", sidecarTestTarget, [&](SidecarIPadModeOutcome o) { ipad = o; });
    ASSERT_TRUE(ipad);
    EXPECT_EQ(ipad->reason, "OWNERSHIP_NOT_READY");
    EXPECT_FALSE(tool.ran());
}

TEST_F(VideoSidecarBridgeRun, NoReplyWhenTheToolCannotAnswer) {
    ScriptedTool tool;
    // True only when the callback came and carried nothing. A callback that never comes gives
    // false, so a hanging bridge is not mistaken for a tool without an answer.
    const auto noReply = [](const VideoSidecarBridge& bridge) {
        Completion<SidecarToolReply> done;
        bridge.execute({"sidecar-targets"}, 10, done.handler());
        const auto reply = done.wait();
        return reply && !*reply;
    };
    EXPECT_TRUE(noReply(bridgeFor("/nowhere/zendrift-video"))) << "no tool";
    const auto bridge = bridgeFor(tool.helper());
    tool.reply("[1, 2]");
    EXPECT_TRUE(noReply(bridge)) << "not an object";
    tool.reply("{\"success\": tru");
    EXPECT_TRUE(noReply(bridge)) << "not JSON";
    tool.mode("long");
    EXPECT_TRUE(noReply(bridge)) << "too long";
    tool.mode("reply");
    fs::permissions(tool.tool(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(noReply(bridge)) << "not executable";
}

// Each misbehaving tool completes once, within the time-out and the grace, and leaves no process.
TEST_F(VideoSidecarBridgeRun, AToolThatDoesNotEndIsStoppedAtItsTimeOut) {
    for (const char* mode : {"sleep", "ignore", "orphan"}) {
        ScriptedTool tool;
        tool.mode(mode);
        const auto bridge = bridgeFor(tool.helper(), {.grace = 0.3});
        Completion<SidecarToolReply> done;
        const auto start = std::chrono::steady_clock::now();
        bridge.execute({"sidecar-targets"}, 0.3, done.handler());
        const auto reply = done.wait();
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        ASSERT_TRUE(reply) << mode;
        EXPECT_FALSE(*reply) << mode;
        // Time-out, grace and 1.5 s of slack for a busy machine: 2.1 s in all, far below the 10 s
        // that the wait would allow.
        EXPECT_LT(took, 0.3 + 0.3 + 1.5) << mode;
        // The tool's pid is used as its process group, so children it started are counted too,
        // even after the tool itself has gone.
        const pid_t group = tool.pid();
        // A value of 1 or less cannot be the tool's own group, and the count below would then
        // prove nothing.
        ASSERT_GT(group, 1) << mode;
        // A killed member may still be on its way out when the tool itself has been reaped.
        zd::testing::waitUntil([&] { return liveMembersOf(group) == 0; });
        EXPECT_EQ(liveMembersOf(group), 0) << mode << ": a process of the tool's group is left";
        // Read after the group has gone, so that a second completion caused by the forced stop
        // would show up here.
        EXPECT_EQ(done.calls(), 1) << mode;
    }
}

// The program's end stops a running tool at once, long before its time-out.
TEST_F(VideoSidecarBridgeRun, TheProgramsEndStopsARunningTool) {
    ScriptedTool tool;
    tool.mode("hang");
    const auto bridge = bridgeFor(tool.helper());
    Completion<SidecarToolReply> done;
    // The time-out of 600 s is far beyond the 10 s wait below, so only the cancel can bring the
    // completion in time.
    bridge.execute({"sidecar-targets"}, 600, done.handler());
    // Cancelling before the tool has reported its pid could stop the call before there is a
    // process, and nothing would be tested.
    ASSERT_TRUE(zd::testing::waitUntil([&] { return tool.pid() > 1; }));
    op.cancel();
    const auto reply = done.wait();
    ASSERT_TRUE(reply);
    EXPECT_FALSE(*reply);
    zd::testing::waitUntil([&] { return liveMembersOf(tool.pid()) == 0; });
    EXPECT_EQ(liveMembersOf(tool.pid()), 0);
}

// Each reply goes through both reducers, since one set of fields decides entry and another decides
// release. Entry needs success as a real boolean, demo present and false, the sidecar connected
// and the layout ready; the text "true" or a missing demo is not enough.
TEST(SidecarReplies, EntryAndRelease) {
    struct Case {
        const char* reply;
        bool entered, released, releasedCurrent;
        const char* reason;
    };
    // A release counts only if the snapshot also shows the sidecar disconnected. With
    // deviceReleased true but the snapshot still connected, both release flags come out false,
    // whatever the reply claims.
    const std::vector<Case> cases{
        {R"({"success":true,"demo":false,"snapshot":{"sidecar":"connected","layoutReady":true}})", true, false, false,
         "sidecar_failed"},
        {R"({"success":true,"demo":true,"snapshot":{"sidecar":"connected","layoutReady":true}})", false, false, false,
         "sidecar_failed"},
        {R"({"success":true,"snapshot":{"sidecar":"connected","layoutReady":true}})", false, false, false,
         "sidecar_failed"},
        {R"({"success":true,"demo":false,"snapshot":{"sidecar":"connected","layoutReady":false},"failure":{"code":"BUSY"}})",
         false, false, false, "BUSY"},
        {R"({"success":"true","demo":false,"snapshot":{"sidecar":"connected","layoutReady":true}})", false, false,
         false, "sidecar_failed"},
        {R"({"success":true,"demo":false,"deviceReleased":true,"releasedCurrentSidecar":true,"snapshot":{"sidecar":"disconnected"}})",
         false, true, true, "sidecar_failed"},
        {R"({"success":true,"demo":false,"deviceReleased":true,"releasedCurrentSidecar":true,"snapshot":{"sidecar":"connected"}})",
         false, false, false, "sidecar_failed"},
        {R"({"success":true,"demo":false,"deviceReleased":true,"snapshot":{"sidecar":"disconnected"}})", false, true,
         false, "sidecar_failed"},
        {R"({"success":false,"failure":{"code":"NOT_VERIFIED"}})", false, false, false, "sidecar_failed"},
        {R"({"success":false,"failure":{"code":"RELEASE_UNVERIFIED"}})", false, false, false, "RELEASE_UNVERIFIED"},
        {R"({"code":"CONTROLLER_UNAVAILABLE","message":"x","remedy":"y"})", false, false, false, "sidecar_failed"},
        {R"({"success":false,"failure":"TARGET_MISMATCH"})", false, false, false, "sidecar_failed"},
    };
    for (const auto& c : cases) {
        const auto reply = sidecar_reply::parse(c.reply);
        ASSERT_TRUE(reply) << c.reply;
        const auto e = sidecar_reply::entry(reply);
        const auto r = sidecar_reply::release(reply);
        EXPECT_EQ(e.connected, c.entered) << c.reply;
        EXPECT_EQ(r.released, c.released) << c.reply;
        EXPECT_EQ(r.releasedCurrentSidecar, c.releasedCurrent) << c.reply;
        // Only certain codes found under failure pass through, such as BUSY. NOT_VERIFIED, a code
        // at the top level and a failure given as plain text all become the general code.
        EXPECT_EQ(e.reason, c.reason) << c.reply;
        EXPECT_EQ(r.reason, c.reason) << c.reply;
    }
    EXPECT_EQ(sidecar_reply::entry(std::nullopt).reason, "sidecar_failed");
    EXPECT_FALSE(sidecar_reply::release(std::nullopt).released);
}

// The list of codes let through is separate from the one for entry and release: UC_CLICK_FAILED is
// kept, while NOT_VERIFIED and CONNECTION_NOT_READY fall back to ipad_mode_failed.
TEST(SidecarReplies, IPadMode) {
    struct Case {
        const char* reply;
        bool verified;
        const char* reason;
    };
    const std::vector<Case> cases{
        {R"({"success":true,"demo":false,"snapshot":{"sidecar":"disconnected","universal":"connected"}})", true, ""},
        {R"({"success":true,"demo":true,"snapshot":{"sidecar":"disconnected","universal":"connected"}})", false,
         "ipad_mode_failed"},
        {R"({"success":true,"demo":false,"snapshot":{"sidecar":"connected","universal":"connected"},"failure":{"code":"SIDECAR_STILL_ACTIVE"}})",
         false, "SIDECAR_STILL_ACTIVE"},
        {R"({"success":false,"failure":{"code":"UC_CLICK_FAILED"}})", false, "UC_CLICK_FAILED"},
        {R"({"success":false,"failure":{"code":"NOT_VERIFIED"}})", false, "ipad_mode_failed"},
        {R"({"success":false,"failure":{"code":"CONNECTION_NOT_READY"}})", false, "ipad_mode_failed"},
    };
    for (const auto& c : cases) {
        const auto reply = sidecar_reply::parse(c.reply);
        EXPECT_EQ(sidecar_reply::ipadModeVerified(reply), c.verified) << c.reply;
        EXPECT_EQ(sidecar_reply::ipadModeReason(reply), c.reason) << c.reply;
    }
    EXPECT_EQ(sidecar_reply::ipadModeReason(std::nullopt), "ipad_mode_failed");
}

TEST(SidecarReplies, TargetList) {
    const auto target = [](int i, std::string name = "iPad") {
        // The fixed part has 24 characters and the padded number 12, which makes 36 and the
        // closing zero.
        char id[37];
        std::snprintf(id, sizeof id, "0a1b2c3d-4e5f-4a6b-8c7d-%012d", i);
        return Json{{"id", id}, {"name", name}};
    };
    const auto replyWith = [](Json list, bool demo = false) {
        return SidecarToolReply(Json{{"success", true}, {"demo", demo}, {"sidecarTargets", std::move(list)}});
    };
    // Thirteen is one more than the longest list accepted; dropping the last entry gives the
    // twelve that still pass.
    Json thirteen = Json::array();
    for (int i = 0; i < 13; ++i) thirteen.push_back(target(i));
    Json twelve = thirteen;
    twelve.erase(twelve.end() - 1);
    Json lacking = Json::array({target(1), Json{{"id", target(2)["id"]}}});
    // The extra member is a number. A value that is not text makes the list unavailable as a
    // whole, whereas an entry of texts that merely lacks its name, as in the list above, makes it
    // invalid.
    Json nonText = Json::array({Json{{"id", target(2)["id"]}, {"name", "a"}, {"extra", 1}}});

    // An empty list is a proper answer and differs from no list, which the last check of this test
    // expects for a missing reply.
    EXPECT_EQ(sidecar_reply::targets(replyWith(Json::array())).targets, std::vector<shared::SidecarTarget>{});
    EXPECT_EQ(sidecar_reply::targets(replyWith(twelve)).targets->size(), 12u);
    EXPECT_EQ(sidecar_reply::targets(replyWith(thirteen)).reason, "INVALID_TARGET_LIST");
    EXPECT_EQ(sidecar_reply::targets(replyWith(lacking)).reason, "INVALID_TARGET_LIST");
    // The same identifier twice refuses the whole list; the duplicate is not just dropped.
    EXPECT_EQ(sidecar_reply::targets(replyWith(Json::array({target(1), target(1)}))).reason, "INVALID_TARGET_LIST");
    EXPECT_EQ(sidecar_reply::targets(replyWith(Json::array({target(1, "")}))).reason, "INVALID_TARGET_LIST");
    EXPECT_EQ(sidecar_reply::targets(replyWith(nonText)).reason, "TARGET_LIST_UNAVAILABLE");
    EXPECT_EQ(sidecar_reply::targets(replyWith(twelve, true)).reason, "TARGET_LIST_UNAVAILABLE");
    EXPECT_EQ(sidecar_reply::targets(replyWith("none")).reason, "TARGET_LIST_UNAVAILABLE");
    EXPECT_EQ(sidecar_reply::targets(std::nullopt).reason, "TARGET_LIST_UNAVAILABLE");
    EXPECT_FALSE(sidecar_reply::targets(std::nullopt).targets);
}

TEST(SidecarReplies, OnlyAnObjectWithinTheLimitIsAReply) {
    EXPECT_TRUE(sidecar_reply::parse("{}"));
    EXPECT_TRUE(sidecar_reply::parse(" {\"a\": 1}\n"));
    // Besides other JSON types and broken text, this refuses a second value after the object, a
    // byte that is not UTF-8 and a repeated key, where a lenient parser might let the later
    // success win.
    for (const char* text : {"", "[]", "1", "\"x\"", "{", "{} {}", "\xff", R"({"success":false,"success":true})"})
        EXPECT_FALSE(sidecar_reply::parse(text)) << text;
    // The quotes, braces, key and colon around the x's take 8 characters, so the text is exactly
    // as long as the limit.
    const std::string atLimit = "{\"a\":\"" + std::string(sidecar_reply::outputLimit - 8, 'x') + "\"}";
    ASSERT_EQ(atLimit.size(), sidecar_reply::outputLimit);
    EXPECT_TRUE(sidecar_reply::parse(atLimit));
    // A trailing space is accepted in a short reply, as shown above, so here only the length can
    // be the cause.
    EXPECT_FALSE(sidecar_reply::parse(atLimit + " "));
}

TEST(VideoSidecarBridgeSession, OnlyTheServicesOwnUnlockedConsoleSession) {
    testing::PrivateFolder sim("zd-sidecar-sim");
    // Points the simulated services at the private folder for this test, and the store below
    // writes to the same place.
    testing::ScopedEnv root("ZENDRIFT_SIM_ROOT", sim.path().c_str());
    // The local variable named sim does not get in the way: a name before :: is looked up only
    // among namespaces and types, so this still means the namespace.
    sim::registerBuiltInServices();
    const sim::SimStore store(sim.path());
    struct Case {
        const char* name;
        void (*change)(sim::SessionState&);
        bool unlocked;
    };
    // The first case changes nothing and must be unlocked; each other case spoils a single field,
    // so each condition is shown to be enough on its own to refuse.
    const std::vector<Case> cases{
        {"own session", [](sim::SessionState&) {}, true},
        {"locked", [](sim::SessionState& s) { s.locked = true; }, false},
        {"greeter in front", [](sim::SessionState& s) { s.greeterInFront = true; }, false},
        {"not on console", [](sim::SessionState& s) { s.onConsole = false; }, false},
        {"login not done", [](sim::SessionState& s) { s.loginDone = false; }, false},
        {"another user", [](sim::SessionState& s) { s.user = static_cast<std::uint32_t>(::geteuid()) + 1; }, false},
        {"unreadable", [](sim::SessionState& s) { s.readable = false; }, false},
    };
    for (const auto& c : cases) {
        // A new state for each case keeps one change from carrying over into the next. The user is
        // filled in before the change runs, so that the case of another user can overwrite it.
        sim::SessionState state;
        state.user = static_cast<std::uint32_t>(::geteuid());
        c.change(state);
        store.write(sim::SessionState::service, state.toJson());
        // The state is written again before each query, so the answer has to come from a new read;
        // a remembered one would fail from the second case on.
        EXPECT_EQ(VideoSidecarBridge::sessionUnlocked(), c.unlocked) << c.name;
    }
}

}  // namespace
}  // namespace zd::video
