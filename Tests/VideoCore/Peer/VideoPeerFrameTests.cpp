#include <gtest/gtest.h>

#include "Tests/VideoCore/Peer/PeerHarness.hpp"

namespace zd::video {
namespace {

using Kind = shared::VideoWire::Kind;

std::vector<Kind> peerPacketKinds(const testing::ScriptedVideoStream& stream) {
    std::vector<Kind> out;
    for (const auto& p : stream.packets())
        if (p.kind != Kind::control) out.push_back(p.kind);
    return out;
}

TEST_F(PeerTest, AuthenticatedCarriesWhatTheAccountAndKindCallFor) {
    writeStatus(true, 0, 1);
    authenticate();
    auto m = lastControl("authenticated");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->sidecarRoutingVersion, 1);
    EXPECT_EQ(m->ipadModeVersion, 1);
    EXPECT_FALSE(m->sidecarFastPathVersion);
    EXPECT_EQ(m->offlineSwitchVersion, 1);
    ASSERT_TRUE(m->startupTrust);
    EXPECT_EQ(m->startupTrust->loginAccount, "tester");
    EXPECT_EQ(takeovers, 1);
    EXPECT_TRUE(lineStarting("video peer=authenticated control_only=false passive=false"));

    PeerScene controlOnly;
    controlOnly.writeStatus(true, 6, 1);  // stale: no offline switch
    controlOnly.authenticate("tester", true);
    m = controlOnly.lastControl("authenticated");
    EXPECT_EQ(m->sidecarFastPathVersion, 1);
    EXPECT_FALSE(m->offlineSwitchVersion);
    EXPECT_EQ(controlOnly.rfb->pauses, 1);
    EXPECT_EQ(controlOnly.takeovers, 0);
    controlOnly.update(64, 48);
    EXPECT_EQ(controlOnly.stream->count(Kind::frame), 0u);

    PeerScene other;
    other.writeStatus(true, 0, 1);
    other.authenticate("guest", true);
    m = other.lastControl("authenticated");
    EXPECT_FALSE(m->sidecarFastPathVersion);
    EXPECT_FALSE(m->offlineSwitchVersion);
    ASSERT_TRUE(m->startupTrust);
    EXPECT_FALSE(m->startupTrust->loginAccount);
}

// Greys whose pictures tell the updates apart.
constexpr std::uint8_t first = 0x20, second = 0x40, third = 0x60, fourth = 0x80, fifth = 0xA0;

TEST_F(PeerTest, FormatBeforeTheFirstFrameAndOneFrameInFlight) {
    authenticate();
    update(64, 48, first);
    EXPECT_EQ(peerPacketKinds(*stream), (std::vector<Kind>{Kind::format, Kind::frame}));
    const auto format = shared::VideoFormat::decode(stream->packets()[stream->packets().size() - 2].payload);
    EXPECT_EQ(format.width, 64);
    EXPECT_EQ(format.sourceWidth, 64);
    EXPECT_EQ(lastFrameNumber(), 1u);
    // Three updates while the frame awaits its ack: nothing is sent and only the last one is kept.
    update(64, 48, second);
    update(64, 48, third);
    update(64, 48, fourth);
    EXPECT_EQ(stream->count(Kind::frame), 1u);
    EXPECT_EQ(peer->counters().captures, 4);
    ack(1);
    EXPECT_EQ(stream->count(Kind::frame), 2u);
    EXPECT_EQ(stream->count(Kind::format), 1u);
    ASSERT_EQ(encoders.calls.size(), 2u);
    EXPECT_EQ(encoders.calls[0].luma, greyLuma(first));
    EXPECT_EQ(encoders.calls[1].luma, greyLuma(fourth));
    ack(2);
    EXPECT_EQ(stream->count(Kind::frame), 2u);  // nothing was left
    EXPECT_EQ(encoders.made, 1);
    EXPECT_EQ(rfb->framebufferReads, 4);  // each update was read as it came, while frame 1 travelled
}

// The server is asked for the screen once for each frame the encoder takes: as the frame starts
// (until the encode and the server's answer have been seen), and then so that the picture comes as
// the frame is acknowledged, by running estimates that rise slowly for the encode and the frame's
// way to the ack and fall slowly for the answer, so that a long encode, a slow ack or a quick
// answer hardly delays the ask; the picture that came is encoded at the ack.
TEST_F(PeerTest, TheNextPictureIsAskedForSoThatItComesAsTheFrameIsEncoded) {
    // The next picture is asked for within a millisecond of the time given from now.
    const auto askedAfter = [&](double seconds, int requestsBefore) {
        rt.advance(seconds - 0.001);
        EXPECT_EQ(rfb->updateRequests, requestsBefore);
        rt.advance(0.002);
        EXPECT_EQ(rfb->updateRequests, requestsBefore + 1);
    };
    authenticate();
    EXPECT_EQ(rfb->updateRequests, 1);  // the pump waits
    encoders.hold = true;
    update(64, 48, first);  // answered at once
    ASSERT_EQ(encoders.calls.size(), 1u);
    EXPECT_EQ(rfb->updateRequests, 2);  // nothing known yet: asked for as frame 1 starts
    rt.advance(0.040);                   // the encode takes 40 ms
    encoders.finish();
    rt.runReady();
    EXPECT_EQ(rfb->updateRequests, 2);
    update(64, 48, second);  // 40 ms after it was asked for: the answer's estimate rises to 10 ms
    ack(1);
    ASSERT_EQ(encoders.calls.size(), 2u);
    EXPECT_EQ(encoders.calls[1].luma, greyLuma(second));
    askedAfter(0.040 - 0.010, 2);  // frame 2's picture
    update(64, 48, third);  // 1 ms after it was asked for: the answer's estimate falls to 8.9 ms
    rt.advance(0.089);      // frame 2 takes 120 ms: the encode's estimate rises to 50 ms
    encoders.finish();
    rt.runReady();
    rt.advance(0.016);  // its ack takes 16 ms (frame 1's came at once): the ack's estimate rises to 2 ms
    ack(2);
    ASSERT_EQ(encoders.calls.size(), 3u);
    EXPECT_EQ(encoders.calls[2].luma, greyLuma(third));
    askedAfter(0.050 + 0.002 - 0.009, 3);  // frame 3's
    EXPECT_EQ(rfb->framebufferReads, 3);  // one read a frame
}

// While a frame is encoded or travels, an update that comes unasked replaces the picture waiting,
// so the encoder takes the newest at the ack; one that comes while a frame is encoded and no picture
// waits is read when the next is asked for.
TEST_F(PeerTest, TheNextPictureIsReadyAtTheAckAndTheLatestUpdateWins) {
    authenticate();
    encoders.hold = true;
    update(64, 48, first);
    update(64, 48, second);  // while frame 1 is being encoded: read for the next frame
    update(64, 48, third);   // replaces it
    EXPECT_EQ(rfb->framebufferReads, 3);
    encoders.finish();
    rt.runReady();
    ack(1);
    ASSERT_EQ(encoders.calls.size(), 2u);
    EXPECT_EQ(encoders.calls[1].luma, greyLuma(third));
    encoders.finish();
    rt.runReady();
    update(64, 48, fourth);  // while frame 2 travels
    update(64, 48, fifth);
    ack(2);
    ASSERT_EQ(encoders.calls.size(), 3u);
    EXPECT_EQ(encoders.calls[2].luma, greyLuma(fifth));
    EXPECT_EQ(rfb->framebufferReads, 5);
    EXPECT_EQ(peer->counters().captures, 5);
}

TEST_F(PeerTest, ASizeChangeAnnouncesFormatAndCursorAgain) {
    authenticate();
    RFBCursor arrow;
    arrow.width = arrow.height = 4;
    arrow.rgba = Data(64, 0xFF);
    rfb->deliverCursor(arrow);
    rt.runReady();
    EXPECT_EQ(stream->count(Kind::cursorShape), 1u);
    update(64, 48);
    ack(lastFrameNumber());
    EXPECT_EQ(stream->count(Kind::cursorShape), 2u);  // for the first geometry
    update(128, 96);
    ack(lastFrameNumber());
    EXPECT_EQ(stream->count(Kind::format), 2u);
    EXPECT_EQ(stream->count(Kind::cursorShape), 3u);
    EXPECT_EQ(encoders.made, 2);
    EXPECT_TRUE(lineStarting("video capture source=128x96 encoded=128x96 scaled=false"));
    // The same size again: no format, no cursor, no encoder.
    update(128, 96);
    EXPECT_EQ(stream->count(Kind::format), 2u);
    EXPECT_EQ(stream->count(Kind::cursorShape), 3u);
    EXPECT_EQ(encoders.made, 2);
}

TEST_F(PeerTest, EachFailureGivesItsReason) {
    struct Case {
        const char* reason;
        std::function<void(PeerTest&)> cause;
    };
    const std::vector<Case> cases = {
        {"authentication_rejected",
         [](PeerTest& t) { t.rfb->drop(RFBError(RFBError::Kind::authenticationRejected, "no")); }},
        {"screen_sharing_ended", [](PeerTest& t) { t.rfb->drop(RFBError(RFBError::Kind::connectionLost, "gone")); }},
        {"screen_sharing_ended", [](PeerTest& t) { t.rfb->drop(std::nullopt); }},
        {"unsupported_size", [](PeerTest& t) { t.update(0, 0); }},
        {"hardware_encoder_unavailable",
         [](PeerTest& t) {
             t.encoders.refuse = true;
             t.update(64, 48);
         }},
        {"hardware_encoder_failed",
         [](PeerTest& t) {
             t.encoders.failEncoding = true;
             t.update(64, 48);
         }},
        {"video_format_failed",
         [](PeerTest& t) {
             t.encoders.parameterSets.pop_back();
             t.update(64, 48);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        PeerScene t;
        t.authenticate();
        c.cause(t);
        t.rt.runReady();
        ASSERT_TRUE(t.lastControl("error"));
        EXPECT_EQ(t.lastControl("error")->reason, c.reason);
        t.rt.advance(1);
        EXPECT_TRUE(t.peer->closing());
    }
}

TEST_F(PeerTest, ADropDuringAReleaseReportsNothing) {
    sharing();
    shared::VideoControl release("releaseDevice");
    release.sidecarTargetID = peerTarget;
    fromIPad(release);
    rfb->drop(RFBError(RFBError::Kind::connectionLost, "released"));
    rt.runReady();
    rt.advance(2);
    EXPECT_FALSE(lastControl("error"));
    EXPECT_FALSE(peer->closing());
    // Readiness is still answered.
    fromIPad(shared::VideoControl("sidecarReadiness"));
    EXPECT_TRUE(lastControl("sidecarReadiness"));
}

TEST_F(PeerTest, AReplacedCredentialRequestIsAnsweredWithNone) {
    startPeer();
    std::vector<std::optional<RFBCredential>> answers;
    const auto request = [&] {
        peer->credentialRequested(*rfb, RFBAuthenticationKind::userPassword,
                                  [&](std::optional<RFBCredential> c) { answers.push_back(c); });
        rt.runReady();
    };
    request();
    request();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_FALSE(answers[0]);
    fromIPad(login());
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_TRUE(answers[1]);
}

// --- input ---

TEST_F(PeerTest, PointsAndKeysBecomeInputAtTheMappedPlace) {
    authenticate();
    shared::VideoControl move("point");
    move.x = 10;
    move.y = 20;
    fromIPad(move);  // no frame yet: ignored
    EXPECT_TRUE(rfb->inputs.empty());
    update(64, 48);
    fromIPad(move);
    auto press = move;
    press.down = true;
    fromIPad(press);
    auto lift = move;
    lift.down = false;
    fromIPad(lift);
    shared::VideoControl key("key");
    key.key = 0xFF0D;
    fromIPad(key);
    using I = testing::ScriptedRFBConnection::Input;
    EXPECT_EQ(rfb->inputs, (std::vector<I>{{"move", 10, 20}, {"down", 10, 20, 1}, {"up", 10, 20, 1},
                                           {"keyDown", 0, 0, 0, 0xFF0D}, {"keyUp", 0, 0, 0, 0xFF0D}}));
    EXPECT_EQ(peer->counters().pointerInputs, 3);
    EXPECT_EQ(peer->counters().pointerWrites, 3);
}

TEST_F(PeerTest, TheAcceptanceCheckGuardsInput) {
    sharing();
    shared::VideoControl key("key");
    key.key = 65;
    key.acceptanceInput = true;
    key.acceptanceTargetPID = frontPID;
    fromIPad(key);
    EXPECT_EQ(rfb->inputs.size(), 2u);
    key.acceptanceTargetPID.reset();
    fromIPad(key);
    EXPECT_EQ(rfb->inputs.size(), 2u);
    ASSERT_TRUE(lastControl("error"));
    EXPECT_EQ(lastControl("error")->reason, "acceptance_target_lost");
}

// --- cursor ---

TEST_F(PeerTest, CursorShapesOnlyWhenNewAndHiddenForAnEmptyCursor) {
    sharing();
    const auto shapes = [&] { return stream->count(Kind::cursorShape); };
    RFBCursor arrow;
    arrow.width = arrow.height = 2;
    arrow.rgba = Data(16, 0x80);
    rfb->deliverCursor(arrow);
    rfb->deliverCursor(arrow);
    rt.runReady();
    EXPECT_EQ(shapes(), 1u);
    rfb->deliverCursor(RFBCursor{});
    rt.runReady();
    ASSERT_EQ(shapes(), 2u);
    const auto hidden = shared::VideoCursorShape::decode(stream->packets().back().payload);
    EXPECT_TRUE(hidden.isHidden());
    EXPECT_TRUE(hidden.rgba.empty());
    auto odd = arrow;
    odd.bitsPerComponent = 5;
    rfb->deliverCursor(odd);
    rt.runReady();
    EXPECT_EQ(shapes(), 2u);
}

TEST_F(PeerTest, PositionsAreMergedToOnePerSixtiethOfASecond) {
    authenticate("guest");  // another account: the server's reports only
    update(64, 48);
    stream->clearPackets();
    rfb->reportPointer(5, 6);
    rt.runReady();
    rt.advance(0.005);
    rfb->reportPointer(7, 8);
    rt.runReady();
    rt.advance(1.0 / 60);
    const auto positions = [&] {
        std::vector<std::pair<int, int>> out;
        for (const auto& c : stream->controls())
            if (c.kind == "cursorPosition") out.push_back({*c.x, *c.y});
        return out;
    };
    EXPECT_EQ(positions(), (std::vector<std::pair<int, int>>{{7, 8}}));
}

TEST_F(PeerTest, TheSamplerFollowsTheMacsPointerUntilTheConsolePasses) {
    pointer->position = DesktopPoint{100, 50};
    sharing();  // 64 × 48 frames; the desktop is 1280 × 800, which does not map
    pointer->displays = std::vector<DesktopRect>{{0, 0, 64, 48}};
    pass(1.5);
    const auto last = [&] {
        auto c = lastControl("cursorPosition");
        return c ? std::pair<int, int>{*c->x, *c->y} : std::pair<int, int>{-1, -1};
    };
    pointer->position = DesktopPoint{10, 20};
    pass(0.1);
    EXPECT_EQ(last(), (std::pair<int, int>{10, 20}));
    rfb->reportPointer(30, 30);  // ignored while the Mac's pointer is followed
    pass(0.1);
    EXPECT_EQ(last(), (std::pair<int, int>{10, 20}));
    EXPECT_GE(peer->counters().nativeCursorUpdates, 1);

    setConsole([](sim::SessionState& s) { s.user = static_cast<std::uint32_t>(::geteuid()) + 1; });
    pass(1.1);
    rfb->reportPointer(30, 30);
    pass(0.1);
    EXPECT_EQ(last(), (std::pair<int, int>{30, 30}));
}

}  // namespace
}  // namespace zd::video
