/*
 * Checks how a PairingTicket is written and read, as JSON and as QR text, and how
 * PairingIssueFailure codes map to cases. Most tests start from one valid sample ticket, change
 * something in its JSON or text, and compare the error case that decoding throws with the expected
 * one; nullopt stands for an accepted ticket. Every decode is handed its clock, so the expiry
 * limits can be tested to the second without waiting.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "Shared/Exchange/PairingTicket.hpp"
#include "Tests/Shared/Expect.hpp"

namespace zd::shared {
namespace {

using testing::caseThrown;
using E = PairingExchangeErrorCase;

// The fraction .25 is exact in binary, so adding whole seconds loses nothing and the encoded
// expiry can later be compared as literal text, 790000600.25.
const Date ticketNow = Date::fromReference(790000000.25);

// Valid as it stands: a 32 byte key (33 is refused below) and an expiry 600 s ahead, inside the
// 660 s that decoding accepts. The values are positional, so their order must follow the fields of
// PairingTicket. Passing nullopt builds a ticket without perDevice.
PairingTicket sampleTicket(std::optional<std::int64_t> perDevice = 1) {
    return PairingTicket{2,
                         WirelessPairing{"a1b2c3d4e5f60718", Data(32, 0x42)},
                         "0123456789abcdef",
                         "安娜的 Mac mini",
                         "mac-mini.local",
                         "anna",
                         49152,
                         ticketNow.adding(600),
                         perDevice};
}

// Returns nullopt when decoding succeeds. Only PairingExchangeError is caught, so an exception of
// another type, such as one from a JSON parser, escapes and fails the test.
std::optional<E> decodeTicket(const std::string& data) {
    return caseThrown<PairingExchangeError>([&] { PairingTicket::decode(data, ticketNow); });
}
std::optional<E> decodeQR(const std::string& text) {
    return caseThrown<PairingExchangeError>([&] { PairingTicket::decodeQR(text, ticketNow); });
}

TEST(PairingTicket, DecodeStepsInOrder) {
    using Edit = std::function<void(Json&)>;
    struct Case {
        const char* what;
        Edit edit;
        std::optional<E> expected;
    };
    // Each row damages one property unless its name says otherwise. The perDevice rows show the
    // rule for that field: it may be missing or hold another number such as 7, but a string in its
    // place is refused.
    const std::vector<Case> cases{
        {"valid", [](Json&) {}, std::nullopt},
        {"without perDevice", [](Json& j) { j.erase("perDevice"); }, std::nullopt},
        {"perDevice is not checked", [](Json& j) { j["perDevice"] = 7; }, std::nullopt},
        {"unknown key", [](Json& j) { j["extra"] = {1, 2}; }, std::nullopt},
        {"missing port", [](Json& j) { j.erase("port"); }, E::invalid},
        {"port too large", [](Json& j) { j["port"] = 65536; }, E::invalid},
        {"negative port", [](Json& j) { j["port"] = -1; }, E::invalid},
        {"perDevice as text", [](Json& j) { j["perDevice"] = "1"; }, E::invalid},
        {"temporary without key", [](Json& j) { j["temporary"].erase("key"); }, E::invalid},
        {"version 1", [](Json& j) { j["version"] = 1; }, E::invalid},
        {"temporary id upper-case", [](Json& j) { j["temporary"]["id"] = "A1B2C3D4E5F60718"; }, E::invalid},
        {"temporary key 33 bytes", [](Json& j) { j["temporary"]["key"] = base64Encode(Data(33, 1)); }, E::invalid},
        {"port 0", [](Json& j) { j["port"] = 0; }, E::invalid},
        {"pairing id is the temporary id", [](Json& j) { j["pairingID"] = "a1b2c3d4e5f60718"; }, E::invalid},
        {"pairing id 17 characters", [](Json& j) { j["pairingID"] = "0123456789abcdef0"; }, E::invalid},
        {"empty mac name", [](Json& j) { j["macName"] = ""; }, E::invalid},
        {"101 character mac name", [](Json& j) { j["macName"] = std::string(101, 'x'); }, E::invalid},
        {"64 byte account", [](Json& j) { j["account"] = std::string(64, 'x'); }, E::invalid},
        {"host is a web address", [](Json& j) { j["host"] = "http://mac"; }, E::invalid},
        {"host with a format character", [](Json& j) { j["host"] = "mac\xE2\x81\xA0.local"; }, E::invalid},
        {"expires now", [](Json& j) { j["expiresAt"] = ticketNow.sinceReference; }, E::expired},
        {"660 s ahead", [](Json& j) { j["expiresAt"] = ticketNow.sinceReference + 660; }, std::nullopt},
        {"661 s ahead", [](Json& j) { j["expiresAt"] = ticketNow.sinceReference + 661; }, E::expired},
        {"bad and late", [](Json& j) {
             // Port 0 calls for invalid and the long past expiry for expired. Expecting invalid
             // pins the order: contents are judged before the date.
             j["port"] = 0;
             j["expiresAt"] = 0;
         }, E::invalid},
    };
    for (const auto& c : cases) {
        // Built anew for every row, so one edit can't leak into the next.
        Json j = sampleTicket().toJson();
        c.edit(j);
        EXPECT_EQ(decodeTicket(json::dumpCompact(j)), c.expected) << c.what;
    }
    // JSON of the wrong shape, JSON cut off halfway and oversized input must all surface as the
    // same case as a bad field.
    EXPECT_EQ(decodeTicket("[]"), E::invalid);
    EXPECT_EQ(decodeTicket("{\"version\":2"), E::invalid);
    EXPECT_EQ(decodeTicket(std::string(4097, ' ')), E::invalid);
}

TEST(PairingTicket, SurvivesQRTextUnchanged) {
    // Both forms are needed, because an absent perDevice must come back absent and not as a
    // default number.
    for (const auto& ticket : {sampleTicket(1), sampleTicket(std::nullopt)}) {
        const auto qr = ticket.qrText();
        ASSERT_TRUE(qr.starts_with("orvo-pair-v2:"));
        // 13 is the length of the prefix "orvo-pair-v2:". What follows is plain base64 of the very
        // bytes encoded() returns, so the two forms can't drift apart.
        EXPECT_EQ(base64Decode(qr.substr(13)), dataFrom(ticket.encoded()));
        EXPECT_EQ(PairingTicket::decodeQR(qr, ticketNow), ticket);
        EXPECT_EQ(PairingTicket::decode(ticket.encoded(), ticketNow), ticket);
    }
    // An unset perDevice leaves out the key altogether; it is not written as null.
    EXPECT_EQ(sampleTicket(std::nullopt).encoded().find("perDevice"), std::string::npos);
    EXPECT_NE(sampleTicket(1).encoded().find("\"perDevice\":1"), std::string::npos);

    // The expiry as it is; one that JSON cannot carry is refused, never written as an expired 0.
    EXPECT_NE(sampleTicket().encoded().find("\"expiresAt\":790000600.25"), std::string::npos);
    for (double bad : {std::nan(""), HUGE_VAL}) {
        auto ticket = sampleTicket();
        ticket.expiresAt = Date{bad};
        EXPECT_THROW(ticket.encoded(), EncodeError);
        EXPECT_THROW(ticket.qrText(), EncodeError);
    }
}

TEST(PairingTicket, QRTextRules) {
    const auto qr = sampleTicket().qrText();
    const auto body = qr.substr(13);
    // The untouched text decodes, so the refusals below come from the changes made to it.
    EXPECT_EQ(decodeQR(qr), std::nullopt);
    // The prefix is matched exactly: case counts, another version number is refused, and leading
    // space isn't trimmed.
    EXPECT_EQ(decodeQR("ORVO-PAIR-V2:" + body), E::invalid);
    EXPECT_EQ(decodeQR("orvo-pair-v1:" + body), E::invalid);
    EXPECT_EQ(decodeQR(" " + qr), E::invalid);
    EXPECT_EQ(decodeQR("orvo-pair-v2:"), E::invalid);  // empty base64 gives no JSON
    EXPECT_EQ(decodeQR(""), E::invalid);
    EXPECT_EQ(decodeQR(qr + "\n"), E::invalid);
    // Position 20 lies 7 characters into the base64, so a line break is refused inside the body as
    // well as after it.
    EXPECT_EQ(decodeQR(qr.substr(0, 20) + "\n" + qr.substr(20)), E::invalid);
    // Drop one padding character (or one data character where there is none).
    EXPECT_EQ(decodeQR(qr.substr(0, qr.size() - 1)), E::invalid);
    std::string urlSafe = qr;
    for (auto& c : urlSafe) c = c == '+' ? '-' : c == '/' ? '_' : c;
    // The body may happen to contain neither '+' nor '/'. Then the replacement changes nothing and
    // the text is still valid, so expecting a refusal would be wrong.
    if (urlSafe != qr) {
        EXPECT_EQ(decodeQR(urlSafe), E::invalid);
    }

    // 6000 characters are read (and fail on their content); 6001 fail before decoding.
    const std::string pad(6000 - 13, 'A');
    // The limit counts the prefix: 13 + 5987 = 6000 characters, and the next line adds one more.
    EXPECT_EQ(decodeQR("orvo-pair-v2:" + pad), E::invalid);
    EXPECT_EQ(decodeQR("orvo-pair-v2:" + pad + "A"), E::invalid);

    // A valid ticket padded with an unknown key to exactly 4096 bytes still fits the QR limit.
    Json j = sampleTicket().toJson();
    j["pad"] = "";
    // The empty "pad" was added first so that its key, quotes and comma are already in the
    // measured size. Each 'p' then adds exactly one byte, which lands the total on 4096.
    j["pad"] = std::string(4096 - json::dumpCompact(j).size(), 'p');
    const auto big = json::dumpCompact(j);
    ASSERT_EQ(big.size(), 4096u);
    // 4096 bytes make 5464 base64 characters, 5477 with the prefix, well under 6000.
    EXPECT_EQ(decodeQR("orvo-pair-v2:" + base64Encode(big)), std::nullopt);
    j["pad"] = j["pad"].get<std::string>() + "p";
    // 4097 bytes still encode to 5464 characters, so the text is no longer than the accepted one
    // and the refusal comes from the JSON size.
    EXPECT_EQ(decodeQR("orvo-pair-v2:" + base64Encode(json::dumpCompact(j))), E::invalid);
}

TEST(PairingTicket, ExpiredTicketTellsTheUserSo) {
    auto ticket = sampleTicket();
    try {
        // The ticket's own expiry serves as the current time: a ticket is already expired at that
        // instant, not just after it.
        PairingTicket::decodeQR(ticket.qrText(), ticket.expiresAt);
        // Reached only if decodeQR returns; without it a missing throw would let the test pass.
        FAIL();
    } catch (const PairingExchangeError& e) {
        EXPECT_EQ(e.kind(), E::expired);
        EXPECT_STREQ(e.what(), "配对码已过期，请在 Mac 重新生成。");
    }
}

TEST(PairingIssueFailure, CodesMapBothWays) {
    using C = PairingIssueFailureCase;
    for (auto c : {C::full, C::replacementPending, C::unavailable}) {
        const PairingIssueFailure f(c);
        EXPECT_EQ(PairingIssueFailure::fromCode(f.code()), f);
    }
    EXPECT_EQ(PairingIssueFailure(C::replacementPending).code(), "replacementPending");
    // Codes are case-sensitive, and an unknown one yields an empty result instead of falling back
    // to some case.
    EXPECT_FALSE(PairingIssueFailure::fromCode("Full"));
    EXPECT_FALSE(PairingIssueFailure::fromCode(""));
    EXPECT_STREQ(PairingIssueFailure(C::full).what(), "这台 Mac 已配对 16 台 iPad，请在 Mac 上移除不再使用的设备后重试。");
}

}  // namespace
}  // namespace zd::shared
