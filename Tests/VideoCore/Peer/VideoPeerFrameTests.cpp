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
    EXPECT_EQ(rfb->framebufferReads, 2);  // one read a frame: the newest screen, at the ack
}

// A screen-sharing server, an encoder and an iPad scripted in virtual time, stepped by half a
// millisecond: while the connection asks, the server sends an update (a new grey each) the next of
// its answer times after the one before; each encode takes the next of the encode times, and the
// iPad acknowledges each frame the next of the ack times after its send. It records, for each frame
// after the first, the time from the "ack" before it to its encode's start.
struct PacedWorld {
    PeerTest& t;
    std::vector<double> answers, encodes, acks;
    std::size_t answered = 0, encoded = 0, acked = 0;
    std::optional<double> answerAt, finishAt, ackAt;
    double lastAck = 0;
    std::uint8_t grey = 0x10;
    std::vector<double> idle;

    void run(std::size_t frames) {
        const double step = 0.0005;
        double nextPong = t.rt.now() + 1;
        while (t.stream->count(shared::VideoWire::Kind::frame) < frames) {
            const auto started = t.encoders.calls.size();
            if (!answerAt && t.rfb->asking()) answerAt = t.rt.now() + answers[answered++ % answers.size()];
            if (answerAt && t.rt.now() >= *answerAt - 1e-9) {
                answerAt.reset();
                t.update(64, 48, grey);
                grey = static_cast<std::uint8_t>(grey == 0xF0 ? 0x10 : grey + 1);
            }
            if (!finishAt && t.encoders.heldCount() > 0) finishAt = t.rt.now() + encodes[encoded++ % encodes.size()];
            if (finishAt && t.rt.now() >= *finishAt - 1e-9) {
                finishAt.reset();
                t.encoders.finish();
                t.rt.runReady();
                ackAt = t.rt.now() + acks[acked++ % acks.size()];
            }
            if (ackAt && t.rt.now() >= *ackAt - 1e-9) {
                ackAt.reset();
                lastAck = t.rt.now();
                t.ack(t.lastFrameNumber());
            }
            if (t.encoders.calls.size() > started && started > 0) idle.push_back(t.rt.now() - lastAck);
            if (t.rt.now() >= nextPong) {
                t.stream->deliver(shared::VideoControl("pong"));
                nextPong += 1;
            }
            t.rt.advance(step);
        }
    }
};

// However widely the server's answers vary, once the pump has seen a few frames the next picture is
// there when a frame is acknowledged, so the encoder starts the next frame at once; the screen is
// read once a frame, and the server sends few updates that no frame shows.
TEST_F(PeerTest, ThePictureIsThereAtTheAckHoweverTheServersAnswersVary) {
    authenticate();
    encoders.hold = true;
    PacedWorld world{*this};
    world.answers = {0.002, 0.014, 0.006, 0.011, 0.001, 0.013, 0.004, 0.009, 0.012, 0.003};
    world.encodes = {0.020, 0.014, 0.026, 0.017, 0.031, 0.019};
    world.acks = {0.004, 0.003, 0.005};
    world.run(60);
    ASSERT_GE(world.idle.size(), 50u);
    // The first frames teach the pump the times.
    for (std::size_t i = 12; i < world.idle.size(); ++i) EXPECT_LT(world.idle[i], 1e-6) << "frame " << i + 2;
    EXPECT_LE(rfb->framebufferReads, static_cast<int>(encoders.calls.size()));
    // The server is asked ahead of the read by a long answer, not all the while: a connection that
    // kept asking would have it send more than three whole screens a frame here.
    EXPECT_LT(peer->counters().captures, 3 * static_cast<std::int64_t>(encoders.calls.size()));
}

// The read is timed to the ack by the frame's way to it, not made at the send: updates that come
// while a frame travels are in the next picture, and one read a frame takes the newest of them.
TEST_F(PeerTest, TheNewestUpdateBeforeTheReadWins) {
    authenticate();
    encoders.hold = true;
    update(64, 48, first);
    update(64, 48, second);  // while frame 1 is being encoded: only the framebuffer changes
    update(64, 48, third);
    EXPECT_EQ(rfb->framebufferReads, 1);
    encoders.finish();
    rt.runReady();
    rt.advance(0.004);  // the ack comes 4 ms after the send; the way to it was not known, so the
    ack(1);             // read is made at the ack
    ASSERT_EQ(encoders.calls.size(), 2u);
    EXPECT_EQ(encoders.calls[1].luma, greyLuma(third));
    encoders.finish();
    rt.runReady();
    update(64, 48, fourth);
    rt.advance(0.002);
    update(64, 48, fifth);
    rt.advance(0.0019);
    EXPECT_EQ(rfb->framebufferReads, 2);
    rt.advance(0.0002);  // 4 ms after the send
    EXPECT_EQ(rfb->framebufferReads, 3);
    rt.advance(0.001);
    ack(2);
    ASSERT_EQ(encoders.calls.size(), 3u);
    EXPECT_EQ(encoders.calls[2].luma, greyLuma(fifth));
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
