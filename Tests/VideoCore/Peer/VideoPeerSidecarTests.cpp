/*
 * Checks how a VideoPeer handles Sidecar entry, device release, iPad mode and target queries,
 * along with the connection lease it writes and the hand-over of its RFB connection at close.
 * Requests arrive as controls from the iPad; the scripted sidecar object keeps each accepted one
 * with its completion, and the test calls that completion to play the tool's outcome. Until then
 * the request counts as running, which is how the tests reach overlapping requests and late
 * answers. Conditions are set through the console state and through files in the test's folder,
 * and the last test replaces the scripted object with the real bridge.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "Tests/Fixtures/ScriptedControlTool.hpp"
#include "Tests/VideoCore/Peer/PeerHarness.hpp"
#include "Tests/Fixtures/Waits.hpp"

namespace zd::video {
namespace {

using Kind = shared::VideoWire::Kind;

// The default target is the harness's valid one. Passing std::nullopt leaves the field out, which
// is how a request without a target is made.
shared::VideoControl sidecarRequest(const char* kind, std::optional<std::string> target = std::string(peerTarget)) {
    shared::VideoControl m(kind);
    m.sidecarTargetID = std::move(target);
    return m;
}

class PeerSidecarTest : public PeerTest {
public:
    // A full session of the test account with one frame sent, Sidecar asked for and the pause done.
    void entering() {
        // On return the entry waits unanswered in sidecar->entries, unless the pause was made to
        // fail.
        sharing();
        fromIPad(sidecarRequest("enterSidecar"));
    }
    // Plays the tool's outcome for the newest entry. The reason is passed on even when connected
    // is true.
    void answerEntry(bool connected, const std::string& reason = "BUSY") {
        ASSERT_FALSE(sidecar->entries.empty());
        // The entry is moved out and removed before its completion runs, so a completion that
        // leads to another entry can't disturb the one in use.
        auto entry = std::move(sidecar->entries.back());
        sidecar->entries.pop_back();
        entry.completion({connected, reason});
        rt.runReady();
    }
    std::shared_ptr<HandoffRevocationToken> token() {
        // registrationKnown is read when the token registers, not here, so a test can still change
        // it after the token was made.
        return std::make_shared<HandoffRevocationToken>(
            "ipad-device", [this](HandoffRevocationToken::Cancel) { return registrationKnown; },
            [this] { ++unregisters; });
    }
    // Closes the session with the hooks the program sets.
    void closeWithHooks() {
        // All hooks have to be in place before close(), because the peer decides there between
        // handing the connection over and disconnecting it.
        peer->handoffToken = token();
        peer->onSidecarSession = [this](std::shared_ptr<PausedSidecarSession> s) { handed = std::move(s); };
        peer->onClosed = [this] {
            ++closes;
            // Read inside the callback on purpose: the program must already be able to tell at
            // this moment whether the session was handed over.
            handedOffInClosed = peer->didHandOffSession();
        };
        peer->close();
        rt.runReady();
    }

    // The answer given to the token's registration; false makes the token refused.
    bool registrationKnown = true;
    int unregisters = 0;
    // Stays null if the peer disconnects instead of handing over.
    std::shared_ptr<PausedSidecarSession> handed;
    bool handedOffInClosed = false;
};

// The target is checked even before authentication, so a bad one gets a failure reply and the
// session stays open. The three bad targets are a missing one, one that is no UUID, and one with
// the shape of a UUID but with Z where hex digits belong.
TEST_F(PeerSidecarTest, TheTargetCheckComesFirst) {
    startPeer();  // not even authenticated
    for (const auto& target : {std::optional<std::string>{}, std::optional<std::string>("not-a-uuid"),
                               std::optional<std::string>("ZZZZBBBB-CCCC-DDDD-EEEE-FFFF00001111")}) {
        fromIPad(sidecarRequest("enterSidecar", target));
        EXPECT_EQ(lastControl("sidecarFailed")->reason, "TARGET_REQUIRED");
        fromIPad(sidecarRequest("releaseDevice", target));
        EXPECT_EQ(lastControl("releaseFailed")->reason, "TARGET_REQUIRED");
    }
    EXPECT_FALSE(peer->closing());
}

// Each row breaks one condition and leaves the others met, so the refusal can be traced to it. The
// reply must be "SESSION_LOCKED" in every case, even where the account or a missing frame is the
// cause.
TEST_F(PeerSidecarTest, SessionLockedForEachUnmetCondition) {
    struct Case {
        const char* name;
        bool controlOnly;
        std::string user;
        // A plain function pointer is enough, since the lambdas in the table capture nothing. An
        // empty body leaves the console as it is.
        void (*console)(sim::SessionState&);
        // Whether a frame is sent before the request. The control-only rows say false, as such a
        // session doesn't need one.
        bool frame;
    };
    const std::vector<Case> cases = {
        {"full: another account", false, "guest", [](sim::SessionState&) {}, true},
        {"full: no frame yet", false, "tester", [](sim::SessionState&) {}, false},
        {"full: console of another user", false, "tester",
         [](sim::SessionState& s) { s.user = static_cast<std::uint32_t>(::geteuid()) + 1; }, true},
        {"control-only: another account", true, "guest", [](sim::SessionState&) {}, false},
        {"control-only: locked", true, "tester", [](sim::SessionState& s) { s.locked = true; }, false},
        {"control-only: console of another user", true, "tester",
         [](sim::SessionState& s) { s.user = static_cast<std::uint32_t>(::geteuid()) + 1; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PeerScene t;
        t.authenticate(c.user, c.controlOnly);
        if (c.frame) t.update(64, 48);
        t.setConsole(c.console);
        t.fromIPad(sidecarRequest("enterSidecar"));
        ASSERT_TRUE(t.lastControl("sidecarFailed"));
        EXPECT_EQ(t.lastControl("sidecarFailed")->reason, "SESSION_LOCKED");
        // The refusal has to come before the tool is asked, not after.
        EXPECT_TRUE(t.sidecar->entries.empty());
    }
    // A control-only session needs no frame.
    PeerScene t;
    t.authenticate("tester", true);
    t.fromIPad(sidecarRequest("enterSidecar"));
    EXPECT_EQ(t.sidecar->entries.size(), 1u);
}

// Runs two attempts in one session. A failed pause and a failed tool each have to leave the
// session usable: the first lets the request be repeated, the second lets the picture return.
TEST_F(PeerSidecarTest, PauseFailedAndToolOutcomes) {
    rfb->pauseSucceeds = false;
    entering();
    EXPECT_EQ(lastControl("sidecarFailed")->reason, "pause_failed");
    EXPECT_TRUE(lineStarting("video sidecar=failed reason=pause_failed"));
    EXPECT_TRUE(sidecar->entries.empty());

    rfb->pauseSucceeds = true;
    fromIPad(sidecarRequest("enterSidecar"));
    ASSERT_EQ(sidecar->entries.size(), 1u);
    // The entry carries the generation of the current ownership and the session's own request ID
    // along with the target.
    EXPECT_EQ(sidecar->entries[0].generation, peerGeneration);
    EXPECT_EQ(sidecar->entries[0].requestID, peer->requestID());
    EXPECT_EQ(sidecar->entries[0].target, peerTarget);
    fromIPad(sidecarRequest("enterSidecar"));  // a second request is ignored
    EXPECT_EQ(sidecar->entries.size(), 1u);
    // Taken while sharing is paused. No update() follows, so the one extra frame checked below
    // comes from the resume itself.
    const auto framesBefore = stream->count(Kind::frame);
    answerEntry(false, "TARGET_UNAVAILABLE");
    EXPECT_EQ(lastControl("sidecarFailed")->reason, "TARGET_UNAVAILABLE");
    EXPECT_TRUE(lineStarting("video sidecar=failed reason=TARGET_UNAVAILABLE"));
    EXPECT_EQ(stream->count(Kind::frame), framesBefore + 1);  // frames flow again, from the whole screen
}

// After a successful entry sharing stays paused until the iPad asks for it or the fallback time
// runs out. Both ways have to end in the same state, so they share the checks at the end.
TEST_F(PeerSidecarTest, AfterSidecarStartedSharingResumesByRequestOrFallback) {
    for (const bool byRequest : {true, false}) {
        SCOPED_TRACE(byRequest ? "resumeSharing" : "fallback");
        PeerScene t;
        t.sharing();
        t.fromIPad(sidecarRequest("enterSidecar"));
        // Taken out of the list before it is completed, so the scene no longer holds an entry that
        // was already answered.
        auto entry = std::move(t.sidecar->entries.back());
        t.sidecar->entries.clear();
        entry.completion({true, ""});
        t.rt.runReady();
        EXPECT_EQ(t.stream->controlKinds().back(), "sidecarStarted");
        EXPECT_TRUE(t.lineStarting("video sidecar=connected reason=none"));
        const auto frames = t.stream->count(Kind::frame);
        // An update during the pause must not send a frame at once.
        t.update(64, 48);
        EXPECT_EQ(t.stream->count(Kind::frame), frames);  // paused
        if (byRequest) {
            t.fromIPad(shared::VideoControl("resumeSharing"));
        } else {
            // Brackets the fallback: not resumed after 14 seconds, resumed by 15.5.
            t.pass(14);
            EXPECT_FALSE(t.lastControl("sharingResumed"));
            t.pass(1.5);
        }
        EXPECT_TRUE(t.lastControl("sharingResumed"));
        EXPECT_EQ(t.rfb->resumes, 1);
        // Exactly one frame follows the resume, although an update had also arrived during the
        // pause.
        EXPECT_EQ(t.stream->count(Kind::frame), frames + 1);
    }
}

// The case in which everything needed for a hand-over is in place; the table in
// AnyUnmetConditionDisconnectsInstead spoils these conditions one at a time. The RFB connection is
// passed on while still connected, so disconnects must stay 0.
TEST_F(PeerSidecarTest, HandOverAtCloseWithEveryConditionMet) {
    writeStatus();
    entering();
    answerEntry(true);
    closeWithHooks();
    ASSERT_TRUE(handed);
    EXPECT_TRUE(handedOffInClosed);
    EXPECT_EQ(rfb->disconnects, 0);
    EXPECT_TRUE(rfb->hasDelegate());  // the paused session's now
    // Already verified, because the tool reported success before the close.
    EXPECT_TRUE(handed->gate().verified);
    EXPECT_EQ(unregisters, 0);
    // The test now owns the paused session and has to end it.
    handed->end("test");
}

// The session closes while the entry is still unanswered, so the hand-over happens first and the
// tool's outcome arrives afterwards. It must then reach the handed session: success verifies it,
// failure ends it.
TEST_F(PeerSidecarTest, ALateToolOutcomeVerifiesOrEndsTheHandedSession) {
    for (const bool success : {true, false}) {
        SCOPED_TRACE(success ? "verified" : "failed");
        PeerScene t;
        t.writeStatus();
        t.sharing();
        t.fromIPad(sidecarRequest("enterSidecar"));
        // Keeping the completion here lets the test call it after the peer has closed.
        auto entry = std::move(t.sidecar->entries.back());
        t.sidecar->entries.clear();
        std::shared_ptr<PausedSidecarSession> handed;
        t.peer->handoffToken = std::make_shared<HandoffRevocationToken>(
            "ipad-device", [](HandoffRevocationToken::Cancel) { return true; }, [] {});
        t.peer->onSidecarSession = [&](std::shared_ptr<PausedSidecarSession> s) { handed = s; };
        t.peer->close();
        ASSERT_TRUE(handed);
        EXPECT_FALSE(handed->gate().verified);
        // The reason "BUSY" goes along in both rounds. On failure the log still has to say
        // verification_failed, not the tool's own reason.
        entry.completion({success, "BUSY"});
        t.rt.runReady();
        if (success) {
            EXPECT_TRUE(handed->gate().verified);
            EXPECT_TRUE(handed->isConnected());
            handed->end("test");
        } else {
            EXPECT_FALSE(handed->isConnected());
            EXPECT_TRUE(t.lineStarting("video handoff-session=ended reason=verification_failed"));
        }
    }
}

// Every row starts from the state that does lead to a hand-over and then spoils one thing. The
// connection must be disconnected once and its delegate removed, with no session given out.
TEST_F(PeerSidecarTest, AnyUnmetConditionDisconnectsInstead) {
    struct Case {
        const char* name;
        // Runs after Sidecar has connected and before the close, so the peer has to notice the
        // change at close time and can't rely on what held at entry.
        std::function<void(PeerSidecarTest&)> spoil;
    };
    const std::vector<Case> cases = {
        {"a failure was reported", [](PeerSidecarTest& t) { t.peer->fail("capture_failed"); }},
        {"another generation", [](PeerSidecarTest& t) { t.writeOwnership("initial"); }},
        {"ownership released", [](PeerSidecarTest& t) { t.writeOwnership(peerGeneration, true); }},
        {"no controller status", [](PeerSidecarTest& t) { std::filesystem::remove(t.folder.path() / "handoff-controller.json"); }},
        {"a stale controller status", [](PeerSidecarTest& t) { t.writeStatus(true, 6); }},
        {"session not ready", [](PeerSidecarTest& t) { t.writeStatus(false); }},
        {"screen locked", [](PeerSidecarTest& t) { t.setConsole([](sim::SessionState& s) { s.locked = true; }); }},
        {"the token is refused", [](PeerSidecarTest& t) { t.registrationKnown = false; }},
        {"a release was asked for", [](PeerSidecarTest& t) { t.fromIPad(sidecarRequest("releaseDevice")); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A gtest fixture can't be created directly because TestBody() is pure virtual. The empty
        // override makes it an ordinary object, so each row gets its own peer, folder and
        // counters.
        struct Scene final : PeerSidecarTest {
            void TestBody() override {}
        } t;
        t.writeStatus();
        t.entering();
        t.answerEntry(true);
        c.spoil(t);
        t.closeWithHooks();
        EXPECT_FALSE(t.handed);
        // Checked apart from handed: the close callback must not report a hand-over that didn't
        // take place.
        EXPECT_FALSE(t.handedOffInClosed);
        EXPECT_EQ(t.rfb->disconnects, 1);
        EXPECT_FALSE(t.rfb->hasDelegate());
    }
}

// --- the lease ---

TEST_F(PeerSidecarTest, TheLeaseOfAFullSessionOfTheSameAccount) {
    authenticate();
    auto l = lease();
    ASSERT_TRUE(l);
    EXPECT_TRUE(l->active);
    EXPECT_EQ(l->id, peer->requestID());
    EXPECT_EQ(l->generation, peerGeneration);
    EXPECT_EQ(l->deviceID, "ipad-device");
    EXPECT_EQ(l->identity, shared::IPadConnectionLease::Identity::device);
    // The uptime in the lease has to grow within 1.01 seconds, which shows that it is rewritten
    // while the session lives.
    const auto first = l->uptime;
    pass(1.01);
    EXPECT_GT(lease()->uptime, first);  // refreshed
    peer->close();
    EXPECT_FALSE(lease()->active);

    // Another session's lease is left alone at close; an unreadable one counts as none.
    PeerScene other;
    other.authenticate();
    // A copy of the session's own lease in which only the ID is changed, so the ID alone has to
    // make the peer leave it untouched.
    shared::IPadConnectionLease foreign = *other.lease();
    foreign.id = Uuid::random();
    shared::HandoffStore(other.folder.path()).write(foreign);
    other.peer->close();
    EXPECT_EQ(other.lease()->id, foreign.id);
    EXPECT_TRUE(other.lease()->active);
}

TEST_F(PeerSidecarTest, NoLeaseForAnotherAccountAndOnlyDuringAFastPath) {
    authenticate("guest");
    // Leaves time for a refresh, so a lease written later than at login would be found too.
    pass(2);
    peer->close();
    EXPECT_FALSE(lease());

    PeerScene controlOnly;
    controlOnly.authenticate("tester", true);
    // A control-only session has no lease at first. It appears with the entry request and turns
    // inactive when the entry fails.
    EXPECT_FALSE(controlOnly.lease());
    controlOnly.fromIPad(sidecarRequest("enterSidecar"));
    ASSERT_TRUE(controlOnly.lease());
    EXPECT_TRUE(controlOnly.lease()->active);
    auto entry = std::move(controlOnly.sidecar->entries.back());
    controlOnly.sidecar->entries.clear();
    entry.completion({false, "BUSY"});
    controlOnly.rt.runReady();
    EXPECT_FALSE(controlOnly.lease()->active);
    // Compared after two more seconds: an equal uptime means that the refreshes have stopped along
    // with the entry.
    const auto written = controlOnly.lease()->uptime;
    controlOnly.pass(2);
    EXPECT_EQ(controlOnly.lease()->uptime, written);  // no more refreshes
}

TEST_F(PeerSidecarTest, AFailedLeaseWriteChangesNothingElse) {
    // A directory that isn't empty takes the lease's file name, so no file can be written there or
    // renamed over it. The session must still authenticate and send its frame.
    std::filesystem::create_directories(folder.path() / "ipad-connection-lease.json" / "blocked");
    authenticate();
    update(64, 48);
    EXPECT_EQ(stream->count(Kind::frame), 1u);
    EXPECT_FALSE(peer->closing());
}

// --- release, iPad mode, targets ---

TEST_F(PeerSidecarTest, ReleaseIsTerminalForPictureAndInput) {
    sharing();
    fromIPad(sidecarRequest("releaseDevice"));
    EXPECT_EQ(stream->controlKinds().back(), "releasePreparing");
    ASSERT_EQ(sidecar->releases.size(), 1u);
    fromIPad(sidecarRequest("releaseDevice"));
    EXPECT_EQ(sidecar->releases.size(), 1u);  // ignored
    // The values are success, the reason, and whether the current Sidecar was released. The last
    // one is false here, so no take-over is called for.
    sidecar->releases[0]({true, "", false});
    rt.runReady();
    EXPECT_EQ(stream->controlKinds().back(), "deviceReleased");
    EXPECT_TRUE(lineStarting("video release=confirmed"));

    const auto frames = stream->count(Kind::frame);
    update(64, 48);
    // Both coordinates are set, since a "point" without them would close the peer and hide what is
    // tested: that the input is dropped.
    shared::VideoControl move("point");
    move.x = move.y = 1;
    fromIPad(move);
    fromIPad(shared::VideoControl("resumeSharing"));
    EXPECT_EQ(stream->count(Kind::frame), frames);
    EXPECT_TRUE(rfb->inputs.empty());
    EXPECT_FALSE(lastControl("sharingResumed"));
    fromIPad(shared::VideoControl("sidecarReadiness"));
    EXPECT_TRUE(lastControl("sidecarReadiness"));
    EXPECT_FALSE(peer->closing());
}

TEST_F(PeerSidecarTest, TakeOverRunsBeforeDeviceReleasedWhenTheCurrentSidecarWasReleased) {
    authenticate("tester", true);  // control-only: no take-over at authentication
    EXPECT_EQ(takeovers, 0);
    std::vector<std::string> order;
    // Notes the last control sent at the moment of the take-over. "takeover after
    // releasePreparing" therefore shows that "deviceReleased" had not gone out yet.
    peer->onTakeover = [&] { order.push_back("takeover after " + stream->controlKinds().back()); };
    fromIPad(sidecarRequest("releaseDevice"));
    // The third value reports that the current Sidecar was released, which is what makes the
    // take-over run.
    sidecar->releases[0]({true, "", true});
    rt.runReady();
    EXPECT_EQ(order, (std::vector<std::string>{"takeover after releasePreparing"}));
    EXPECT_EQ(stream->controlKinds().back(), "deviceReleased");

    PeerScene failed;
    failed.authenticate("tester", true);
    failed.fromIPad(sidecarRequest("releaseDevice"));
    failed.sidecar->releases[0]({false, "RELEASE_UNVERIFIED", false});
    failed.rt.runReady();
    EXPECT_EQ(failed.lastControl("releaseFailed")->reason, "RELEASE_UNVERIFIED");
    EXPECT_EQ(failed.takeovers, 0);
    EXPECT_TRUE(failed.lineStarting("video release=failed"));
}

// Shows two different outcomes: a refused account gets a failure reply, whereas a release during a
// running entry gets no answer at all and never reaches the tool.
TEST_F(PeerSidecarTest, ReleaseRefusalsAndAnIgnoredReleaseDuringEntry) {
    authenticate("guest");
    fromIPad(sidecarRequest("releaseDevice"));
    EXPECT_EQ(lastControl("releaseFailed")->reason, "SESSION_LOCKED");

    PeerScene t;
    t.sharing();
    t.fromIPad(sidecarRequest("enterSidecar"));
    t.fromIPad(sidecarRequest("releaseDevice"));
    EXPECT_TRUE(t.sidecar->releases.empty());
    EXPECT_FALSE(t.lastControl("releasePreparing"));
}

TEST_F(PeerSidecarTest, IPadMode) {
    authenticate("tester", true);
    setConsole([](sim::SessionState& s) { s.locked = true; });
    fromIPad(sidecarRequest("enterIPadMode"));
    EXPECT_EQ(lastControl("ipadModeFailed")->reason, "SESSION_LOCKED");
    // The empty change gives back a console that isn't locked, so the same session can repeat its
    // request.
    setConsole([](sim::SessionState&) {});
    fromIPad(sidecarRequest("enterIPadMode"));
    EXPECT_EQ(stream->controlKinds().back(), "ipadModePreparing");
    ASSERT_EQ(sidecar->ipadModes.size(), 1u);
    fromIPad(sidecarRequest("enterIPadMode"));
    EXPECT_EQ(sidecar->ipadModes.size(), 1u);  // in flight
    sidecar->ipadModes[0]({true, ""});
    rt.runReady();
    EXPECT_EQ(stream->controlKinds().back(), "ipadModeReady");
    // This is the first take-over, as a control-only session doesn't cause one when it
    // authenticates.
    EXPECT_EQ(takeovers, 1);
    EXPECT_TRUE(lineStarting("video ipad_mode=linked reason=none"));

    // Without a generation: preparing, then OWNERSHIP_NOT_READY.
    PeerScene t;
    std::filesystem::remove(t.ownershipFile());
    // A directory in place of the ownership file can't be read as one, so the peer finds no
    // generation. It has to be there before the session authenticates.
    std::filesystem::create_directories(t.ownershipFile());  // unreadable
    t.authenticate("tester", true);
    t.fromIPad(sidecarRequest("enterIPadMode"));
    const auto kinds = t.stream->controlKinds();
    ASSERT_GE(kinds.size(), 2u);
    // The second to last control must be "ipadModePreparing": the missing generation is reported
    // only after the preparation was announced, and the tool is never asked.
    EXPECT_EQ(kinds[kinds.size() - 2], "ipadModePreparing");
    EXPECT_EQ(t.lastControl("ipadModeFailed")->reason, "OWNERSHIP_NOT_READY");
    EXPECT_TRUE(t.sidecar->ipadModes.empty());
}

TEST_F(PeerSidecarTest, TargetQueries) {
    sharing();
    fromIPad(shared::VideoControl("sidecarTargets"));
    // Arrives while the first query is unanswered, so it must neither reach the tool nor get a
    // reply of its own.
    fromIPad(shared::VideoControl("sidecarTargets"));
    ASSERT_EQ(sidecar->targetQueries.size(), 1u);
    sidecar->targetQueries[0]({std::vector<shared::SidecarTarget>{{peerTarget, "iPad"}}, "ready"});
    rt.runReady();
    std::size_t replies = 0;
    // The comparison adds 1 for each matching control and 0 for the others.
    for (const auto& c : stream->controls()) replies += c.kind == "sidecarTargets";
    EXPECT_EQ(replies, 1u);
    ASSERT_TRUE(lastControl("sidecarTargets")->sidecarTargets);
    EXPECT_EQ(lastControl("sidecarTargets")->sidecarTargets->front().name, "iPad");

    PeerScene other;
    other.authenticate("guest");
    other.fromIPad(shared::VideoControl("sidecarTargets"));
    EXPECT_EQ(other.lastControl("sidecarTargets")->reason, "ACCOUNT_MISMATCH");
    // A refused query has to leave the list out altogether, so that it can't be mistaken for an
    // answer with no targets.
    EXPECT_FALSE(other.lastControl("sidecarTargets")->sidecarTargets);
}

// Through the real bridge: the scripted control tool of a bundle tree answers.
TEST_F(PeerSidecarTest, TheControlToolsAnswersReachTheIPad) {
    testing::ScriptedTool tool;
    // Replaces the scripted requests before sharing() brings the peer up, so the peer works with
    // the real bridge.
    services.sidecar = std::make_shared<VideoSidecarBridge>(tool.helper(), queue->executor(), rt.op());
    // No completion is called by the test here, so it has to wait until the tool's answer has come
    // back through the bridge. If it never does, the returned optional is empty and the caller's
    // ASSERT fails.
    const auto controlWhenSent = [&](const std::string& kind) {
        zd::testing::waitUntil(rt, [&] { return lastControl(kind).has_value(); });
        return lastControl(kind);
    };
    // The reply has to be ready before the request is sent, because the tool answers as soon as it
    // is run.
    tool.reply(R"({"success":true,"demo":false,"snapshot":{"sidecar":"connected","layoutReady":true}})");
    sharing();
    fromIPad(sidecarRequest("enterSidecar"));
    ASSERT_TRUE(controlWhenSent("sidecarStarted"));
    const auto args = tool.arguments();
    EXPECT_EQ(args.front(), "enter-sidecar");
    // Searches the whole argument list, so the order of the arguments after the command is not
    // pinned.
    EXPECT_NE(std::find(args.begin(), args.end(), peerGeneration), args.end());
    EXPECT_NE(std::find(args.begin(), args.end(), peer->requestID().string()), args.end());

    tool.reply(R"({"success":true,"demo":false,"sidecarTargets":[{"id":"AAAABBBB-CCCC-DDDD-EEEE-FFFF00001111","name":"iPad"}]})");
    fromIPad(shared::VideoControl("sidecarTargets"));
    ASSERT_TRUE(controlWhenSent("sidecarTargets"));
    EXPECT_TRUE(lastControl("sidecarTargets")->sidecarTargets);
}

}  // namespace
}  // namespace zd::video
