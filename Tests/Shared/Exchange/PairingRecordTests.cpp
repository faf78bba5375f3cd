/*
 * Feeds pairing records as JSON text to the credential and invitation decoders and checks which
 * error case comes out, or none. The invitation table starts from a record that decodes, changes
 * it and decodes again, so an outcome can be traced to the edit. Those records go from
 * validInvitation through the edit to decodeInvitation, which holds the clock at recordNow so that
 * expiry does not depend on when the test runs. Credentials and invitations built in code are also
 * encoded and decoded back to equal values.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "Shared/Exchange/PairingInvitation.hpp"
#include "Tests/Shared/Expect.hpp"

namespace zd::shared {
namespace {

using testing::caseThrown;

const std::string hostKey = "ssh-ed25519 " + base64Encode(std::string(32, 'k'));
const Data key32(32, 0x5A);
// Fixed instant for decode and make; an invitation built from it expires at 790000600.
const Date recordNow = Date::fromReference(790000000);

// Pads a record with an ignored key until it is exactly `size` bytes.
std::string paddedTo(Json j, std::size_t size) {
    // The empty value is measured first so that the key, quotes and comma are counted in base;
    // each 'x' then adds one byte. The record must already fit: with size below base the
    // subtraction would wrap around to a huge length.
    j["padding"] = "";
    const auto base = json::dumpCompact(j).size();
    j["padding"] = std::string(size - base, 'x');
    return json::dumpCompact(j);
}

TEST(WirelessPairing, DecodesOnlyWellFormedCredentials) {
    const auto record = [](const std::string& id, const Data& key) {
        return json::dumpCompact(Json{{"id", id}, {"key", base64Encode(key)}});
    };
    EXPECT_EQ(WirelessPairing::decode(record("0123456789abcdef", key32)), (WirelessPairing{"0123456789abcdef", key32}));
    // Each record has one fault: an upper-case digit, an id of 15 or 17 characters, or a key of 31
    // or 33 bytes around the valid 32.
    for (const auto& bad : {record("0123456789abcdeF", key32), record("0123456789abcde", key32),
                            record("0123456789abcdef0", key32), record("0123456789abcdef", Data(31, 1)),
                            record("0123456789abcdef", Data(33, 1))}) {
        EXPECT_EQ(caseThrown<WirelessPairing::PairingError>([&] { WirelessPairing::decode(bad); }),
                  WirelessPairingErrorCase::invalid)
            << bad;
    }
    // Extra keys are ignored; a missing key is the JSON reader's own error.
    EXPECT_NO_THROW(WirelessPairing::decode(R"({"id":"0123456789abcdef","key":")" + base64Encode(key32) + R"(","x":1})"));
    EXPECT_THROW(WirelessPairing::decode(R"({"id":"0123456789abcdef"})"), DecodeError);
    EXPECT_THROW(WirelessPairing::decode("not json"), DecodeError);
}

TEST(WirelessPairing, SizeLimitComesBeforeParsing) {
    const Json j{{"id", "0123456789abcdef"}, {"key", base64Encode(key32)}};
    // 4096 bytes is the last size accepted; one more is refused although the JSON is still well
    // formed.
    EXPECT_NO_THROW(WirelessPairing::decode(paddedTo(j, 4096)));
    EXPECT_EQ(caseThrown<WirelessPairing::PairingError>([&] { WirelessPairing::decode(paddedTo(j, 4097)); }),
              WirelessPairingErrorCase::invalid);
    // This text is also broken JSON, which would give a DecodeError; getting invalid shows that
    // the length is checked first.
    EXPECT_EQ(caseThrown<WirelessPairing::PairingError>([&] { WirelessPairing::decode(std::string(4097, '{')); }),
              WirelessPairingErrorCase::invalid);
}

TEST(WirelessPairing, NewCredentialComesFrom40RandomBytes) {
    Data bytes(40);
    // The bytes run 10, 17, 24 and so on, wrapping at 256, with no value twice, so the expected id
    // shows both which bytes were taken and in what order.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 10);
    const auto p = WirelessPairing::fromRandomBytes(bytes);
    EXPECT_EQ(p.id, "0a11181f262d343b");
    // The first 8 bytes become the 16 hexadecimal digits of the id and the other 32 the key.
    EXPECT_EQ(p.key, Data(bytes.begin() + 8, bytes.end()));
    EXPECT_TRUE(p.isValid());
    const auto a = WirelessPairing::generate(), b = WirelessPairing::generate();
    EXPECT_TRUE(a.isValid());
    EXPECT_NE(a, b);
    EXPECT_EQ(WirelessPairing::decode(a.encoded()), a);
}

TEST(WirelessPairing, ServiceNamesAreConcatenations) {
    const WirelessPairing p{"0123456789abcdef", key32};
    EXPECT_EQ(p.serviceName(), "zendrift-0123456789abcdef");
    EXPECT_EQ(p.perDeviceServiceName(), "orvo2-0123456789abcdef");
    EXPECT_EQ(WirelessPairing::serviceType, "_zendrift-p2p._tcp");
}

// Version 1 has no deviceID and version 2 requires one, so the base record is valid in both and
// the edit alone decides the outcome.
Json validInvitation(int version) {
    Json j{{"version", version},
           {"pairing", {{"id", "0123456789abcdef"}, {"key", base64Encode(key32)}}},
           {"macName", "我的 Mac mini"},
           {"host", "mac-mini.local"},
           {"account", "anna"},
           {"startupTrust", {{"hostKeys", {hostKey}}, {"loginAccount", "anna"}}},
           {"expiresAt", recordNow.sinceReference + 600}};
    if (version == 2) j["deviceID"] = "fedcba9876543210";
    return j;
}

// An empty result means that decode threw no InvitationError. The record is dumped to text first,
// so an edit goes through parsing as well.
std::optional<InvitationErrorCase> decodeInvitation(const Json& j, Date at = recordNow) {
    return caseThrown<PairingInvitation::InvitationError>([&] { PairingInvitation::decode(json::dumpCompact(j), at); });
}

TEST(PairingInvitation, DecodeStepsInOrder) {
    using E = InvitationErrorCase;
    using Edit = std::function<void(Json&)>;
    struct Case {
        const char* what;
        int version;
        Edit edit;
        std::optional<E> expected;
    };
    // The NUL cases pass an explicit length, 5 and 8 bytes, because a plain literal would end at
    // the NUL and leave a valid text behind. The expiry must lie after recordNow and at most 660 s
    // ahead; both ends are tested.
    const std::vector<Case> cases{
        {"valid v1", 1, [](Json&) {}, std::nullopt},
        {"valid v2", 2, [](Json&) {}, std::nullopt},
        {"no startup trust", 1, [](Json& j) { j.erase("startupTrust"); }, std::nullopt},
        {"null device id in v1", 1, [](Json& j) { j["deviceID"] = nullptr; }, std::nullopt},
        {"unknown keys", 1, [](Json& j) { j["fingerprint"] = "x"; }, std::nullopt},
        {"empty account", 1, [](Json& j) { j["account"] = ""; }, std::nullopt},
        {"missing host", 1, [](Json& j) { j.erase("host"); }, E::invalid},
        {"version as text", 1, [](Json& j) { j["version"] = "1"; }, E::invalid},
        {"key not base64", 1, [](Json& j) { j["pairing"]["key"] = "***"; }, E::invalid},
        {"not an object", 1, [](Json& j) { j = Json::array(); }, E::invalid},
        {"v1 with device id", 1, [](Json& j) { j["deviceID"] = "fedcba9876543210"; }, E::invalid},
        {"v2 without device id", 2, [](Json& j) { j.erase("deviceID"); }, E::invalid},
        {"v2 device id is the Mac's", 2, [](Json& j) { j["deviceID"] = "0123456789abcdef"; }, E::invalid},
        {"v2 device id upper-case", 2, [](Json& j) { j["deviceID"] = "FEDCBA9876543210"; }, E::invalid},
        {"version 0", 1, [](Json& j) { j["version"] = 0; }, E::invalid},
        {"version 3", 2, [](Json& j) { j["version"] = 3; }, E::invalid},
        {"pairing id too short", 1, [](Json& j) { j["pairing"]["id"] = "0123456789abcde"; }, E::invalid},
        {"pairing key 31 bytes", 1, [](Json& j) { j["pairing"]["key"] = base64Encode(Data(31, 1)); }, E::invalid},
        {"trust with four keys", 1,
         [](Json& j) { j["startupTrust"]["hostKeys"] = {hostKey, hostKey, hostKey, hostKey}; }, E::invalid},
        {"empty mac name", 1, [](Json& j) { j["macName"] = ""; }, E::invalid},
        {"100 character mac name", 1, [](Json& j) { j["macName"] = std::string(100, 'm'); }, std::nullopt},
        {"100 Chinese characters", 1,
         [](Json& j) {
             // 100 of these take 300 bytes in UTF-8 and still pass, so the name limit of 100
             // counts characters.
             std::string s;
             for (int i = 0; i < 100; ++i) s += "麦";
             j["macName"] = s;
         },
         std::nullopt},
        {"101 character mac name", 1, [](Json& j) { j["macName"] = std::string(101, 'm'); }, E::invalid},
        {"63 byte account", 1,
         [](Json& j) {
             // 21 characters of 3 bytes make 63 bytes, the largest account accepted; this limit
             // counts bytes.
             std::string s;
             for (int i = 0; i < 21; ++i) s += "账";
             j["account"] = s;
         },
         std::nullopt},
        {"64 byte account", 1, [](Json& j) { j["account"] = std::string(64, 'a'); }, E::invalid},
        {"account with NUL", 1, [](Json& j) { j["account"] = std::string("an\0na", 5); }, E::invalid},
        {"host with slash", 1, [](Json& j) { j["host"] = "mac.local/x"; }, E::invalid},
        {"host with NUL", 1, [](Json& j) { j["host"] = std::string("mac\0evil", 8); }, E::invalid},
        {"empty host", 1, [](Json& j) { j["host"] = ""; }, E::invalid},
        {"expires recordNow", 1, [](Json& j) { j["expiresAt"] = recordNow.sinceReference; }, E::expired},
        {"expired", 1, [](Json& j) { j["expiresAt"] = recordNow.sinceReference - 1; }, E::expired},
        {"660 s ahead", 1, [](Json& j) { j["expiresAt"] = recordNow.sinceReference + 660; }, std::nullopt},
        {"660.001 s ahead", 1, [](Json& j) { j["expiresAt"] = recordNow.sinceReference + 660.001; }, E::expired},
        {"invalid and expired", 1,
         [](Json& j) {
             // Both faults at once: invalid wins, so the fields are checked before the expiry.
             j["expiresAt"] = recordNow.sinceReference - 100;
             j["macName"] = "";
         },
         E::invalid},
    };
    for (const auto& c : cases) {
        // A fresh record for each case keeps one edit from leaking into the next.
        Json j = validInvitation(c.version);
        c.edit(j);
        EXPECT_EQ(decodeInvitation(j), c.expected) << c.what;
    }
}

TEST(PairingInvitation, SizeLimitAndTexts) {
    // decodeInvitation dumps the parsed record again, and the compact form comes out at the same
    // 4096 bytes.
    EXPECT_EQ(decodeInvitation(json::parse(paddedTo(validInvitation(1), 4096))), std::nullopt);
    EXPECT_EQ(caseThrown<PairingInvitation::InvitationError>(
                  [&] { PairingInvitation::decode(paddedTo(validInvitation(1), 4097), recordNow); }),
              InvitationErrorCase::invalid);
    EXPECT_STREQ(PairingInvitation::InvitationError(InvitationErrorCase::invalid).what(),
                 "这不是有效的Orvo配对码，请在 Mac 的“设备与连接”中重新生成。");
}

TEST(PairingInvitation, BuildsBothVersionsAndRoundTrips) {
    const WirelessPairing pairing{"0123456789abcdef", key32};
    const StartupTrust trust{{hostKey}, "anna"};
    // The overload without a device id makes version 1, the one with it version 2.
    const auto v1 = PairingInvitation::make(pairing, "Mac", "mac.local", "anna", trust, recordNow);
    EXPECT_EQ(v1.version, 1);
    EXPECT_EQ(v1.expiresAt, recordNow.adding(600));
    EXPECT_FALSE(v1.deviceID);
    EXPECT_EQ(PairingInvitation::decode(v1.encoded(), recordNow), v1);

    const auto v2 = PairingInvitation::make(pairing, "fedcba9876543210", "Mac", "mac.local", "", std::nullopt, recordNow);
    EXPECT_EQ(v2.version, 2);
    EXPECT_EQ(v2.deviceID, "fedcba9876543210");
    const auto text = v2.encoded();
    EXPECT_EQ(text.find("startupTrust"), std::string::npos);  // absent optionals are left out
    // No value used here contains a space, so one found would have come from the formatting.
    EXPECT_EQ(text.find(' '), std::string::npos);
    EXPECT_EQ(PairingInvitation::decode(text, recordNow), v2);

    // The expiry as it is; one that JSON cannot carry is refused, never written as an expired 0.
    EXPECT_NE(text.find("\"expiresAt\":790000600.0"), std::string::npos);
    for (double bad : {std::nan(""), -HUGE_VAL}) {
        auto broken = v2;
        broken.expiresAt = Date{bad};
        EXPECT_THROW(broken.encoded(), EncodeError);
    }
}

}  // namespace
}  // namespace zd::shared
