/*
 * Checks how a device proof is built, parsed and verified, without a connection. Proofs are made
 * over a fixed exporter and then parsed or verified as they are, or after one thing about them has
 * been changed. The tests pin the byte layout, the refusal of malformed input, and the rule that a
 * proof is good for one key, one exporter and a registry that validates.
 */
#include <gtest/gtest.h>

#include <string>

#include "Shared/Trust/DeviceProof.hpp"
#include "Tests/Shared/Pairing/RegistryFixtures.hpp"

namespace zd::shared {
namespace {

using testing::deviceIDFor;
using testing::keyFor;
using testing::registryWith;

// Takes the place of a connection's exporter; making and verifying must use the same 32 bytes for
// a proof to hold.
const Data exporter(32, 0x5A);

// Copies the characters as bytes, without a terminating zero.
Data proofBytes(std::string_view text) {
    return Data(text.begin(), text.end());
}

// The message has 53 bytes: magic at 0 to 3, version at 4, ID at 5 to 20 and code at 21 to 52.
TEST(DeviceProof, MakeLaysOutMagicVersionIDAndCodeAndParsesBack) {
    const auto message = DeviceProof::make(deviceIDFor(3), keyFor(3), exporter);
    ASSERT_TRUE(message);
    ASSERT_EQ(message->size(), DeviceProof::messageLength);
    EXPECT_EQ(Data(message->begin(), message->begin() + 5), (Data{'O', 'V', 'D', 'P', 1}));
    EXPECT_EQ(std::string(message->begin() + 5, message->begin() + 21), deviceIDFor(3));

    const auto parsed = DeviceProof::parse(*message);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->deviceID, deviceIDFor(3));
    EXPECT_EQ(parsed->authenticator, Data(message->begin() + 21, message->end()));
    // Another key or another exporter gives another code.
    EXPECT_NE(*DeviceProof::make(deviceIDFor(3), keyFor(4), exporter), *message);
    EXPECT_NE(*DeviceProof::make(deviceIDFor(3), keyFor(3), Data(32, 1)), *message);
}

TEST(DeviceProof, MakeRefusesBadInputs) {
    // Sixteen characters, but with an upper-case digit. The next ID is lower-case and one
    // character short.
    EXPECT_FALSE(DeviceProof::make("A000000000000001", keyFor(1), exporter));
    EXPECT_FALSE(DeviceProof::make("a00000000000001", keyFor(1), exporter));
    // The key and the exporter must both be exactly 32 bytes; one more or one less gives no proof.
    EXPECT_FALSE(DeviceProof::make(deviceIDFor(1), Data(31, 1), exporter));
    EXPECT_FALSE(DeviceProof::make(deviceIDFor(1), keyFor(1), Data(33, 1)));
    EXPECT_FALSE(DeviceProof::make(deviceIDFor(1), keyFor(1), Data(31, 1)));
}

TEST(DeviceProof, ParseRefusesMalformedMessages) {
    // Each case below departs from this message in one respect, so a refusal can be traced to it.
    const Data good = *DeviceProof::make(deviceIDFor(1), keyFor(1), exporter);
    struct Case {
        const char* what;
        Data message;
    };
    // Works on a copy. Offsets 0 and 3 are the ends of the magic, 4 is the version, and 5 and 20
    // are the first and last characters of the ID.
    auto edited = [&](std::size_t at, std::uint8_t value) {
        Data m = good;
        m[at] = value;
        return m;
    };
    Data longer = good;
    longer.push_back(0);
    const Case cases[] = {
        {"52 proofBytes", Data(good.begin(), good.end() - 1)},
        {"54 proofBytes", longer},
        {"empty", Data{}},
        {"version 2", edited(4, 2)},
        {"version 0", edited(4, 0)},
        {"first magic byte", edited(0, 'o')},
        {"last magic byte", edited(3, 'Q')},
        {"upper-case hex in the ID", edited(5, 'A')},
        {"a space in the ID", edited(12, ' ')},
        {"a byte of 0x80 in the ID", edited(20, 0x80)},
        {"a byte of 0xFF in the ID", edited(6, 0xFF)},
        {"a NUL in the ID", edited(9, 0)},
    };
    for (const auto& c : cases) EXPECT_FALSE(DeviceProof::parse(c.message)) << c.what;
}

// Tells from the first bytes whether a proof may be arriving. Too few bytes still count if they
// fit the magic so far, but none at all do not. A longer input is judged by its start, and an RFB
// greeting already differs at its first byte.
TEST(DeviceProof, LooksLikeProofPrefix) {
    const Data proof = *DeviceProof::make(deviceIDFor(1), keyFor(1), exporter);
    EXPECT_FALSE(DeviceProof::looksLikeProofPrefix(Data{}));
    EXPECT_TRUE(DeviceProof::looksLikeProofPrefix(proofBytes("O")));
    EXPECT_TRUE(DeviceProof::looksLikeProofPrefix(proofBytes("OVD")));
    EXPECT_TRUE(DeviceProof::looksLikeProofPrefix(proofBytes("OVDP")));
    EXPECT_FALSE(DeviceProof::looksLikeProofPrefix(proofBytes("OVDQ")));
    EXPECT_FALSE(DeviceProof::looksLikeProofPrefix(proofBytes("RFB 003.008\n")));
    EXPECT_TRUE(DeviceProof::looksLikeProofPrefix(proof));
}

// Verifying returns the ID of the matching record, or nothing. The failing cases change the
// exporter, the key, the ID or the code in turn.
TEST(DeviceProof, VerifyAdmitsOnlyTheRecordWhoseKeyMadeTheProof) {
    const auto registry = registryWith(3);
    const auto proof = *DeviceProof::make(deviceIDFor(2), keyFor(2), exporter);
    EXPECT_EQ(DeviceProof::verify(proof, exporter, registry), deviceIDFor(2));

    // Over another connection's exporter, with another record's key, for an unknown ID.
    EXPECT_FALSE(
        DeviceProof::verify(*DeviceProof::make(deviceIDFor(2), keyFor(2), Data(32, 0x5B)), exporter, registry));
    EXPECT_FALSE(DeviceProof::verify(*DeviceProof::make(deviceIDFor(2), keyFor(1), exporter), exporter, registry));
    EXPECT_FALSE(DeviceProof::verify(*DeviceProof::make(deviceIDFor(9), keyFor(9), exporter), exporter, registry));
    // One flipped bit of the code.
    Data flipped = proof;
    // Changes the lowest bit of the last byte, so the message still parses and the code alone is
    // wrong.
    flipped.back() ^= 1;
    EXPECT_FALSE(DeviceProof::verify(flipped, exporter, registry));
    // A correct proof with an exporter that is not 32 proofBytes.
    const Data shortExporter(exporter.begin(), exporter.end() - 1);
    EXPECT_FALSE(DeviceProof::verify(*DeviceProof::make(deviceIDFor(2), keyFor(2), exporter), shortExporter, registry));
    // Cut to 52 proofBytes.
    EXPECT_FALSE(DeviceProof::verify(Data(proof.begin(), proof.end() - 1), exporter, registry));
}

TEST(DeviceProof, VerifyRefusesLegacyRecordsAndInvalidRegistries) {
    auto registry = registryWith(2);
    // The legacy record's key and identity are the shared pairing's: never a device proof.
    registry.devices.push_back(PairedDevice{testing::registryMacID, keyFor(77), "升级前添加的 iPad", std::nullopt,
                                            Date::fromReference(690000000), std::nullopt, true, true, std::nullopt,
                                            std::nullopt});
    // Passing validation with the legacy record in place shows that the refusal below is due to
    // that record and not to a broken registry.
    registry.validate();
    EXPECT_FALSE(
        DeviceProof::verify(*DeviceProof::make(testing::registryMacID, keyFor(77), exporter), exporter, registry));
    // The legacy record does not spoil the registry for the others: iPad 1 is still recognised.
    EXPECT_EQ(DeviceProof::verify(*DeviceProof::make(deviceIDFor(1), keyFor(1), exporter), exporter, registry),
              deviceIDFor(1));

    auto broken = registryWith(2);
    broken.devices.push_back(broken.devices[0]);  // a duplicate device ID fails validation
    ASSERT_ANY_THROW(broken.validate());
    // The proof is correct for a record in the registry, yet a registry that fails validation
    // verifies nothing.
    EXPECT_FALSE(DeviceProof::verify(*DeviceProof::make(deviceIDFor(2), keyFor(2), exporter), exporter, broken));
}

}  // namespace
}  // namespace zd::shared
