/*
 * Checks the two decisions made around redeeming a pairing ticket. The preflight compares the
 * ticket's Mac with the catalogue and the record to be replaced, then either lets the pairing
 * proceed, with the existing record if there is one, or blocks it with a reason. The request step
 * then decides whether to name an earlier registration and prove the right to replace it.
 */
#include <gtest/gtest.h>

#include "MacCatalogFixture.hpp"
#include "Shared/Companion/PerIPadRedemption.hpp"
#include "Shared/Trust/DeviceProof.hpp"
#include "Tests/Shared/Expect.hpp"

namespace zd::shared::testing {
namespace {

using namespace PerIPadRedemption;

// Records are numbered from 1 to count, so a ticket number within that range means an already
// known Mac and a higher one means a new Mac.
MacCatalog catalogOfCount(int count) {
    MacCatalog catalog;
    for (int n = 1; n <= count; ++n) catalog.add(knownMac(n));
    return catalog;
}

TEST(PerIPadRedemption, PreflightDecisions) {
    struct Case {
        const char* what;
        int macs;
        int ticketMac;
        // The id of the record the user chose to replace; an empty string counts as no choice.
        std::optional<std::string> replacing;
        Preflight expected;
    };
    // A full catalogue stops only a new Mac with no replacement: 13 is blocked after 12 records,
    // but goes ahead when record 3 is to make way. A known Mac adds no record, so 5 proceeds even
    // when full. Choosing record 3 for a ticket from Mac 2 is a conflict, because Mac 2 already
    // has its own record.
    const std::vector<Case> cases = {
        {"new Mac, room left", 11, 12, std::nullopt, Proceed{}},
        {"new Mac, catalogue full", 12, 13, std::nullopt, Blocked{BlockReason::catalogFull}},
        {"empty replacement id is none", 12, 13, "", Blocked{BlockReason::catalogFull}},
        {"known Mac in a full catalogue", 12, 5, std::nullopt, Proceed{knownMac(5)}},
        {"replacement of a full catalogue, new Mac", 12, 13, pairingID(3), Proceed{}},
        {"replacement names the ticket's own record", 12, 3, pairingID(3), Proceed{knownMac(3)}},
        {"ticket's Mac under another record", 4, 2, pairingID(3), Blocked{BlockReason::replacementConflict}},
        {"replacement of an unknown record, new Mac", 2, 7, pairingID(9), Proceed{}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(preflight(catalogOfCount(c.macs), pairingID(c.ticketMac), c.replacing), c.expected) << c.what;
}

TEST(PerIPadRedemption, BlockTexts) {
    EXPECT_EQ(message(BlockReason::catalogFull), "已保存 12 台 Mac，请先移除不再使用的设备。");
    EXPECT_EQ(message(BlockReason::replacementConflict),
              "这台 Mac 已经在设备列表中（另一条记录），本次替换未开始。请核对后重新选择要替换的旧记录，或保留现有记录后再确认。");
}

// The prefix is 15 characters, so n must be a single digit to give a 16-character id; 4 gives
// d000000000000004.
KnownMac perDeviceMac(int n) {
    auto mac = knownMac(n);
    mac.deviceID = "d00000000000000" + std::to_string(n);
    return mac;
}

TEST(PerIPadRedemption, RequestReplacesOnlyTheEarlierRegistrationWithThisMac) {
    const Data exporter(32, 0x5a);
    const auto mac = perDeviceMac(4);

    // No replacement was chosen, yet the known record has a device id, so its registration is
    // named and proved. The proof depends on both the pairing key and the exporter.
    auto replacing = makeRequest(std::nullopt, mac, "  我的 iPad ", "iPad Pro", exporter);
    EXPECT_EQ(replacing.name(), "我的 iPad");
    EXPECT_EQ(replacing.model(), "iPad Pro");
    EXPECT_EQ(replacing.replacesDeviceID(), mac.deviceID);
    EXPECT_EQ(replacing.replacementProof(), DeviceProof::makeReplacementProof(mac.pairing.key, exporter));
    EXPECT_EQ(makeRequest(pairingID(4), mac, "iPad", std::nullopt, exporter).replacesDeviceID(), mac.deviceID);

    auto legacy = knownMac(4);
    auto emptyID = knownMac(4);
    emptyID.deviceID = "";
    // The baseline has no model, replaced device or proof, so equality with it shows that all
    // three stayed unset.
    const PairingRedemptionRequest plain("iPad");
    EXPECT_EQ(makeRequest(std::nullopt, std::nullopt, "iPad", std::nullopt, exporter), plain);
    EXPECT_EQ(makeRequest(std::nullopt, legacy, "iPad", std::nullopt, exporter), plain);
    EXPECT_EQ(makeRequest(std::nullopt, emptyID, "iPad", std::nullopt, exporter), plain);
    // The chosen record 5 is not the one passed in, Mac 4, so that Mac's registration must not be
    // claimed as replaced.
    EXPECT_EQ(makeRequest(pairingID(5), mac, "iPad", std::nullopt, exporter), plain);
    // A model made only of blanks counts as none and is not an error.
    EXPECT_EQ(makeRequest(std::nullopt, legacy, "iPad", "   ", exporter), plain);
}

TEST(PerIPadRedemption, RequestFailuresPassThrough) {
    using F = PairingRedemptionRequest::Failure;
    const auto mac = perDeviceMac(4);
    // The exporter must be exactly 32 bytes when a proof is made; one byte less or more is
    // refused.
    EXPECT_EQ(caseThrown<F>([&] { makeRequest(std::nullopt, mac, "iPad", std::nullopt, Data(31, 1)); }),
              RedemptionFailureCase::invalidReplacementProof);
    EXPECT_EQ(caseThrown<F>([&] { makeRequest(std::nullopt, mac, "iPad", std::nullopt, Data(33, 1)); }),
              RedemptionFailureCase::invalidReplacementProof);
    // No proof is needed without a registration to replace.
    EXPECT_EQ(caseThrown<F>([&] { makeRequest(std::nullopt, knownMac(4), "iPad", std::nullopt, Data(31, 1)); }),
              std::nullopt);
    // The name is trimmed before it is checked, so a lone blank ends up empty and is refused.
    EXPECT_EQ(caseThrown<F>([&] { makeRequest(std::nullopt, mac, " ", std::nullopt, Data(32, 1)); }),
              RedemptionFailureCase::invalidName);
    EXPECT_EQ(caseThrown<F>([&] { makeRequest(std::nullopt, std::nullopt, "iPad", "a\tb", Data(32, 1)); }),
              RedemptionFailureCase::invalidModel);
    // An upper-case device id is passed on and refused by the request, not treated as if no
    // registration existed.
    auto badID = knownMac(4);
    badID.deviceID = "D000000000000004";
    EXPECT_EQ(caseThrown<F>([&] { makeRequest(std::nullopt, badID, "iPad", std::nullopt, Data(32, 1)); }),
              RedemptionFailureCase::invalidReplacesDeviceID);
}

}  // namespace
}  // namespace zd::shared::testing
