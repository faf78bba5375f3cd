/*
 * Checks the two ways into a redemption request, the constructor and decode, and the way out
 * through encoded. The constructor trims and then names the field at fault; decode takes only text
 * that needs no trimming and reports such faults as plain invalid, with oversized text as
 * tooLarge. The helpers build and decode turn a thrown Failure into its case and give nothing on
 * success, so whole tables can compare outcomes. Both directions keep to 1024 bytes, and a request
 * that fits comes back equal.
 */
#include <gtest/gtest.h>

#include "Shared/Exchange/PairingRedemptionRequest.hpp"
#include "Tests/Shared/Expect.hpp"

namespace zd::shared {
namespace {

using testing::caseThrown;
using RF = RedemptionFailureCase;
using Request = PairingRedemptionRequest;

const std::string thumbsUpDark = "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBF";  // thumbs up + skin tone: one character
const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";  // joined by ZWJ (Cf)

std::string repeatText(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

std::optional<RF> build(std::string_view name, std::optional<std::string_view> model = std::nullopt,
                       std::optional<std::string> replaces = std::nullopt, std::optional<Data> proof = std::nullopt) {
    return caseThrown<Request::Failure>([&] { Request(name, model, replaces, proof); });
}

std::optional<RF> decode(const std::string& text) {
    return caseThrown<Request::Failure>([&] { Request::decode(text); });
}

TEST(PairingRedemptionRequest, ConstructorNormalisesAndNamesTheFault) {
    const std::string id = "0123456789abcdef";
    // The constructor calls run while the table is built; the loop at the end only compares what
    // they gave.
    struct Case {
        const char* what;
        std::optional<RF> expected;
        std::optional<RF> got;
    };
    // Two literals are split before the b because a hexadecimal escape takes every hex digit that
    // follows, and b is one. Length is counted in characters: 40 thumbs-up clusters pass at 320
    // bytes. When name and model are both bad, the name is reported.
    const std::vector<Case> cases{
        {"plain", std::nullopt, build("Anna 的 iPad")},
        {"40 characters", std::nullopt, build(std::string(40, 'n'))},
        {"41 characters", RF::invalidName, build(std::string(41, 'n'))},
        {"40 emoji with skin tones", std::nullopt, build(repeatText(thumbsUpDark, 40))},
        {"41 emoji with skin tones", RF::invalidName, build(repeatText(thumbsUpDark, 41))},
        {"ZWJ sequence", RF::invalidName, build(family)},
        {"only spaces", RF::invalidName, build("    ")},
        {"tab inside", RF::invalidName, build("a\tb")},
        {"leading tab is not trimmed", RF::invalidName, build("\tab")},
        {"line break inside", RF::invalidName, build("a\nb")},
        {"zero width space", RF::invalidName, build("a\xE2\x80\x8B" "b")},
        {"soft hyphen", RF::invalidName, build("a\xC2\xAD" "b")},
        {"ill-formed UTF-8", RF::invalidName, build("a\xFF")},
        {"blank model", std::nullopt, build("n", " \n")},
        {"60 character model", std::nullopt, build("n", std::string(60, 'm'))},
        {"61 character model", RF::invalidModel, build("n", std::string(61, 'm'))},
        {"model with control", RF::invalidModel, build("n", "iPad\x01")},
        {"bad name before bad model", RF::invalidName, build("", std::string(61, 'm'))},
        {"replaces without proof", std::nullopt, build("n", std::nullopt, id)},
        {"replaces with proof", std::nullopt, build("n", std::nullopt, id, Data(32, 1))},
        {"replaces upper-case", RF::invalidReplacesDeviceID, build("n", std::nullopt, "0123456789ABCDEF")},
        {"replaces 15", RF::invalidReplacesDeviceID, build("n", std::nullopt, "0123456789abcde")},
        {"replaces 17", RF::invalidReplacesDeviceID, build("n", std::nullopt, "0123456789abcdef0")},
        {"replaces padded", RF::invalidReplacesDeviceID, build("n", std::nullopt, " 0123456789abcdef")},
        {"proof 31", RF::invalidReplacementProof, build("n", std::nullopt, id, Data(31, 1))},
        {"proof 33", RF::invalidReplacementProof, build("n", std::nullopt, id, Data(33, 1))},
        {"proof alone", RF::invalidReplacementProof, build("n", std::nullopt, std::nullopt, Data(32, 1))},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;

    // Spaces and a line break are trimmed here, and so is the ideographic space U+3000 (E3 80 80);
    // the leading tab in the table above is not.
    const Request r("  我的 iPad\n", "  iPad Pro \xE3\x80\x80");
    EXPECT_EQ(r.name(), "我的 iPad");
    EXPECT_EQ(r.model(), "iPad Pro");
    // A model that trims to nothing is dropped and no failure is raised.
    EXPECT_FALSE(Request("n", "   ").model());
}

TEST(PairingRedemptionRequest, DecodeRefusesWhatTheConstructorWouldNormalise) {
    const std::string proof = base64Encode(Data(32, 7));
    struct Case {
        std::string json;
        std::optional<RF> expected;
    };
    // A null optional counts as absent and unknown keys are skipped. A blank model is refused
    // here, while the constructor would drop it. The last case is not JSON at all, so tooLarge
    // shows that length is checked before parsing.
    const std::vector<Case> cases{
        {R"({"name":"iPad"})", std::nullopt},
        {R"({"name":"iPad","model":null,"replacesDeviceID":null,"replacementProof":null})", std::nullopt},
        {R"({"extra":[1],"name":"iPad","model":"iPad Air"})", std::nullopt},
        {R"({"name":"iPad","replacesDeviceID":"0123456789abcdef"})", std::nullopt},
        {R"({"name":"iPad","replacesDeviceID":"0123456789abcdef","replacementProof":")" + proof + "\"}", std::nullopt},
        {R"({"name":" iPad"})", RF::invalid},
        {R"({"name":""})", RF::invalid},
        {R"({"name":"a\tb"})", RF::invalid},
        {R"({"name":")" + std::string(41, 'n') + "\"}", RF::invalid},
        {R"({"name":"iPad","model":"   "})", RF::invalid},
        {R"({"name":"iPad","model":""})", RF::invalid},
        {R"({"name":"iPad","replacesDeviceID":"0123456789ABCDEF"})", RF::invalid},
        {R"({"name":"iPad","replacementProof":")" + proof + "\"}", RF::invalid},
        {R"({"name":"iPad","replacesDeviceID":"0123456789abcdef","replacementProof":")" +
             base64Encode(Data(31, 7)) + "\"}",
         RF::invalid},
        {R"({"name":"iPad","replacesDeviceID":"0123456789abcdef","replacementProof":"not base64"})", RF::invalid},
        {R"({"model":"iPad"})", RF::invalid},
        {R"({"name":5})", RF::invalid},
        {R"(["name"])", RF::invalid},
        {"", RF::invalid},
        {std::string(1025, 'x'), RF::tooLarge},
    };
    for (const auto& c : cases) EXPECT_EQ(decode(c.json), c.expected) << c.json;
}

TEST(PairingRedemptionRequest, SizeLimitHoldsBothWays) {
    // Exactly 1024 bytes is parsed; 1025 is refused unparsed.
    const std::string head = R"({"name":"iPad","x":")";
    // The 2 leaves room for the closing quote and brace.
    const std::string at1024 = head + std::string(1024 - head.size() - 2, 'x') + "\"}";
    ASSERT_EQ(at1024.size(), 1024u);
    EXPECT_EQ(decode(at1024), std::nullopt);
    // Dropping the brace leaves 1023 bytes and the two characters added make 1025, still
    // well-formed JSON, so only the size can be the reason.
    EXPECT_EQ(decode(at1024.substr(0, 1023) + " }"), RF::tooLarge);

    // A valid name of 40 long emoji sequences encodes beyond the limit.
    const std::string longCluster = "a" + repeatText("\xCC\x81", 20);  // a with 20 combining accents: one character
    // The constructor accepts it: it counts characters and leaves the byte limit to encoded.
    const Request big(repeatText(longCluster, 40));
    EXPECT_EQ(caseThrown<Request::Failure>([&] { (void)big.encoded(); }), RF::tooLarge);
}

TEST(PairingRedemptionRequest, RoundTripsThroughJson) {
    const Request r("我的 iPad", "iPad Pro", "0123456789abcdef", Data(32, 9));
    const auto text = r.encoded();
    // Spaces inside the values are allowed, so only the ones after a colon or comma are looked
    // for.
    EXPECT_EQ(text.find(": "), std::string::npos);
    EXPECT_EQ(text.find(", "), std::string::npos);
    EXPECT_EQ(Request::decode(text), r);
    const Request bare("iPad");
    // Unset optionals are omitted instead of written as null.
    EXPECT_EQ(bare.encoded(), R"({"name":"iPad"})");
    EXPECT_STREQ(Request::Failure(RF::invalidName).what(), "iPad 名称需为 1—40 个字符，且不能包含控制字符。");
}

}  // namespace
}  // namespace zd::shared
