/*
 * Pins the text forms of three small value types: which UUID and Base64 strings are accepted, what
 * is written back, and how a date counts from its reference moment. The cases are independent
 * tables and literals, apart from the random UUIDs, which are checked by shape and distinctness.
 */
#include <gtest/gtest.h>

#include <set>

#include "Support/Base64.hpp"
#include "Support/Date.hpp"
#include "Support/Uuid.hpp"

namespace zd {
namespace {

TEST(Uuid, ParsesOnlyTheCanonicalShapeInEitherCase) {
    struct Case {
        const char* text;
        bool ok;
    };
    // The refused entries include lengths of 35 and 37, and one of the right 36 characters with a
    // hyphen out of place.
    for (const auto& c : std::vector<Case>{
             {"a0b1c2d3-e4f5-4607-8899-aabbccddeeff", true},
             {"A0B1C2D3-E4F5-4607-8899-AABBCCDDEEFF", true},
             {"A0b1C2d3-E4F5-4607-8899-aabbCCDDeeff", true},
             {"A0B1C2D3E4F546078899AABBCCDDEEFF", false},
             {"{A0B1C2D3-E4F5-4607-8899-AABBCCDDEEFF}", false},
             {"A0B1C2D3-E4F5-4607-8899-AABBCCDDEEF", false},
             {"A0B1C2D3-E4F5-4607-8899-AABBCCDDEEFFF", false},
             {"A0B1C2D3-E4F54-607-8899-AABBCCDDEEFF", false},
             {"G0B1C2D3-E4F5-4607-8899-AABBCCDDEEFF", false},
             {" 0B1C2D3-E4F5-4607-8899-AABBCCDDEEFF", false},
             {"", false},
         }) {
        EXPECT_EQ(Uuid::isValid(c.text), c.ok) << c.text;
    }
    // Either case is read, but the text written back is uppercase.
    EXPECT_EQ(Uuid::parse("a0b1c2d3-e4f5-4607-8899-aabbccddeeff")->string(), "A0B1C2D3-E4F5-4607-8899-AABBCCDDEEFF");
}

TEST(Uuid, RandomIsVersion4AndDistinct) {
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        const auto u = Uuid::random();
        // Index 14 opens the third group and holds the version; index 19 opens the fourth, where
        // the variant bits 10xx leave 8, 9, A or B.
        EXPECT_EQ(u.string()[14], '4');
        EXPECT_NE(std::string("89AB").find(u.string()[19]), std::string::npos);
        seen.insert(u.string());
    }
    EXPECT_EQ(seen.size(), 100u);
}

TEST(Base64, RoundTripsEveryPaddingLength) {
    // The explicit length 2 keeps the leading zero byte, which would otherwise end the string at
    // once.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\0\xff", 2), "AP8="}};
    for (const auto& [plain, encoded] : cases) {
        EXPECT_EQ(base64Encode(plain), encoded);
        EXPECT_EQ(base64Decode(encoded), dataFrom(plain)) << encoded;
    }
}

TEST(Base64, RefusesAnythingNotStrictlyPadded) {
    // "Zh==" has the right length and padding, but "h" is 100001 and leaves a set bit beyond the
    // one byte "f"; "Zg==" leaves zeros.
    for (const char* bad : {"Zg", "Zg=", "Zm9", "Z===", "Zg==Zg==", "Zm=v", "Zm9v\n", " Zm9v", "Zm9-", "Zh=="}) {
        EXPECT_FALSE(base64Decode(bad).has_value()) << bad;
    }
}

TEST(Date, ConvertsBetweenReferenceAndUnixTimeAndFormatsIso) {
    // 978307200 is 2001-01-01T00:00:00Z in Unix time, so this is one day and half a second past
    // the reference.
    const auto d = Date::fromUnix(978307200.0 + 86400.5);
    EXPECT_DOUBLE_EQ(d.sinceReference, 86400.5);
    EXPECT_EQ(d.iso8601(), "2001-01-02T00:00:00Z");
    EXPECT_EQ(d.iso8601(3), "2001-01-02T00:00:00.500Z");
    EXPECT_EQ(Date{0}.iso8601(), "2001-01-01T00:00:00Z");
    EXPECT_DOUBLE_EQ(Date{10}.since(Date{4}), 6);
    EXPECT_GT(Date::now().sinceReference, 8e8);  // after 2026
}

}  // namespace
}  // namespace zd
