/*
 * Checks the texts shown for paired devices: the time an iPad was seen or added as a fixed-format
 * string, and the confirmation and notice sentences for removing one iPad or all of them. The
 * sentence tests combine flags and optional texts to pin which text wins when several are given.
 * Some expectations are built from the class's own constants, others are spelled out in full so
 * that a change of wording shows up.
 */
#include <gtest/gtest.h>

#include "Shared/PairingRegistryPresentation.hpp"

namespace zd::shared {
namespace {

using Presentation = PairingRegistryPresentation;

// One instant is read in several zones. Shanghai is eight hours ahead, so 06:07 becomes 14:07; Los
// Angeles is eight behind, so the date falls back to March 4. The instant's 30 seconds are cut
// off, not rounded up to 06:08.
TEST(PairedDevicePresentation, TimeTextInTheGivenZoneOnTheGregorianCalendar) {
    // 2026-03-05 06:07:30 UTC.
    const Date instant = Date::fromUnix(1772690850);
    struct Case {
        std::string locale, zone, text;
    };
    // The Thai and Japanese entries guard the year: the Buddhist calendar would give 2569 and the
    // Japanese one an era year.
    const std::vector<Case> cases{
        {"zh_CN", "Asia/Shanghai", "2026-03-05 14:07"},
        {"zh_CN", "America/New_York", "2026-03-05 01:07"},
        {"en_US", "America/Los_Angeles", "2026-03-04 22:07"},
        {"en_US", "UTC", "2026-03-05 06:07"},
        // Locales with other calendars still count Gregorian years.
        {"th_TH", "Asia/Bangkok", "2026-03-05 13:07"},
        {"ja_JP@calendar=japanese", "Asia/Tokyo", "2026-03-05 15:07"},
        {"zh-Hans-CN", "Asia/Shanghai", "2026-03-05 14:07"},
    };
    for (const auto& c : cases)
        EXPECT_EQ((Presentation{Date{}, c.locale, c.zone}.timeText(instant)), c.text) << c.locale;
    // 24-hour clock, leading zeros, no seconds.
    EXPECT_EQ((Presentation{Date{}, "en_US", "UTC"}.timeText(Date::fromUnix(1767225599))), "2025-12-31 23:59");
    // One second after the line above, midnight reads 00:00 of the new day, not 24:00.
    EXPECT_EQ((Presentation{Date{}, "en_US", "UTC"}.timeText(Date::fromUnix(1767225600))), "2026-01-01 00:00");
}

TEST(PairedDevicePresentation, RemovalTexts) {
    const std::optional<std::string> none;
    const std::string blocked(Presentation::setupWizardInUseRemovalText);
    const std::string base(Presentation::removalConfirmationText);
    const std::string legacyBase(Presentation::legacyRemovalConfirmationText);
    const std::string inUse(Presentation::inUseRemovalConfirmationText);
    // The arguments are legacy, in use and an optional text for the in-use part. While the second
    // flag is false the text is ignored, even when given.
    EXPECT_EQ(Presentation::removalConfirmation(false, false, blocked), base);
    EXPECT_EQ(Presentation::removalConfirmation(true, false, none), legacyBase);
    EXPECT_EQ(Presentation::removalConfirmation(false, true, none), base + inUse);
    // An empty text counts as none and the default follows; a single space, in the next line, is
    // not empty and is appended untrimmed.
    EXPECT_EQ(Presentation::removalConfirmation(false, true, std::string("")), base + inUse);
    EXPECT_EQ(Presentation::removalConfirmation(false, true, std::string(" ")), base + " ");
    EXPECT_EQ(Presentation::removalConfirmation(true, true, blocked), legacyBase + blocked);
    EXPECT_EQ(Presentation::removalConfirmation(false, true, none),
              "移除后这台 iPad 需要重新扫码才能连接，其他 iPad 不受影响。这台 iPad "
              "正在使用；若能确认它持有当前连接，移除后会同时释放这台 Mac 的占用。");

    const std::string notice(Presentation::removalNoticeText);
    EXPECT_EQ(Presentation::removalNotice(false, none, none), notice);
    EXPECT_EQ(Presentation::removalNotice(true, none, none), std::string(Presentation::legacyRemovalNoticeText));
    // The second argument wins over the failure text, which is then left out altogether.
    EXPECT_EQ(Presentation::removalNotice(false, blocked, std::string("失败")), notice + blocked);
    // An empty second argument gives way to the failure text, which gets its own lead-in. If that
    // is empty too, no lead-in is left dangling, as the last case shows.
    EXPECT_EQ(Presentation::removalNotice(false, std::string(""), std::string("失败")),
              "已移除这台 iPad；其他 iPad 不受影响。自动释放未完成：失败");
    EXPECT_EQ(Presentation::removalNotice(true, none, std::string("")),
              std::string(Presentation::legacyRemovalNoticeText));
}

TEST(PairedDevicePresentation, RevocationTexts) {
    const std::optional<std::string> none;
    const std::string base(Presentation::wirelessRevocationConfirmationText);
    EXPECT_EQ(Presentation::wirelessRevocationConfirmation(false, std::string("x")), base);
    EXPECT_EQ(Presentation::wirelessRevocationConfirmation(true, std::string("x")), base + "x");
    EXPECT_EQ(Presentation::wirelessRevocationConfirmation(true, none),
              base + std::string(Presentation::inUseWirelessRevocationConfirmationText));

    const std::string notice(Presentation::wirelessRevocationNoticeText);
    // With the flag false both optional texts are ignored.
    EXPECT_EQ(Presentation::wirelessRevocationNotice(false, std::string("x"), std::string("失败")),
              "已移除所有 iPad 并停止无线服务。");
    EXPECT_EQ(Presentation::wirelessRevocationNotice(true, std::string("x"), std::string("失败")), notice + "x");
    EXPECT_EQ(Presentation::wirelessRevocationNotice(true, none, std::string("失败")), notice + "自动释放未完成：失败");
    // Two empty texts count as none, and the sentence then says that the iPad in use was
    // disconnected.
    EXPECT_EQ(Presentation::wirelessRevocationNotice(true, std::string(""), std::string("")),
              "已移除所有 iPad 并停止无线服务，正在使用的 iPad 已断开。");
}

}  // namespace
}  // namespace zd::shared
