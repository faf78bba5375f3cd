/*
 * Pins down which registries PairingRegistry accepts, which failure it reports first, and what
 * bytes it writes and reads. The validation table starts from a valid registry, breaks it with a
 * small edit and compares the failure case thrown, with nullopt standing for acceptance. The
 * encoding and loading tests share one fixed three-record registry: it is compared with a literal
 * JSON text, read back, and then damaged at the JSON level. Loading runs validation after
 * decoding, so a file can fail either as undecodable or under a specific rule.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "RegistryFixtures.hpp"
#include "Shared/Pairing/PairingRegistry.hpp"
#include "Tests/Shared/Expect.hpp"

namespace zd::shared {
namespace {

using testing::caseThrown;
using C = RegistryFailureCase;
using testing::deviceIDFor;
using testing::keyFor;
using testing::registryMacID;

const std::string thumbsUp = "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD";  // with a skin tone: one character
// Three emoji joined by two U+200D. It displays as one character, so a refusal cannot come from
// the length limit.
const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";

// Builds inputs at the length limits. Forty copies of thumbsUp are 320 bytes but 40 characters,
// which separates a limit on characters from one on bytes.
std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// A legacy record carries the Mac's own id, so validation accepts it only under registryMacID. Its
// key number is far from those of the generated records, so adding it does not trip the duplicate
// key rule. The two true values are legacy and confirmed, in that order.
PairedDevice legacyRecord() {
    return PairedDevice{registryMacID, keyFor(999), "升级前添加的 iPad", std::nullopt, Date::fromReference(690000000),
                        std::nullopt, true, true, std::nullopt, std::nullopt};
}
// Turns the exception from validate into a comparable value: the failure case, or nullopt when
// nothing is thrown.
std::optional<C> validation(const PairingRegistry& r) {
    return caseThrown<PairingRegistry::Failure>([&] { r.validate(); });
}

// Where a case breaks two rules, the expected value fixes which is checked first. Version and Mac
// id come before the record count, device ids are checked across the records before any key, and
// key, name and duplicate key are then checked record by record.
TEST(PairingRegistry, ValidationReportsTheFirstRuleInOrder) {
    using Edit = std::function<void(PairingRegistry&)>;
    struct Case {
        const char* what;
        // Count before the edit runs. An edit may add records, so "legacy and three iPads"
        // validates four.
        int records;
        Edit edit;
        std::optional<C> expected;
    };
    // Seventeen records pass only while one replaces another that is still present: index 16
    // replacing id 1 is accepted, but replacing the absent id 99 gives full. In a small registry a
    // missing target is no error, as the case with two records and id 9 shows.
    const std::vector<Case> cases{
        {"no records", 0, [](PairingRegistry&) {}, std::nullopt},
        {"legacy and three iPads", 3, [](PairingRegistry& r) { r.devices.insert(r.devices.begin(), legacyRecord()); }, std::nullopt},
        {"version 2", 2, [](PairingRegistry& r) { r.version = 2; }, C::invalid},
        {"version 2 beats a bad Mac id", 2, [](PairingRegistry& r) { r.version = 2; r.macID = "x"; }, C::invalid},
        {"upper-case Mac id", 2, [](PairingRegistry& r) { r.macID = "0123456789ABCDEF"; }, C::invalidMacID},
        {"18 records before any record is read", 18, [](PairingRegistry& r) { r.devices[0].key = Data(3); }, C::full},
        {"17 records, no pending replacement", 17, [](PairingRegistry&) {}, C::full},
        {"17 records, pending replacement with its target", 17,
         [](PairingRegistry& r) { r.devices[16].replaces = deviceIDFor(1); r.devices[16].confirmed = false; }, std::nullopt},
        {"17 records, pending replacement without target", 17,
         [](PairingRegistry& r) { r.devices[16].replaces = deviceIDFor(99); }, C::full},
        {"two pending replacements in two records", 2,
         [](PairingRegistry& r) {
             // Two records with replaces set are refused even though the registry is far from
             // full.
             r.devices[0].replaces = deviceIDFor(1);
             r.devices[1].replaces = deviceIDFor(7);
         },
         C::invalidReplaces},
        {"two pending beats 17 records", 17,
         [](PairingRegistry& r) {
             // Expecting invalidReplaces rather than full shows that the number of pending
             // replacements is judged before the size.
             r.devices[15].replaces = deviceIDFor(1);
             r.devices[16].replaces = deviceIDFor(2);
         },
         C::invalidReplaces},
        {"upper-case id in record 3 before a short key in record 1", 3,
         [](PairingRegistry& r) {
             // Keys are exactly 32 bytes; 31 here and 33 further down are both refused.
             r.devices[0].key = Data(31, 1);
             // Ids must be lower-case hex. The bad id sits in the last record, yet it is reported
             // ahead of the first record's key.
             r.devices[2].deviceID = "A000000000000003";
         },
         C::invalidDeviceID},
        {"short key", 2, [](PairingRegistry& r) { r.devices[1].key = Data(31, 1); }, C::invalidKey},
        {"40 character name", 1, [](PairingRegistry& r) { r.devices[0].name = std::string(40, 'n'); }, std::nullopt},
        {"41 character name", 1, [](PairingRegistry& r) { r.devices[0].name = std::string(41, 'n'); }, C::invalidName},
        {"name of one multi-scalar emoji", 1, [](PairingRegistry& r) { r.devices[0].name = thumbsUp; }, std::nullopt},
        {"name with a leading blank", 1, [](PairingRegistry& r) { r.devices[0].name = " iPad"; }, C::invalidName},
        {"empty model", 1, [](PairingRegistry& r) { r.devices[0].model = ""; }, C::invalidModel},
        {"blank model", 1, [](PairingRegistry& r) { r.devices[0].model = "  "; }, C::invalidModel},
        {"model with a trailing blank", 1, [](PairingRegistry& r) { r.devices[0].model = "iPad "; }, C::invalidModel},
        {"61 character model", 1, [](PairingRegistry& r) { r.devices[0].model = std::string(61, 'm'); }, C::invalidModel},
        {"key before name in one record", 1,
         [](PairingRegistry& r) {
             r.devices[0].name = "";
             r.devices[0].key = Data(33, 1);
         },
         C::invalidKey},
        {"second legacy record", 1,
         [](PairingRegistry& r) {
             // The two copies also share an id and a key, so invalidLegacy here means the legacy
             // rule runs before the duplicate checks.
             r.devices.push_back(legacyRecord());
             r.devices.push_back(legacyRecord());
         },
         C::invalidLegacy},
        {"legacy record under another id", 1,
         [](PairingRegistry& r) {
             r.devices.push_back(legacyRecord());
             r.devices.back().deviceID = deviceIDFor(50);
         },
         C::invalidLegacy},
        {"legacy record with replaces", 1,
         [](PairingRegistry& r) {
             r.devices.push_back(legacyRecord());
             r.devices.back().replaces = deviceIDFor(1);
         },
         C::invalidReplaces},
        {"iPad under the Mac's id", 1, [](PairingRegistry& r) { r.devices[0].deviceID = registryMacID; }, C::invalidDeviceID},
        {"replacement of the legacy record", 1,
         [](PairingRegistry& r) {
             // Inserting at the front moves the iPad to index 1, which is the record edited next.
             r.devices.insert(r.devices.begin(), legacyRecord());
             r.devices[1].replaces = registryMacID;
         },
         C::invalidReplaces},
        {"replaces a malformed id", 1, [](PairingRegistry& r) { r.devices[0].replaces = "xyz"; }, C::invalidReplaces},
        {"pending replacement without target", 2, [](PairingRegistry& r) { r.devices[1].replaces = deviceIDFor(9); }, std::nullopt},
        {"same id twice", 2, [](PairingRegistry& r) { r.devices[1].deviceID = deviceIDFor(1); }, C::duplicateDeviceID},
        {"four previous ids", 1,
         [](PairingRegistry& r) { r.devices[0].previousDeviceIDs = {{deviceIDFor(20), deviceIDFor(21), deviceIDFor(22), deviceIDFor(23)}}; }, std::nullopt},
        {"empty previous ids", 1, [](PairingRegistry& r) { r.devices[0].previousDeviceIDs = std::vector<std::string>{}; }, std::nullopt},
        {"five previous ids", 1,
         [](PairingRegistry& r) { r.devices[0].previousDeviceIDs = {{deviceIDFor(20), deviceIDFor(21), deviceIDFor(22), deviceIDFor(23), deviceIDFor(24)}}; },
         C::invalidDeviceID},
        {"malformed previous id", 1, [](PairingRegistry& r) { r.devices[0].previousDeviceIDs = {{"A000000000000020"}}; }, C::invalidDeviceID},
        {"own id as previous", 1, [](PairingRegistry& r) { r.devices[0].previousDeviceIDs = {{deviceIDFor(1)}}; }, C::invalidDeviceID},
        {"another record's id as previous", 2, [](PairingRegistry& r) { r.devices[0].previousDeviceIDs = {{deviceIDFor(2)}}; }, C::duplicateDeviceID},
        {"one previous id in two records", 2,
         [](PairingRegistry& r) {
             // Id 30 belongs to no current record. Previous ids must still be unique across
             // records, as well as distinct from current ids.
             r.devices[0].previousDeviceIDs = {{deviceIDFor(30)}};
             r.devices[1].previousDeviceIDs = {{deviceIDFor(30)}};
         },
         C::duplicateDeviceID},
        {"one key in two records", 2, [](PairingRegistry& r) { r.devices[1].key = keyFor(1); }, C::duplicateKey},
        {"records are read in order", 3,
         [](PairingRegistry& r) {
             // Index 1 repeats the key of index 0 and index 2 has an empty name. The earlier
             // record's failure wins, so duplicate keys are found during the pass over the records
             // and not after it.
             r.devices[1].key = keyFor(1);
             r.devices[2].name = "";
         },
         C::duplicateKey},
    };
    for (const auto& c : cases) {
        // A fresh registry for each case keeps one edit from leaking into the next.
        auto r = testing::registryWith(c.records);
        c.edit(r);
        // validate must judge the registry as it stands, without trimming or repairing it.
        const auto before = r;
        EXPECT_EQ(validation(r), c.expected) << c.what;
        EXPECT_EQ(r, before) << c.what;
    }
}

// Normalizing trims the ends first, then refuses what is empty, too long or holds control or
// format characters. Validation is stricter about stored values: " iPad" is refused there but "
// iPad Pro " is cleaned here.
TEST(PairingRegistry, NamesAndModelsFollowTheTrimSetAndGraphemeLimits) {
    struct Case {
        std::string text;
        // nullopt means the name is refused.
        std::optional<std::string> name;
    };
    const std::vector<Case> names{
        {"  iPad\n", "iPad"},
        {"\xE3\x80\x80iPad\xC2\x85", "iPad"},  // ideographic space, NEL
        {"\tiPad", std::nullopt},              // a tab is a control character, not trimmed
        {"iPad\t", std::nullopt},
        {"i\xE2\x80\x8BPad", std::nullopt},    // zero width space
        {family, std::nullopt},                // joined by ZWJ, a format character
        {repeat(thumbsUp, 40), repeat(thumbsUp, 40)},
        {repeat(thumbsUp, 41), std::nullopt},
        {repeat("名", 40), repeat("名", 40)},
        {"", std::nullopt},
        {" \n ", std::nullopt},
    };
    for (const auto& c : names) EXPECT_EQ(PairingRegistry::normalizedName(c.text), c.name) << c.text;

    // For a model nullopt means none given, and blank text counts as that. A bad model therefore
    // has to throw, unlike a bad name.
    EXPECT_EQ(PairingRegistry::normalizedModel(std::nullopt), std::nullopt);
    EXPECT_EQ(PairingRegistry::normalizedModel(std::string("   ")), std::nullopt);
    EXPECT_EQ(PairingRegistry::normalizedModel(std::string(" iPad Pro ")), "iPad Pro");
    EXPECT_EQ(PairingRegistry::normalizedModel(std::string(60, 'm')), std::string(60, 'm'));
    for (const std::string& bad : {std::string(61, 'm'), std::string("iPad\t11")}) {
        EXPECT_EQ(caseThrown<PairingRegistry::Failure>([&] { PairingRegistry::normalizedModel(bad); }), C::invalidModel);
    }
}

// Fixed values, so the encoded text can be written out by hand. Between them the records show each
// optional field both present and absent, and the third is an unconfirmed replacement of the
// second. The fractions .5 and .25 are exact in binary and survive the round trip unchanged.
PairingRegistry threeRecordRegistry() {
    PairingRegistry r(registryMacID);
    r.devices.push_back(PairedDevice{registryMacID, Data(32, 1), "升级前添加的 iPad", std::nullopt, Date::fromReference(700000000),
                                     std::nullopt, true, true, std::nullopt, std::nullopt});
    r.devices.push_back(PairedDevice{"1111111111111111", Data(32, 2), "Anna 的 iPad", "iPad Pro",
                                     Date::fromReference(700000100.5), Date::fromReference(700000200.25), false, true,
                                     std::nullopt, std::vector<std::string>{"2222222222222222"}});
    r.devices.push_back(PairedDevice{"3333333333333333", Data(32, 3), "iPad", std::nullopt, Date::fromReference(700000300),
                                     std::nullopt, false, false, "1111111111111111", std::nullopt});
    return r;
}

TEST(PairingRegistry, EncodesCompactSortedAndWithoutNulls) {
    const auto r = threeRecordRegistry();
    // Loading validates, so an invalid fixture would make the round trip below fail for the wrong
    // reason.
    ASSERT_EQ(validation(r), std::nullopt);
    // Object keys are in alphabetical order, whole dates keep their ".0", absent optionals are
    // left out, and Chinese text stays as raw UTF-8 instead of escapes.
    const std::string golden =
        R"({"devices":[)"
        R"({"addedAt":700000000.0,"confirmed":true,"deviceID":"0123456789abcdef",)"
        R"("key":"AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=","legacy":true,"name":"升级前添加的 iPad"},)"
        R"({"addedAt":700000100.5,"confirmed":true,"deviceID":"1111111111111111",)"
        R"("key":"AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=","lastSeenAt":700000200.25,"legacy":false,)"
        R"("model":"iPad Pro","name":"Anna 的 iPad","previousDeviceIDs":["2222222222222222"]},)"
        R"({"addedAt":700000300.0,"confirmed":false,"deviceID":"3333333333333333",)"
        R"("key":"AwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwM=","legacy":false,"name":"iPad",)"
        R"("replaces":"1111111111111111"}],)"
        R"("macID":"0123456789abcdef","version":1})";
    EXPECT_EQ(r.encoded(), golden);
    EXPECT_EQ(PairingRegistry::load(golden), r);

    // A date JSON cannot carry is refused, never written as 2001-01-01.
    auto undated = r;
    // Infinity has no JSON literal.
    undated.devices[1].lastSeenAt = Date{HUGE_VAL};
    EXPECT_THROW(undated.encoded(), EncodeError);
}

TEST(PairingRegistry, LoadingTreatsNullAsAbsentAndAnyDecodingFailureAsInvalid) {
    auto j = threeRecordRegistry().toJson();
    // The first record has none of these four fields, so explicit nulls must load as the same
    // registry.
    for (const char* key : {"model", "lastSeenAt", "replaces", "previousDeviceIDs"}) j["devices"][0][key] = nullptr;
    j["devices"][0]["future"] = "ignored";
    EXPECT_EQ(PairingRegistry::load(j.dump()), threeRecordRegistry());

    const auto loadCase = [](const std::string& text) {
        return caseThrown<PairingRegistry::Failure>([&] { PairingRegistry::load(text); });
    };
    auto noConfirmed = threeRecordRegistry().toJson();
    // A required field has no default: its value here was false, and leaving it out still fails.
    noConfirmed["devices"][2].erase("confirmed");
    EXPECT_EQ(loadCase(noConfirmed.dump()), C::invalid);
    auto badKey = threeRecordRegistry().toJson();
    badKey["devices"][1]["key"] = "AgIC";  // base64 of 3 bytes: decodes, then fails validation
    EXPECT_EQ(loadCase(badKey.dump()), C::invalidKey);
    // Without its padding this is not accepted as base64, so the failure is the general decoding
    // one and not invalidKey.
    badKey["devices"][1]["key"] = "AgI";
    EXPECT_EQ(loadCase(badKey.dump()), C::invalid);
    EXPECT_EQ(loadCase(""), C::invalid);
    // Well-formed JSON of the wrong shape fails like text that is not JSON.
    EXPECT_EQ(loadCase("[]"), C::invalid);
    EXPECT_EQ(loadCase(R"({"version":1,"macID":"0123456789abcdef","devices":[],"x":1})"), std::nullopt);
    // A fractional version must not be truncated to 1 and accepted.
    EXPECT_EQ(loadCase(R"({"version":1.5,"macID":"0123456789abcdef","devices":[]})"), C::invalid);
    EXPECT_EQ(loadCase(R"({"version":1,"macID":"0123456789abcdef","devices":[],"legacy":true})"), std::nullopt);
}

}  // namespace
}  // namespace zd::shared
