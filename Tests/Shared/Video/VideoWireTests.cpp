/*
 * Pins down the byte and JSON formats of the video link at their limits: the largest accepted
 * value, the first refused one and the round trip between. Binary cases are built with wireBytes()
 * and judged by isInvalid(), while hand-written JSON goes through asBytes() into the decoders. Two
 * refusals are kept apart: VideoWireFailure for sizes and shapes that break a limit, DecodeError
 * for JSON with a wrong or absent field. The tables print the failing row, so a new case needs
 * only a new row.
 */
#include <gtest/gtest.h>

#include "Shared/Video/VideoGeometry.hpp"
#include "Shared/Video/VideoMessages.hpp"
#include "Shared/Video/VideoWire.hpp"

namespace zd::shared {
namespace {

Data wireBytes(std::initializer_list<int> b) {
    Data d;
    for (int v : b) d.push_back(static_cast<std::uint8_t>(v));
    return d;
}

// Tells a refusal of kind invalid from other results: a failure of another kind and a normal
// return both give false, and an exception of another type passes through and fails the test.
bool isInvalid(const std::function<void()>& f) {
    try {
        f();
    } catch (const VideoWireFailure& e) {
        return e.kind() == VideoWireFailure::Kind::invalid;
    }
    return false;
}

TEST(VideoWire, HeaderLengthBounds) {
    // The header is exactly four bytes, most significant first, and its value must lie between 1
    // and 0x02000000 inclusive. Three or five bytes are refused even when the number they hold
    // would be in range.
    EXPECT_TRUE(isInvalid([] { VideoWire::size(wireBytes({0, 0, 0, 0})); }));
    EXPECT_EQ(VideoWire::size(wireBytes({0, 0, 0, 1})), 1u);
    EXPECT_EQ(VideoWire::size(wireBytes({0x02, 0, 0, 0})), 33'554'432u);
    EXPECT_TRUE(isInvalid([] { VideoWire::size(wireBytes({0x02, 0, 0, 1})); }));
    EXPECT_TRUE(isInvalid([] { VideoWire::size(wireBytes({0, 0, 1})); }));
    EXPECT_TRUE(isInvalid([] { VideoWire::size(wireBytes({0, 0, 0, 1, 0})); }));
}

TEST(VideoWire, PacketFraming) {
    // The length counts the kind byte but not itself: an empty payload gives 1, the two bytes 7
    // and 8 give 3.
    EXPECT_EQ(VideoWire::packet(VideoWire::Kind::frame, {}), wireBytes({0, 0, 0, 1, 3}));
    EXPECT_EQ(VideoWire::packet(VideoWire::Kind::control, wireBytes({7, 8})), wireBytes({0, 0, 0, 3, 1, 7, 8}));
    // With the kind byte this payload just reaches the maximum of 33,554,432, and the four header
    // bytes bring the packet to 33,554,436. The byte pushed below makes the length one too large.
    Data largest(VideoWire::maximumPacket - 1, 0xAB);
    const auto p = VideoWire::packet(VideoWire::Kind::frame, largest);
    EXPECT_EQ(p.size(), 33'554'436u);
    EXPECT_EQ(VideoWire::size(std::span(p).first(4)), 0x02000000u);
    largest.push_back(0);
    EXPECT_TRUE(isInvalid([&] { VideoWire::packet(VideoWire::Kind::frame, largest); }));
    for (int raw : {0, 5, 255}) EXPECT_FALSE(VideoWire::kindFromRaw(static_cast<std::uint8_t>(raw))) << raw;
    for (int raw : {1, 2, 3, 4}) EXPECT_TRUE(VideoWire::kindFromRaw(static_cast<std::uint8_t>(raw))) << raw;
    EXPECT_EQ(VideoWire::serviceName("abc"), "zendrift-video-abc");
    EXPECT_EQ(VideoWire::perDeviceServiceName("abc"), "orvo2-video-abc");
}

TEST(VideoCursorShape, HiddenAndLargestRoundTrip) {
    EXPECT_EQ(VideoCursorShape::hidden().encoded(), Data(8, 0));
    EXPECT_EQ(VideoCursorShape::decode(Data(8, 0)), VideoCursorShape::hidden());
    EXPECT_TRUE(VideoCursorShape::hidden().isHidden());
    EXPECT_FALSE(VideoCursorShape::hidden().image());

    // The largest shape: 512 * 512 * 4 = 1,048,576 pixel bytes plus the eight header bytes make
    // maximumBytes. Hot spot 511 is the last column inside the image.
    VideoCursorShape big{512, 512, 511, 0, Data(512 * 512 * 4, 0x7F)};
    const auto encoded = big.encoded();
    EXPECT_EQ(encoded.size(), VideoCursorShape::maximumBytes);
    EXPECT_EQ(VideoCursorShape::decode(encoded), big);
    EXPECT_EQ(big.image()->bytesPerRow, 2048);

    auto tooLong = encoded;
    tooLong.push_back(0);
    EXPECT_TRUE(isInvalid([&] { VideoCursorShape::decode(tooLong); }));
    EXPECT_TRUE(isInvalid([] { VideoCursorShape::decode(Data(7, 0)); }));
}

TEST(VideoCursorShape, ValidityTable) {
    struct Case {
        VideoCursorShape s;
        bool valid;
    };
    // Pixels take width * height * 4 bytes, so 513 * 4 bytes fit a 513 x 1 image and only its
    // width is at fault. The hot spot must lie inside: in a 2 x 2 image 1 passes and 2 does not. A
    // zero width beside a height of 1 is not the hidden shape, whose encoding is all zero.
    const std::vector<Case> cases{
        {{0, 1, 0, 0, {}}, false},
        {{513, 1, 0, 0, Data(513 * 4)}, false},
        {{2, 2, 2, 0, Data(16)}, false},   // hot spot on the edge
        {{2, 2, 1, 1, Data(16)}, true},
        {{2, 2, -1, 0, Data(16)}, false},
        {{2, 2, 0, 0, Data(15)}, false},  // one byte short
        {{2, 2, 0, 0, Data(17)}, false},  // one byte over
        {{-1, 2, 0, 0, {}}, false},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(cases[i].s.valid(), cases[i].valid) << i;
        if (!cases[i].valid) {
            // encoded() must refuse what valid() rejects, otherwise a sender could emit a shape
            // that decode() turns away.
            EXPECT_TRUE(isInvalid([&] { cases[i].s.encoded(); })) << i;
        }
    }
    // Decoding checks the same rule: a header announcing 2x2 with 15 pixel wireBytes.
    auto payload = wireBytes({0, 2, 0, 2, 0, 0, 0, 0});
    payload.resize(8 + 15);
    EXPECT_TRUE(isInvalid([&] { VideoCursorShape::decode(payload); }));
}

TEST(VideoFrameGeometry, ScalingTable) {
    struct Case {
        std::int64_t sw, sh;
        std::optional<std::pair<std::int64_t, std::int64_t>> frame;
    };
    // A frame holds at most 8192 x 4096 = 33,554,432 pixels. 8192 x 8192 shrinks to 5792 x 5792 =
    // 33,547,264, as 5794 a side would be over. Scaled sides are rounded down to even numbers,
    // with 2 as the least: 10000 x 100 gives 8192 x 81.92, so 80. An unscaled 3 x 3 keeps its odd
    // sides.
    const std::vector<Case> cases{
        {1920, 1080, std::pair{1920, 1080}}, {3840, 2160, std::pair{3840, 2160}}, {7680, 4320, std::pair{7680, 4320}},
        {3, 3, std::pair{3, 3}},             {8192, 4097, std::pair{8190, 4096}}, {8192, 8192, std::pair{5792, 5792}},
        {10000, 100, std::pair{8192, 80}},   {65535, 1, std::pair{8192, 2}},      {8193, 8193, std::nullopt},
        {0, 100, std::nullopt},              {65536, 1, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto g = VideoFrameGeometry::make(c.sw, c.sh);
        // Has to end the test on a mismatch, because the lines below read both optionals.
        ASSERT_EQ(g.has_value(), c.frame.has_value()) << c.sw << "x" << c.sh;
        if (!g) continue;
        EXPECT_EQ(std::pair(g->width, g->height), *c.frame) << c.sw << "x" << c.sh;
        EXPECT_EQ(g->scaled(), *c.frame != std::pair(c.sw, c.sh));
    }
}

TEST(VideoFrameGeometry, PointMappingClampsAndKeepsEnds) {
    // The frame is 8192 x 80 here, so source column 5000 maps to 5000 * 8192 / 10000 = 4096 and
    // back. The last column must reach the last column: cutting off the fraction of 8191 * 10000 /
    // 8192 would give 9998, not 9999.
    const auto g = *VideoFrameGeometry::make(10000, 100);
    EXPECT_EQ(g.videoPoint(5000, 0).first, 4096);
    EXPECT_EQ(g.sourcePoint(8191, 0).first, 9999);
    EXPECT_EQ(g.sourcePoint(65535, 0).first, 9999);
    EXPECT_EQ(g.sourcePoint(4096, 0).first, 5000);
    EXPECT_EQ(g.sourcePoint(0, 79), (std::pair<std::uint16_t, std::uint16_t>{0, 99}));
    // One pixel is the smallest case: a mapping that divided by the width minus one would divide
    // by zero.
    const auto one = *VideoFrameGeometry::make(1, 1);
    EXPECT_EQ(one.sourcePoint(5, 5), (std::pair<std::uint16_t, std::uint16_t>{0, 0}));
    EXPECT_EQ(one.videoPoint(5, 5), (std::pair<std::uint16_t, std::uint16_t>{0, 0}));
}

// Returns a view, not a copy. A string made from a literal in the call lives until the end of that
// full expression, so the span may be passed on directly but not stored.
std::span<const std::uint8_t> asBytes(const std::string& s) {
    return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

TEST(VideoControl, EncodingAndSizeLimit) {
    EXPECT_EQ(json::parse(stringFrom(VideoControl("ping").encoded())), json::parse(R"({"kind":"ping"})"));

    // {"kind":"…"} is 11 wireBytes of framing around the kind text.
    VideoControl exact(std::string(4096 - 11, 'k'));
    // 4,085 letters and 11 bytes of framing make exactly 4,096; one letter more is refused.
    const auto body = exact.encoded();
    EXPECT_EQ(body.size(), 4096u);
    EXPECT_EQ(VideoControl::decode(body).kind, exact.kind);
    VideoControl over(std::string(4096 - 10, 'k'));
    EXPECT_TRUE(isInvalid([&] { over.encoded(); }));
    // Written by hand, since encoded() refuses this body and decode() has to apply the limit on
    // its own.
    const std::string overBody = R"({"kind":")" + std::string(4096 - 10, 'k') + R"("})";
    EXPECT_TRUE(isInvalid([&] { VideoControl::decode(asBytes(overBody)); }));
}

TEST(VideoControl, DecodingChecksTypesAndRanges) {
    EXPECT_THROW(VideoControl::decode(asBytes(R"({"kind":"move","x":70000})")), DecodeError);
    EXPECT_THROW(VideoControl::decode(asBytes(R"({"x":1})")), DecodeError);
    // 2147483648 is one more than a signed 32-bit integer holds.
    EXPECT_THROW(VideoControl::decode(asBytes(R"({"kind":"a","acceptanceTargetPID":2147483648})")), DecodeError);
    EXPECT_THROW(VideoControl::decode(asBytes(R"({"kind":"a","sidecarTargets":[{"id":"x"}]})")), DecodeError);
    EXPECT_THROW(VideoControl::decode(asBytes("not json")), DecodeError);
    // A null counts as absent and an unknown key is ignored, whatever its type.
    const auto c = VideoControl::decode(asBytes(R"({"kind":"move","x":null,"y":5,"other":[1]})"));
    EXPECT_FALSE(c.x);
    EXPECT_EQ(c.y, 5);

    VideoControl full("hello");
    full.version = VideoWire::version;
    full.startupTrust = StartupTrust{{"ssh-ed25519 AAAA"}, "me"};
    full.sidecarTargets = std::vector<SidecarTarget>{{"id", "name"}};
    // The largest unsigned 64-bit number, which a detour through a double would round.
    full.sequence = 18'446'744'073'709'551'615ull;
    full.acceptanceTargetPID = -5;
    // A set false must be written, unlike a field that was never set.
    full.down = false;
    const auto back = VideoControl::decode(full.encoded());
    EXPECT_EQ(back.toJson(), full.toJson());
    EXPECT_FALSE(full.toJson().contains("password"));
}

VideoFormat format(std::int64_t w, std::int64_t h, std::vector<Data> sets = {Data(1, 1), Data(1, 2), Data(1, 3)}) {
    return VideoFormat{w, h, std::move(sets), std::nullopt, std::nullopt};
}

TEST(VideoFormat, ValidityTable) {
    struct Case {
        VideoFormat f;
        bool valid;
    };
    auto src = [](VideoFormat f, std::optional<std::int64_t> sw, std::optional<std::int64_t> sh) {
        f.sourceWidth = sw;
        f.sourceHeight = sh;
        return f;
    };
    // A source size needs both sides, and the frame must be the one scaling gives for it: 8192 x
    // 4097 yields 8190 x 4096, while 3840 x 2160 needs no scaling and so rules out 3838. There
    // must be three parameter sets of 1 to 16,384 bytes each.
    const std::vector<Case> cases{
        {format(8192, 4096), true},
        {format(8192, 4097), false},
        {format(100, 0), false},
        {format(-1, 100), false},
        {src(format(1920, 1080), 1920, std::nullopt), false},
        {src(format(3840, 2160), 3840, 2160), true},
        {src(format(3838, 2160), 3840, 2160), false},
        {src(format(8190, 4096), 8192, 4097), true},
        {format(10, 10, {Data(1), Data(1)}), false},
        {format(10, 10, {Data(1), Data(), Data(1)}), false},
        {format(10, 10, {Data(1), Data(16'385), Data(1)}), false},
        {format(10, 10, {Data(1), Data(16'384), Data(1)}), true},
    };
    for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(cases[i].f.valid(), cases[i].valid) << i;
}

TEST(VideoFormat, JsonRoundTripWithBase64ParameterSets) {
    auto f = format(1920, 1080, {wireBytes({0x40, 1}), wireBytes({0x42}), wireBytes({0x44, 0xFF})});
    f.sourceWidth = 1920;
    f.sourceHeight = 1080;
    EXPECT_EQ(VideoFormat::decode(f.encoded()), f);
    // The bytes 0x40 0x01 in base64. The same text without its padding is refused below.
    EXPECT_EQ(f.toJson()["parameterSets"][0], "QAE=");
    const auto plain = format(2, 2);
    EXPECT_FALSE(plain.toJson().contains("sourceWidth"));
    EXPECT_THROW(VideoFormat::decode(asBytes(R"({"width":1,"height":1,"parameterSets":["QAE"]})")), DecodeError);
}

TEST(VideoAuthenticateRequest, Limits) {
    // Three bytes in UTF-8, so 21 copies make a name of 63 bytes, the longest length the table
    // accepts.
    const std::string threeByte = "我";
    std::string name63;
    for (int i = 0; i < 21; ++i) name63 += threeByte;
    struct Case {
        std::optional<std::string> user, password;
        bool ok;
    };
    // An empty password is allowed, but an absent one is not, nor is an empty user. The string
    // with a zero byte is built with its length, as a plain literal would end at that byte.
    const std::vector<Case> cases{
        {std::string(63, 'a'), "p", true},    {std::string(64, 'a'), "p", false}, {"", "p", false},
        {"me", "", true},                     {"me", std::string("a\0b", 3), false}, {name63, "p", true},
        {std::nullopt, "p", false},           {"me", std::nullopt, false},        {"me", std::string(64, 'p'), false},
    };
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(VideoAuthenticateRequest::make(cases[i].user, cases[i].password).has_value(), cases[i].ok) << i;
    EXPECT_NE(VideoEmptyPasswordFailure::guidance(true), VideoEmptyPasswordFailure::guidance(false));
}

}  // namespace
}  // namespace zd::shared
