/*
 * Pins down which saved Mac records and catalogues are accepted, how both travel as JSON, and what
 * each failure tells the user. Reading and validating are separate gates. A missing or mistyped
 * field makes fromJson throw DecodeError, while a well-typed value that breaks a rule, such as a
 * thirteenth Mac, decodes and is refused later by validate(). The tests start from a good fixture
 * record or catalogue and alter one thing at a time, so a failing row points at a single rule.
 */
#include <gtest/gtest.h>

#include "MacCatalogFixture.hpp"
#include "Tests/Shared/Expect.hpp"

namespace zd::shared {
namespace {

using namespace testing;

// Written in upper case because that is the form toJson gives back; a lower-case scope is accepted
// on input too.
constexpr const char* kScope = "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9";
constexpr const char* kTargetID = "6F1C2B3A-4D5E-4F60-8A7B-9C0D1E2F3A4B";

// Here n counts copies of s, not bytes: a three-byte character repeated 100 times gives 300 bytes.
// The name and username rows depend on that difference.
std::string repeatView(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

TEST(KnownMac, ValidityRules) {
    // The first row changes nothing and acts as the control for the others. Names are limited to
    // 100 visible characters, so 100 copies of e plus a combining accent pass although they hold
    // 200 code points. Usernames are limited by UTF-8 bytes instead: 21 three-byte characters make
    // 63 and pass, 64 ASCII letters fail. The username with a NUL is built with an explicit
    // length, since a plain literal would end at the NUL.
    const std::vector<std::tuple<const char*, std::function<void(KnownMac&)>, bool>> cases{
        {"as built", [](KnownMac&) {}, true},
        {"device id", [](KnownMac& m) { m.deviceID = "abcdef0123456789"; }, true},
        {"device id is the pairing id", [](KnownMac& m) { m.deviceID = m.pairing.id; }, false},
        {"device id upper case", [](KnownMac& m) { m.deviceID = "ABCDEF0123456789"; }, false},
        {"device id 15", [](KnownMac& m) { m.deviceID = "abcdef012345678"; }, false},
        {"device id 17", [](KnownMac& m) { m.deviceID = "abcdef01234567890"; }, false},
        {"pairing id upper case", [](KnownMac& m) { m.pairing.id = "000000000000000A"; }, false},
        {"key 31 bytes", [](KnownMac& m) { m.pairing.key = keyBytes(1, 31); }, false},
        {"no trust", [](KnownMac& m) { m.startupTrust.reset(); }, true},
        {"trust with a tab", [](KnownMac& m) { m.startupTrust->hostKeys[0][11] = '\t'; }, false},
        {"trust with four keys", [](KnownMac& m) { m.startupTrust->hostKeys.assign(4, hostKey(1)); }, false},
        {"target", [](KnownMac& m) { m.sidecarTarget = SidecarTarget{kTargetID, "iPad"}; }, true},
        {"target without name", [](KnownMac& m) { m.sidecarTarget = SidecarTarget{kTargetID, ""}; }, false},
        {"name 100", [](KnownMac& m) { m.name = repeatView("苹", 100); }, true},
        {"name 101", [](KnownMac& m) { m.name = repeatView("苹", 101); }, false},
        {"name 100 clusters", [](KnownMac& m) { m.name = repeatView("e\u0301", 100); }, true},
        {"empty name", [](KnownMac& m) { m.name = ""; }, false},
        {"username 63 bytes", [](KnownMac& m) { m.username = repeatView("用", 21); }, true},
        {"username 64 bytes", [](KnownMac& m) { m.username = std::string(64, 'u'); }, false},
        {"empty username", [](KnownMac& m) { m.username = ""; }, true},
        {"username with NUL", [](KnownMac& m) { m.username = std::string("us\0er", 5); }, false},
        {"empty host", [](KnownMac& m) { m.host = ""; }, true},
        {"host with a blank", [](KnownMac& m) { m.host = "my mac.local"; }, false},
        {"host a web address", [](KnownMac& m) { m.host = "http://mac.local"; }, false},
        {"IPv6 host", [](KnownMac& m) { m.host = "fe80::1"; }, true},
    };
    // Every row gets its own fresh record, so a change made by one lambda cannot leak into the
    // next row.
    for (const auto& [what, change, valid] : cases) {
        KnownMac m = knownMac(1);
        change(m);
        EXPECT_EQ(m.valid(), valid) << what;
    }
    // The scope is set through the JSON form here, and a malformed one still decodes: it is
    // valid() that turns the record down, not the reader.
    EXPECT_TRUE(decodedWith(knownMac(1), {{"credentialScopeID", "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9"}}).valid());
    EXPECT_FALSE(decodedWith(knownMac(1), {{"credentialScopeID", "not-a-uuid"}}).valid());
}

TEST(KnownMac, DerivedIdentities) {
    // Without a device id the TLS identity falls back to the pairing id. Setting one moves only
    // the TLS identity; id() stays on the pairing id, so catalogue lookups and selections keep
    // working.
    KnownMac m = knownMac(7);
    EXPECT_EQ(m.id(), pairingID(7));
    EXPECT_EQ(m.tlsIdentity(), pairingID(7));
    m.deviceID = "abcdef0123456789";
    EXPECT_EQ(m.id(), pairingID(7));
    EXPECT_EQ(m.tlsIdentity(), "abcdef0123456789");
    // One expectation covers three optionals and fails if any of them is set on a plain record.
    EXPECT_FALSE(m.offlineSwitchVersion || m.sidecarTarget || m.credentialScopeID());
}

TEST(KnownMac, JsonForm) {
    KnownMac m = knownMac(1);
    // Clearing the trust lets the key list below show that unset optionals are left out of the
    // JSON altogether, not written as null.
    m.startupTrust.reset();
    Json j = m.toJson();
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"host", "lastUSB", "name", "pairing", "username"}));
    EXPECT_EQ(j["pairing"], Json::parse(R"({"id":"0000000000000001","key":"AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE="})"));

    // Every field survives a round trip.
    KnownMac full = decodedWith(knownMac(2), {{"credentialScopeID", kScope}});
    // The optional fields are filled in so that equality after the round trip also covers the ones
    // a plain record would omit.
    full.deviceID = "abcdef0123456789";
    full.offlineSwitchVersion = 1;
    full.sidecarTarget = SidecarTarget{kTargetID, "iPad"};
    full.lastUSB = true;
    EXPECT_EQ(KnownMac::fromJson(full.toJson()), full);
    EXPECT_EQ(full.toJson()["credentialScopeID"], kScope);

    // Null optionals are absent; unknown keys are ignored.
    Json nulls = m.toJson();
    // The comparison with m works because its trust was cleared above; a null must read back as
    // the same unset state.
    nulls["deviceID"] = nullptr;
    nulls["startupTrust"] = nullptr;
    nulls["somethingNew"] = 3;
    EXPECT_EQ(KnownMac::fromJson(nulls), m);
}

TEST(MacCatalog, DocumentWithBrokenMacIsUnreadable) {
    // The unbroken catalogue has to survive a round trip first. Otherwise the refusals below could
    // come from the starting document and not from the edit.
    const MacCatalog c = catalogOf({knownMac(1), knownMac(2)}, pairingID(1));
    EXPECT_EQ(MacCatalog::fromJson(c.toJson()), c);
    // Each edit damages one field. Some hit the first Mac and some the second, which shows that
    // one unreadable record fails the whole document and is not silently dropped from the list. An
    // optional field must still have the right type when it is present, as the numeric selectedID
    // shows.
    const std::vector<std::pair<const char*, std::function<void(Json&)>>> breaks{
        {"no lastUSB", [](Json& j) { j["macs"][1].erase("lastUSB"); }},
        {"lastUSB a string", [](Json& j) { j["macs"][1]["lastUSB"] = "true"; }},
        {"no name", [](Json& j) { j["macs"][0].erase("name"); }},
        {"host null", [](Json& j) { j["macs"][0]["host"] = nullptr; }},
        {"key not base64", [](Json& j) { j["macs"][0]["pairing"]["key"] = "A"; }},
        {"version 1.5", [](Json& j) { j["version"] = 1.5; }},
        {"no macs", [](Json& j) { j.erase("macs"); }},
        {"selected a number", [](Json& j) { j["selectedID"] = 1; }},
        {"offline version a string", [](Json& j) { j["macs"][0]["offlineSwitchVersion"] = "1"; }},
        {"target without id", [](Json& j) { j["macs"][0]["sidecarTarget"] = {{"name", "iPad"}}; }},
    };
    for (const auto& [what, change] : breaks) {
        // Rebuilt from the catalogue for every row, so the edits never pile up.
        Json j = c.toJson();
        change(j);
        EXPECT_THROW(MacCatalog::fromJson(j), DecodeError) << what;
    }
}

TEST(MacCatalog, ValidateRefusals) {
    const KnownMac scoped = decodedWith(knownMac(1), {{"credentialScopeID", kScope}});
    // Builds the full catalogue as JSON, so the same document can be extended by one record and
    // still reach validate() through the reader.
    const auto twelve = [] {
        Json j = {{"version", 1}, {"macs", Json::array()}};
        for (int n = 1; n <= 12; ++n) j["macs"].push_back(knownMac(n).toJson());
        return j;
    };
    // One record over the limit. Reading it must succeed, because the refusal expected below comes
    // from validate().
    Json thirteen = twelve();
    thirteen["macs"].push_back(knownMac(13).toJson());
    // Differs from the first Mac in its other fixture values and shares only the pairing id, so a
    // duplicate is judged by id and not by whole-record equality.
    KnownMac twin = knownMac(9);
    twin.pairing.id = pairingID(1);

    // The catalogOf arguments are the Macs, the selected id, the owner id and the version.
    // Versions 1 and 2 are accepted, but a record with a credential scope needs version 2. A
    // selected or owner id must name a Mac in the list.
    const std::vector<std::tuple<const char*, MacCatalog, bool>> cases{
        {"empty v1", MacCatalog(), true},
        {"empty v2", catalogOf({}, {}, {}, 2), true},
        {"empty v0", catalogOf({}, {}, {}, 0), false},
        {"empty v3", catalogOf({}, {}, {}, 3), false},
        {"v1 with a scope", catalogOf({scoped}), false},
        {"v2 with a scope", catalogOf({scoped}, {}, {}, 2), true},
        {"twelve", MacCatalog::fromJson(twelve()), true},
        {"thirteen", MacCatalog::fromJson(thirteen), false},
        {"an invalid Mac", catalogOf({knownMac(1), decodedWith(knownMac(2), {{"name", ""}})}), false},
        {"duplicate ids", catalogOf({knownMac(1), twin}), false},
        {"selected and owner", catalogOf({knownMac(1), knownMac(2)}, pairingID(2), pairingID(1)), true},
        {"dangling selection", catalogOf({knownMac(1)}, pairingID(2)), false},
        {"dangling owner", catalogOf({knownMac(1)}, pairingID(1), pairingID(3)), false},
    };
    for (const auto& [what, catalog, valid] : cases) {
        // caseThrown yields nullopt when nothing is thrown, so one comparison covers both
        // outcomes. Every refusal here carries the same case, invalid.
        const auto thrown = caseThrown<MacCatalog::Failure>([&] { catalog.validate(); });
        EXPECT_EQ(thrown, valid ? std::nullopt : std::optional(MacCatalogFailureCase::invalid)) << what;
    }
}

TEST(MacCatalog, LegacyMigrationAndLookups) {
    // Having no earlier record is not an error: migration gives the same empty version 1 catalogue
    // as the default constructor.
    const MacCatalog empty = MacCatalog::legacy(std::nullopt);
    EXPECT_EQ(empty, MacCatalog());
    EXPECT_EQ(empty.version(), 1);
    EXPECT_TRUE(empty.macs().empty());
    EXPECT_FALSE(empty.selectedID() || empty.ownerID() || empty.selected() || empty.owner());
    EXPECT_EQ(encoded(empty), R"({"macs":[],"version":1})");

    // A single earlier Mac becomes both the selected one and the owner.
    const MacCatalog one = MacCatalog::legacy(knownMac(4));
    EXPECT_EQ(one.version(), 1);
    EXPECT_EQ(one.macs(), std::vector{knownMac(4)});
    EXPECT_EQ(one.selectedID(), pairingID(4));
    EXPECT_EQ(one.ownerID(), pairingID(4));
    EXPECT_EQ(one.selected(), knownMac(4));
    EXPECT_EQ(one.owner(), knownMac(4));
    EXPECT_EQ(one.mac(pairingID(4)), knownMac(4));
    EXPECT_FALSE(one.mac(pairingID(5)));
    // The trailing blank shows that lookup compares ids exactly, without trimming.
    EXPECT_FALSE(one.mac("0000000000000004 "));
    // An unvalidated catalogue can hold a selection that names no Mac; selected() then returns
    // nothing.
    EXPECT_FALSE(catalogOf({knownMac(1)}, pairingID(2)).selected());
}

TEST(MacCatalog, FailureTexts) {
    // Texts are compared in full. The one for a full catalogue spells out 12, the same limit that
    // validate() enforces, so the two have to change together.
    const std::vector<std::pair<MacCatalogFailureCase, const char*>> texts{
        {MacCatalogFailureCase::invalid, "设备记录无法读取，请解锁 iPad 后重试。已有配对未被覆盖。"},
        {MacCatalogFailureCase::full, "已保存 12 台 Mac，请先移除不再使用的设备。"},
        {MacCatalogFailureCase::missing, "这台 Mac 的配对已不在设备列表中，请重新选择。"},
        {MacCatalogFailureCase::releaseRequired, "请先让上次连接的 Mac 释放 iPad，再切换或移除它。"},
        {MacCatalogFailureCase::identityChanged,
         "这台 Mac 的身份已变化（配对密钥或主机身份不同）。请核对设备后明确确认替换；原有配对和记录保持不变。"},
        {MacCatalogFailureCase::unchangedIdentity,
         "这仍是同一配对身份，无需替换。请重新生成配对码并使用普通确认配对，原记录保持。"},
        {MacCatalogFailureCase::stale, "连接状态已变化，请重新选择目标 Mac。"},
        {MacCatalogFailureCase::offlineUnsupported, "旧 Mac 尚未确认支持离线切换。请先更新并连接一次旧 Mac；两台配对仍保留。"},
    };
    for (const auto& [c, text] : texts) {
        EXPECT_STREQ(MacCatalog::Failure(c).what(), text);
        EXPECT_EQ(MacCatalog::Failure(c), c);
    }
}

}  // namespace
}  // namespace zd::shared
