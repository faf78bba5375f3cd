/*
 * Checks how paired-device records become display text, badges, banners and an exchange mode. Row,
 * banner, empty-message and time calls go through a presenter instance that carries a current
 * instant, a locale and a time zone; ordering, badges, exchange mode and the removal and
 * revocation wording are static calls. A small helper builds a plain confirmed record, and each
 * test then changes the fields it needs. The tests share nothing but constants, so they can run in
 * any order.
 */
#include <gtest/gtest.h>

#include "Shared/Handoff/PairingRegistryPresentation.hpp"

namespace zd::shared {
namespace {

using Presentation = PairingRegistryPresentation;
using Summary = Presentation::DeviceSummary;
using State = Presentation::RegistryState;
using B = PairedDeviceBadge;

// 2026-03-05 06:07:30 UTC.
const Date instant = Date::fromUnix(1772690850);
// Asia/Shanghai is UTC+8, so the instant above reads 14:07 on the same day here; the expected row
// texts below depend on that.
const Presentation shanghai{instant, "zh_CN", "Asia/Shanghai"};

// Leaves model, last sighting, replacement and earlier identifiers at their defaults, so a test
// that wants one of them must set it itself.
Summary summary(std::string id, Date added, bool legacy = false) {
    Summary s;
    s.deviceID = std::move(id);
    // Reads s.deviceID because id has already been moved from. An identifier starting with "bb"
    // yields the name "iPad bb", which the expected row relies on.
    s.name = "iPad " + s.deviceID.substr(0, 2);
    s.addedAt = added;
    s.legacy = legacy;
    s.confirmed = true;
    return s;
}

// Order is non-legacy records first, then newest addition first, then ascending identifier for
// equal dates.
TEST(PairedDevicePresentation, RowsInDisplayOrderWithTheirTexts) {
    auto seen = summary("bbbbbbbbbbbbbbbb", instant.adding(-86400));
    seen.lastSeenAt = instant;
    seen.model = "iPad Pro";
    seen.previousDeviceIDs = {"1111111111111111"};
    // Added later than all the others yet expected last: being legacy outweighs the date.
    const auto legacyNewest = summary("ffffffffffffffff", instant.adding(10), true);
    const auto tieLow = summary("aaaaaaaaaaaaaaaa", instant.adding(-3600));
    const auto tieHigh = summary("cccccccccccccccc", instant.adding(-3600));
    const auto newest = summary("dddddddddddddddd", instant);

    // tieHigh is passed ahead of tieLow on purpose. A stable sort on the date alone would keep
    // "cccc" before "aaaa", so the identifier tie-break is really exercised.
    const auto rows = shanghai.rows({seen, legacyNewest, tieHigh, newest, tieLow}, State::of(State::Case::ready),
                                    std::nullopt, false);
    std::vector<std::string> order;
    for (const auto& r : rows) order.push_back(r.deviceID);
    // The extra parentheses keep the commas inside the braces from being taken as macro argument
    // separators.
    EXPECT_EQ(order, (std::vector<std::string>{"dddddddddddddddd", "aaaaaaaaaaaaaaaa", "cccccccccccccccc",
                                               "bbbbbbbbbbbbbbbb", "ffffffffffffffff"}));

    // Added 86400 seconds before the instant, so 14:07 on the 5th becomes 14:07 on the 4th. The
    // badge list is empty because the record is confirmed, not legacy and not active.
    const PairedDeviceRow expected{
        "bbbbbbbbbbbbbbbb",          "iPad bb", "iPad Pro",          "添加于 2026-03-04 14:07",
        "最近连接 2026-03-05 14:07", {},        {"1111111111111111"}};
    EXPECT_EQ(rows[3], expected);
    EXPECT_EQ(rows[3].id(), "bbbbbbbbbbbbbbbb");
    // The newest record never had lastSeenAt set, so a fixed phrase replaces the time.
    EXPECT_EQ(rows[0].lastSeenText, "尚未连接");
    EXPECT_EQ(rows[4].badges, std::vector<B>{B::legacy});
    // The same instant in another zone.
    const Presentation newYork{instant, "zh_CN", "America/New_York"};
    // The empty state does not discard devices that are passed in: one record still gives one row.
    // New York is at UTC-5 on this date, hence 01:07.
    EXPECT_EQ(newYork.rows({seen}, State::of(State::Case::empty), std::nullopt, false)[0].lastSeenText,
              "最近连接 2026-03-05 01:07");

    // As a sort comparator this has to be a strict ordering: true one way, false the other way,
    // and false for a record against itself.
    EXPECT_TRUE(Presentation::displayOrder(tieLow, tieHigh));
    EXPECT_FALSE(Presentation::displayOrder(tieHigh, tieLow));
    EXPECT_FALSE(Presentation::displayOrder(tieLow, tieLow));
    EXPECT_FALSE(Presentation::displayOrder(legacyNewest, tieLow));
}

// The in-use badge needs the active identifier and the legacy flag to agree with the record.
// Badges come out in a fixed order: in use, legacy, unconfirmed, replacing.
TEST(PairedDevicePresentation, BadgesTable) {
    const std::string id = "0123456789abcdef";
    auto plain = summary(id, instant);
    auto legacy = summary("legacyidentity00", instant, true);
    auto replacing = summary(id, instant);
    replacing.confirmed = false;
    replacing.replaces = "1111111111111111";
    // The active identifier sits second in the list of earlier ones, so a match must search the
    // whole list and not just its first entry.
    auto renamed = summary("fedcba9876543210", instant);
    renamed.previousDeviceIDs = {"2222222222222222", id};
    // An empty string has to count as no replacement, the same as an unset value.
    auto emptyReplaces = summary(id, instant);
    emptyReplaces.replaces = "";
    struct Case {
        std::string what;
        Summary device;
        std::optional<std::string> active;
        bool activeLegacy;
        std::vector<B> badges;
    };
    // A legacy record matches through the flag alone: it is in use with no active identifier, but
    // not when its own identifier is active and the flag is false. A non-legacy record is the
    // reverse, so a matching identifier does not help while the flag is true.
    const std::vector<Case> cases{
        {"active by id", plain, id, false, {B::inUse}},
        {"another active", plain, std::string("ffffffffffffffff"), false, {}},
        {"empty active id", plain, std::string(""), false, {}},
        {"legacy active, same id", plain, id, true, {}},
        {"legacy record, legacy active", legacy, std::nullopt, true, {B::inUse, B::legacy}},
        {"legacy record, device active", legacy, std::string("legacyidentity00"), false, {B::legacy}},
        {"previous identifier", renamed, id, false, {B::inUse}},
        {"unconfirmed replacement", replacing, std::nullopt, false, {B::unconfirmed, B::replacing}},
        {"empty replaces", emptyReplaces, std::nullopt, false, {}},
        {"everything",
         [&] {
             auto s = replacing;
             s.legacy = true;
             return s;
         }(),
         std::nullopt,
         true,
         {B::inUse, B::legacy, B::unconfirmed, B::replacing}},
    };
    // The case name is streamed so that a failure tells which row of the table broke.
    for (const auto& c : cases) EXPECT_EQ(Presentation::badges(c.device, c.active, c.activeLegacy), c.badges) << c.what;

    std::vector<std::string> titles;
    for (auto b : allPairedDeviceBadges) titles.emplace_back(title(b));
    EXPECT_EQ(titles, (std::vector<std::string>{"正在使用", "升级前添加", "未确认", "替换中"}));
    // The raw value is the displayed title itself, so rewording a title also changes what parses.
    // The enumerator name is not accepted.
    EXPECT_EQ(json::fromRaw<PairedDeviceBadge>("替换中"), B::replacing);
    EXPECT_EQ(json::fromRaw<PairedDeviceBadge>("replacing"), std::nullopt);
}

// Ready and empty allow per-device exchange without a banner, unreadable or lost registries block
// it and offer recovery, and absent ones fall back to legacy exchange with an informative banner.
TEST(PairedDevicePresentation, BannerEmptyMessageAndExchangeModePerState) {
    using C = State::Case;
    using A = PairedDeviceBanner::Action;
    const std::vector<Summary> three{summary("aaaaaaaaaaaaaaaa", instant), summary("bbbbbbbbbbbbbbbb", instant),
                                     summary("cccccccccccccccc", instant)};
    // Every blocked state carries this one reason, while the banner explains the particular cause.
    const std::string blocked(Presentation::registryUnavailableText);
    struct Case {
        State state;
        std::optional<PairedDeviceBanner> banner;
        PairingExchangeMode mode;
    };
    // The text given here is appended to the banner after a full-width colon, but does not reach
    // the exchange mode's reason.
    const State unavailable = State::unavailable("登记表损坏");
    const std::vector<Case> cases{
        {State::of(C::ready), std::nullopt, PairingExchangeMode::perDevice()},
        {State::of(C::empty), std::nullopt, PairingExchangeMode::perDevice()},
        {unavailable, PairedDeviceBanner{"无法读取已配对 iPad 列表：登记表损坏", A::recover},
         PairingExchangeMode::blocked(blocked)},
        {State::of(C::macMismatch), PairedDeviceBanner{"已配对 iPad 列表属于另一台 Mac 的配对。", A::recover},
         PairingExchangeMode::blocked(blocked)},
        {State::of(C::lost), PairedDeviceBanner{"已配对 iPad 列表丢失。", A::recover},
         PairingExchangeMode::blocked(blocked)},
        {State::of(C::absent), PairedDeviceBanner{std::string(Presentation::updateWirelessText), std::nullopt},
         PairingExchangeMode::legacy()},
        {State::of(C::directoryMissing),
         PairedDeviceBanner{std::string(Presentation::updateWirelessText), std::nullopt},
         PairingExchangeMode::legacy()},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        EXPECT_EQ(shanghai.banner(c.state, false), c.banner) << i;
        EXPECT_EQ(Presentation::exchangeMode(c.state), c.mode) << i;
        const bool usableState = c.state.kind == C::ready || c.state.kind == C::empty;
        // Outside ready and empty the three devices must be hidden, so a list is not shown beside
        // a banner saying it cannot be read.
        EXPECT_EQ(shanghai.rows(three, c.state, std::nullopt, false).size(), usableState ? 3u : 0u) << i;
        // No devices in an unusable state gives no message either, since "none paired yet" would
        // be a false claim there.
        EXPECT_EQ(shanghai.emptyMessage({}, c.state),
                  usableState ? std::optional<std::string>("还没有已配对的 iPad") : std::nullopt)
            << i;
        EXPECT_EQ(shanghai.emptyMessage(three, c.state), std::nullopt) << i;
    }
    // With the second argument false the update banner only informs; passing true attaches the
    // update action.
    const auto informOnly = shanghai.banner(State::of(C::absent), false);
    EXPECT_FALSE(informOnly->offersUpdate());
    EXPECT_FALSE(informOnly->offersRecovery());
    const auto update = shanghai.banner(State::of(C::directoryMissing), true);
    EXPECT_EQ(update->action, A::updateWireless);
    EXPECT_TRUE(update->offersUpdate());
    // The flag has no effect on a state that needs recovery, nor does it create a banner for a
    // ready one.
    EXPECT_TRUE(shanghai.banner(State::of(C::lost), true)->offersRecovery());
    EXPECT_EQ(shanghai.banner(State::of(C::ready), true), std::nullopt);
    // Equality covers the reason too, so the table above also checks the blocked text and not
    // merely the kind.
    EXPECT_NE(PairingExchangeMode::blocked("a"), PairingExchangeMode::blocked("b"));
    EXPECT_EQ(PairingExchangeMode::blocked(blocked).reason(), blocked);
}

TEST(PairedDevicePresentation, TimeTextInTheGivenZoneOnTheGregorianCalendar) {
    struct Case {
        std::string locale, zone, text;
    };
    // One instant, 06:07 UTC, seen from several zones: UTC-8 lands on the previous day at 22:07,
    // UTC+9 gives 15:07.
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
    // One second after the previous case. Together they show that 23:59:59 is cut to 23:59, not
    // rounded up, and that midnight is 00:00 rather than 24:00.
    EXPECT_EQ((Presentation{Date{}, "en_US", "UTC"}.timeText(Date::fromUnix(1767225600))), "2026-01-01 00:00");
}

// The first flag picks the legacy or the ordinary base text, and an in-use device adds a second
// sentence. A given reason replaces that standard sentence.
TEST(PairedDevicePresentation, RemovalTexts) {
    const std::optional<std::string> none;
    const std::string blocked(Presentation::setupWizardInUseRemovalText);
    const std::string base(Presentation::removalConfirmationText);
    const std::string legacyBase(Presentation::legacyRemovalConfirmationText);
    const std::string inUse(Presentation::inUseRemovalConfirmationText);
    // The reason is ignored because the device is not in use.
    EXPECT_EQ(Presentation::removalConfirmation(false, false, blocked), base);
    EXPECT_EQ(Presentation::removalConfirmation(true, false, none), legacyBase);
    EXPECT_EQ(Presentation::removalConfirmation(false, true, none), base + inUse);
    EXPECT_EQ(Presentation::removalConfirmation(false, true, std::string("")), base + inUse);
    // Only a truly empty string counts as missing. A single space is kept as the reason, so
    // callers get no trimming.
    EXPECT_EQ(Presentation::removalConfirmation(false, true, std::string(" ")), base + " ");
    EXPECT_EQ(Presentation::removalConfirmation(true, true, blocked), legacyBase + blocked);
    // Spells out the joined text, so a change to either constant or to the spacing between them
    // shows up here.
    EXPECT_EQ(Presentation::removalConfirmation(false, true, none),
              "移除后这台 iPad 需要重新扫码才能连接，其他 iPad 不受影响。这台 iPad "
              "正在使用；若能确认它持有当前连接，移除后会同时释放这台 Mac 的占用。");

    const std::string notice(Presentation::removalNoticeText);
    EXPECT_EQ(Presentation::removalNotice(false, none, none), notice);
    EXPECT_EQ(Presentation::removalNotice(true, none, none), std::string(Presentation::legacyRemovalNoticeText));
    // When both a block reason and a failure are present, the reason wins and the failure is not
    // mentioned.
    EXPECT_EQ(Presentation::removalNotice(false, blocked, std::string("失败")), notice + blocked);
    // An empty reason falls through to the failure, which gets a fixed prefix; an empty failure
    // adds nothing.
    EXPECT_EQ(Presentation::removalNotice(false, std::string(""), std::string("失败")),
              "已移除这台 iPad；其他 iPad 不受影响。自动释放未完成：失败");
    EXPECT_EQ(Presentation::removalNotice(true, none, std::string("")),
              std::string(Presentation::legacyRemovalNoticeText));
}

TEST(PairedDevicePresentation, RevocationTexts) {
    const std::optional<std::string> none;
    const std::string base(Presentation::wirelessRevocationConfirmationText);
    // The reason matters only when the first argument is true.
    EXPECT_EQ(Presentation::wirelessRevocationConfirmation(false, std::string("x")), base);
    EXPECT_EQ(Presentation::wirelessRevocationConfirmation(true, std::string("x")), base + "x");
    EXPECT_EQ(Presentation::wirelessRevocationConfirmation(true, none),
              base + std::string(Presentation::inUseWirelessRevocationConfirmationText));

    const std::string notice(Presentation::wirelessRevocationNoticeText);
    // With the flag false the notice is the shorter sentence, and both the reason and the failure
    // are dropped.
    EXPECT_EQ(Presentation::wirelessRevocationNotice(false, std::string("x"), std::string("失败")),
              "已移除所有 iPad 并停止无线服务。");
    // Same precedence as for a single device: reason first, then failure, then the bare notice.
    EXPECT_EQ(Presentation::wirelessRevocationNotice(true, std::string("x"), std::string("失败")), notice + "x");
    EXPECT_EQ(Presentation::wirelessRevocationNotice(true, none, std::string("失败")), notice + "自动释放未完成：失败");
    EXPECT_EQ(Presentation::wirelessRevocationNotice(true, std::string(""), std::string("")),
              "已移除所有 iPad 并停止无线服务，正在使用的 iPad 已断开。");
}

}  // namespace
}  // namespace zd::shared
