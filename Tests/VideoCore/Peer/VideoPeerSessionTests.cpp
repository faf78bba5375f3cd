/*
 * Drives one VideoPeer from the iPad's side of the link and checks what it replies, when it closes
 * and what it does to the RFB connection behind it. The first two tests run over a TLS
 * pre-shared-key link on a virtual loopback; the others hand controls to a harness stream and read
 * back what the peer sent. A test brings the peer to a state such as started, authenticated or
 * sharing, delivers a message or advances virtual time, then looks at the recorded controls, the
 * close count and the scripted connection. Limits are bracketed by one check before the event and
 * one after it.
 */
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "Shared/Trust/WirelessTransportSecurity.hpp"
#include "Tests/Shared/Net/VirtualLoopback.hpp"
#include "Tests/VideoCore/Peer/PeerHarness.hpp"

namespace zd::video {
namespace {

using Kind = shared::VideoWire::Kind;

// --- over a real TLS pre-shared-key link ---

class VideoPeerTlsTest : public shared::testing::VirtualLoopback {
public:
    // The peer gets the fixture's own rfb object, so a test can script the connection the peer
    // holds and read its counters. The lambda captures this, so the fixture has to outlive the
    // peer.
    VideoPeerServices services() {
        VideoPeerServices s;
        s.makeConnection = [this] { return rfb; };
        s.makeEncoder = encoders.factory();
        s.sidecar = std::make_shared<testing::ScriptedSidecarRequests>();
        s.checks = {folder.path() / "mac-control-ownership.json", folder.path(), [] { return false; }};
        s.consoleSession = [] { return std::nullopt; };
        s.account = {"tester", ""};
        return s;
    }
    // The iPad's end: every packet it reads.
    void readPackets(const std::shared_ptr<shared::net::Connection>& c) {
        // Has to run on the queue that also drives the channel, which is why the caller posts it
        // there. Only control packets are decoded and kept, in order of arrival.
        auto channel = shared::VideoChannel::make(shared::videoStream(c), queue->clock());
        channel->setOnPacket([this](Kind kind, Data payload) {
            if (kind == Kind::control) received.push_back(shared::VideoControl::decode(payload));
        });
        channel->setOnClosed([this] { ipadClosed = true; });
        channel->startReceiving(*queue);
        // Holding the channel keeps it alive after this call returns and gives the test something
        // to send the login through.
        ipad = channel;
    }
    bool got(const std::string& kind) const {
        for (const auto& m : received)
            if (m.kind == kind) return true;
        return false;
    }

    testing::PrivateFolder folder{"zd-peer-tls"};
    std::shared_ptr<testing::ScriptedRFBConnection> rfb = testing::ScriptedRFBConnection::make();
    testing::ScriptedEncoders encoders;
    std::shared_ptr<shared::VideoChannel> ipad;
    std::vector<shared::VideoControl> received;
    bool ipadClosed = false;
};

// Walks the whole login in order: link ready, "hello", a credential request from the RFB side,
// "credentials" to the iPad, the login back, and the answer at the RFB connection. Each wait has
// to finish before the next step, since a login that no credential request preceded would close
// the peer.
TEST_F(VideoPeerTlsTest, HelloCredentialsAndAuthenticateOverTheProfile) {
    output::LineCapture lines;
    std::shared_ptr<VideoPeer> peer;
    // The callback gets the server's end of the link and builds the peer on it; c below is the
    // client's end, which plays the iPad.
    auto listener = listen(shared::testing::serverTls(), [&](std::shared_ptr<shared::net::Connection> c) {
        peer = VideoPeer::make(videoPeerStream(c), queue, std::nullopt, std::nullopt, services());
        peer->start(false);
    });
    auto c = started(client(shared::testing::clientTls(), listener));
    zd::testing::requireUntil(rt, [&] { return reached(c, shared::net::ConnectionState::ready); });
    queue->async([&] { readPackets(c); });
    zd::testing::requireUntil(rt, [&] { return got("hello"); });
    // Checks the front of the list and not just that a "hello" is there, so a control sent ahead
    // of it would fail the test.
    EXPECT_EQ(received.front().kind, "hello");
    EXPECT_EQ(received.front().version, 8);
    EXPECT_EQ(rfb->connects, 1);

    rfb->requestCredential();
    zd::testing::requireUntil(rt, [&] { return got("credentials"); });
    queue->async([&] { ipad->send(PeerTest::login()); });
    zd::testing::requireUntil(rt, [&] { return rfb->credentialAnswer.has_value(); });
    // Two optionals are nested: the outer one says that the request was answered at all, the inner
    // one whether the answer holds a credential. Both have to be set before the name and password
    // are read.
    ASSERT_TRUE(rfb->credentialAnswer->has_value());
    EXPECT_EQ((*rfb->credentialAnswer)->username, "tester");
    EXPECT_EQ((*rfb->credentialAnswer)->password, "secret");
    // close() is posted to the queue like the peer's other work, and runReady() lets it run before
    // the check.
    queue->async([&] { peer->close(); });
    rt.runReady();
    EXPECT_TRUE(peer->closing());
}

// Both ends use the same other suite and the same credential, so they agree with each other and
// only the profile is not met. The peer has to close by itself, before it opens the RFB
// connection: connects stays 0.
TEST_F(VideoPeerTlsTest, AStreamOutsideTheProfileClosesAtOnce) {
    std::shared_ptr<VideoPeer> peer;
    int closes = 0;
    const auto credential = shared::testing::credentialFor(1);
    auto listener = listen(shared::testing::otherSuite(credential), [&](std::shared_ptr<shared::net::Connection> c) {
        peer = VideoPeer::make(videoPeerStream(c), queue, std::nullopt, std::nullopt, services());
        // Set before start(), so a close that happens during start() is counted too.
        peer->onClosed = [&] { ++closes; };
        peer->start(false);
    });
    auto c = started(client(shared::testing::otherSuite(credential), listener));
    zd::testing::requireUntil(rt, [&] { return closes == 1; });
    EXPECT_EQ(rfb->connects, 0);
    EXPECT_TRUE(peer->closing());
}

// --- the control table ---

struct ControlCase {
    const char* name;
    // Brings the scene to the state the message meets. It must leave the peer open, which the loop
    // asserts.
    std::function<void(PeerTest&)> before;
    // Delivers the one message under test.
    std::function<void(PeerTest&)> send;
    // True if the message must close the peer, false if it must be ignored. Neither outcome sends
    // a reply, so this flag is what tells the two apart.
    bool closes;
};

// Each row runs in a fresh scene, so rows don't affect each other and may stand in any order. A
// new row needs a setup in which the message under test is the only thing wrong, or the row proves
// nothing about it.
TEST(VideoPeerControlTable, EachMessageIsAcceptedClosedOrIgnored) {
    // Sets no field but the kind. For "ack" and "point" the absent fields are the fault being
    // tested; for the other kinds the state of the session decides.
    const auto kindOnly = [](const char* kind) {
        return [kind](PeerTest& t) { t.fromIPad(shared::VideoControl(kind)); };
    };
    const auto withTarget = [](const char* kind) {
        return [kind](PeerTest& t) {
            shared::VideoControl m(kind);
            m.sidecarTargetID = peerTarget;
            t.fromIPad(m);
        };
    };
    // A passive control-only session giving way, its "prewarmYield" not yet sent.
    const auto yielding = [](PeerTest& t) {
        // The two flags ask for a control-only and a passive session, the combination that can
        // yield.
        t.authenticate("tester", true, true);
        // Has to be set before the yield. Once "prewarmYield" is sent the peer closes, and the row
        // would then meet a closed peer instead of a yielding one.
        t.stream->holdSends = true;
        t.peer->yieldToNewConnection([] {});
    };
    const std::vector<ControlCase> cases = {
        {"second authenticate", [](PeerTest& t) { t.authenticate(); }, [](PeerTest& t) { t.fromIPad(PeerTest::login()); }, true},
        {"authenticate before any credential request", [](PeerTest& t) { t.startPeer(); },
         [](PeerTest& t) { t.fromIPad(PeerTest::login()); }, true},
        {"authenticate with an empty user name",
         [](PeerTest& t) {
             // The credential request is pending by the time the login arrives, so the empty name
             // is the only reason left to close.
             t.startPeer();
             t.rfb->requestCredential();
             t.rt.runReady();
         },
         [](PeerTest& t) { t.fromIPad(PeerTest::login("")); }, true},
        {"ack for the wrong frame",
         [](PeerTest& t) {
             // The update puts one frame on its way without an ack. If that is frame n, the
             // message acknowledges n + 1, so there is a frame to acknowledge and only the number
             // is wrong.
             t.authenticate();
             t.update(64, 48);
         },
         [](PeerTest& t) { t.ack(t.lastFrameNumber() + 1); }, true},
        {"ack with nothing outstanding", [](PeerTest& t) { t.sharing(); }, [](PeerTest& t) { t.ack(1); }, true},
        {"ack without a sequence", [](PeerTest& t) { t.sharing(); }, kindOnly("ack"), true},
        {"ack before authentication", [](PeerTest& t) { t.startPeer(); }, [](PeerTest& t) { t.ack(1); }, true},
        {"unknown kind", [](PeerTest& t) { t.sharing(); }, kindOnly("reboot"), true},
        {"point without coordinates", [](PeerTest& t) { t.sharing(); }, kindOnly("point"), true},
        {"key before authentication", [](PeerTest& t) { t.startPeer(); },
         [](PeerTest& t) {
             // The key is filled in, so the message is well formed and only the missing
             // authentication can close the peer.
             shared::VideoControl m("key");
             m.key = 65;
             t.fromIPad(m);
         },
         true},
        {"readiness before authentication", [](PeerTest& t) { t.startPeer(); }, kindOnly("sidecarReadiness"), true},
        {"targets before authentication", [](PeerTest& t) { t.startPeer(); }, kindOnly("sidecarTargets"), true},
        {"resume before authentication", [](PeerTest& t) { t.startPeer(); }, kindOnly("resumeSharing"), true},
        {"iPad mode from a full session", [](PeerTest& t) { t.sharing(); }, withTarget("enterIPadMode"), true},
        {"a packet that is not control", [](PeerTest& t) { t.sharing(); },
         [](PeerTest& t) {
             // Frames travel from the peer to the iPad, so one arriving from the iPad is refused
             // for its packet kind, whatever its bytes are.
             t.stream->deliver(Kind::frame, Data{1, 2, 3});
             t.rt.runReady();
         },
         true},
        {"undecodable JSON", [](PeerTest& t) { t.sharing(); },
         [](PeerTest& t) {
             t.stream->deliver(Kind::control, Data{'{', 'x'});
             t.rt.runReady();
         },
         true},
        {"enterSidecar while yielding",
         yielding,
         withTarget("enterSidecar"), false},
        {"releaseDevice while yielding",
         yielding,
         withTarget("releaseDevice"), false},
        {"enterIPadMode while yielding",
         yielding,
         withTarget("enterIPadMode"), false},
        {"resumeSharing during a Sidecar entry",
         [](PeerTest& t) {
             // Nothing answers the scripted entry, so the Sidecar request is still running when
             // "resumeSharing" arrives.
             t.sharing();
             shared::VideoControl m("enterSidecar");
             m.sidecarTargetID = peerTarget;
             t.fromIPad(m);
         },
         kindOnly("resumeSharing"), false},
        {"resumeSharing after a release request",
         [](PeerTest& t) {
             // The release stays unanswered as well: the request alone is enough to make a later
             // "resumeSharing" have no effect.
             t.sharing();
             shared::VideoControl m("releaseDevice");
             m.sidecarTargetID = peerTarget;
             t.fromIPad(m);
         },
         kindOnly("resumeSharing"), false},
        {"targets while a query runs",
         [](PeerTest& t) {
             // The first query is never answered, so the second one arrives while it runs and must
             // not close the peer.
             t.sharing();
             t.fromIPad(shared::VideoControl("sidecarTargets"));
         },
         kindOnly("sidecarTargets"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PeerScene t;
        c.before(t);
        // Without this, a setup that closed the peer by mistake would make every row that expects
        // a close pass.
        ASSERT_FALSE(t.peer->closing());
        // The setup has already sent controls such as "hello", so the check compares with this
        // count and not with zero.
        const auto before = t.stream->controls().size();
        c.send(t);
        EXPECT_EQ(t.peer->closing(), c.closes);
        EXPECT_FALSE(t.lastControl("error").has_value());
        // Closed or ignored: no reply either way.
        EXPECT_EQ(t.stream->controls().size(), before);
        if (c.closes) {
            EXPECT_EQ(t.closes, 1);
        }
    }
}

TEST_F(PeerTest, AuthenticateAnswersThePendingRequestOnce) {
    startPeer();
    rfb->requestCredential();
    rt.runReady();
    EXPECT_EQ(stream->controlKinds(), (std::vector<std::string>{"hello", "credentials"}));
    // The upper-case name has to reach the RFB connection as it was typed, not folded to the
    // account's spelling.
    fromIPad(login("TESTER"));
    ASSERT_TRUE(rfb->credentialAnswer && *rfb->credentialAnswer);
    EXPECT_EQ((*rfb->credentialAnswer)->username, "TESTER");
    EXPECT_FALSE(peer->closing());
}

// --- watchdog, failure and close, in virtual time ---

TEST_F(PeerTest, AStreamThatNeverBecomesReadyClosesWithoutError) {
    // Starts the peer but never reports the stream as ready. The close comes after more than 15
    // and at most 20 seconds, and no error is sent, as the list of controls stays empty.
    makePeer()->start(false);
    EXPECT_TRUE(stream->started);
    rt.advance(15);
    EXPECT_FALSE(peer->closing());
    rt.advance(5);
    EXPECT_TRUE(peer->closing());
    EXPECT_TRUE(stream->controls().empty());
    EXPECT_EQ(closes, 1);
}

// Nothing is reported at 180 seconds and the error is there by 185. The peer is still open at that
// point, and the close follows within one more second.
TEST_F(PeerTest, NoAuthenticateFailsAfter180sAndClosesASecondLater) {
    startPeer();
    pass(180);
    EXPECT_FALSE(lastControl("error"));
    pass(5);
    ASSERT_TRUE(lastControl("error"));
    EXPECT_EQ(lastControl("error")->reason, "authentication_timeout");
    EXPECT_FALSE(peer->closing());
    pass(1);
    EXPECT_TRUE(peer->closing());
}

// The update sends a frame that the test never acknowledges. The error must be absent at 15
// seconds and present by 20.
TEST_F(PeerTest, AFrameWithoutAckFor15sIsAVideoTimeout) {
    authenticate();
    update(64, 48);
    pass(15);
    EXPECT_FALSE(lastControl("error"));
    pass(5);
    ASSERT_TRUE(lastControl("error"));
    EXPECT_EQ(lastControl("error")->reason, "video_timeout");
}

// A second failure during the delay before the close still sends its own error and replaces the
// last reason, but it must not lead to a second close. The 1.5 seconds cover that delay of one
// second.
TEST_F(PeerTest, TwoFailuresSendTwoErrorsAndCloseOnce) {
    authenticate();
    peer->fail("capture_failed");
    peer->fail("video_format_failed");
    rt.advance(1.5);
    std::vector<std::string> reasons;
    for (const auto& c : stream->controls())
        if (c.kind == "error") reasons.push_back(*c.reason);
    EXPECT_EQ(reasons, (std::vector<std::string>{"capture_failed", "video_format_failed"}));
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(peer->lastReason(), "video_format_failed");
}

TEST_F(PeerTest, CloseRunsOnceAnswersThePendingCredentialWithNone) {
    startPeer();
    rfb->requestCredential();
    rt.runReady();
    // Plants an entry for this connection in the shared registry, so the check below can tell that
    // close() removed it. Otherwise isDown() could be false simply because nothing was ever
    // marked.
    RFBLiveness::shared().markDown(*rfb);
    peer->close();
    peer->close();
    rt.runReady();
    ASSERT_TRUE(rfb->credentialAnswer);
    // The request was answered, but with no credential: the outer optional is set and the inner
    // one is empty. A request left open would fail the line before.
    EXPECT_FALSE(rfb->credentialAnswer->has_value());
    EXPECT_EQ(rfb->disconnects, 1);
    EXPECT_FALSE(rfb->hasDelegate());
    EXPECT_FALSE(RFBLiveness::shared().isDown(*rfb));  // forgotten
    EXPECT_TRUE(stream->cancelled);
    EXPECT_EQ(closes, 1);
    // Not authenticated and no frame: no counters line.
    EXPECT_FALSE(lineStarting("video time="));
}

TEST_F(PeerTest, TheCountersLineAfterAuthentication) {
    sharing();
    peer->close();
    std::string line;
    // If several lines match, the last one is kept.
    for (const auto& l : lines.lines())
        if (l.rfind("video time=", 0) == 0) line = l;
    ASSERT_FALSE(line.empty());
    std::map<std::string, std::string> fields;
    // Drops the six characters of "video ", so that every remaining word is a key and a value:
    // "video time=T frames=1" leaves "time=T frames=1".
    std::istringstream words(line.substr(6));
    for (std::string w; words >> w;) {
        const auto eq = w.find('=');
        ASSERT_NE(eq, std::string::npos) << w;
        fields[w.substr(0, eq)] = w.substr(eq + 1);
    }
    // Equal only because virtual time stands still between close() and this check.
    EXPECT_EQ(fields["time"], rt.wallNow().iso8601());
    EXPECT_EQ(fields["frames"], "1");
    EXPECT_EQ(fields["captures"], "1");
    EXPECT_EQ(fields["size"], "64x48");
    EXPECT_EQ(fields["formats"], "1");
    EXPECT_EQ(fields["reason"], "closed");
    // These fields only have to be present; their values are not pinned.
    for (const char* key : {"bytes", "peakEncodeMs", "cursorShapes", "cursorPositions", "nativeCursorUpdates",
                            "pointerInputs", "pointerWrites"})
        EXPECT_TRUE(fields.count(key)) << key;
}

// --- readiness and yielding ---

TEST_F(PeerTest, ReadinessAnswersByAccountFramesAndLock) {
    // Each question adds a reply, so the last "sidecarReadiness" control belongs to the question
    // just asked.
    const auto readiness = [&] {
        fromIPad(shared::VideoControl("sidecarReadiness"));
        return lastControl("sidecarReadiness")->reason.value_or("");
    };
    // This session has sent no frame either, so the answer also shows that the account is checked
    // before the frames.
    authenticate("someone-else");
    EXPECT_EQ(readiness(), "ACCOUNT_MISMATCH");
    peer->close();

    PeerScene same;
    same.authenticate("Test Person");  // the full name counts too
    same.fromIPad(shared::VideoControl("sidecarReadiness"));
    EXPECT_EQ(same.lastControl("sidecarReadiness")->reason, "FRAME_NOT_READY");
    same.update(64, 48);
    same.fromIPad(shared::VideoControl("sidecarReadiness"));
    EXPECT_EQ(same.lastControl("sidecarReadiness")->reason, "ready");
    // The session was ready a moment ago. The changed answer shows that the lock is looked up for
    // each question and not remembered from the login.
    same.setConsole([](sim::SessionState& s) { s.locked = true; });
    same.fromIPad(shared::VideoControl("sidecarReadiness"));
    EXPECT_EQ(same.lastControl("sidecarReadiness")->reason, "SESSION_LOCKED");
}

TEST_F(PeerTest, OnlyAPassiveControlOnlySessionYields) {
    // Control-only but not passive, which is not enough to yield.
    authenticate("tester", true, false);
    EXPECT_FALSE(peer->yieldsToNewConnection());
    PeerScene full;
    full.authenticate();
    EXPECT_FALSE(full.peer->yieldsToNewConnection());
    PeerScene passive;
    passive.startPeer();
    EXPECT_FALSE(passive.peer->yieldsToNewConnection());  // not yet authenticated
    // The login is done step by step here instead of through authenticate(), so the peer could be
    // checked above before it was authenticated.
    passive.rfb->requestCredential();
    passive.rt.runReady();
    passive.fromIPad(login("tester", true, true));
    passive.rfb->becomeConnected();
    passive.rt.runReady();
    EXPECT_TRUE(passive.peer->yieldsToNewConnection());
    passive.fromIPad(shared::VideoControl("sidecarTargets"));
    EXPECT_FALSE(passive.peer->yieldsToNewConnection());  // a query runs
}

TEST_F(PeerTest, YieldingClosesThenRunsTheContinuationOnce) {
    for (const bool ipadReads : {true, false}) {
        SCOPED_TRACE(ipadReads ? "sent" : "the iPad never reads");
        PeerScene t;
        t.authenticate("tester", true, true);
        t.stream->holdSends = !ipadReads;
        int continued = 0;
        bool closedFirst = false;
        t.peer->yieldToNewConnection([&] {
            ++continued;
            // Records at the moment of the call whether the close callback had already run; a
            // check after the test's own steps could not show the order.
            closedFirst = t.closes == 1;
        });
        EXPECT_TRUE(t.lineStarting("video prewarm=yielded"));
        EXPECT_EQ(t.stream->controlKinds().back(), "prewarmYield");
        t.rt.runReady();
        // With the send held nothing may have continued yet; only the time limit can move the peer
        // on.
        EXPECT_EQ(continued, ipadReads ? 1 : 0);
        t.rt.advance(0.3);
        EXPECT_EQ(continued, 1);
        EXPECT_TRUE(closedFirst);
        // The held send completes late, after the time limit has already run the continuation.
        // That must not run it again.
        t.stream->releaseSends();
        t.rt.advance(1);
        EXPECT_EQ(continued, 1);
    }
}

}  // namespace
}  // namespace zd::video
