/*
 * Exercises the operations that change a pairing registry: adding, replacing, confirming, removing
 * and renaming records, issuing and migrating the legacy record, and deriving credentials. A
 * replacement is added beside its target and takes over when it is confirmed or seen, which is
 * when the target goes. Scripted random sources make identifiers and keys predictable and count
 * the draws. Throughout, a failed operation must leave the registry equal to its earlier copy, and
 * the last test checks this and validity over long random sequences.
 */
#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <stdexcept>

#include "RegistryFixtures.hpp"
#include "Shared/Pairing/PairingRegistry.hpp"
#include "Tests/Shared/Expect.hpp"

namespace zd::shared {
namespace {

using testing::caseThrown;
using C = RegistryFailureCase;
using testing::keyFor;
using testing::registryWith;

std::string id(int n) { return testing::deviceIDFor(n); }

// The registry's own identifier. The legacy record is stored under it, and a draw that spells it
// counts as a collision.
const std::string& mac = testing::registryMacID;
// A fixed date, so that addedAt can be compared exactly.
const Date now = Date::fromReference(790000000);

// 40 bytes whose first 8 spell the identifier (16 hexadecimal digits) and whose rest is the key.
Data drawFor(const std::string& hex, const Data& key) {
    Data out;
    // Two digits make one byte: "0a0b…" starts with 0x0a, 0x0b. With a 32-byte key the result has
    // the 40 bytes that add() asks for; with an empty key only the eight identifier bytes remain.
    for (std::size_t i = 0; i < 16; i += 2) out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    out.insert(out.end(), key.begin(), key.end());
    return out;
}

// Hands out the scripted answers in order and counts the draws.
struct ScriptedRandom {
    std::deque<Data> answers;
    // The size asked for in each draw, including a draw that then throws.
    std::vector<std::size_t> requests;

    // The returned function refers to this object, which must stay in place and outlive it.
    PairingRegistry::RandomSource source() {
        return [this](std::size_t n) {
            requests.push_back(n);
            if (answers.empty()) throw std::runtime_error("script exhausted");
            // The answer ignores the requested size, which is how the tests hand out draws of the
            // wrong length.
            Data d = answers.front();
            if (answers.size() > 1) answers.pop_front();  // the last answer repeats
            return d;
        };
    }
};

// Runs an operation that must fail and checks that it left the registry alone.
template <class F>
std::optional<C> failsUnchanged(PairingRegistry& r, F&& f) {
    // A full copy taken first is compared afterwards, so a partly applied change shows up in
    // whichever field it touched. The returned case is left to the caller to check.
    const auto before = r;
    const auto c = caseThrown<PairingRegistry::Failure>([&] { f(r); });
    EXPECT_EQ(r, before);
    return c;
}

TEST(PairingRegistryAdd, AppendsAnUnconfirmedRecordFromOneDraw) {
    auto r = registryWith(1);
    ScriptedRandom random{{drawFor("0a0b0c0d0e0f1011", keyFor(200))}};
    // One draw of 40 bytes supplies both the identifier (first 8) and the key (other 32). Name and
    // model are stored trimmed.
    const auto added = r.add("  Anna 的 iPad ", " iPad Air ", std::nullopt, now, random.source());
    EXPECT_EQ(random.requests, std::vector<std::size_t>{40});
    EXPECT_EQ(added.deviceID, "0a0b0c0d0e0f1011");  // two lower-case digits per byte
    EXPECT_EQ(added.key, keyFor(200));
    EXPECT_EQ(added.name, "Anna 的 iPad");
    EXPECT_EQ(added.model, "iPad Air");
    EXPECT_EQ(added.addedAt, now);
    // A new record has none of these until it is confirmed, seen or made a replacement.
    EXPECT_FALSE(added.confirmed || added.legacy || added.lastSeenAt || added.replaces || added.previousDeviceIDs);
    ASSERT_EQ(r.devices.size(), 2u);
    EXPECT_EQ(r.devices.back(), added);
    EXPECT_NO_THROW(r.validate());

    ScriptedRandom second{{drawFor("0a0b0c0d0e0f1012", keyFor(201))}};
    // A model of spaces alone is trimmed to nothing and stored as absent, not refused. The second
    // draw needs its own identifier and key because the first are now in the registry.
    EXPECT_FALSE(r.add("iPad", "   ", std::nullopt, now, second.source()).model);
}

TEST(PairingRegistryAdd, RefusesBeforeDrawing) {
    ScriptedRandom random{{drawFor("0a0b0c0d0e0f1011", keyFor(200))}};
    // Sixteen records are the limit for a plain addition. The next calls use the same full
    // registry yet report the name, the model or the missing target, so those faults take
    // precedence over `full`.
    auto r = registryWith(16);
    EXPECT_EQ(failsUnchanged(r, [&](auto& x) { x.add("iPad", std::nullopt, std::nullopt, now, random.source()); }), C::full);
    EXPECT_EQ(failsUnchanged(r, [&](auto& x) { x.add("", std::nullopt, std::nullopt, now, random.source()); }), C::invalidName);
    EXPECT_EQ(failsUnchanged(r, [&](auto& x) { x.add("iPad", "a\tb", std::nullopt, now, random.source()); }), C::invalidModel);
    EXPECT_EQ(failsUnchanged(r, [&](auto& x) { x.add("iPad", std::nullopt, id(99), now, random.source()); }), C::missing);
    auto bad = registryWith(1);
    // Sixteen hexadecimal digits, but in capitals, which the registry does not accept as its own
    // identifier.
    bad.macID = "0123456789ABCDEF";
    EXPECT_EQ(failsUnchanged(bad, [&](auto& x) { x.add("iPad", std::nullopt, std::nullopt, now, random.source()); }),
              C::invalidMacID);
    auto legacy = PairingRegistry::migrating(WirelessPairing{mac, keyFor(250)}, now);
    // The legacy record exists under the Mac's identifier, so the refusal is about its kind and
    // not a missing record.
    EXPECT_EQ(failsUnchanged(legacy, [&](auto& x) { x.add("iPad", std::nullopt, mac, now, random.source()); }),
              C::cannotReplaceLegacy);
    auto empty = PairingRegistry(mac);
    EXPECT_EQ(failsUnchanged(empty, [&](auto& x) { x.add("iPad", std::nullopt, id(1), now, random.source()); }), C::missing);
    // The source is shared by the calls above, so an empty list proves that none of them drew.
    EXPECT_TRUE(random.requests.empty());
}

TEST(PairingRegistryAdd, ReplacingAtTheLimitLeavesSeventeenRecords) {
    auto r = registryWith(16);
    ScriptedRandom random{{drawFor("c000000000000001", keyFor(200))}};
    const auto added = r.add("Another name", std::nullopt, id(5), now, random.source());
    // The target stays until the replacement is confirmed, so 16 records plus the new one make 17,
    // and validate() has to allow that.
    EXPECT_EQ(r.devices.size(), 17u);
    EXPECT_EQ(added.replaces, id(5));
    EXPECT_EQ(added.name, "iPad 5");  // the target's name, not the given one
    EXPECT_NO_THROW(r.validate());
    // The given name must still be acceptable.
    auto again = registryWith(3);
    EXPECT_EQ(failsUnchanged(again, [&](auto& x) { x.add(" ", std::nullopt, id(2), now, random.source()); }), C::invalidName);
}

TEST(PairingRegistryAdd, PendingReplacementsAreDroppedCommittedOrBlocking) {
    // T = record 1, P = a pending replacement of T.
    const auto start = [] {
        // Records 1 to 3 followed by P, four in all. Each block below starts from its own copy.
        auto r = registryWith(3);
        ScriptedRandom random{{drawFor("c0000000000000aa", keyFor(100))}};
        r.add("x", std::nullopt, id(1), now, random.source());
        return r;
    };
    const std::string p = "c0000000000000aa";

    {  // Replacing T again drops P and starts a new replacement of T.
        auto r = start();
        ScriptedRandom random{{drawFor("c0000000000000bb", keyFor(101))}};
        r.add("x", std::nullopt, id(1), now, random.source());
        // P goes and the new record comes, so the count stays at four, and T itself is still
        // there.
        ASSERT_EQ(r.devices.size(), 4u);
        EXPECT_EQ(r.devices.back().deviceID, "c0000000000000bb");
        EXPECT_EQ(r.devices.back().replaces, id(1));
        for (const auto& d : r.devices) EXPECT_NE(d.deviceID, p);
        EXPECT_NO_THROW(r.validate());
    }
    {  // Replacing P commits P first: T goes, P is confirmed and remembers T.
        auto r = start();
        ScriptedRandom random{{drawFor("c0000000000000cc", keyFor(102))}};
        r.add("x", std::nullopt, p, now, random.source());
        // Four records less T plus the new one are four again, in the order 2, 3, P, new.
        ASSERT_EQ(r.devices.size(), 4u);
        EXPECT_EQ(r.devices[0].deviceID, id(2));
        const auto& committed = r.devices[2];
        EXPECT_EQ(committed.deviceID, p);
        EXPECT_TRUE(committed.confirmed);
        EXPECT_FALSE(committed.replaces);
        EXPECT_EQ(committed.previousDeviceIDs, std::vector<std::string>{id(1)});
        EXPECT_EQ(r.devices[3].replaces, p);
        // P took the name from T, and the new record takes it from P.
        EXPECT_EQ(r.devices[3].name, "iPad 1");
        EXPECT_NO_THROW(r.validate());
    }
    {  // Any other target waits; a plain addition does not.
        auto r = start();
        ScriptedRandom random{{drawFor("c0000000000000dd", keyFor(103))}};
        // A second replacement with another target cannot begin while P is pending.
        EXPECT_EQ(failsUnchanged(r, [&](auto& x) { x.add("x", std::nullopt, id(2), now, random.source()); }),
                  C::replacementPending);
        EXPECT_NO_THROW(r.add("x", std::nullopt, std::nullopt, now, random.source()));
        // Three records, P and the plain addition.
        EXPECT_EQ(r.devices.size(), 5u);
    }
}

TEST(PairingRegistryAdd, RandomSourceRules) {
    const auto base = [] {
        auto r = registryWith(2);
        // A remembered former identifier on record 2, which new draws must avoid as well.
        r.devices[1].previousDeviceIDs = {{"d000000000000001"}};
        return r;
    };
    {  // Wrong lengths.
        for (std::size_t n : {39u, 41u, 0u}) {
            auto r = base();
            ScriptedRandom random{{Data(n, 7)}};
            EXPECT_EQ(failsUnchanged(r, [&](auto& x) { x.add("iPad", std::nullopt, std::nullopt, now, random.source()); }),
                      C::randomUnavailable)
                << n;
        }
    }
    {  // The Mac's own id forever: exactly eight draws.
        auto r = base();
        // The one scripted answer repeats, so each draw collides until the attempts run out.
        ScriptedRandom random{{drawFor(mac, keyFor(200))}};
        EXPECT_EQ(failsUnchanged(r, [&](auto& x) { x.add("iPad", std::nullopt, std::nullopt, now, random.source()); }),
                  C::duplicateDeviceID);
        EXPECT_EQ(random.requests.size(), 8u);
    }
    {  // Seven collisions (current and previous ids), then a fresh one on the eighth draw.
        auto r = base();
        // The eight answers collide with current identifiers, the remembered one and the Mac's own
        // before the last succeeds. The same key in all of them does no harm, since a refused draw
        // leaves nothing behind.
        ScriptedRandom random{{drawFor(id(1), keyFor(200)), drawFor("d000000000000001", keyFor(200)), drawFor(mac, keyFor(200)),
                               drawFor(id(2), keyFor(200)), drawFor(id(1), keyFor(200)), drawFor(id(2), keyFor(200)),
                               drawFor(mac, keyFor(200)), drawFor("e000000000000001", keyFor(200))}};
        EXPECT_EQ(r.add("iPad", std::nullopt, std::nullopt, now, random.source()).deviceID, "e000000000000001");
        EXPECT_EQ(random.requests.size(), 8u);
    }
    {  // A key already in use is not drawn again.
        auto r = base();
        // The first answer has a fresh identifier but record 2's key. The second would succeed, so
        // a retry would show up both as a missing failure and as a second request.
        ScriptedRandom random{{drawFor("e000000000000001", keyFor(2)), drawFor("e000000000000002", keyFor(200))}};
        EXPECT_EQ(failsUnchanged(r, [&](auto& x) { x.add("iPad", std::nullopt, std::nullopt, now, random.source()); }),
                  C::duplicateKey);
        EXPECT_EQ(random.requests.size(), 1u);
    }
    {  // The source's own failure passes through unchanged.
        auto r = base();
        const auto before = r;
        ScriptedRandom random{};
        // failsUnchanged looks for the registry's own Failure type, so here the exception and the
        // unchanged registry are checked by hand.
        EXPECT_THROW(r.add("iPad", std::nullopt, std::nullopt, now, random.source()), std::runtime_error);
        EXPECT_EQ(r, before);
    }
    {  // A failed draw after a replacement step undoes that step too.
        auto r = base();
        ScriptedRandom first{{drawFor("e0000000000000aa", keyFor(150))}};
        r.add("x", std::nullopt, id(1), now, first.source());
        ScriptedRandom broken{{Data(12, 1)}};
        const std::string pending = "e0000000000000aa";
        // Replacing the pending record commits it first, dropping record 1, and only then draws.
        // The 12-byte answer fails that draw, so the commit has to be rolled back and the record
        // must be pending again.
        EXPECT_EQ(failsUnchanged(r, [&](auto& x) { x.add("x", std::nullopt, pending, now, broken.source()); }),
                  C::randomUnavailable);
    }
}

TEST(PairingRegistryCommit, KeepsTheLastFourPreviousIdentifiers) {
    auto r = registryWith(2);
    // Four identifiers are already remembered. Committing the replacement adds id(1) as the fifth,
    // which pushes out the oldest, the one ending in 1.
    r.devices[0].previousDeviceIDs = {{"f000000000000001", "f000000000000002", "f000000000000003", "f000000000000004"}};
    ScriptedRandom random{{drawFor("e0000000000000aa", keyFor(150))}};
    r.add("x", std::nullopt, id(1), now, random.source());
    r.confirm("e0000000000000aa");
    ASSERT_EQ(r.devices.size(), 2u);
    // The target in front is gone, so the replacement has moved from index 2 to 1.
    const auto& d = r.devices[1];
    EXPECT_TRUE(d.confirmed);
    EXPECT_FALSE(d.replaces);
    EXPECT_EQ(d.previousDeviceIDs,
              (std::vector<std::string>{"f000000000000002", "f000000000000003", "f000000000000004", id(1)}));
    EXPECT_NO_THROW(r.validate());
}

TEST(PairingRegistryCommit, MarkSeenOnAReplacementWithoutTarget) {
    auto r = registryWith(2);
    // Set by hand: a pending replacement whose target is not in the registry. Being seen must
    // still commit it and remember id(9), with no record to drop.
    r.devices[1].replaces = id(9);
    r.devices[1].confirmed = false;
    // Before `now`, to show that the date is not raised to a later one.
    const Date earlier = Date::fromReference(600000000);
    r.markSeen(id(2), earlier);
    EXPECT_EQ(r.devices[1].lastSeenAt, earlier);  // stored as given, also when earlier
    EXPECT_TRUE(r.devices[1].confirmed);
    EXPECT_FALSE(r.devices[1].replaces);
    EXPECT_EQ(r.devices[1].previousDeviceIDs, std::vector<std::string>{id(9)});
    EXPECT_EQ(r.devices.size(), 2u);
    EXPECT_EQ(failsUnchanged(r, [](auto& x) { x.markSeen(id(7), now); }), C::missing);
    EXPECT_EQ(failsUnchanged(r, [](auto& x) { x.confirm(id(7)); }), C::missing);
}

TEST(PairingRegistryCommit, ARecordNamingItselfIsNotDropped) {
    auto r = registryWith(2);
    // A commit drops the record named in `replaces`. Here that is the record being confirmed,
    // which must survive its own commit.
    r.devices[1].replaces = id(2);
    r.confirm(id(2));
    ASSERT_EQ(r.devices.size(), 2u);
    EXPECT_EQ(r.devices[1].deviceID, id(2));
}

TEST(PairingRegistryEdit, RemoveRenameAndConfirm) {
    auto r = registryWith(3);
    ScriptedRandom random{{drawFor("e0000000000000aa", keyFor(150))}};
    r.add("x", std::nullopt, id(2), now, random.source());
    // Removing the target of a pending replacement keeps the replacement but cuts its link. It was
    // never committed, so it does not remember id(2) either.
    r.remove(id(2));
    ASSERT_EQ(r.devices.size(), 3u);
    EXPECT_FALSE(r.devices[2].replaces);  // now an ordinary unconfirmed record
    EXPECT_FALSE(r.devices[2].confirmed);
    EXPECT_FALSE(r.devices[2].previousDeviceIDs);
    EXPECT_EQ(failsUnchanged(r, [](auto& x) { x.remove(id(2)); }), C::missing);

    // An unknown identifier is reported before the name is looked at, although the empty name
    // would be refused too.
    EXPECT_EQ(failsUnchanged(r, [](auto& x) { x.rename(id(42), ""); }), C::missing);
    EXPECT_EQ(failsUnchanged(r, [](auto& x) { x.rename(id(1), "\t"); }), C::invalidName);
    r.rename(id(1), "  客厅 iPad ");
    EXPECT_EQ(r.devices[0].name, "客厅 iPad");

    auto legacy = PairingRegistry::migrating(WirelessPairing{mac, keyFor(250)}, now);
    // The legacy record cannot be replaced, but it can be renamed like the others.
    legacy.rename(mac, "旧 iPad");
    EXPECT_EQ(legacy.devices[0].name, "旧 iPad");

    r.confirm("e0000000000000aa");
    EXPECT_TRUE(r.devices[2].confirmed);
}

TEST(PairingRegistryLegacy, IssuesOnceAndMigrates) {
    {
        auto r = registryWith(15);
        ScriptedRandom random{{keyFor(200)}};
        // The legacy record uses the Mac's identifier, so the draw is for the 32 key bytes alone.
        // It is confirmed from the start and brings the 15 records to the limit of 16.
        const auto legacy = r.issueLegacy(now, random.source());
        EXPECT_EQ(random.requests, std::vector<std::size_t>{32});
        EXPECT_EQ(legacy, (PairedDevice{mac, keyFor(200), "旧版 Orvo 的 iPad（共享配对）", std::nullopt, now, std::nullopt,
                                        true, true, std::nullopt, std::nullopt}));
        EXPECT_EQ(r.devices.back(), legacy);
        ASSERT_EQ(r.devices.size(), 16u);
        // An existing legacy record is returned unchanged, with no draw, even at the limit.
        ScriptedRandom unused{};
        const auto before = r;
        // The later date must not reach the stored record, and the empty script would throw if a
        // draw were made.
        EXPECT_EQ(r.issueLegacy(now.adding(5), unused.source()), legacy);
        EXPECT_EQ(r, before);
    }
    {
        auto r = registryWith(16);
        ScriptedRandom random{{keyFor(200)}};
        EXPECT_EQ(failsUnchanged(r, [&](auto& x) { x.issueLegacy(now, random.source()); }), C::full);
    }
    {
        auto r = registryWith(2);
        // A key one byte short, and the key that record 2 already has.
        ScriptedRandom shortKey{{Data(31, 1)}}, usedKey{{keyFor(2)}};
        EXPECT_EQ(failsUnchanged(r, [&](auto& x) { x.issueLegacy(now, shortKey.source()); }), C::randomUnavailable);
        EXPECT_EQ(failsUnchanged(r, [&](auto& x) { x.issueLegacy(now, usedKey.source()); }), C::duplicateKey);
        r.devices[0].deviceID = mac;  // a damaged registry: an iPad under the Mac's id
        ScriptedRandom fresh{{keyFor(200)}};
        EXPECT_EQ(failsUnchanged(r, [&](auto& x) { x.issueLegacy(now, fresh.source()); }), C::duplicateDeviceID);
    }
    // Migration keeps the old pairing's identifier and key and makes no draw; the record differs
    // from an issued one in its name.
    const auto migrated = PairingRegistry::migrating(WirelessPairing{mac, keyFor(250)}, now);
    EXPECT_EQ(migrated.version, 1);
    EXPECT_EQ(migrated.macID, mac);
    EXPECT_EQ(migrated.devices, (std::vector<PairedDevice>{{mac, keyFor(250), "升级前添加的 iPad", std::nullopt, now,
                                                             std::nullopt, true, true, std::nullopt, std::nullopt}}));
    EXPECT_NO_THROW(migrated.validate());
}

TEST(PairingRegistryCredentials, FollowStoredOrderAndVanishWhenInvalid) {
    auto r = registryWith(2);
    // The legacy record is put between the two others, so the expected lists show stored order and
    // not legacy first or last.
    r.devices.insert(r.devices.begin() + 1, PairingRegistry::migrating(WirelessPairing{mac, keyFor(250)}, now).devices[0]);
    const std::vector<CredentialPair> all{{id(1), keyFor(1)}, {mac, keyFor(250)}, {id(2), keyFor(2)}};
    EXPECT_EQ(r.validatedCredentials(), all);
    EXPECT_EQ(r.serverCredentials(), all);
    EXPECT_EQ(r.legacyCredential(), (CredentialPair{mac, keyFor(250)}));
    // Legacy is left out here and the order of the rest is kept.
    EXPECT_EQ(r.deviceCredentials(), (std::vector<CredentialPair>{{id(1), keyFor(1)}, {id(2), keyFor(2)}}));

    EXPECT_FALSE(registryWith(1).legacyCredential());
    // Index 2 is record 2 after the insertion. Sharing record 1's key makes the whole registry
    // invalid: validatedCredentials throws, while the other accessors return nothing at all, not
    // even the entries that are still unique.
    r.devices[2].key = keyFor(1);
    EXPECT_EQ(caseThrown<PairingRegistry::Failure>([&] { r.validatedCredentials(); }), C::duplicateKey);
    EXPECT_TRUE(r.serverCredentials().empty());
    EXPECT_TRUE(r.deviceCredentials().empty());
    EXPECT_FALSE(r.legacyCredential());
}

TEST(PairingRegistryRandom, SecureSourceGivesTheRequestedBytes) {
    EXPECT_EQ(PairingRegistry::secureRandom(40).size(), 40u);
    EXPECT_TRUE(PairingRegistry::secureRandom(0).empty());
    // Two 32-byte draws agree by chance once in 2^256, so equality means a source that repeats
    // itself.
    EXPECT_NE(PairingRegistry::secureRandom(32), PairingRegistry::secureRandom(32));
    // The default source serves a real addition.
    auto r = registryWith(1);
    // With the last argument left out, add() uses its default source.
    const auto added = r.add("iPad", std::nullopt, std::nullopt, now);
    EXPECT_TRUE(PairingRegistry::isValidDeviceID(added.deviceID));
    EXPECT_EQ(added.key.size(), 32u);
}

// Any sequence of operations from a new registry keeps it valid, and a failed one changes nothing.
TEST(PairingRegistryOperations, RandomSequencesStayValid) {
    // The fixed seed lets a failing sequence be run again.
    std::mt19937 rng(1215);
    // Per round, how often a drawn identifier is the Mac's own (so that eight in a row happen), and
    // now and then a key that was drawn before.
    unsigned collidePercent = 0;
    const PairingRegistry::RandomSource random = [&](std::size_t n) {
        Data bytes(n);
        for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
        // Overwrites the eight identifier bytes and leaves the key random. At 90 percent, eight
        // collisions in a row happen in about 43 of 100 additions (0.9 to the eighth power), at 50
        // percent in about one of 256.
        if (n == 40 && rng() % 100 < collidePercent) std::copy_n(drawFor(mac, {}).begin(), 8, bytes.begin());
        // About one draw in ten ends in the same 32-byte key. It works for 40-byte draws and for
        // the 32-byte legacy draw alike, and is refused as a duplicate while a record holds that
        // key.
        if (n >= 32 && rng() % 10 == 0) std::fill(bytes.end() - 32, bytes.end(), std::uint8_t{9});
        return bytes;
    };
    for (int round = 0; round < 24; ++round) {
        // The rates cycle with period three and the starting registry with period two, so 24
        // rounds run each of the six combinations four times.
        collidePercent = std::array{0u, 50u, 90u}[round % 3];
        auto r = round % 2 ? PairingRegistry(mac) : PairingRegistry::migrating(WirelessPairing{mac, keyFor(250)}, now);
        for (int step = 0; step < 120; ++step) {
            const auto before = r;
            const auto pick = [&]() -> std::string {
                // An identifier that the drawn ones will practically never match, to reach the
                // `missing` failures; it also avoids a modulo by zero when the registry is empty.
                if (r.devices.empty() || rng() % 10 == 0) return id(77);
                return r.devices[rng() % r.devices.size()].deviceID;
            };
            try {
                // Four of eleven steps are plain additions and one is a removal, which drives the
                // registry towards its limit. Replacements with random targets hit pending, legacy
                // and ordinary records.
                switch (rng() % 11) {
                    case 0: case 1: case 2: case 3: r.add("iPad", std::nullopt, std::nullopt, now, random); break;
                    case 4: case 5: r.add("iPad", "iPad mini", pick(), now, random); break;
                    case 6: r.issueLegacy(now, random); break;
                    case 7: r.confirm(pick()); break;
                    case 8: r.markSeen(pick(), now); break;
                    case 9: r.remove(pick()); break;
                    // One rename in three passes an empty name, which is refused.
                    default: r.rename(pick(), rng() % 3 ? "客厅" : ""); break;
                }
            } catch (const PairingRegistry::Failure&) {
                // Just the registry's own failures are expected; another exception type ends the
                // test. A failed step equals the copy that was already validated, so validate() is
                // skipped.
                ASSERT_EQ(r, before);
                continue;
            }
            ASSERT_NO_THROW(r.validate()) << "round " << round << " step " << step;
        }
    }
}

}  // namespace
}  // namespace zd::shared
