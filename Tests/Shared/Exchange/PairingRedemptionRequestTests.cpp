#include <gtest/gtest.h>

#include "Shared/Exchange/PairingRedemptionRequest.hpp"
#include "Tests/Shared/Expect.hpp"

namespace zd::shared {
namespace {

using testing::caseThrown;
using F = RedemptionFailureCase;
using Request = PairingRedemptionRequest;

const std::string thumbsUpDark = "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBF";  // thumbs up + skin tone: one character
const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";  // joined by ZWJ (Cf)

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

std::optional<F> build(std::string_view name, std::optional<std::string_view> model = std::nullopt,
                       std::optional<std::string> replaces = std::nullopt, std::optional<Data> proof = std::nullopt) {
    return caseThrown<Request::Failure>([&] { Request(name, model, replaces, proof); });
}

std::optional<F> decode(const std::string& text) {
    return caseThrown<Request::Failure>([&] { Request::decode(text); });
}

TEST(PairingRedemptionRequest, ConstructorNormalisesAndNamesTheFault) {
    const std::string id = "0123456789abcdef";
    struct Case {
        const char* what;
        std::optional<F> expected;
        std::optional<F> got;
    };
    const std::vector<Case> cases{
        {"plain", std::nullopt, build("Anna 的 iPad")},
        {"40 characters", std::nullopt, build(std::string(40, 'n'))},
        {"41 characters", F::invalidName, build(std::string(41, 'n'))},
        {"40 emoji with skin tones", std::nullopt, build(repeat(thumbsUpDark, 40))},
        {"41 emoji with skin tones", F::invalidName, build(repeat(thumbsUpDark, 41))},
        {"ZWJ sequence", F::invalidName, build(family)},
        {"only spaces", F::invalidName, build("    ")},
        {"tab inside", F::invalidName, build("a\tb")},
        {"leading tab is not trimmed", F::invalidName, build("\tab")},
        {"line break inside", F::invalidName, build("a\nb")},
        {"zero width space", F::invalidName, build("a\xE2\x80\x8B" "b")},
        {"soft hyphen", F::invalidName, build("a\xC2\xAD" "b")},
        {"ill-formed UTF-8", F::invalidName, build("a\xFF")},
        {"blank model", std::nullopt, build("n", " \n")},
        {"60 character model", std::nullopt, build("n", std::string(60, 'm'))},
        {"61 character model", F::invalidModel, build("n", std::string(61, 'm'))},
        {"model with control", F::invalidModel, build("n", "iPad\x01")},
        {"bad name before bad model", F::invalidName, build("", std::string(61, 'm'))},
        {"replaces without proof", std::nullopt, build("n", std::nullopt, id)},
        {"replaces with proof", std::nullopt, build("n", std::nullopt, id, Data(32, 1))},
        {"replaces upper-case", F::invalidReplacesDeviceID, build("n", std::nullopt, "0123456789ABCDEF")},
        {"replaces 15", F::invalidReplacesDeviceID, build("n", std::nullopt, "0123456789abcde")},
        {"replaces 17", F::invalidReplacesDeviceID, build("n", std::nullopt, "0123456789abcdef0")},
        {"replaces padded", F::invalidReplacesDeviceID, build("n", std::nullopt, " 0123456789abcdef")},
        {"proof 31", F::invalidReplacementProof, build("n", std::nullopt, id, Data(31, 1))},
        {"proof 33", F::invalidReplacementProof, build("n", std::nullopt, id, Data(33, 1))},
        {"proof alone", F::invalidReplacementProof, build("n", std::nullopt, std::nullopt, Data(32, 1))},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;

    const Request r("  我的 iPad\n", "  iPad Pro \xE3\x80\x80");
    EXPECT_EQ(r.name(), "我的 iPad");
    EXPECT_EQ(r.model(), "iPad Pro");
    EXPECT_FALSE(Request("n", "   ").model());
}

TEST(PairingRedemptionRequest, DecodeRefusesWhatTheConstructorWouldNormalise) {
    const std::string proof = base64Encode(Data(32, 7));
    struct Case {
        std::string json;
        std::optional<F> expected;
    };
    const std::vector<Case> cases{
        {R"({"name":"iPad"})", std::nullopt},
        {R"({"name":"iPad","model":null,"replacesDeviceID":null,"replacementProof":null})", std::nullopt},
        {R"({"extra":[1],"name":"iPad","model":"iPad Air"})", std::nullopt},
        {R"({"name":"iPad","replacesDeviceID":"0123456789abcdef"})", std::nullopt},
        {R"({"name":"iPad","replacesDeviceID":"0123456789abcdef","replacementProof":")" + proof + "\"}", std::nullopt},
        {R"({"name":" iPad"})", F::invalid},
        {R"({"name":""})", F::invalid},
        {R"({"name":"a\tb"})", F::invalid},
        {R"({"name":")" + std::string(41, 'n') + "\"}", F::invalid},
        {R"({"name":"iPad","model":"   "})", F::invalid},
        {R"({"name":"iPad","model":""})", F::invalid},
        {R"({"name":"iPad","replacesDeviceID":"0123456789ABCDEF"})", F::invalid},
        {R"({"name":"iPad","replacementProof":")" + proof + "\"}", F::invalid},
        {R"({"name":"iPad","replacesDeviceID":"0123456789abcdef","replacementProof":")" +
             base64Encode(Data(31, 7)) + "\"}",
         F::invalid},
        {R"({"name":"iPad","replacesDeviceID":"0123456789abcdef","replacementProof":"not base64"})", F::invalid},
        {R"({"model":"iPad"})", F::invalid},
        {R"({"name":5})", F::invalid},
        {R"(["name"])", F::invalid},
        {"", F::invalid},
        {std::string(1025, 'x'), F::tooLarge},
    };
    for (const auto& c : cases) EXPECT_EQ(decode(c.json), c.expected) << c.json;
}

TEST(PairingRedemptionRequest, SizeLimitHoldsBothWays) {
    // Exactly 1024 bytes is parsed; 1025 is refused unparsed.
    const std::string head = R"({"name":"iPad","x":")";
    const std::string at1024 = head + std::string(1024 - head.size() - 2, 'x') + "\"}";
    ASSERT_EQ(at1024.size(), 1024u);
    EXPECT_EQ(decode(at1024), std::nullopt);
    EXPECT_EQ(decode(at1024.substr(0, 1023) + " }"), F::tooLarge);

    // A valid name of 40 long emoji sequences encodes beyond the limit.
    const std::string longCluster = "a" + repeat("\xCC\x81", 20);  // a with 20 combining accents: one character
    const Request big(repeat(longCluster, 40));
    EXPECT_EQ(caseThrown<Request::Failure>([&] { (void)big.encoded(); }), F::tooLarge);
}

TEST(PairingRedemptionRequest, RoundTripsThroughJson) {
    const Request r("我的 iPad", "iPad Pro", "0123456789abcdef", Data(32, 9));
    const auto text = r.encoded();
    EXPECT_EQ(text.find(": "), std::string::npos);
    EXPECT_EQ(text.find(", "), std::string::npos);
    EXPECT_EQ(Request::decode(text), r);
    const Request bare("iPad");
    EXPECT_EQ(bare.encoded(), R"({"name":"iPad"})");
    EXPECT_STREQ(Request::Failure(F::invalidName).what(), "iPad 名称需为 1—40 个字符，且不能包含控制字符。");
}

}  // namespace
}  // namespace zd::shared
