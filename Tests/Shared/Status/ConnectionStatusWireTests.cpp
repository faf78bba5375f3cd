/*
 * Checks how status requests and replies become bytes and back: a JSON body behind a four-byte
 * big-endian length, with bodies of 1 to 2048 bytes allowed. The first group calls the encoder and
 * decoder directly on byte arrays. The second sends the same frames through a connected TLS pair,
 * where a frame may arrive in pieces and a refusal shows up as an empty optional handed to the
 * receive callback.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "Shared/Status/ConnectionStatusWire.hpp"
#include "Support/ByteOrder.hpp"

namespace zd::shared {
namespace {

namespace W = ConnectionStatusWire;

// The span borrows the string's storage. A literal passed here becomes a temporary string that
// lives only to the end of the full expression, so decode within the same statement and don't keep
// the result.
std::span<const std::uint8_t> bytes(const std::string& s) {
    return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

TEST(ConnectionStatusWire, RequestFormAndValidity) {
    const auto id = *Uuid::parse("a0b1c2d3-e4f5-4607-8899-aabbccddeeff");
    const W::Request r(id);
    EXPECT_EQ(r.toJson(), json::parse(R"({"version":1,"kind":"status","id":"A0B1C2D3-E4F5-4607-8899-AABBCCDDEEFF"})"));
    EXPECT_TRUE(r.valid());
    EXPECT_FALSE(W::Request(2, "status", id).valid());
    EXPECT_FALSE(W::Request(1, "Status", id).valid());
    // In order: no kind, an id that doesn't parse, neither version nor id, JSON that isn't an
    // object, and text that isn't complete JSON. Each must come back empty.
    for (const char* bad : {R"({"version":1,"id":"A0B1C2D3-E4F5-4607-8899-AABBCCDDEEFF"})",
                            R"({"version":1,"kind":"status","id":"not-a-uuid"})", R"({"kind":"status"})", "[]", "{"})
        EXPECT_FALSE(W::decodeBody<W::Request>(bytes(bad))) << bad;
    // Unknown keys are ignored, key order doesn't matter, and a lower-case id is accepted although
    // toJson writes upper case.
    const auto extra = W::decodeBody<W::Request>(
        bytes(R"({"x":[1],"id":"a0b1c2d3-e4f5-4607-8899-aabbccddeeff","kind":"status","version":1})"));
    ASSERT_TRUE(extra);
    EXPECT_EQ(extra->id, id);
}

TEST(ConnectionStatusWire, FramingLimits) {
    EXPECT_FALSE(W::bodyLength(Data{0, 0, 0, 0}));
    // The prefix is big-endian: 8 * 256 + 0 = 2048, the largest length allowed. One more is
    // refused, as are zero and a prefix shorter than four bytes.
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
    // decodeBody takes the body alone, so the four length bytes are skipped first.
    const auto back = W::decodeBody<W::Reply>(std::span(*f).subspan(4));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->id, id);
    EXPECT_EQ(back->version, 1);
    EXPECT_EQ(back->observation.age, 1.5);
    // Optional fields that are unset must be left out of the body, not written as null.
    EXPECT_FALSE(json::parse(std::string(f->begin() + 4, f->end())).dump().find("null") != std::string::npos);
    // JSON has no NaN, so the whole reply fails to encode and no frame comes back.
    observation.age = NAN;
    EXPECT_FALSE(W::frame(W::Reply(id, observation)));
    EXPECT_EQ(W::serviceName("x"), "orvo-state-x");
    EXPECT_EQ(W::perDeviceServiceName("x"), "orvo2-state-x");
}

}  // namespace
}  // namespace zd::shared

// Over a real TLS pre-shared-key pair on loopback.
#include "Tests/Shared/Net/Loopback.hpp"

namespace zd::shared {
namespace {

// The server side is given one credential and the client uses the matching identity and key, so
// the handshake can finish. Tests then play either role through client and server.
class StatusWireLink : public testing::Loopback {
protected:
    void SetUp() override {
        const auto port = listen(WirelessTransportSecurity::serverParameters({testing::credentialFor(1)}, net::ServiceClass::bestEffort))->port();
        ASSERT_TRUE(port);
        auto [c, states] = connect(testing::onLoopback(WirelessTransportSecurity::clientParameters(testing::identityFor(1), testing::pskFor(1),
                                                                        net::ServiceClass::bestEffort)),
                                   *port);
        client = c;
        server = nextAccepted().connection;
    }
    void sendRaw(Data bytes) {
        // The lambda moves from the parameter by reference, so it has to run before sendRaw
        // returns.
        onQueue([&] { client->send(std::move(bytes)); });
    }
    std::optional<W::Request> receiveRequest() {
        testing::Mailbox<std::optional<W::Request>> box;
        // The callback writes into a local mailbox; take() holds this frame open until the value
        // is there.
        onQueue([&] { W::receive<W::Request>(server, [&box](std::optional<W::Request> r) { box.put(std::move(r)); }); });
        return box.take();
    }
    std::shared_ptr<net::Connection> client, server;
};

TEST_F(StatusWireLink, RequestArrivesWholeEvenWhenSplitAndTheRestIsNotRead) {
    const auto id = Uuid::random();
    auto bytes = *W::frame(W::Request(id));
    const Data tail{'x', 'y'};
    // The first cut falls inside the four-byte length and the second inside the body, so the
    // reader has to gather both across sends. The last piece also carries two bytes that don't
    // belong to the frame.
    sendRaw(Data(bytes.begin(), bytes.begin() + 2));
    sendRaw(Data(bytes.begin() + 2, bytes.end() - 3));
    auto last = Data(bytes.end() - 3, bytes.end());
    last.insert(last.end(), tail.begin(), tail.end());
    sendRaw(last);
    const auto r = receiveRequest();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->id, id);
    // Reading past the announced length would have swallowed these two bytes.
    const auto rest = receive(server, 2, 2);
    EXPECT_EQ(rest.data, tail);  // left on the connection for whoever reads next
}

TEST_F(StatusWireLink, RefusesBadFramesAndBodies) {
    sendRaw(lengthPrefixed(std::string(2049, ' ')));
    EXPECT_FALSE(receiveRequest());
}

TEST_F(StatusWireLink, RefusesALengthOfZero) {
    sendRaw(Data{0, 0, 0, 0});
    EXPECT_FALSE(receiveRequest());
}

TEST_F(StatusWireLink, RefusesBodiesThatAreNotRequests) {
    for (const char* body : {R"({"version":1,"id":"A0B1C2D3-E4F5-4607-8899-AABBCCDDEEFF"})",
                             R"({"version":1,"kind":"status","id":"nope"})"}) {
        sendRaw(lengthPrefixed(body));
        // Every body here goes over the same connection. A refused one is still consumed whole,
        // which is why the valid request at the end is found at a frame boundary.
        EXPECT_FALSE(receiveRequest()) << body;
    }
    // A body of exactly 2048 bytes is accepted.
    std::string big = R"({"version":1,"kind":"status","id":"A0B1C2D3-E4F5-4607-8899-AABBCCDDEEFF","pad":")";
    // The 2 leaves room for the closing quote and brace. The text so far is 80 characters, so 1966
    // are padded: 80 + 1966 + 2 = 2048.
    big += std::string(2048 - big.size() - 2, 'p') + "\"}";
    ASSERT_EQ(big.size(), 2048u);
    sendRaw(lengthPrefixed(big));
    EXPECT_TRUE(receiveRequest());
}

TEST_F(StatusWireLink, AnUnencodableReplyCancelsWithNothingSent) {
    auto observation = ConnectionObservation::make(ConnectionObservation::Link::connected, true, NAN);
    testing::Mailbox<bool> done;
    onQueue([&] { W::send(W::Reply(Uuid::random(), observation), server, [&done] { done.put(true); }); });
    // The completion runs even though nothing could be encoded, so a caller waiting on it isn't
    // left hanging. The client's receive then ends without a value.
    EXPECT_TRUE(done.take());
    testing::Mailbox<std::optional<W::Reply>> box;
    onQueue([&] { W::receive<W::Reply>(client, [&box](std::optional<W::Reply> r) { box.put(std::move(r)); }); });
    EXPECT_FALSE(box.take());
}

TEST_F(StatusWireLink, ReplyRoundTrip) {
    const auto id = Uuid::random();
    testing::Mailbox<bool> sent;
    onQueue([&] {
        W::send(W::Reply(id, ConnectionObservation::make(ConnectionObservation::Link::disconnected, false, 2)), server,
                [&sent] { sent.put(true); });
    });
    EXPECT_TRUE(sent.take());
    testing::Mailbox<std::optional<W::Reply>> box;
    onQueue([&] { W::receive<W::Reply>(client, [&box](std::optional<W::Reply> r) { box.put(std::move(r)); }); });
    const auto reply = box.take();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->id, id);
    EXPECT_EQ(reply->observation.sidecar, ConnectionObservation::Link::disconnected);
}

}  // namespace
}  // namespace zd::shared
