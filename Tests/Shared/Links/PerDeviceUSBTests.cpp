/*
 * Tests for choosing which pairing credential to dial over USB, and for reporting when none of
 * them is accepted. A registry is turned into an ordered modern list plus an optional legacy
 * credential, after newer sightings are merged in. A trial then walks those segments, and each
 * attempt's outcome decides the next credential or ends the round. A dial round drives such a walk
 * through a callback, while an exhaustion log passed in by the caller carries state between rounds
 * so that repeats stay quiet. The expected values are written out literally, so a changed port,
 * order or fingerprint format fails here.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "Shared/Links/PerDeviceUSB.hpp"
#include "Shared/Links/PerDeviceWire.hpp"
#include "Tests/Shared/Pairing/RegistryFixtures.hpp"

namespace zd::shared {
namespace {

using testing::deviceIDFor;
using testing::keyFor;
using testing::legacyPairedDevice;
using testing::pairedDevice;
using testing::registryMacID;
using testing::registryWith;
using Trial = PerDeviceUSBTrial;
using Outcome = Trial::Outcome;
using Decision = Trial::Decision;

// Uses the same fixture number for identity and key as modernCredential(n), so pair(2) in a list
// and modernCredential(2) in a decision mean the same credential.
CredentialPair pair(int n) {
    return {deviceIDFor(n), keyFor(n)};
}
// The legacy credential is identified by the registry's Mac ID, not by a device ID. Key number 90
// has to match the key that legacyPairedDevice() carries, because the tests below compare the two.
const CredentialPair legacyPair{registryMacID, keyFor(90)};
Trial::Credential modernCredential(int n) {
    return {deviceIDFor(n), keyFor(n), false};
}
const Trial::Credential legacyCredential{registryMacID, keyFor(90), true};

// Order assertions compare identities alone, which leaves the keys out of failure messages.
std::vector<std::string> identities(const std::vector<CredentialPair>& pairs) {
    std::vector<std::string> out;
    for (const auto& p : pairs) out.push_back(p.identity);
    return out;
}

// Ports are checked as plain numbers because both ends of a connection must agree on them. The
// legacy USB ports sit 100 below the modern ones (52092 and 51992), and pipe() picks between 52093
// and 51993 by the credential's legacy flag.
TEST(PerDeviceWire, PortPlan) {
    EXPECT_EQ(PerDeviceWire::relay, 52089);
    EXPECT_EQ(PerDeviceWire::handoff, 52090);
    EXPECT_EQ(PerDeviceWire::video, 52091);
    EXPECT_EQ(PerDeviceWire::status, 52094);
    EXPECT_EQ(PerDeviceWire::usbPort, 52092);
    EXPECT_EQ(PerDeviceWire::usbPipe, 52093);
    EXPECT_EQ(PerDeviceWire::legacyUSBPort, 51992);
    EXPECT_EQ(PerDeviceWire::legacyUSBPipe, 51993);
    EXPECT_EQ(modernCredential(1).pipe(), 52093);
    EXPECT_EQ(legacyCredential.pipe(), 51993);
}

TEST(PerDeviceWire, USBCredentialOrder) {
    // Records 1..5 added in that order (later addedAt for higher numbers).
    auto r = registryWith(5);
    // Indexes start at 0 but record numbers at 1, so devices[1] is record 2. These edits must come
    // before the legacy record is inserted at index 2, which shifts records 3 to 5 up by one.
    r.devices[1].lastSeenAt = Date::fromReference(800000000);  // 2: seen earlier
    r.devices[3].lastSeenAt = Date::fromReference(800000500);  // 4: seen latest
    r.devices[4].addedAt = r.devices[0].addedAt;               // 5: added with 1, after it in the list
    r.devices.insert(r.devices.begin() + 2, legacyPairedDevice());
    const auto segments = PerDeviceWire::usbCredentialSegments(r);
    // Seen records come first, latest sighting leading: 4 (800000500), then 2 (800000000). The
    // unseen ones follow by newest addedAt: 3, then 1 and 5, which share a date and keep their
    // list order.
    EXPECT_EQ(identities(segments.modern), (std::vector<std::string>{deviceIDFor(4), deviceIDFor(2), deviceIDFor(3),
                                                                     deviceIDFor(1), deviceIDFor(5)}));
    EXPECT_EQ(segments.legacy, legacyPair);
    const auto order = PerDeviceWire::usbCredentialOrder(r);
    // Five modern records plus the legacy one, which goes last even though it was inserted in the
    // middle of the list.
    ASSERT_EQ(order.size(), 6u);
    EXPECT_EQ(order.back(), legacyPair);
    EXPECT_EQ(order.front(), pair(4));

    // Equal sightings fall back to addedAt.
    auto tied = registryWith(2);
    // With the sightings equal, record 2 leads because it was added later.
    tied.devices[0].lastSeenAt = tied.devices[1].lastSeenAt = Date::fromReference(900000000);
    EXPECT_EQ(identities(PerDeviceWire::usbCredentialOrder(tied)), (std::vector{deviceIDFor(2), deviceIDFor(1)}));

    // A lone legacy record still goes into its own segment and leaves the modern list empty.
    PairingRegistry legacyOnly(registryMacID, {legacyPairedDevice()});
    const auto onlyLegacy = PerDeviceWire::usbCredentialSegments(legacyOnly);
    EXPECT_TRUE(onlyLegacy.modern.empty());
    EXPECT_EQ(onlyLegacy.legacy, legacyPair);

    // An invalid registry gives nothing at all, not a partial list.
    auto badMac = registryWith(3);
    badMac.macID = "nope";
    auto duplicateKey = registryWith(3);
    // Records 1 and 3 now share a key. That invalidates the registry as a whole, so even the
    // untouched record 2 is not offered.
    duplicateKey.devices[2].key = duplicateKey.devices[0].key;
    for (const auto& bad : {badMac, duplicateKey}) {
        EXPECT_EQ(PerDeviceWire::usbCredentialSegments(bad), PerDeviceWire::CredentialSegments{});
        EXPECT_TRUE(PerDeviceWire::usbCredentialOrder(bad).empty());
    }
}

TEST(PerDeviceUSB, MergedRegistryOnlyMovesSightingsForward) {
    auto r = registryWith(3);
    r.devices[0].lastSeenAt = Date::fromReference(800000000);
    // Sightings are keyed by device identity and kept apart from the registry until they are
    // merged.
    const std::map<std::string, Date> seen{
        {deviceIDFor(1), Date::fromReference(799999999)},      // earlier: kept as it is
        {deviceIDFor(2), Date::fromReference(800000100)},      // never seen before: taken
        {"ffffffffffffffff", Date::fromReference(900000000)},  // not in the registry
    };
    // Record 1 keeps 800000000 because the offered 799999999 is older, record 2 gains its first
    // sighting, and record 3 has no entry. The unknown identity must not create a record.
    const auto merged = PerDeviceUSB::mergedRegistry(r, seen);
    EXPECT_EQ(merged.devices[0], r.devices[0]);
    EXPECT_EQ(merged.devices[1].lastSeenAt, Date::fromReference(800000100));
    EXPECT_EQ(merged.devices[2], r.devices[2]);
    EXPECT_EQ(merged.macID, r.macID);
    EXPECT_EQ(merged.version, 1);
    // On the stored registry alone, record 1 would lead as the only one seen. Record 2 leads here
    // with 800000100, which shows that the order is taken after merging.
    EXPECT_EQ(identities(PerDeviceUSB::credentialOrder(r, seen)),
              (std::vector{deviceIDFor(2), deviceIDFor(1), deviceIDFor(3)}));
    EXPECT_EQ(PerDeviceUSB::credentialSegments(r, seen).modern, PerDeviceUSB::credentialOrder(r, seen));

    // An invalid registry comes back unchanged, so record 2 does not get its sighting here.
    auto invalid = r;
    invalid.macID = "bad";
    EXPECT_EQ(PerDeviceUSB::mergedRegistry(invalid, seen), invalid);
}

// A credential stays current only while the binding is the one it was used with and a valid
// registry still holds the same identity, key and legacy flag. Each failing row breaks one of
// these conditions.
TEST(PerDeviceUSB, IsStillCurrent) {
    auto r = registryWith(2);
    r.devices.push_back(legacyPairedDevice());
    const std::string bound = "00008103001A2B3C4D5E6F70";
    auto replacedKey = r;
    // The identity stays and only the key changes, so a check by identity alone would wrongly
    // pass.
    replacedKey.devices[0].key = keyFor(77);
    auto invalid = r;
    invalid.macID = "x";
    struct Case {
        const char* name;
        Trial::Credential credential;
        std::optional<std::string> currentBinding;
        std::optional<PairingRegistry> registry;
        bool current;
    } cases[] = {
        {"unchanged", modernCredential(1), bound, r, true},
        {"legacy unchanged", legacyCredential, bound, r, true},
        {"binding changed", modernCredential(1), std::string("OTHER"), r, false},
        {"no binding", modernCredential(1), std::nullopt, r, false},
        {"no registry", modernCredential(1), bound, std::nullopt, false},
        {"invalid registry", modernCredential(1), bound, invalid, false},
        {"key replaced", modernCredential(1), bound, replacedKey, false},
        {"record removed", modernCredential(5), bound, r, false},
        {"legacy flag differs", {registryMacID, keyFor(90), false}, bound, r, false},
        {"legacy flag differs the other way", {deviceIDFor(2), keyFor(2), true}, bound, r, false},
    };
    // The fixed value bound stands for the binding at the time of use; each row supplies the
    // present binding and registry.
    for (const auto& c : cases)
        EXPECT_EQ(PerDeviceUSB::isStillCurrent(c.credential.identity, c.credential.key, c.credential.legacy, bound,
                                               c.currentBinding, c.registry),
                  c.current)
            << c.name;
}

// An unknown identity moves on to the next modern credential, then to the legacy one. A failure
// skips the remaining modern credentials and goes straight to legacy, or stops if there is none.
// Once on the legacy credential, every outcome stops. Exhausted is the answer only when there is
// no legacy credential and the modern list has run out, or was empty from the start.
TEST(PerDeviceUSBTrial, DecisionTable) {
    struct Case {
        const char* name;
        std::vector<CredentialPair> modern;
        std::optional<CredentialPair> legacy;
        Trial::Segment startSegment;
        std::optional<Trial::Credential> start;
        // Steps run in sequence on one trial, so each expected decision depends on the outcomes
        // recorded before it.
        std::vector<std::pair<Outcome, Decision>> steps;
    } cases[] = {
        {"empty",
         {},
         std::nullopt,
         Trial::Segment::modern,
         std::nullopt,
         {{Outcome::unknownIdentity, Decision::exhausted()}}},
        {"legacy only, unknown",
         {},
         legacyPair,
         Trial::Segment::legacy,
         legacyCredential,
         {{Outcome::unknownIdentity, Decision::stop()}}},
        {"legacy only, failed",
         {},
         legacyPair,
         Trial::Segment::legacy,
         legacyCredential,
         {{Outcome::failed, Decision::stop()}}},
        {"legacy only, connected",
         {},
         legacyPair,
         Trial::Segment::legacy,
         legacyCredential,
         {{Outcome::connected, Decision::stop()}}},
        {"two and legacy, all unknown",
         {pair(1), pair(2)},
         legacyPair,
         Trial::Segment::modern,
         modernCredential(1),
         {{Outcome::unknownIdentity, Decision::tryNext(modernCredential(2))},
          {Outcome::unknownIdentity, Decision::tryLegacy(legacyCredential)},
          {Outcome::unknownIdentity, Decision::stop()}}},
        {"two, all unknown",
         {pair(1), pair(2)},
         std::nullopt,
         Trial::Segment::modern,
         modernCredential(1),
         {{Outcome::unknownIdentity, Decision::tryNext(modernCredential(2))},
          {Outcome::unknownIdentity, Decision::exhausted()}}},
        {"failure skips to legacy",
         {pair(1), pair(2), pair(3)},
         legacyPair,
         Trial::Segment::modern,
         modernCredential(1),
         {{Outcome::failed, Decision::tryLegacy(legacyCredential)}}},
        {"failure without legacy stops",
         {pair(1), pair(2)},
         std::nullopt,
         Trial::Segment::modern,
         modernCredential(1),
         {{Outcome::failed, Decision::stop()}}},
        {"second connects",
         {pair(1), pair(2)},
         legacyPair,
         Trial::Segment::modern,
         modernCredential(1),
         {{Outcome::unknownIdentity, Decision::tryNext(modernCredential(2))}, {Outcome::connected, Decision::stop()}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Trial trial(c.modern, c.legacy);
        EXPECT_EQ(trial.segment(), c.startSegment);
        EXPECT_EQ(trial.current(), c.start);
        // The count covers both segments: two modern credentials plus a legacy one give 3.
        EXPECT_EQ(trial.count(), static_cast<std::int64_t>(c.modern.size() + (c.legacy ? 1 : 0)));
        for (const auto& [outcome, decision] : c.steps) {
            // Both snapshots must be taken before record(), which advances the trial as well as
            // returning the decision.
            const auto copy = trial;
            const auto before = trial.current();
            EXPECT_TRUE(trial.record(outcome) == decision);
            // The credential a try decision carries is the trial's new current one.
            if (decision.credential) {
                EXPECT_EQ(trial.current(), decision.credential);
            }
            // A trial is a value: the copy did not advance.
            EXPECT_EQ(copy.current(), before);
        }
    }
    EXPECT_EQ(Trial(std::vector{pair(1)}).count(), 1);
}

TEST(USBExhaustionLog, LogsEachBindingAndCredentialSetOnce) {
    const auto fp = USBExhaustionLog::fingerprint({pair(1), pair(2)}, legacyPair);
    // Listing the same credentials in another order must not look like a new set, or a mere
    // reordering would be logged again.
    EXPECT_EQ(fp, USBExhaustionLog::fingerprint({pair(2), pair(1)}, legacyPair));
    // Each entry is a "d:" or "l:" prefix, the identity and the base64 key, joined with "|". Since
    // the text contains the keys, it serves for comparison and must not reach a log line.
    EXPECT_EQ(fp, "d:" + deviceIDFor(1) + ":" + base64Encode(keyFor(1)) + "|d:" + deviceIDFor(2) + ":" +
                      base64Encode(keyFor(2)) + "|l:" + registryMacID + ":" + base64Encode(keyFor(90)));
    EXPECT_EQ(USBExhaustionLog::fingerprint({}, std::nullopt), "");
    EXPECT_NE(fp, USBExhaustionLog::fingerprint({pair(1), pair(2)}, std::nullopt));

    USBExhaustionLog log;
    // Only the latest binding and fingerprint are remembered. A is logged, its repeat is not, B is
    // logged, and A then counts as new again because B replaced it.
    EXPECT_TRUE(log.shouldLog("A", fp));
    EXPECT_FALSE(log.shouldLog("A", fp));
    EXPECT_TRUE(log.shouldLog("B", fp));
    EXPECT_TRUE(log.shouldLog("A", fp));
    log.reset();
    // The operands run left to right: the first call after a reset logs, and the second is already
    // a repeat.
    EXPECT_TRUE(log.shouldLog("A", fp) && !log.shouldLog("A", fp));
    // The two texts are joined with "|": a binding cannot pose as part of the credentials.
    EXPECT_TRUE(log.shouldLog("", "x"));
}

TEST(PerDeviceUSB, DialRoundTriesInOrderAndLogsExhaustionOnceWithoutKeys) {
    // There is no legacy credential here because a trial that ends on one answers stop, not
    // exhausted, and nothing would be logged.
    const PerDeviceWire::CredentialSegments segments{{pair(1), pair(2)}, std::nullopt};
    USBExhaustionLog log;
    std::vector<std::string> dialled;
    std::vector<std::string> logged;
    // Renders the event and its fields into one string, so that the checks below can search
    // everything that was reported.
    const auto report = [&](std::string_view event, const Json& fields) {
        logged.push_back(std::string(event) + " " + fields.dump());
    };
    const auto refuseAll = [&](const Trial::Credential& c) {
        dialled.push_back(c.identity);
        return Outcome::unknownIdentity;
    };
    // The same log object is passed to all three rounds. Each round dials both credentials, making
    // 6 attempts, but only the first round reports.
    for (int round = 0; round < 3; ++round)
        EXPECT_EQ(PerDeviceUSB::dialRound(segments, "IPAD-A", log, refuseAll, report), std::nullopt);
    EXPECT_EQ(dialled.size(), 6u);
    EXPECT_EQ(dialled[0], deviceIDFor(1));
    EXPECT_EQ(dialled[1], deviceIDFor(2));
    ASSERT_EQ(logged, std::vector<std::string>{"usb_credentials_exhausted {\"count\":2}"});
    // Another binding is logged once too; then, after an accepted connection, the first again.
    (void)PerDeviceUSB::dialRound(segments, "IPAD-B", log, refuseAll, report);
    (void)PerDeviceUSB::dialRound(segments, "IPAD-B", log, refuseAll, report);
    EXPECT_EQ(logged.size(), 2u);
    const auto connectSecond = [&](const Trial::Credential& c) {
        return c.identity == deviceIDFor(2) ? Outcome::connected : Outcome::unknownIdentity;
    };
    // The round returns the credential that connected, here the second, after the first was
    // answered as unknown.
    EXPECT_EQ(PerDeviceUSB::dialRound(segments, "IPAD-B", log, connectSecond, report), modernCredential(2));
    // Without cleared state, the next IPAD-B round would repeat the last logged binding and
    // credentials and stay silent. After the reset it adds the third line.
    log.reset();
    (void)PerDeviceUSB::dialRound(segments, "IPAD-B", log, refuseAll, report);
    EXPECT_EQ(logged.size(), 3u);
    // Neither keys nor device identities may appear in a reported line; the event carries just the
    // count.
    for (const auto& line : logged) {
        for (int n : {1, 2}) {
            EXPECT_EQ(line.find(base64Encode(keyFor(n))), std::string::npos);
            EXPECT_EQ(line.find(deviceIDFor(n)), std::string::npos);
        }
    }

    // A failed attempt goes straight to the legacy credential and is never logged as exhausted.
    dialled.clear();
    const PerDeviceWire::CredentialSegments withLegacy{{pair(1), pair(2)}, legacyPair};
    const auto failFirst = [&](const Trial::Credential& c) {
        dialled.push_back(c.identity);
        return c.legacy ? Outcome::connected : Outcome::failed;
    };
    // Credential 1 fails, so credential 2 is never dialled and the legacy one connects. That makes
    // two attempts and leaves the log at 3 lines.
    EXPECT_EQ(PerDeviceUSB::dialRound(withLegacy, "IPAD-C", log, failFirst, report), legacyCredential);
    EXPECT_EQ(dialled, (std::vector<std::string>{deviceIDFor(1), registryMacID}));
    EXPECT_EQ(logged.size(), 3u);
    // Nothing to dial: no attempt, no entry.
    EXPECT_EQ(PerDeviceUSB::dialRound({}, "IPAD-C", log, failFirst, report), std::nullopt);
    // Still the two attempts from the previous round, so the empty round never called the dial
    // callback.
    EXPECT_EQ(dialled.size(), 2u);
}

}  // namespace
}  // namespace zd::shared
