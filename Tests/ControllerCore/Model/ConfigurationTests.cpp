/*
 * Pins down when a Configuration counts as valid and how it survives a trip through JSON. The
 * validity cases alter copies of a shared real configuration, while most of the JSON cases start
 * from a default-constructed one, which is a demo and so valid without a device. Decoding is
 * strict about required keys and value types but tolerates absent optionals and unknown keys.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ControllerCore/Model/Configuration.hpp"
#include "Tests/Fixtures/Configurations.hpp"

namespace zd::core {
namespace {

const auto real = testing::realConfiguration;

TEST(Configuration, DefaultsAreADemoConfiguration) {
    const Configuration c;
    EXPECT_TRUE(c.demo);
    EXPECT_EQ(c.aspectWidth, 4);
    EXPECT_EQ(c.aspectHeight, 3);
    EXPECT_FALSE(c.restoreOnWake);
    EXPECT_EQ(c.maintainConnection, std::nullopt);
    EXPECT_TRUE(c.usesSpareDisplay());
    EXPECT_FALSE(c.setupComplete);
    EXPECT_TRUE(c.isValid());  // although no device is chosen
}

TEST(Configuration, ValidityOfARealConfiguration) {
    EXPECT_TRUE(real().isValid());
    // The device ID may be in lower case but needs its hyphens, a name of two spaces passes where
    // an empty one fails, and the display ID must match exactly, including case. The last row
    // shows that demo switches these checks off: an empty ID and a zero width still pass.
    const std::vector<std::pair<std::function<void(Configuration&)>, bool>> cases{
        {[](Configuration& c) { c.deviceID = "a0b1c2d3-e4f5-4607-8899-aabbccddeeff"; }, true},
        {[](Configuration& c) { c.deviceName = "  "; }, true},
        {[](Configuration& c) { c.aspectWidth = 3, c.aspectHeight = 2; }, true},
        {[](Configuration& c) { c.deviceID = ""; }, false},
        {[](Configuration& c) { c.deviceID = "A0B1C2D3E4F546078899AABBCCDDEEFF"; }, false},
        {[](Configuration& c) { c.deviceName = ""; }, false},
        {[](Configuration& c) { c.virtualDisplayID = "builtin "; }, false},
        {[](Configuration& c) { c.virtualDisplayID = "Builtin"; }, false},
        {[](Configuration& c) { c.virtualDisplayID = ""; }, false},
        {[](Configuration& c) { c.aspectWidth = 5, c.aspectHeight = 1; }, false},
        {[](Configuration& c) { c.aspectWidth = 0; }, false},
        {[](Configuration& c) { c.demo = true, c.deviceID = "", c.aspectWidth = 0; }, true},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // A fresh copy for each row keeps one row's change from deciding the result of the next.
        auto c = real();
        cases[i].first(c);
        EXPECT_EQ(c.isValid(), cases[i].second) << i;
    }
}

TEST(Configuration, JsonLeavesOutAbsentOptionalsAndNeedsEveryOtherKey) {
    auto c = real();
    c.spareDisplayEnabled = false;
    c.setupComplete = true;
    const Json j = c.toJson();
    // Comparing the whole object also proves that the unset maintainConnection gets no key, not
    // even a null one.
    EXPECT_EQ(j, json::parse(R"({"demo":false,"deviceID":"A0B1C2D3-E4F5-4607-8899-AABBCCDDEEFF",
        "deviceName":"书房的 iPad","virtualDisplayID":"builtin","aspectWidth":4,"aspectHeight":3,
        "restoreOnWake":false,"spareDisplayEnabled":false,"setupComplete":true})"));
    EXPECT_EQ(Configuration::fromJson(j), c);
    EXPECT_FALSE(Configuration().toJson().contains("spareDisplayEnabled"));

    // Both optionals missing or null: absent, so the spare display is used and the connection not kept.
    Json loose = Configuration().toJson();
    loose["maintainConnection"] = nullptr;
    const auto decoded = Configuration::fromJson(loose);
    EXPECT_EQ(decoded.maintainConnection, std::nullopt);
    EXPECT_TRUE(decoded.usesSpareDisplay());
    EXPECT_EQ(decoded, Configuration());

    for (const char* key : {"demo", "deviceID", "deviceName", "virtualDisplayID", "aspectWidth", "aspectHeight",
                            "restoreOnWake", "setupComplete"}) {
        // One key goes at a time, so a throw shows that this key has no fallback to its default.
        Json missing = Configuration().toJson();
        missing.erase(key);
        EXPECT_THROW(Configuration::fromJson(missing), DecodeError) << key;
    }
    for (const char* bad :
         {R"({"aspectWidth":4.5})", R"({"aspectWidth":"4"})", R"({"demo":1})", R"({"maintainConnection":"yes"})"}) {
        Json j2 = Configuration().toJson();
        // Overwrites a single key of a valid object, leaving the value's type as the sole reason
        // to refuse: 4.5 is not rounded, "4" is not parsed and 1 is not taken as true.
        j2.update(json::parse(bad));
        EXPECT_THROW(Configuration::fromJson(j2), DecodeError) << bad;
    }
    Json extra = Configuration().toJson();
    extra["future"] = 1;
    EXPECT_EQ(Configuration::fromJson(extra), Configuration());
}

TEST(Configuration, EqualityTellsAbsentFromFalse) {
    auto a = Configuration(), b = Configuration();
    b.maintainConnection = false;
    EXPECT_NE(a, b);
    a.maintainConnection = false;
    EXPECT_EQ(a, b);
}

}  // namespace
}  // namespace zd::core
