/*
 * Checks the fixed colours of the design: the soft palette, which depends on the scheme, and the
 * shell colours, which do not. Both go through one helper that compares a QColor component by
 * component. Expected values are written out as numbers and partly derived again from the packed
 * ink, so the two ways check each other.
 */
#include <gtest/gtest.h>

#include <QColor>
#include <QString>

#include <optional>
#include <tuple>
#include <vector>

#include "Design/OrvoEnvironment.hpp"
#include "Design/OrvoShellColor.hpp"

namespace zd {
namespace {

// QColor keeps 16 bits per component, so a value such as 0.89 comes back slightly off, by far less
// than the 1e-4 allowed. Alpha of 1.0 is exact and is compared exactly.
void expectComponents(const QColor& color, double r, double g, double b, const char* what) {
    EXPECT_NEAR(color.redF(), r, 1e-4) << what;
    EXPECT_NEAR(color.greenF(), g, 1e-4) << what;
    EXPECT_NEAR(color.blueF(), b, 1e-4) << what;
    EXPECT_EQ(color.alphaF(), 1.0f) << what;
    EXPECT_EQ(color.spec(), QColor::Rgb) << what;
}

TEST(OrvoSoftPalette, EveryComponentInBothSchemes) {
    using F = QColor (*)(int);
    struct Case {
        const char* name;
        F function;
        std::tuple<double, double, double> dark, light;
    };
    // The functions take the scheme as a plain int, so values outside the enum can reach them. The
    // loop below passes 7 and -1 and expects the light colours.
    const std::vector<Case> cases{
        {"background", &OrvoSoftPalette::background, {29 / 255.0, 37 / 255.0, 41 / 255.0}, {247 / 255.0, 246 / 255.0, 242 / 255.0}},
        {"surface", &OrvoSoftPalette::surface, {49 / 255.0, 60 / 255.0, 65 / 255.0}, {1.0, 254 / 255.0, 250 / 255.0}},
        {"ink", &OrvoSoftPalette::ink, {0.89, 0.94, 0.95}, {0.15, 0.24, 0.28}},
    };
    for (const auto& c : cases) {
        auto [dr, dg, db] = c.dark;
        auto [lr, lg, lb] = c.light;
        expectComponents(c.function(OrvoEnvironment::Dark), dr, dg, db, c.name);
        // The light scheme, and any scheme that is not dark.
        for (int scheme : {int(OrvoEnvironment::Light), 7, -1}) expectComponents(c.function(scheme), lr, lg, lb, c.name);
    }
    // Full red is stored exactly, so no tolerance is needed.
    EXPECT_EQ(OrvoSoftPalette::surface(OrvoEnvironment::Light).redF(), 1.0f);
}

TEST(OrvoSoftPalette, BlueIsTheBlueShellColourInEveryScheme) {
    expectComponents(OrvoSoftPalette::blue(), 57 / 255.0, 127 / 255.0, 187 / 255.0, "blue");
    EXPECT_EQ(OrvoSoftPalette::blue(), OrvoShellColor::blue.color());
    // Comparing addresses shows that each call returns a reference to the same object and not to a
    // new colour.
    EXPECT_EQ(&OrvoSoftPalette::blue(), &OrvoSoftPalette::blue());
}

TEST(OrvoShellColor, CasesInOrderWithTheirValues) {
    struct Row {
        OrvoShellColor color;
        const char16_t* raw;
        const char16_t* title;
        std::uint32_t ink, lightInk;
    };
    const std::vector<Row> rows{
        {OrvoShellColor::blue, u"blue", u"海盐蓝", 0x397FBB, 0xA9D5F0},
        {OrvoShellColor::green, u"green", u"青苹果", 0x548367, 0xB6D7BE},
        {OrvoShellColor::orange, u"orange", u"蜜橘", 0xC78148, 0xF2CAA6},
    };
    // Must stop the test on a mismatch, because the loop uses the index of rows to read allCases.
    ASSERT_EQ(OrvoShellColor::allCases.size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        const auto& row = rows[i];
        EXPECT_EQ(OrvoShellColor(OrvoShellColor::allCases[i]), row.color);
        EXPECT_EQ(row.color.rawValue(), QString::fromUtf16(row.raw));
        EXPECT_EQ(row.color.id(), row.color.rawValue());
        EXPECT_EQ(row.color.title(), QString::fromUtf16(row.title));
        EXPECT_EQ(row.color.ink(), row.ink);
        EXPECT_EQ(row.color.lightInk(), row.lightInk);
        // Unpacks 0xRRGGBB: for green, 0x548367 gives 0x54 = 84, 0x83 = 131 and 0x67 = 103. The
        // colour comes from ink and not from lightInk.
        expectComponents(row.color.color(), (row.ink >> 16) / 255.0, ((row.ink >> 8) & 0xFF) / 255.0,
                         (row.ink & 0xFF) / 255.0, "color");
    }
    // The same components as plain decimals, so a mistake in the unpacking above could not pass
    // unseen.
    expectComponents(OrvoShellColor::green.color(), 84 / 255.0, 131 / 255.0, 103 / 255.0, "green");
    expectComponents(OrvoShellColor::orange.color(), 199 / 255.0, 129 / 255.0, 72 / 255.0, "orange");
}

TEST(OrvoShellColor, RawValuesParseExactly) {
    EXPECT_EQ(OrvoShellColor::fromRawValue(u"green"), OrvoShellColor::green);
    EXPECT_EQ(OrvoShellColor::fromRawValue(u"orange"), OrvoShellColor::orange);
    // Parsing neither trims nor folds case, and a display title such as "蜜橘" is not a raw value.
    for (const char16_t* raw : {u"Green", u" green", u"green ", u"", u"BLUE", u"蜜橘"}) {
        EXPECT_EQ(OrvoShellColor::fromRawValue(raw), std::nullopt) << QString::fromUtf16(raw).toStdString();
    }
}

}  // namespace
}  // namespace zd
