/*
 * Checks the small status protocol: a JSON body behind a four-byte length header. Decoding only
 * settles whether a body has the right shape and returns an empty optional if not; valid() then
 * judges the version and kind. Framing refuses bodies that are too long or cannot be written as
 * JSON.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "Shared/ConnectionStatusWire.hpp"

namespace zd::shared {
namespace {

namespace W = ConnectionStatusWire;

// The view borrows the string's storage, so it must not outlive the string; callers that pass a
// literal may use it only within the same expression.
std::span<const std::uint8_t> bytes(const std::string& s) {
    return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

TEST(ConnectionStatusWire, RequestFormAndValidity) {
    const auto id = *Uuid::parse("a0b1c2d3-e4f5-4607-8899-aabbccddeeff");
    const W::Request r(id);
    // The id was parsed from lower case but is written in upper case.
    EXPECT_EQ(r.toJson(), json::parse(R"({"version":1,"kind":"status","id":"A0B1C2D3-E4F5-4607-8899-AABBCCDDEEFF"})"));
    EXPECT_TRUE(r.valid());
    EXPECT_FALSE(W::Request(2, "status", id).valid());
    EXPECT_FALSE(W::Request(1, "Status", id).valid());
    for (const char* bad : {R"({"version":1,"id":"A0B1C2D3-E4F5-4607-8899-AABBCCDDEEFF"})",
                            R"({"version":1,"kind":"status","id":"not-a-uuid"})", R"({"kind":"status"})", "[]", "{"})
        EXPECT_FALSE(W::decodeBody<W::Request>(bytes(bad))) << bad;
    const auto extra = W::decodeBody<W::Request>(
        bytes(R"({"x":[1],"id":"a0b1c2d3-e4f5-4607-8899-aabbccddeeff","kind":"status","version":1})"));
    ASSERT_TRUE(extra);
    EXPECT_EQ(extra->id, id);
}

TEST(ConnectionStatusWire, FramingLimits) {
    // The header is big-endian and must be complete. 00 00 08 00 reads as 8 × 256 = 2048, the
    // largest body allowed; zero, 2049 and a three-byte header are refused.
    EXPECT_FALSE(W::bodyLength(Data{0, 0, 0, 0}));
    EXPECT_EQ(W::bodyLength(Data{0, 0, 8, 0}), 2048u);
    EXPECT_FALSE(W::bodyLength(Data{0, 0, 8, 1}));
    EXPECT_FALSE(W::bodyLength(Data{0, 0, 1}));
    // A 300-byte body is announced as 00 00 01 2C.
    const auto f300 = W::frameBody(Json(std::string(298, 'a')));
    ASSERT_TRUE(f300);
    EXPECT_EQ(Data(f300->begin(), f300->begin() + 4), (Data{0, 0, 1, 0x2C}));
    EXPECT_TRUE(W::frameBody(Json(std::string(2046, 'a'))));   // 2048 bytes with its quotes
    EXPECT_FALSE(W::frameBody(Json(std::string(2047, 'a'))));  // 2049
}

TEST(ConnectionStatusWire, ReplyRoundTripAndUnencodableObservation) {
    const auto id = Uuid::random();
    auto observation = ConnectionObservation::make(ConnectionObservation::Link::connected, true, 1.5);
    const W::Reply reply(id, observation);
    const auto f = W::frame(reply);
    ASSERT_TRUE(f);
    // Skips the four header bytes, since decodeBody expects the body alone.
    const auto back = W::decodeBody<W::Reply>(std::span(*f).subspan(4));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->id, id);
    EXPECT_EQ(back->version, 1);
    EXPECT_EQ(back->observation.age, 1.5);
    // Unset observation fields must be left out of the body, not sent as null.
    EXPECT_FALSE(json::parse(std::string(f->begin() + 4, f->end())).dump().find("null") != std::string::npos);
    // JSON has no number for NaN, so framing must fail and not send a body with the age altered.
    observation.age = NAN;
    EXPECT_FALSE(W::frame(W::Reply(id, observation)));
    EXPECT_EQ(W::serviceName("x"), "orvo-state-x");
    EXPECT_EQ(W::perDeviceServiceName("x"), "orvo2-state-x");
}

}  // namespace
}  // namespace zd::shared
