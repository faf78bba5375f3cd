/*
 * Tests how the program decides which iPad holds the Mac and whether that hold may be released,
 * and then the steps that carry the release out. The first tests feed tables to plain decision
 * functions: a lease and an ownership record give the active device, that gives an expectation,
 * and the expectation is checked again before release. The later tests run coroutines on a virtual
 * runtime with fake operations that log their calls, so the order can be compared as a list. The
 * helpers share one session, generation, device and pair of clock readings, so an unchanged lease
 * and ownership belong together.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>

#include "Shared/Handoff/PairingRegistryPresentation.hpp"
#include "Support/VirtualRuntime.hpp"

namespace zd::shared {
namespace {

using Presentation = PairingRegistryPresentation;
using Verification = Presentation::OwnershipReleaseVerification;
using Decision = Verification::SidecarReleaseDecision;
using Identity = IPadConnectionLease::Identity;
using SC = SidecarConnectionState;

const Date releaseNow{800'000'000};
constexpr double uptime = 5000;
const std::string generation = "B0B1C2D3-E4F5-4607-8899-AABBCCDDEEFF";
const Uuid session = *Uuid::parse("A0B1C2D3-E4F5-4607-8899-AABBCCDDEEFF");
const std::string device = "0123456789abcdef";

// An unreleased record under the shared generation. The plain initial record would not do, as the
// leases built below carry the UUID generation.
MacControlOwnership held() {
    auto o = MacControlOwnership::initial(releaseNow);
    o.generation = generation;
    return o;
}

// Written `wallAge` s ago by the wall clock and `uptimeAge` s ago by uptime.
IPadConnectionLease lease(double wallAge = 3, double uptimeAge = 3, std::optional<std::string> deviceID = device,
                          std::optional<Identity> identity = Identity::device) {
    IPadConnectionLease l;
    l.id = session;
    l.generation = generation;
    // Ages count back from the fixed time of the check, so lease(6, 3) is too old by the wall
    // clock but fresh by uptime.
    l.updatedAt = releaseNow.adding(-wallAge);
    // The default age of 3 stores 4997. An age of -1 stores 5001, which lies ahead of the current
    // uptime of 5000.
    l.uptime = uptime - uptimeAge;
    l.active = true;
    l.deviceID = std::move(deviceID);
    l.identity = identity;
    return l;
}

// A legacy lease names no device; giving it an identifier would make its identity contradictory
// and therefore unknown.
IPadConnectionLease legacyLease() {
    return lease(3, 3, std::nullopt, Identity::legacy);
}

// Builds by hand what releaseExpectation should capture. The last field is the ownership
// generation and stays the shared constant even when the lease carries another one.
OwnershipReleaseExpectation expectationFor(const IPadConnectionLease& l) {
    return OwnershipReleaseExpectation{l.id, l.generation, l.deviceID, Presentation::knownIdentity(l), generation};
}

TEST(OwnershipRelease, KnownIdentity) {
    // The identity is known only when it agrees with the identifier: device needs one that is not
    // empty, legacy needs none. Contradictions and a missing identity give nullopt.
    EXPECT_EQ(Presentation::knownIdentity(lease()), Identity::device);
    EXPECT_EQ(Presentation::knownIdentity(legacyLease()), Identity::legacy);
    EXPECT_EQ(Presentation::knownIdentity(lease(3, 3, device, Identity::legacy)), std::nullopt);
    EXPECT_EQ(Presentation::knownIdentity(lease(3, 3, std::nullopt, Identity::device)), std::nullopt);
    EXPECT_EQ(Presentation::knownIdentity(lease(3, 3, "", Identity::device)), std::nullopt);
    EXPECT_EQ(Presentation::knownIdentity(lease(3, 3, device, std::nullopt)), std::nullopt);
}

TEST(OwnershipRelease, WhoHoldsTheMacOnBothClocks) {
    struct Case {
        std::string what;
        std::optional<IPadConnectionLease> lease;
        std::optional<MacControlOwnership> ownership;
        // Whether Sidecar is holding the Mac, which can stand in for a fresh, active lease.
        bool holding;
        std::optional<ActivePairedDevice> active;
    };
    const ActivePairedDevice byDevice{device, false};
    // Releasing marks the record released and also gives it a new generation, so this record no
    // longer fits the lease in two ways.
    auto released = held().releasing(generation, releaseNow);
    auto inactive = lease();
    inactive.active = false;
    auto otherGeneration = lease();
    otherGeneration.generation = "initial";
    // Without Sidecar the lease must be active and at most 5 s old on both clocks. A Sidecar hold
    // waives age and activity but nothing else: with ownership released, missing or of another
    // generation, or with a contradictory identity, nobody is active even though holding is true.
    const std::vector<Case> cases{
        {"fresh device lease", lease(), held(), false, byDevice},
        {"fresh legacy lease", legacyLease(), held(), false, ActivePairedDevice{std::nullopt, true}},
        {"5 s on both clocks", lease(5, 5), held(), false, byDevice},
        {"6 s old", lease(6, 3), held(), false, std::nullopt},
        {"6 s old, held by Sidecar", lease(6, 3), held(), true, byDevice},
        {"uptime 1 s in the future", lease(3, -1), held(), false, std::nullopt},
        {"uptime 6 s old", lease(3, 6), held(), false, std::nullopt},
        {"inactive but Sidecar holds", inactive, held(), true, byDevice},
        {"inactive", inactive, held(), false, std::nullopt},
        {"released", lease(), released, true, std::nullopt},
        {"no ownership", lease(), std::nullopt, true, std::nullopt},
        {"no lease", std::nullopt, held(), true, std::nullopt},
        {"other generation", otherGeneration, held(), true, std::nullopt},
        {"legacy naming a device", lease(3, 3, device, Identity::legacy), held(), true, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Presentation::activeDevice(c.lease, c.ownership, c.holding, releaseNow, uptime), c.active) << c.what;
}

TEST(OwnershipRelease, ReleaseExpectationNeedsADisconnectedSidecarOrTheHolder) {
    // Checks the helper itself first, since the table below compares results with it.
    const auto expected = expectationFor(lease());
    EXPECT_EQ(expected.deviceID, device);
    EXPECT_EQ(expected.identity, Identity::device);
    struct Case {
        std::string what;
        IPadConnectionLease lease;
        bool holding;
        SC state;
        bool expectation;
    };
    // Two conditions must hold: the lease names an active device, and Sidecar is either
    // disconnected or the holder. A stale lease fails the first unless Sidecar holds. An unknown
    // state counts against release just as connected does.
    const std::vector<Case> cases{
        {"fresh, disconnected", lease(), false, SC::disconnected, true},
        {"fresh, connected", lease(), false, SC::connected, false},
        {"fresh, unknown", lease(), false, SC::unknown, false},
        {"fresh, connected, holder", lease(), true, SC::connected, true},
        {"stale, disconnected", lease(6, 6), false, SC::disconnected, false},
        {"stale, holder", lease(6, 6), true, SC::unknown, true},
    };
    for (const auto& c : cases) {
        const auto got = Presentation::releaseExpectation(c.lease, held(), c.holding, c.state, releaseNow, uptime);
        EXPECT_EQ(got.has_value(), c.expectation) << c.what;
        if (got) {
            // The expectation has to describe the lease it was made from, including a stale one
            // that a Sidecar hold keeps valid.
            EXPECT_EQ(*got, expectationFor(c.lease)) << c.what;
        }
    }
    // Sidecar is both disconnected and holding here, yet a released ownership leaves nothing to
    // release.
    EXPECT_EQ(Presentation::releaseExpectation(lease(), held().releasing(std::nullopt, releaseNow), true, SC::disconnected,
                                               releaseNow, uptime),
              std::nullopt);
}

TEST(OwnershipRelease, MatchingARecord) {
    // The second field marks a legacy iPad, which has no identifier to compare.
    const std::optional<ActivePairedDevice> byDevice = ActivePairedDevice{device, false};
    const std::optional<ActivePairedDevice> legacy = ActivePairedDevice{std::nullopt, true};
    // With no active device nothing matches, whatever the record says.
    EXPECT_FALSE(Presentation::matches(std::nullopt, device, false, {}));
    EXPECT_TRUE(Presentation::matches(byDevice, device, false, {}));
    // The last argument lists further identifiers of the record; one hit among them is enough,
    // here the second.
    EXPECT_TRUE(Presentation::matches(byDevice, "fedcba9876543210", false, {"1111111111111111", device}));
    EXPECT_FALSE(Presentation::matches(byDevice, "fedcba9876543210", false, {"1111111111111111"}));
    // The same identifier does not help when the record is marked legacy, because the kinds must
    // agree first.
    EXPECT_FALSE(Presentation::matches(byDevice, device, true, {}));
    // Between two legacy sides the identifier plays no part, so any text matches.
    EXPECT_TRUE(Presentation::matches(legacy, "anything", true, {}));
    EXPECT_FALSE(Presentation::matches(legacy, device, false, {device}));
    // An active device with neither an identifier nor the legacy mark matches nothing, so an
    // unknown iPad is not mistaken for this one.
    EXPECT_FALSE(Presentation::matches(ActivePairedDevice{std::nullopt, false}, device, false, {}));
}

TEST(OwnershipRelease, SidecarHolderBindsOnlyItsOwnRequestAndTarget) {
    // The holder remembers the session, the generation and the target of its request, and all
    // three have to be found again.
    const Presentation::SidecarHolder holder{session, generation, "target-1"};
    const std::optional<std::string> target = "target-1";
    EXPECT_TRUE(holder.binds(lease(), held(), target, target));
    auto stale = lease(60, 60);
    stale.active = false;
    EXPECT_TRUE(holder.binds(stale, held(), target, target));  // activity and freshness do not matter
    // holds() adds one condition to binds(): with the same matching data, the flag alone turns the
    // answer from true to false.
    EXPECT_TRUE(holder.holds(lease(), held(), true, target, target));
    EXPECT_FALSE(holder.holds(lease(), held(), false, target, target));

    // From here on the parts are changed one at a time, to show that none of them is optional.
    auto otherSession = lease();
    otherSession.id = Uuid::random();
    auto otherGeneration = held();
    otherGeneration.generation = "initial";
    EXPECT_FALSE(holder.binds(otherSession, held(), target, target));
    EXPECT_FALSE(holder.binds(lease(), otherGeneration, target, target));
    EXPECT_FALSE(holder.binds(lease(), held().releasing(generation, releaseNow), target, target));
    EXPECT_FALSE(holder.binds(std::nullopt, held(), target, target));
    EXPECT_FALSE(holder.binds(lease(), std::nullopt, target, target));
    // The target is passed twice, and both copies must be present and equal to the holder's.
    EXPECT_FALSE(holder.binds(lease(), held(), std::nullopt, target));
    EXPECT_FALSE(holder.binds(lease(), held(), target, std::nullopt));
    // The two copies agree with each other but not with the holder, so comparing them with each
    // other would not be enough.
    EXPECT_FALSE(holder.binds(lease(), held(), std::string("target-2"), std::string("target-2")));
    const Presentation::SidecarHolder emptyTarget{session, generation, ""};
    // Three empty targets are equal, yet they identify nothing and must not bind.
    EXPECT_FALSE(emptyTarget.binds(lease(), held(), std::string(""), std::string("")));
}

TEST(OwnershipRelease, SidecarReleaseDecisionTable) {
    const Presentation::SidecarHolder holder{session, generation, "target-1"};
    const std::optional<std::string> target = "target-1";
    // The connection state is looked at first. Disconnected needs no other data, unknown is
    // rejected even when everything matches, and connected goes on to compare the details.
    EXPECT_EQ(Verification::sidecarReleaseDecision(SC::disconnected, std::nullopt, std::nullopt, std::nullopt,
                                                   std::nullopt, std::nullopt),
              Decision::keepConnection);
    EXPECT_EQ(Verification::sidecarReleaseDecision(SC::unknown, holder, session, generation, target, target),
              Decision::rejectUnknownState);
    EXPECT_EQ(Verification::sidecarReleaseDecision(SC::connected, holder, session, generation, target, target),
              Decision::allowDisconnect);
    struct Case {
        std::string what;
        std::optional<Presentation::SidecarHolder> holder;
        std::optional<Uuid> leaseID;
        std::optional<std::string> generation, native, applied;
    };
    // Each row breaks one part of the match that allowed the disconnect above. In a live
    // connection a missing value counts as a mismatch, so doubt keeps the connection.
    const std::vector<Case> rejected{
        {"no holder", std::nullopt, session, generation, target, target},
        {"no lease id", holder, std::nullopt, generation, target, target},
        {"other lease", holder, Uuid::random(), generation, target, target},
        {"no generation", holder, session, std::nullopt, target, target},
        {"other generation", holder, session, "initial", target, target},
        {"empty applied target", Presentation::SidecarHolder{session, generation, ""}, session, generation,
         std::string(""), std::string("")},
        {"other applied target", holder, session, generation, std::string("t2"), std::string("t2")},
        {"native differs", holder, session, generation, std::string("t2"), target},
        {"no native", holder, session, generation, std::nullopt, target},
    };
    for (const auto& c : rejected)
        EXPECT_EQ(
            Verification::sidecarReleaseDecision(SC::connected, c.holder, c.leaseID, c.generation, c.native, c.applied),
            Decision::rejectNotThisIPad)
            << c.what;
}

TEST(OwnershipRelease, VerifyTable) {
    // The one refusal text in this table; a result of nullopt means the release may go ahead.
    const std::string changed(Verification::changedReason);
    const auto expectation = expectationFor(lease());
    auto otherOwnership = held();
    otherOwnership.generation = "initial";
    // The identity is missing in this lease and the next, which differ only in age. That
    // difference alone decides between refusing and going ahead.
    auto unknownIdentity = lease(3, 3, device, std::nullopt);
    auto unknownStale = lease(6, 6, device, std::nullopt);
    auto otherGenerationLease = lease();
    otherGenerationLease.generation = "initial";
    auto otherDevice = lease(3, 3, "fedcba9876543210");
    auto otherSessionSameDevice = lease();
    // A reconnected iPad gets a new session id but is still the same device, so this must not
    // count as a change.
    otherSessionSameDevice.id = Uuid::random();
    struct Case {
        std::string what;
        std::optional<MacControlOwnership> ownership;
        std::optional<IPadConnectionLease> lease;
        std::optional<std::string> result;
    };
    // The ownership must still be held under the expected generation. A missing lease is no
    // obstacle, a known identity must be the same iPad, and an unknown one blocks only while its
    // lease is fresh, since another iPad could then be connected.
    const std::vector<Case> cases{
        {"1: no ownership", std::nullopt, lease(), changed},
        {"1: released", held().releasing(generation, releaseNow), lease(), changed},
        {"2: other ownership generation", otherOwnership, lease(), changed},
        {"3: no lease", held(), std::nullopt, std::nullopt},
        {"4: other identity", held(), legacyLease(), changed},
        {"4: other device", held(), otherDevice, changed},
        {"5: same iPad", held(), lease(), std::nullopt},
        {"5: same iPad, stale, other session", held(), otherSessionSameDevice, std::nullopt},
        {"6: identity unknown, fresh", held(), unknownIdentity, changed},
        {"7: identity unknown, stale", held(), unknownStale, std::nullopt},
        {"7: other generation", held(), otherGenerationLease, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Verification::verify(expectation, c.ownership, c.lease, releaseNow, uptime), c.result) << c.what;
    // A legacy expectation against a legacy lease.
    EXPECT_EQ(Verification::verify(expectationFor(legacyLease()), held(), legacyLease(), releaseNow, uptime), std::nullopt);
}

// Fake operations that record the order in which they ran.
struct Log {
    // Filled in the order in which the operations run, so a test can compare both which calls ran
    // and their order.
    std::vector<std::string> calls;
};

Awaitable<std::optional<std::string>> fakeRelease(Log* log, std::optional<std::string> answer) {
    // The log is reached through a pointer, so it must outlive the run of the coroutine.
    log->calls.push_back("release");
    co_return answer;
}

Awaitable<std::optional<std::string>> fakeExpectedRelease(Log* log, OwnershipReleaseExpectation expectation,
                                                          std::optional<std::string> answer) {
    // Adds the session id to the entry, so a test can tell that the right lease was released and
    // not just that some release ran.
    log->calls.push_back("release " + expectation.leaseID.string());
    co_return answer;
}

Awaitable<std::vector<std::string>> fakeDelete(Log* log, std::vector<std::string> previous, bool fail) {
    // Logged before the failure below, so a failed attempt still shows in the list. The
    // identifiers returned on success are the record's previous ones.
    log->calls.push_back("delete");
    if (fail) throw std::runtime_error("disk full");
    co_return previous;
}

Awaitable<void> fakeRevoke(Log* log, bool fail) {
    log->calls.push_back("revoke");
    if (fail) throw std::runtime_error("no rights");
    // With no value to return, this statement is what makes the function a coroutine at all.
    co_return;
}

TEST(OwnershipRelease, PerformReadsOwnershipBeforeTheLeaseAndReleasesAtMostOnce) {
    test::VirtualRuntime rt;
    const auto expectation = expectationFor(lease());
    // Runs the same expectation against different current data; ownership and lease are passed as
    // functions, so perform() reads them itself and the order shows in the log.
    const auto run = [&](std::optional<MacControlOwnership> ownership, std::optional<IPadConnectionLease> current,
                         std::optional<std::string> answer, Log& log) {
        return rt.run(Verification::perform(
            expectation,
            [&log, ownership] {
                log.calls.push_back("ownership");
                return ownership;
            },
            [&log, current] {
                log.calls.push_back("lease");
                return current;
            },
            releaseNow, uptime, [&log, answer] { return fakeRelease(&log, answer); }));
    };
    {
        Log log;
        EXPECT_EQ(run(held(), lease(), std::nullopt, log), std::nullopt);
        // Ownership is read before the lease, and the release comes last and once.
        EXPECT_EQ(log.calls, (std::vector<std::string>{"ownership", "lease", "release"}));
    }
    {
        Log log;
        EXPECT_EQ(run(held(), lease(), "  busy\n", log), "  busy\n");  // passed on unchanged
        EXPECT_EQ(log.calls, (std::vector<std::string>{"ownership", "lease", "release"}));
    }
    {
        Log log;
        // The expectation names a device but the current lease is legacy, so the caller gets the
        // reason as text and the log shows that no release was called.
        EXPECT_EQ(run(held(), legacyLease(), std::nullopt, log), std::string(Verification::changedReason));
        EXPECT_EQ(log.calls, (std::vector<std::string>{"ownership", "lease"}));
    }
}

class Removal : public ::testing::Test {
protected:
    using Result = Presentation::ReleaseResult;

    // Runs a removal against an ownership that is still held. The result reads by position: the
    // iPad was in use, a release was attempted, the failure text, the blocked reason.
    Result remove(std::string deviceID, bool legacy, std::optional<IPadConnectionLease> current, bool holding, SC state,
                  std::optional<std::string> blocked, std::vector<std::string> previous = {},
                  std::optional<std::optional<std::string>> releaseAnswer = std::optional<std::string>()) {
        // Left empty when releaseAnswer is nullopt, which stands for having no way to release. The
        // inner optional is the answer: nullopt is success, a text is a failure. The default
        // argument therefore supplies a release that succeeds.
        Presentation::ExpectedReleaseOperation release;
        if (releaseAnswer) {
            auto answer = *releaseAnswer;
            release = [this, answer](OwnershipReleaseExpectation e) { return fakeExpectedRelease(&log, e, answer); };
        }
        return rt.run(Presentation::PairedDeviceRemoval::perform(
            std::move(deviceID), legacy, std::move(current), held(), holding, state, std::move(blocked), releaseNow, uptime,
            [this, previous] { return fakeDelete(&log, previous, false); }, release));
    }

    test::VirtualRuntime rt;
    Log log;
};

TEST_F(Removal, ReleasesOnlyTheIPadThatHoldsTheMac) {
    const std::string releaseCall = "release " + session.string();
    // The holder, Sidecar disconnected: released with the captured expectation.
    EXPECT_EQ(remove(device, false, lease(), false, SC::disconnected, std::nullopt), (Result{true, true, {}, {}}));
    // The record is deleted first and the release follows, which matters because a failed delete
    // must release nothing.
    EXPECT_EQ(log.calls, (std::vector<std::string>{"delete", releaseCall}));

    // A failure text is trimmed; one of only blanks and line breaks is success.
    log.calls.clear();
    // The second flag stays true although the release failed: it tells that a release was tried,
    // and the third field tells how it went.
    EXPECT_EQ(
        remove(device, false, lease(), false, SC::disconnected, std::nullopt, {}, std::optional<std::string>(" 失败\n")),
        (Result{true, true, "失败", {}}));
    // The ideographic space U+3000 counts as a blank too, so nothing is left of this text.
    EXPECT_EQ(remove(device, false, lease(), false, SC::disconnected, std::nullopt, {},
                     std::optional<std::string>(" \n\t\u3000")),
              (Result{true, true, {}, {}}));

    // Another iPad: nothing released.
    log.calls.clear();
    // The delete still happens and the result stays at its defaults, as this iPad was not in use.
    EXPECT_EQ(remove("fedcba9876543210", false, lease(), false, SC::disconnected, std::nullopt), Result{});
    EXPECT_EQ(log.calls, (std::vector<std::string>{"delete"}));
    // A per-iPad record while the legacy iPad holds the Mac.
    EXPECT_EQ(remove(device, false, legacyLease(), false, SC::disconnected, std::nullopt), Result{});
    // The record's previous identifier is the lease's: in use.
    log.calls.clear();
    // The matching identifier comes from the delete's own answer, so whether the iPad is in use
    // can be settled only after the delete.
    EXPECT_EQ(remove("fedcba9876543210", false, lease(), false, SC::disconnected, std::nullopt, {device}),
              (Result{true, true, {}, {}}));
    EXPECT_EQ(log.calls, (std::vector<std::string>{"delete", releaseCall}));
}

TEST_F(Removal, InUseButNotReleased) {
    const std::string blocked(Presentation::setupWizardInUseRemovalText);
    // A blocked reason stops the release, not the removal: the iPad is reported as in use and the
    // reason is handed back in the fourth field.
    EXPECT_EQ(remove(device, false, lease(), false, SC::disconnected, blocked), (Result{true, false, {}, blocked}));
    // An empty blocked reason is none.
    EXPECT_EQ(remove(device, false, lease(), false, SC::disconnected, ""), (Result{true, true, {}, {}}));
    // Sidecar is connected and not known to hold this iPad, so no expectation can be built. The
    // third field explains why; the next case gives a separate text for an unknown state.
    EXPECT_EQ(remove(device, false, lease(), false, SC::connected, std::nullopt),
              (Result{true, false, std::string(Verification::sidecarNotThisIPadReason), {}}));
    EXPECT_EQ(remove(device, false, lease(), false, SC::unknown, std::nullopt),
              (Result{true, false, std::string(Verification::sidecarStateUnknownReason), {}}));
    // The explicit nullopt leaves the release operation empty, and that is reported as a text
    // instead of being called.
    EXPECT_EQ(remove(device, false, lease(), false, SC::disconnected, std::nullopt, {}, std::nullopt),
              (Result{true, false, std::string(Presentation::releasePathUnavailableText), {}}));
    // The blocked reason is checked before the expectation.
    EXPECT_EQ(remove(device, false, lease(), false, SC::unknown, blocked), (Result{true, false, {}, blocked}));
    // Only the empty-reason removal released.
    EXPECT_EQ(std::count(log.calls.begin(), log.calls.end(), "release " + session.string()), 1);
}

TEST_F(Removal, AFailedDeleteIsRethrownAndNothingIsReleased) {
    // This release would succeed if called, so its absence from the log is due to the failed step
    // before it.
    const Presentation::ExpectedReleaseOperation release = [this](OwnershipReleaseExpectation e) {
        return fakeExpectedRelease(&log, e, std::nullopt);
    };
    EXPECT_THROW(rt.run(Presentation::PairedDeviceRemoval::perform(
                     device, false, lease(), held(), false, SC::disconnected, std::nullopt, releaseNow, uptime,
                     [this] { return fakeDelete(&log, {}, true); }, release)),
                 std::runtime_error);
    // Revocation follows the same rule as removal: the exception reaches the caller and the
    // release is skipped.
    EXPECT_THROW(rt.run(Presentation::WirelessServiceRevocation::perform(
                     lease(), held(), false, SC::disconnected, std::nullopt, releaseNow, uptime,
                     [this] { return fakeRevoke(&log, true); }, release)),
                 std::runtime_error);
    EXPECT_EQ(log.calls, (std::vector<std::string>{"delete", "revoke"}));
}

TEST_F(Removal, RevocationAffectsWhicheverIPadHoldsTheMac) {
    // No device identifier is passed, unlike in a removal, because the service is shared and the
    // current holder is affected whichever iPad it is.
    const auto revoke = [this](std::optional<IPadConnectionLease> current, SC state,
                               std::optional<std::string> blocked) {
        return rt.run(Presentation::WirelessServiceRevocation::perform(
            std::move(current), held(), false, state, std::move(blocked), releaseNow, uptime,
            [this] { return fakeRevoke(&log, false); },
            [this](OwnershipReleaseExpectation e) { return fakeExpectedRelease(&log, e, std::nullopt); }));
    };
    EXPECT_EQ(revoke(legacyLease(), SC::disconnected, std::nullopt), (Result{true, true, {}, {}}));
    EXPECT_EQ(log.calls, (std::vector<std::string>{"revoke", "release " + session.string()}));
    // At 6 s on both clocks the lease no longer shows a holder, so nothing is reported as in use.
    EXPECT_EQ(revoke(lease(6, 6), SC::disconnected, std::nullopt), Result{});
    // With no holder the blocked reason is dropped, since there was no release to block.
    EXPECT_EQ(revoke(std::nullopt, SC::disconnected, "x"), Result{});
    EXPECT_EQ(revoke(lease(), SC::connected, std::nullopt),
              (Result{true, false, std::string(Verification::sidecarNotThisIPadReason), {}}));
    // The same reason does appear here, where a fresh lease makes the iPad a holder.
    EXPECT_EQ(revoke(lease(), SC::disconnected, "x"), (Result{true, false, {}, "x"}));
}

}  // namespace
}  // namespace zd::shared
