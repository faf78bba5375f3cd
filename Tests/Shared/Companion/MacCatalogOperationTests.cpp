/*
 * Exercises the operations that change a catalogue of Macs, and two queries that suggest a Sidecar
 * target or the Mac an invitation may replace. The first test runs a table of refused operations
 * and demands that each throws its failure case and leaves the document as it was. The others run
 * sequences in which each step works on the state left by the one before. Selection and ownership
 * are separate ids: select moves only the first, while the owner changes through a claim,
 * transfer, release, forced removal or replacement.
 */
#include <gtest/gtest.h>

#include "MacCatalogFixture.hpp"
#include "Tests/Shared/Expect.hpp"

namespace zd::shared {
namespace {

using namespace testing;
using F = MacCatalogFailureCase;

// One UUID in two spellings, for the checks that target ids match regardless of letter case.
constexpr const char* kTargetUpper = "6F1C2B3A-4D5E-4F60-8A7B-9C0D1E2F3A4B";
constexpr const char* kTargetLower = "6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b";
constexpr const char* kOtherTarget = "11111111-2222-4333-8444-555555555555";
// Sixteen lower-case hex digits, a form that rotation accepts as a device id. The failure table
// shows the upper-case spelling being refused.
constexpr const char* kDevice = "abcdef0123456789";

// Macs 1 and 2 and 3; 2 selected, 1 owner and able to switch offline.
MacCatalog threeMacs() {
    // Mac 1 alone carries the offline field, so a transfer away from it gets past the support
    // check. The catalogues below that use a plain knownMac(1) as owner fail that check instead.
    return catalogOf({decodedWith(knownMac(1), {{"offlineSwitchVersion", 1}}), knownMac(2), knownMac(3)}, pairingID(2),
                     pairingID(1));
}

// Twelve Macs are as many as a catalogue takes; a thirteenth is refused as full. There is no
// selection and no owner to begin with.
MacCatalog twelveMacs() {
    Json j = {{"version", 1}, {"macs", Json::array()}};
    for (int n = 1; n <= 12; ++n) j["macs"].push_back(knownMac(n).toJson());
    return MacCatalog::fromJson(j);
}

// A catalogue that already fails validation (Mac 3 lost its name), so copy-and-validate steps fail.
MacCatalog brokenMacs() {
    // The fault sits in Mac 3 while the tests act on Mac 2, so a failure comes from validating the
    // whole result and not from the Mac being changed.
    return catalogOf({knownMac(1), knownMac(2), decodedWith(knownMac(3), {{"name", ""}})}, pairingID(1));
}

// One refused call: operation runs on a copy of catalog and must throw a Failure with the expected
// case, and what names the row when a check fails.
struct FailureCase {
    const char* what;
    MacCatalog catalog;
    std::function<void(MacCatalog&)> operation;
    F expected;
};

TEST(MacCatalogOperations, EveryFailureLeavesTheDocumentUnchanged) {
    KnownMac nameless = knownMac(4);
    nameless.name = "";
    // Three variants of Mac 2 follow, each with the same id but one changed part of its identity:
    // the key, the device id or the host keys. Each is enough for add to refuse with
    // identityChanged instead of refreshing the stored Mac.
    KnownMac otherKey = knownMac(2);
    otherKey.pairing.key = keyBytes(9);
    KnownMac otherDevice = knownMac(2);
    otherDevice.deviceID = kDevice;
    KnownMac otherHostKeys = knownMac(2);
    otherHostKeys.startupTrust = trust(9);
    KnownMac longUser = knownMac(2);
    longUser.username = std::string(64, 'u');
    // The bad target is on the stored Mac, not on the one being added. A refresh keeps the stored
    // target, so the merged Mac is invalid even though the incoming Mac 2 is fine.
    const MacCatalog withBadTarget =
        catalogOf({decodedWith(knownMac(2), {{"sidecarTarget", {{"id", "x"}, {"name", "iPad"}}}})}, pairingID(2));
    const MacCatalog withBadAccount =
        catalogOf({decodedWith(knownMac(2), {{"startupTrust", {{"hostKeys", {hostKey(2)}}, {"loginAccount", "a b"}}}})});
    // With no stored host keys there is nothing for an invitation to contradict. A malformed key
    // therefore gets past the identity comparison and is refused as invalid, not as
    // identityChanged.
    const MacCatalog untrusted = catalogOf({decodedWith(knownMac(2), {{"startupTrust", nullptr}})});
    // Owner and selection are plain ids and can name a Mac that is not in the list. Here owner 1
    // is absent, so a transfer from it passes the id checks and fails because no listed Mac 1
    // reports offline support.
    const MacCatalog ownerGone = catalogOf({knownMac(2)}, pairingID(2), pairingID(1));
    const MacCatalog ownerWithoutOffline = catalogOf({knownMac(1), knownMac(2)}, pairingID(2), pairingID(1));
    const MacCatalog noOwner = catalogOf({knownMac(1), knownMac(2)}, pairingID(2));
    const StartupTrust badTrust{{"ssh-rsa AAAA"}, std::nullopt};
    // Differs from goodTarget only by the tab in its name, so the tab is what makes it invalid.
    const SidecarTarget badTarget{kTargetUpper, "i\tPad"};
    const SidecarTarget goodTarget{kTargetUpper, "iPad"};

    // Rows with more than one fault also fix which refusal wins. A transfer from Mac 1 to the
    // selected but unlisted Mac 5 is stale, although that Mac 1 has no offline support either, so
    // the ids are judged before the support. Replacing the unlisted Mac 5 is missing, whether or
    // not the invitation brings a trust.
    const std::vector<FailureCase> cases{
        {"add invalid", threeMacs(), [&](MacCatalog& c) { c.add(nameless); }, F::invalid},
        {"add another key", threeMacs(), [&](MacCatalog& c) { c.add(otherKey); }, F::identityChanged},
        {"add another device id", threeMacs(), [&](MacCatalog& c) { c.add(otherDevice); }, F::identityChanged},
        {"add other host keys", threeMacs(), [&](MacCatalog& c) { c.add(otherHostKeys); }, F::identityChanged},
        {"add merge invalid", withBadTarget, [](MacCatalog& c) { c.add(knownMac(2)); }, F::invalid},
        {"add thirteenth", twelveMacs(), [](MacCatalog& c) { c.add(knownMac(13)); }, F::full},

        {"rotate unknown", threeMacs(), [](MacCatalog& c) { c.rotateCredential(invitationV2(5, 9, kDevice, trust(5))); },
         F::identityChanged},
        {"rotate v1", threeMacs(), [](MacCatalog& c) { c.rotateCredential(invitationV1(2, 9, trust(2))); },
         F::identityChanged},
        {"rotate bad key", threeMacs(),
         [](MacCatalog& c) {
             // The invitation is built with a 32-byte key and spoiled afterwards. A key of 33
             // bytes is reported as identityChanged, not as invalid.
             auto inv = invitationV2(2, 9, kDevice, trust(2));
             inv.pairing.key = keyBytes(9, 33);
             c.rotateCredential(inv);
         },
         F::identityChanged},
        {"rotate no device", threeMacs(),
         [](MacCatalog& c) {
             // Key and trust stay good, so the missing device id alone causes the refusal.
             auto inv = invitationV2(2, 9, kDevice, trust(2));
             inv.deviceID.reset();
             c.rotateCredential(inv);
         },
         F::identityChanged},
        {"rotate device upper", threeMacs(),
         [](MacCatalog& c) { c.rotateCredential(invitationV2(2, 9, "ABCDEF0123456789", trust(2))); }, F::identityChanged},
        {"rotate device is pairing id", threeMacs(),
         [](MacCatalog& c) { c.rotateCredential(invitationV2(2, 9, pairingID(2), trust(2))); }, F::identityChanged},
        {"rotate trust dropped", threeMacs(),
         [](MacCatalog& c) { c.rotateCredential(invitationV2(2, 9, kDevice, std::nullopt)); }, F::identityChanged},
        {"rotate other host keys", threeMacs(),
         [](MacCatalog& c) { c.rotateCredential(invitationV2(2, 9, kDevice, trust(8))); }, F::identityChanged},
        {"rotate renewed invalid", untrusted,
         [](MacCatalog& c) { c.rotateCredential(invitationV2(2, 9, kDevice, StartupTrust{{"ssh-dss AAAA"}, {}})); },
         F::invalid},
        {"rotate catalogue invalid", brokenMacs(),
         [](MacCatalog& c) { c.rotateCredential(invitationV2(2, 9, kDevice, trust(2))); }, F::invalid},

        {"select unknown", threeMacs(), [](MacCatalog& c) { c.select(pairingID(5)); }, F::missing},
        {"update unknown", threeMacs(), [](MacCatalog& c) { c.updateConnection(pairingID(5), "u", true); }, F::missing},
        {"update long user", threeMacs(),
         [](MacCatalog& c) { c.updateConnection(pairingID(2), std::string(64, 'u'), true); }, F::invalid},

        {"trust invalid", threeMacs(), [&](MacCatalog& c) { c.learnStartupTrust(pairingID(2), badTrust); }, F::invalid},
        {"trust unknown Mac", threeMacs(), [](MacCatalog& c) { c.learnStartupTrust(pairingID(5), trust(5)); }, F::invalid},
        {"trust other keys", threeMacs(), [](MacCatalog& c) { c.learnStartupTrust(pairingID(2), trust(8)); }, F::stale},

        {"bind invalid", threeMacs(), [&](MacCatalog& c) { c.bindSidecarTarget(pairingID(2), badTarget); }, F::invalid},
        {"bind unknown Mac", threeMacs(), [&](MacCatalog& c) { c.bindSidecarTarget(pairingID(5), goodTarget); },
         F::invalid},

        {"offline unknown", threeMacs(), [](MacCatalog& c) { c.learnOfflineSwitch(pairingID(5), 1); }, F::missing},

        {"transfer same", threeMacs(), [](MacCatalog& c) { c.transferOffline(pairingID(1), pairingID(1)); }, F::stale},
        {"transfer not owner", threeMacs(), [](MacCatalog& c) { c.transferOffline(pairingID(3), pairingID(2)); },
         F::stale},
        {"transfer no owner", noOwner, [](MacCatalog& c) { c.transferOffline(pairingID(1), pairingID(2)); }, F::stale},
        {"transfer not selected", threeMacs(), [](MacCatalog& c) { c.transferOffline(pairingID(1), pairingID(3)); },
         F::stale},
        {"transfer to unknown", catalogOf({knownMac(1)}, pairingID(5), pairingID(1)),
         [](MacCatalog& c) { c.transferOffline(pairingID(1), pairingID(5)); }, F::stale},
        {"transfer unsupported", ownerWithoutOffline,
         [](MacCatalog& c) { c.transferOffline(pairingID(1), pairingID(2)); }, F::offlineUnsupported},
        {"transfer from unknown", ownerGone, [](MacCatalog& c) { c.transferOffline(pairingID(1), pairingID(2)); },
         F::offlineUnsupported},

        {"intend unknown", threeMacs(), [](MacCatalog& c) { c.intendOwnership(pairingID(5)); }, F::missing},
        {"intend while owned", threeMacs(), [](MacCatalog& c) { c.intendOwnership(pairingID(2)); }, F::releaseRequired},
        {"release without owner", noOwner, [](MacCatalog& c) { c.confirmReleased(pairingID(1)); }, F::stale},
        {"release not owner", threeMacs(), [](MacCatalog& c) { c.confirmReleased(pairingID(2)); }, F::stale},

        {"forget owner", threeMacs(), [](MacCatalog& c) { c.forget(pairingID(1)); }, F::releaseRequired},
        {"force unknown", threeMacs(), [](MacCatalog& c) { c.forceRemove(pairingID(5)); }, F::missing},
        {"force leaves invalid", brokenMacs(), [](MacCatalog& c) { c.forceRemove(pairingID(2)); }, F::invalid},

        {"replace unknown", threeMacs(), [](MacCatalog& c) { c.replaceErasedMac(pairingID(5), knownMac(6)); },
         F::missing},
        {"replace with invalid", threeMacs(), [&](MacCatalog& c) { c.replaceErasedMac(pairingID(2), nameless); },
         F::invalid},
        {"replace unchanged", threeMacs(), [](MacCatalog& c) { c.replaceErasedMac(pairingID(2), knownMac(2)); },
         F::unchangedIdentity},
        {"replace with a known id", threeMacs(), [](MacCatalog& c) { c.replaceErasedMac(pairingID(2), knownMac(3)); },
         F::invalid},
        {"replace leaves invalid", brokenMacs(), [](MacCatalog& c) { c.replaceErasedMac(pairingID(2), knownMac(6)); },
         F::invalid},
        {"replace by invitation, unknown Mac", threeMacs(),
         [](MacCatalog& c) { c.replaceErasedMac(pairingID(5), invitationV2(5, 9, kDevice, trust(5))); }, F::missing},
        {"replace by invitation without a trust, unknown Mac", threeMacs(),
         [](MacCatalog& c) { c.replaceErasedMac(pairingID(5), invitationV2(5, 9, kDevice, std::nullopt)); },
         F::missing},
        {"replace by invitation, bad rotation", untrusted,
         [](MacCatalog& c) {
             // Neither side has host keys, so nothing contradicts a renewal of the same Mac. The
             // 31-byte key then fails with identityChanged, the answer rotation gives to a bad key
             // length, where an invalid replacement Mac would give invalid.
             auto inv = invitationV2(2, 9, kDevice, std::nullopt);
             inv.pairing.key = keyBytes(9, 31);
             c.replaceErasedMac(pairingID(2), inv);
         },
         F::identityChanged},
        {"replace by invitation, unchanged", threeMacs(),
         [](MacCatalog& c) { c.replaceErasedMac(pairingID(2), invitationV1(2, 2, trust(2))); }, F::unchangedIdentity},
        {"replace by invitation, missing", threeMacs(),
         [](MacCatalog& c) { c.replaceErasedMac(pairingID(5), invitationV1(6, 6, trust(6))); }, F::missing},
    };
    for (const auto& c : cases) {
        // The operation works on a copy, which leaves the row's own catalogue untouched for the
        // comparison afterwards.
        MacCatalog catalog = c.catalog;
        const std::string before = encoded(catalog);
        EXPECT_EQ(caseThrown<MacCatalog::Failure>([&] { c.operation(catalog); }), c.expected) << c.what;
        // A throw halfway through a change would show here. The text covers the JSON form and the
        // comparison after it covers the value in memory.
        EXPECT_EQ(encoded(catalog), before) << c.what;
        EXPECT_EQ(catalog, c.catalog) << c.what;
    }
}

TEST(MacCatalogOperations, AddAppendsOrRefreshesAndSelects) {
    MacCatalog c = twelveMacs();
    // This also selects Mac 3, so the selection of Mac 2 seen after the add must come from add
    // itself.
    c.intendOwnership(pairingID(3));
    // Gives the stored Mac 2 a target, an offline version and a USB flag, none of which the fresh
    // copy sets, so the refresh has something to lose.
    c.bindSidecarTarget(pairingID(2), {kTargetUpper, "iPad"});
    c.learnOfflineSwitch(pairingID(2), 1);
    c.updateConnection(pairingID(2), "user", true);

    KnownMac fresh = knownMac(2);
    fresh.name = "工作室 Mac";
    fresh.host = "";
    fresh.username = "other";
    fresh.startupTrust = trust(2, std::nullopt);
    c.add(fresh);  // a known id among twelve is a refresh, not a thirteenth

    ASSERT_EQ(c.macs().size(), 12u);
    const KnownMac& m = c.macs()[1];
    // Name, host and user name come from the incoming Mac, and even an empty host overwrites the
    // stored one. The login account, offline version, target and USB flag are kept from the stored
    // Mac.
    EXPECT_EQ(m.name, "工作室 Mac");
    EXPECT_EQ(m.host, "");
    EXPECT_EQ(m.username, "other");
    EXPECT_EQ(m.startupTrust, trust(2));  // kept the stored login account
    EXPECT_EQ(m.offlineSwitchVersion, 1);
    EXPECT_EQ(m.sidecarTarget, (SidecarTarget{kTargetUpper, "iPad"}));
    EXPECT_TRUE(m.lastUSB);
    EXPECT_EQ(c.selectedID(), pairingID(2));
    // Adding moves the selection but not the ownership.
    EXPECT_EQ(c.ownerID(), pairingID(3));

    // A Mac without host keys on either side keeps its identity by key and device id alone.
    KnownMac bare = knownMac(4);
    bare.startupTrust.reset();
    bare.name = "renamed";
    c.add(bare);
    // A missing trust is neither a conflict nor an erasure: Mac 4 keeps its stored host keys while
    // the new name is taken over.
    EXPECT_EQ(c.macs()[3].startupTrust, trust(4));
    EXPECT_EQ(c.macs()[3].name, "renamed");

    MacCatalog small;
    small.add(knownMac(5));
    small.add(knownMac(6));
    // Each add to an empty or short catalogue appends in call order and selects what it added,
    // without claiming ownership.
    EXPECT_EQ(small.macs(), (std::vector{knownMac(5), knownMac(6)}));
    EXPECT_EQ(small.selectedID(), pairingID(6));
    EXPECT_FALSE(small.ownerID());
    EXPECT_EQ(small.version(), 1);
}

TEST(MacCatalogOperations, RotateCredentialRenewsKeyAndDevice) {
    MacCatalog c = threeMacs();
    c.bindSidecarTarget(pairingID(2), {kTargetUpper, "iPad"});
    const KnownMac before = *c.mac(pairingID(2));
    // The invitation repeats the host keys but names no login account, and the renewed trust below
    // still has the stored "user". Had the host keys differed, the rotation would have been
    // refused.
    const KnownMac renewed = c.rotateCredential(invitationV2(2, 9, kDevice, trust(2, std::nullopt)));
    EXPECT_EQ(renewed.pairing, (WirelessPairing{pairingID(2), keyBytes(9)}));
    EXPECT_EQ(renewed.deviceID, kDevice);
    EXPECT_EQ(renewed.tlsIdentity(), kDevice);
    EXPECT_EQ(renewed.startupTrust, trust(2));
    EXPECT_EQ(renewed.name, before.name);
    EXPECT_EQ(renewed.sidecarTarget, before.sidecarTarget);
    // The returned Mac equals the one now stored. The pairing id has not changed, so the selection
    // still points at it, and the owner is not touched.
    EXPECT_EQ(c.macs()[1], renewed);
    EXPECT_EQ(c.selectedID(), pairingID(2));
    EXPECT_EQ(c.ownerID(), pairingID(1));

    // A Mac that never reported host keys takes the invitation's.
    MacCatalog untrusted = catalogOf({decodedWith(knownMac(2), {{"startupTrust", nullptr}})});
    EXPECT_EQ(untrusted.rotateCredential(invitationV2(2, 9, kDevice, trust(2))).startupTrust, trust(2));
}

TEST(MacCatalogOperations, ConnectionReports) {
    MacCatalog c = threeMacs();
    // An empty user name is accepted, while the failure table shows 64 characters being refused.
    // The report concerns Mac 3 and leaves the selection on Mac 2.
    c.updateConnection(pairingID(3), "", true);
    EXPECT_EQ(c.macs()[2].username, "");
    EXPECT_TRUE(c.macs()[2].lastUSB);
    EXPECT_EQ(c.selectedID(), pairingID(2));

    // The same host keys without an account keep the stored "user", and a named account replaces
    // it. Other keys would be stale here, but a Mac with no stored trust takes whatever valid keys
    // it is given first, as trust(7) on Mac 2 shows.
    c.learnStartupTrust(pairingID(3), trust(3, std::nullopt));
    EXPECT_EQ(c.macs()[2].startupTrust, trust(3));
    c.learnStartupTrust(pairingID(3), trust(3, "admin"));
    EXPECT_EQ(c.macs()[2].startupTrust, trust(3, "admin"));
    MacCatalog untrusted = catalogOf({decodedWith(knownMac(2), {{"startupTrust", nullptr}})});
    untrusted.learnStartupTrust(pairingID(2), trust(7, std::nullopt));
    EXPECT_EQ(untrusted.macs()[0].startupTrust, trust(7, std::nullopt));

    // Only 1 is stored. The first row puts it there, so the second shows that a report of 2 erases
    // the earlier value instead of being ignored.
    for (const auto& [given, stored] : std::vector<std::pair<std::optional<std::int64_t>, std::optional<std::int64_t>>>{
             {1, 1}, {2, std::nullopt}, {0, std::nullopt}, {std::nullopt, std::nullopt}}) {
        c.learnOfflineSwitch(pairingID(3), given);
        EXPECT_EQ(c.macs()[2].offlineSwitchVersion, stored);
    }
}

TEST(MacCatalogOperations, OwnershipLifecycle) {
    MacCatalog c = catalogOf({knownMac(1), knownMac(2)}, pairingID(2));
    // With no owner, one call makes Mac 1 the owner and selects it. From then on a claim by
    // another Mac fails with releaseRequired until the owner is released or hands over.
    c.intendOwnership(pairingID(1));
    EXPECT_EQ(c.ownerID(), pairingID(1));
    EXPECT_EQ(c.selectedID(), pairingID(1));
    c.select(pairingID(2));
    c.intendOwnership(pairingID(1));  // the owner itself: selects it again
    EXPECT_EQ(c.selectedID(), pairingID(1));

    // Offline switch needs the old owner's reported support.
    c.select(pairingID(2));
    // The reported 2 is stored as no support at all, so the transfer is refused although Mac 1 is
    // the owner and Mac 2 is selected.
    c.learnOfflineSwitch(pairingID(1), 2);
    EXPECT_EQ(caseThrown<MacCatalog::Failure>([&] { c.transferOffline(pairingID(1), pairingID(2)); }),
              F::offlineUnsupported);
    // Nothing else needs repairing after the refused attempt: once version 1 is reported, the same
    // call goes through.
    c.learnOfflineSwitch(pairingID(1), 1);
    c.transferOffline(pairingID(1), pairingID(2));
    EXPECT_EQ(c.ownerID(), pairingID(2));
    EXPECT_EQ(c.selectedID(), pairingID(2));

    // A release clears the owner and keeps the selection. Mac 1 can then claim ownership directly,
    // which would have been refused while Mac 2 held it.
    c.confirmReleased(pairingID(2));
    EXPECT_FALSE(c.ownerID());
    EXPECT_EQ(c.selectedID(), pairingID(2));
    c.intendOwnership(pairingID(1));
    EXPECT_EQ(c.ownerID(), pairingID(1));
}

TEST(MacCatalogOperations, RemovingMacsMovesSelection) {
    MacCatalog c = threeMacs();
    // Forgetting an unknown Mac does nothing, whereas forceRemove throws missing for one.
    c.forget(pairingID(9));
    EXPECT_EQ(c, threeMacs());
    // When the selected Mac goes, the selection moves to the first Mac left, here 1. Removing Mac
    // 3 afterwards leaves the selection alone because Mac 3 was not selected.
    c.forget(pairingID(2));  // the selected Mac
    // Mac 1 is read from a fresh threeMacs() because it carries the offline version; a plain
    // knownMac(1) would compare unequal.
    EXPECT_EQ(c.macs(), (std::vector{*threeMacs().mac(pairingID(1)), knownMac(3)}));
    EXPECT_EQ(c.selectedID(), pairingID(1));
    c.forget(pairingID(3));
    EXPECT_EQ(c.selectedID(), pairingID(1));

    MacCatalog owned = threeMacs();
    owned.select(pairingID(1));
    // forget refuses to remove an owner with releaseRequired. forceRemove takes it out anyway, and
    // both ownership and selection must let go of the id: the owner becomes empty and Mac 2 is
    // selected.
    owned.forceRemove(pairingID(1));
    EXPECT_FALSE(owned.ownerID());
    EXPECT_EQ(owned.selectedID(), pairingID(2));
    EXPECT_EQ(owned.macs().size(), 2u);

    MacCatalog single = MacCatalog::legacy(knownMac(1));
    single.forceRemove(pairingID(1));
    // Equality with a default catalogue proves that no selection or owner id outlives the last
    // Mac.
    EXPECT_EQ(single, MacCatalog());

    MacCatalog lone = catalogOf({knownMac(1)}, pairingID(1));
    lone.forget(pairingID(1));
    EXPECT_TRUE(lone.macs().empty());
    EXPECT_FALSE(lone.selectedID());
}

TEST(MacCatalogOperations, ReplaceErasedMac) {
    MacCatalog c = threeMacs();
    // Mac 1 is the owner but not the selected Mac. Its replacement takes over its place in the
    // list and the selection, while the ownership is dropped and not passed on.
    c.replaceErasedMac(pairingID(1), knownMac(7));
    // The version goes from 1 to 2 along with the new credential scope id on the Mac.
    EXPECT_EQ(c.version(), 2);
    ASSERT_EQ(c.macs().size(), 3u);
    const KnownMac& replacement = c.macs()[0];
    EXPECT_EQ(replacement.id(), pairingID(7));
    ASSERT_TRUE(replacement.credentialScopeID());
    const auto scope = Uuid::parse(*replacement.credentialScopeID());
    // Has to stop the test, because the next line dereferences the parsed value.
    ASSERT_TRUE(scope);
    EXPECT_EQ(scope->string(), *replacement.credentialScopeID());  // upper-case text form
    EXPECT_EQ(c.selectedID(), pairingID(7));
    EXPECT_FALSE(c.ownerID());
    EXPECT_NO_THROW(c.validate());

    // The same id with another key replaces in place with a new scope; another owner stays.
    MacCatalog d = threeMacs();
    KnownMac rekeyed = decodedWith(knownMac(3), {{"credentialScopeID", "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9"}});
    rekeyed.pairing.key = keyBytes(9);
    d.replaceErasedMac(pairingID(3), rekeyed);
    // Going back to key bytes 3 is a second full replacement: the stored Mac now has key bytes 9,
    // so the identity differs again although the id is the same. Replacing a Mac with an identical
    // one throws unchangedIdentity.
    d.replaceErasedMac(pairingID(3), knownMac(3));
    EXPECT_EQ(d.macs()[2].pairing.key, keyBytes(3));
    EXPECT_EQ(d.ownerID(), pairingID(1));
    EXPECT_EQ(d.selectedID(), pairingID(3));
    MacCatalog e = threeMacs();
    e.replaceErasedMac(pairingID(3), rekeyed);
    // The scope id that rekeyed brings along is not used. Each replacement draws its own, so the
    // results in d and e differ as well.
    EXPECT_NE(e.macs()[2].credentialScopeID(), rekeyed.credentialScopeID());
    EXPECT_NE(e.macs()[2].credentialScopeID(), d.macs()[2].credentialScopeID());
}

TEST(MacCatalogOperations, ReplaceErasedMacByInvitation) {
    // The same Mac with a per-iPad credential and matching host keys is renewed in place.
    MacCatalog c = threeMacs();
    c.replaceErasedMac(pairingID(2), invitationV2(2, 9, kDevice, trust(2)));
    // An unchanged version and the missing scope id tell a renewal apart from a replacement.
    EXPECT_EQ(c.version(), 1);
    EXPECT_EQ(c.macs()[1].deviceID, kDevice);
    EXPECT_FALSE(c.macs()[1].credentialScopeID());

    // Other host keys: a replacement built from the invitation.
    MacCatalog d = threeMacs();
    // Binds a target first, so its absence afterwards shows that the replacement starts from the
    // invitation and copies nothing from the stored Mac.
    d.bindSidecarTarget(pairingID(2), {kTargetUpper, "iPad"});
    d.replaceErasedMac(pairingID(2), invitationV2(2, 9, kDevice, trust(8)));
    EXPECT_EQ(d.version(), 2);
    const KnownMac& m = d.macs()[1];
    EXPECT_EQ(m.deviceID, kDevice);
    EXPECT_EQ(m.startupTrust, trust(8));
    EXPECT_EQ(m.username, "user");
    EXPECT_EQ(m.host, "mac2.local");
    EXPECT_FALSE(m.lastUSB || m.sidecarTarget || m.offlineSwitchVersion);
    EXPECT_TRUE(m.credentialScopeID());

    // Another Mac's invitation replaces the erased one at its position.
    MacCatalog e = threeMacs();
    e.replaceErasedMac(pairingID(1), invitationV1(6, 6, trust(6)));
    EXPECT_EQ(e.macs()[0].id(), pairingID(6));
    // Mac 1 was the owner. Mac 6 takes its position but has to claim ownership for itself.
    EXPECT_FALSE(e.ownerID());
}

TEST(MacCatalogOperations, PreviouslyConfirmedSidecarTarget) {
    const std::vector<SidecarTarget> offered{{kOtherTarget, "Other"}, {kTargetUpper, "iPad"}};
    // Builds Macs 1 to 4 and binds the listed ones to a target id. pick then asks on behalf of the
    // excluded Mac, whose own binding does not count.
    const auto bound = [](std::initializer_list<std::pair<int, const char*>> targets) {
        MacCatalog c;
        for (int n = 1; n <= 4; ++n) c.add(knownMac(n));
        for (const auto& [n, id] : targets) c.bindSidecarTarget(pairingID(n), {id, "iPad"});
        return c;
    };
    const auto pick = [&](const MacCatalog& c, int excluded, const std::vector<SidecarTarget>& list) {
        return c.previouslyConfirmedSidecarTarget(list, pairingID(excluded));
    };
    const SidecarTarget expected{kTargetUpper, "iPad"};
    // Advice needs the other bound Macs to agree on one offered target. Macs 1 and 2 hold the same
    // UUID in different letter case, which counts as agreement. The answer is the offered entry,
    // so a stored lower-case id still returns the upper-case spelling.
    EXPECT_EQ(pick(bound({{1, kTargetUpper}, {2, kTargetLower}}), 3, offered), expected);
    EXPECT_EQ(pick(bound({{1, kTargetLower}}), 3, offered), expected);
    // Both targets are on offer, but the two Macs disagree, so neither is picked.
    EXPECT_EQ(pick(bound({{1, kTargetUpper}, {2, kOtherTarget}}), 3, offered), std::nullopt);
    // The only binding belongs to the Mac that is asking, which leaves nobody to take advice from.
    EXPECT_EQ(pick(bound({{3, kTargetUpper}}), 3, offered), std::nullopt);
    EXPECT_EQ(pick(bound({}), 3, offered), std::nullopt);
    EXPECT_EQ(pick(bound({{1, kTargetUpper}}), 3, {{kOtherTarget, "Other"}}), std::nullopt);

    std::vector<SidecarTarget> thirteen;
    // The suffixes run from 10 to 21, which keeps the twelve filler ids distinct and of equal
    // length. With the wanted target added, thirteen are offered, and no advice is given even
    // though one of them matches.
    for (int i = 0; i < 12; ++i) thirteen.push_back({"00000000-0000-4000-8000-0000000000" + std::to_string(10 + i), "x"});
    thirteen.push_back(expected);
    EXPECT_EQ(pick(bound({{1, kTargetUpper}}), 3, thirteen), std::nullopt);
    // The two offered ids differ only in letter case, so the stored target matches both and the
    // choice is not unique.
    EXPECT_EQ(pick(bound({{1, kTargetUpper}}), 3, {expected, {kTargetLower, "Copy"}}), std::nullopt);

    // A stored target that is not valid spoils the advice.
    MacCatalog broken = catalogOf({knownMac(1), decodedWith(knownMac(2), {{"sidecarTarget", {{"id", "x"}, {"name", "n"}}}})});
    // Mac 1's binding would be enough for a pick by itself, as in the earlier cases. The malformed
    // target on Mac 2 does not stop this bind, but it withholds the advice.
    broken.bindSidecarTarget(pairingID(1), expected);
    EXPECT_EQ(pick(broken, 3, offered), std::nullopt);
}

TEST(MacCatalogOperations, SuggestedReplacement) {
    MacCatalog c;
    c.add(knownMac(1));
    c.add(knownMac(2));
    // A Mac without host keys has nothing to share with an invitation, so it can never be the
    // match.
    c.add(decodedWith(knownMac(3), {{"startupTrust", nullptr}}));
    const auto invitationSharing = [](std::vector<std::string> keys) {
        return invitationV1(9, 9, StartupTrust{std::move(keys), std::nullopt});
    };
    // One shared host key is enough: 7 is unknown and 2 belongs to Mac 2 alone. With keys 1 and 2
    // on the next line two Macs match, and an ambiguous result suggests nobody.
    EXPECT_EQ(c.suggestedReplacement(invitationSharing({hostKey(7), hostKey(2)})), pairingID(2));
    EXPECT_EQ(c.suggestedReplacement(invitationSharing({hostKey(1), hostKey(2)})), std::nullopt);
    EXPECT_EQ(c.suggestedReplacement(invitationSharing({hostKey(7)})), std::nullopt);
    EXPECT_EQ(c.suggestedReplacement(invitationV1(9, 9, std::nullopt)), std::nullopt);
    // One unacceptable key rules out the whole invitation, even though hostKey(2) beside it would
    // match Mac 2.
    EXPECT_EQ(c.suggestedReplacement(invitationSharing({"ssh-ed25519 AAAA", hostKey(2)})), std::nullopt);
    EXPECT_EQ(c.suggestedReplacement(invitationV1(2, 9, trust(2))), std::nullopt);  // already known

    // Macs whose own trust is not valid are not candidates.
    MacCatalog d = catalogOf({knownMac(1), decodedWith(knownMac(2), {{"startupTrust",
                                                                     {{"hostKeys", {hostKey(1), "bad"}}}}})});
    // Mac 2 lists hostKey(1) as well and would make the match ambiguous. Its "bad" entry takes it
    // out of the running, which leaves Mac 1 as the single candidate.
    EXPECT_EQ(d.suggestedReplacement(invitationSharing({hostKey(1)})), pairingID(1));
}

}  // namespace
}  // namespace zd::shared
