/*
 * Checks the handoff wire format, a four-byte length followed by a JSON body of 1 to 4096 bytes,
 * first in memory and then over a loopback stream. Encoding and decoding throw on bad input, while
 * receive answers with an empty optional. Two small tests at the end cover the mapping of view
 * points to frame pixels and the rule for offering a disconnect.
 */
#include <cmath>
#include <limits>

#include "Support/ByteOrder.hpp"
#include "Tests/wireless-bridge/Harness.hpp"
#include "wireless-bridge/Bridge/HandoffWire.hpp"

namespace zd::wireless::testing {
namespace {

using shared::HandoffPhase;

const Uuid sessionID = *Uuid::parse("6F9619FF-8B86-D011-B42D-00C04FC964FF");

std::string textOf(const Data& d) { return std::string(d.begin(), d.end()); }

TEST(HandoffMessageTest, RoundTripsAndLeavesAbsentFieldsOut) {
    HandoffMessage full(sessionID, "status", HandoffPhase::connecting, 12345, 1.5, "controller_fallback");
    full.helperWakeVersion = 1;
    full.launcher = shared::LauncherReadiness{true, false, true, false, true};
    full.offlineSwitchVersion = 3;
    const HandoffMessage bare(sessionID, "ping");
    for (const auto& m : {full, bare}) {
        const Data frame = HandoffWire::encode(m);
        ASSERT_GE(frame.size(), 4u);
        // The length counts the body alone, not its own four bytes.
        EXPECT_EQ(readU32(frame.data()), frame.size() - 4);
        EXPECT_EQ(HandoffWire::decode(std::span(frame).subspan(4)), m);
    }
    const Data bareFrame = HandoffWire::encode(bare);
    const auto json = json::parse(textOf(Data(bareFrame.begin() + 4, bareFrame.end())));
    // Comparing the whole object shows that unset fields are left out, not written as null.
    EXPECT_EQ(json, (Json{{"version", 1}, {"id", sessionID.string()}, {"kind", "ping"}}));

    // Required keys, the version, and keys nobody knows.
    struct Case {
        std::string body;
        bool decodes;
    };
    const std::string id = "\"id\":\"" + sessionID.string() + "\"";
    // Unknown keys are ignored and a null phase counts as absent, but an unknown phase name fails
    // the whole message. Version, id and kind are required, and the version must be 1.
    for (const auto& c : {Case{"{\"version\":1," + id + ",\"kind\":\"ping\",\"future\":[1,2]}", true},
                          Case{"{\"version\":1," + id + ",\"kind\":\"ping\",\"phase\":null}", true},
                          Case{"{\"version\":2," + id + ",\"kind\":\"ping\"}", false},
                          Case{"{" + id + ",\"kind\":\"ping\"}", false},
                          Case{"{\"version\":1,\"kind\":\"ping\"}", false},
                          Case{"{\"version\":1," + id + "}", false},
                          Case{"{\"version\":1,\"id\":\"not-a-uuid\",\"kind\":\"ping\"}", false},
                          Case{"{\"version\":1," + id + ",\"kind\":\"ping\",\"phase\":\"later\"}", false},
                          Case{"[1]", false}, Case{"{", false}}) {
        SCOPED_TRACE(c.body);
        const Data bytes(c.body.begin(), c.body.end());
        bool decoded = true;
        try {
            HandoffWire::decode(bytes);
        } catch (const std::exception&) {
            decoded = false;
        }
        EXPECT_EQ(decoded, c.decodes);
    }
}

TEST(HandoffMessageTest, RefusesToEncodeMoreThanFourKibibytes) {
    HandoffMessage m(sessionID, "resume");
    // Measured with an empty reason, so the key and its quotes are already counted. Each r then
    // adds one byte, which fills the body to exactly 4096; with the length in front the frame has
    // 4100 bytes.
    const std::size_t base = json::dumpCompact(HandoffMessage(sessionID, "resume", {}, {}, {}, "").toJson()).size();
    m.reason = std::string(4096 - base, 'r');
    EXPECT_EQ(HandoffWire::encode(m).size(), 4100u);
    m.reason->push_back('r');
    EXPECT_THROW(HandoffWire::encode(m), HandoffWire::WireError);
    EXPECT_THROW(HandoffWire::decode(Data(4097, ' ')), HandoffWire::WireError);
}

class HandoffFramingTest : public LoopbackTest {
protected:
    // What one receive makes of bytes the peer sends and then ends its stream with.
    std::optional<HandoffMessage> receiveFrom(const Data& bytes, Data* rest = nullptr) {
        auto listener = ipadListener();
        auto [ipad, bridgeSide] = ipadConnection(listener);
        bridgeSide->start(*queue);
        zd::testing::requireUntil(rt, [&] { return bridgeSide->state() == ConnectionState::ready; });
        // The final send ends the stream, so a receive that wants more bytes than were sent
        // finishes with nothing instead of waiting forever.
        queue->sync([&] { ipad->sendFinal(bytes); });
        bool done = false;
        std::optional<HandoffMessage> got;
        queue->sync([&] {
            HandoffWire::receive(bridgeSide, [&](std::optional<HandoffMessage> m) {
                got = std::move(m);
                done = true;
            });
        });
        zd::testing::requireUntil(rt, [&] { return done; });
        // Reads what receive left in the stream, which shows how far it went.
        if (rest) *rest = receive(bridgeSide, 1 << 20);
        return got;
    }
};

// Lets the length disagree with the body, which encode never does.
Data framed(std::uint32_t length, const Data& body) {
    Data out;
    putU32(out, length);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

TEST_F(HandoffFramingTest, ReadsOneFrameAndHoldsItsLengthRules) {
    const Data ping = HandoffWire::encode(HandoffMessage(sessionID, "ping"));
    Data rest;
    // Two frames: one receive reads exactly the first.
    Data two = ping;
    const Data second = HandoffWire::encode(HandoffMessage(sessionID, "streaming"));
    two.insert(two.end(), second.begin(), second.end());
    EXPECT_EQ(receiveFrom(two, &rest), HandoffMessage(sessionID, "ping"));
    EXPECT_EQ(rest, second);

    // A valid message padded to exactly 4096 bytes is taken.
    std::string body = json::dumpCompact(HandoffMessage(sessionID, "ping").toJson());
    // Goes in before the closing brace. The 9 is what the padding costs besides its p's: eight
    // characters up to the opening quote of the value, and the closing quote.
    body.insert(body.size() - 1, ",\"pad\":\"" + std::string(4096 - body.size() - 9, 'p') + "\"");
    ASSERT_EQ(body.size(), 4096u);
    EXPECT_EQ(receiveFrom(framed(4096, Data(body.begin(), body.end()))), HandoffMessage(sessionID, "ping"));

    // A length of 0 or above 4096 gives nothing and its body stays unread.
    EXPECT_EQ(receiveFrom(framed(0, ping), &rest), std::nullopt);
    EXPECT_EQ(rest, ping);
    EXPECT_EQ(receiveFrom(framed(4097, Data(4097, '{')), &rest), std::nullopt);
    EXPECT_EQ(rest.size(), 4097u);

    // The stream ends inside the length or inside the body; a body that does not decode.
    EXPECT_EQ(receiveFrom(Data(ping.begin(), ping.begin() + 2)), std::nullopt);
    EXPECT_EQ(receiveFrom(Data(ping.begin(), ping.end() - 3)), std::nullopt);
    EXPECT_EQ(receiveFrom(framed(5, bytesOf("hello"))), std::nullopt);
    const std::string v2 = "{\"version\":2,\"id\":\"" + sessionID.string() + "\",\"kind\":\"ping\"}";
    EXPECT_EQ(receiveFrom(framed(std::uint32_t(v2.size()), bytesOf(v2))), std::nullopt);
    // A kind named twice: one reader would see a ping, another an abort.
    const std::string twice = "{\"version\":1,\"id\":\"" + sessionID.string() + "\",\"kind\":\"abort\",\"kind\":\"ping\"}";
    EXPECT_EQ(receiveFrom(framed(std::uint32_t(twice.size()), bytesOf(twice))), std::nullopt);
}

TEST(FrameGeometryTest, MapsViewPointsIntoTheAspectFitFrame) {
    using P = std::optional<std::pair<std::uint16_t, std::uint16_t>>;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double x, y, vw, vh;
        std::int64_t fw, fh;
        P expected;
    };
    // A 2000x2000 frame in a 1000x500 view is scaled by the smaller ratio, 500 / 2000 = 0.25, to
    // 500x500, leaving 250 points free on each side. So x = 500 gives (500 - 250) / 0.25 = 1000,
    // and 749.9 gives 1999.6, cut to 1999. The right edge, 750, is already outside. A frame side
    // may be at most 65535, and zero sizes and NaN give no point.
    for (const auto& c : std::vector<Case>{
             {250, 0, 1000, 500, 2000, 2000, P{{0, 0}}},
             {749.9, 499.9, 1000, 500, 2000, 2000, P{{1999, 1999}}},
             {500, 250, 1000, 500, 2000, 2000, P{{1000, 1000}}},
             {240, 10, 1000, 500, 2000, 2000, std::nullopt},
             {750, 10, 1000, 500, 2000, 2000, std::nullopt},
             {10, 10, 1000, 500, 65536, 2000, std::nullopt},
             {10, 10, 1000, 500, 2000, 0, std::nullopt},
             {10, 10, 0, 500, 2000, 2000, std::nullopt},
             {nan, 10, 1000, 500, 2000, 2000, std::nullopt},
             {10, 10, nan, 500, 2000, 2000, std::nullopt},
             {0, 0, 100, 100, 65535, 65535, P{{0, 0}}},
         }) {
        EXPECT_EQ(FrameGeometry::remotePoint(c.x, c.y, c.vw, c.vh, c.fw, c.fh), c.expected)
            << c.x << "," << c.y << " in " << c.vw << "x" << c.vh << " of " << c.fw << "x" << c.fh;
    }
}

TEST(LauncherRecoveryPolicyTest, CanDisconnectUnlessNothingIsThere) {
    EXPECT_EQ(LauncherRecoveryPolicy::dataAttemptLimit, 3);
    // Counts through all eight combinations of the three flags; only the one with none set
    // refuses.
    for (int bits = 0; bits < 8; ++bits)
        EXPECT_EQ(LauncherRecoveryPolicy::canDisconnect(bits & 1, bits & 2, bits & 4), bits != 0) << bits;
}

}  // namespace
}  // namespace zd::wireless::testing
