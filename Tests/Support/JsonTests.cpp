/*
 * Fixes the contract of the strict JSON layer: which values req() and opt() accept, what put()
 * writes, and which path an error carries. Color and Inner stand for the two ways a type joins in,
 * by a table of raw strings and by its own fromJson() and toJson(). Most refusals are checked
 * through errorPath(), so a test fails when the path is wrong even if the error itself is right.
 * Parsing is covered too, with its own refusal of repeated keys.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <vector>

#include "Support/Json.hpp"

namespace zd {
namespace {

enum class Color { red, green };

}  // namespace

// Has to stand in the namespace that encloses json, which is why the unnamed namespace closes
// before it and opens again after it.
template <>
struct json::EnumRaw<Color> {
    // Reading matches these strings exactly, so "Red" is refused, and writing looks up the same
    // pairs.
    static constexpr std::array table{std::pair{Color::red, std::string_view("red")},
                                      std::pair{Color::green, std::string_view("green")}};
};

namespace {

struct Inner {
    int n = 0;
    static Inner fromJson(const Json& j) { return Inner{json::req<int>(j, "n")}; }
    Json toJson() const { return Json{{"n", n}}; }
};

// Returns a marker when nothing was thrown, because an empty path is a real answer: it means the
// outermost value itself was wrong.
std::string errorPath(const std::function<void()>& f) {
    try {
        f();
    } catch (const DecodeError& e) {
        return e.path();
    }
    return "<no error>";
}

TEST(Json, RequiredKeysRefuseMissingNullAndWrongType) {
    const auto j = json::parse(R"({"s":"x","n":null,"b":1,"i":2.5,"c":"Red"})");
    EXPECT_EQ(errorPath([&] { json::req<std::string>(j, "missing"); }), "missing");
    EXPECT_EQ(errorPath([&] { json::req<std::string>(j, "n"); }), "n");
    EXPECT_EQ(errorPath([&] { json::req<bool>(j, "b"); }), "b");  // 1 is not a boolean
    EXPECT_EQ(errorPath([&] { json::req<int>(j, "i"); }), "i");   // not integral
    EXPECT_EQ(errorPath([&] { json::req<Color>(j, "c"); }), "c"); // raw values are exact
    EXPECT_EQ(errorPath([&] { json::req<int>(j, "s"); }), "s");
    EXPECT_EQ(json::req<std::string>(j, "s"), "x");
}

// Only absence is forgiven: a key that is there with the wrong type, such as the number 3 for a
// string, fails as it does for a required key.
TEST(Json, OptionalKeysTreatMissingAndNullAsAbsentButRefuseWrongType) {
    const auto j = json::parse(R"({"n":null,"b":true,"s":3})");
    EXPECT_FALSE(json::opt<bool>(j, "missing").has_value());
    EXPECT_FALSE(json::opt<bool>(j, "n").has_value());
    EXPECT_EQ(json::opt<bool>(j, "b"), true);
    EXPECT_EQ(errorPath([&] { json::opt<std::string>(j, "s"); }), "s");
}

TEST(Json, IntegersMustBeIntegralAndInRange) {
    struct Case {
        const char* text;
        bool ok;
    };
    // A number counts as integral by its value, not its spelling, so 4.0 passes. The two ten-digit
    // cases lie one step outside the 32-bit range on either side, and 1e300 shows that the range
    // is checked before a conversion that could not hold it.
    for (const auto& c : std::vector<Case>{{"4", true},
                                           {"4.0", true},
                                           {"-1", true},
                                           {"4.5", false},
                                           {"2147483648", false},
                                           {"-2147483649", false},
                                           {"1e300", false},
                                           {"true", false},
                                           {"\"4\"", false}}) {
        const auto j = json::parse(std::string("{\"v\":") + c.text + "}");
        bool ok = true;
        try {
            json::req<int>(j, "v");
        } catch (const DecodeError&) {
            ok = false;
        }
        EXPECT_EQ(ok, c.ok) << c.text;
    }
    // A narrower type brings its own range: 255 is the last value taken, and -1 must not wrap
    // round to it.
    EXPECT_THROW(json::req<std::uint8_t>(json::parse(R"({"v":-1})"), "v"), DecodeError);
    EXPECT_THROW(json::req<std::uint8_t>(json::parse(R"({"v":256})"), "v"), DecodeError);
    EXPECT_EQ(json::req<std::uint8_t>(json::parse(R"({"v":255})"), "v"), 255);
}

TEST(Json, NestedErrorsNameTheWholePath) {
    const auto j = json::parse(R"({"items":[{"n":1},{"m":2}],"inner":{"n":"x"}})");
    // The index counts from zero and the inner key is appended: the second element has m but no n.
    EXPECT_EQ(errorPath([&] { json::req<std::vector<Inner>>(j, "items"); }), "items[1].n");
    EXPECT_EQ(errorPath([&] { json::req<Inner>(j, "inner"); }), "inner.n");
    // Here the container is an array, so there is no key to blame and the path stays empty.
    EXPECT_EQ(errorPath([&] { json::req<Inner>(json::parse("[]"), "x"); }), "");
}

TEST(Json, WritingLeavesAbsentOptionalsOutAndKeepsKeysSorted) {
    Json o = Json::object();
    json::put(o, "b", std::optional<int>{});
    // A false that is present is written, unlike the empty optional above it.
    json::put(o, "z", std::optional<bool>{false});
    json::put(o, "a", Color::green);
    json::put(o, "d", Date{12.5});
    json::put(o, "u", *Uuid::parse("a0b1c2d3-e4f5-4607-8899-aabbccddeeff"));
    json::put(o, "data", dataFrom("hi"));
    EXPECT_FALSE(o.contains("b"));
    // The keys come out sorted whatever the order of the calls, the UUID in capitals, and the two
    // bytes of "hi" as padded base64.
    EXPECT_EQ(json::dumpCompact(o),
              R"({"a":"green","d":12.5,"data":"aGk=","u":"A0B1C2D3-E4F5-4607-8899-AABBCCDDEEFF","z":false})");
}

TEST(Json, NonFiniteNumbersAreRefusedWhereverTheyAreWrittenInsteadOfAStandIn) {
    Json o = Json::object();
    json::put(o, "q", 2.5);
    json::put(o, "d", Date{-1});
    json::put(o, "absent", std::optional<double>{});
    const std::string written = R"({"d":-1.0,"q":2.5})";
    EXPECT_EQ(json::dumpCompact(o), written);
    for (double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
        // Six ways to write the same bad number, each with the path its error must carry. Elements
        // of lists and maps are named inside their field, and a bare value has an empty path.
        const struct {
            const char* path;
            std::function<void()> write;
        } ways[] = {
            {"q", [&] { json::put(o, "q", bad); }},
            {"d", [&] { json::put(o, "d", Date{bad}); }},
            {"o", [&] { json::put(o, "o", std::optional<double>{bad}); }},
            {"list[1]", [&] { json::put(o, "list", std::vector<double>{1, bad}); }},
            {"dates.b", [&] { json::put(o, "dates", std::map<std::string, Date>{{"a", Date{1}}, {"b", Date{bad}}}); }},
            {"", [&] { o = json::encode(bad); }},
        };
        for (const auto& way : ways) {
            try {
                way.write();
                // Reached only when the write went through, which fails the test without stopping
                // the other ways.
                ADD_FAILURE() << "written: " << way.path;
            } catch (const EncodeError& e) {
                EXPECT_EQ(e.path(), way.path);
            }
        }
    }
    // After all the refused writes the object is unchanged: q and d keep their old values and no
    // half-written list or map was left behind.
    EXPECT_EQ(json::dumpCompact(o), written);
}

TEST(Json, InvalidUtf8IsReplacedWhenWriting) {
    Json o = {{"s", std::string("ok\xff")}};
    // The stray byte 0xFF becomes U+FFFD, which is EF BF BD in UTF-8. Reading is stricter: the
    // next test has the parser refuse the same byte.
    EXPECT_EQ(json::dumpCompact(o), "{\"s\":\"ok\xEF\xBF\xBD\"}");
    EXPECT_NE(json::dumpPretty(o).find("\n  \"s\""), std::string::npos);
}

TEST(Json, ParseErrorsAreDecodeErrors) {
    // Empty text, two broken objects, a cut-off literal, text after the end of the document, and a
    // string that is not UTF-8.
    for (const char* bad : {"", "{", "{\"a\":}", "nul", "{\"a\":1}x", "\"\xff\""}) {
        EXPECT_THROW(json::parse(bad), DecodeError) << bad;
    }
}

TEST(Json, AnObjectThatNamesAKeyTwiceIsRefusedAtAnyDepth) {
    struct Case {
        const char* text;
        const char* key;
    };
    for (const auto& c : {Case{R"({"command":"status","id":1,"command":"sleep"})", "command"},
                          Case{R"({"a":{"b":1,"b":1}})", "b"}, Case{R"({"a":[{"x":1},{"y":2,"y":3}]})", "y"},
                          Case{R"([{"k":1,"k":{}}])", "k"}}) {
        SCOPED_TRACE(c.text);
        try {
            (void)json::parse(c.text);
            ADD_FAILURE() << "taken";
        } catch (const DecodeError& e) {
            // The path is the repeated key alone, even when it lies inside an array or another
            // object.
            EXPECT_EQ(e.path(), c.key);
        }
    }
    // The same key in sibling or nested objects is no duplicate.
    const auto j = json::parse(R"({"a":{"a":1},"b":[{"a":2},{"a":3}],"c":{"d":{"a":4}}})");
    EXPECT_EQ(j["c"]["d"]["a"], 4);
    EXPECT_EQ(j["b"][1]["a"], 3);
}

TEST(Json, DataAndUuidFieldsAreStrict) {
    EXPECT_THROW(json::req<Data>(json::parse(R"({"d":"aGk"})"), "d"), DecodeError);
    EXPECT_THROW(json::req<Uuid>(json::parse(R"({"u":"not-a-uuid"})"), "u"), DecodeError);
    // A date may be written as a whole number, although it is stored with fractions.
    EXPECT_EQ(json::req<Date>(json::parse(R"({"d":3})"), "d"), Date{3});
}

}  // namespace
}  // namespace zd
