/*
 * Checks how a ConnectionSnapshot is judged against a wanted mode, what link state it reports for
 * status, and how it is stored as JSON. Time is passed in as a fixed instant, so ages are exact
 * and nothing depends on the clock. The helper builds the snapshot and a test then sets the
 * observation fields it needs. An absent spareDisplayRequired counts as required throughout.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "ControllerCore/Model/ConnectionSnapshot.hpp"

namespace zd::core {
namespace {

constexpr Date snapshotNow{1000};

ConnectionSnapshot snap(LinkState sidecar, LinkState universal, bool virtualReady, bool layoutReady,
                        std::optional<bool> spareRequired = std::nullopt) {
    // The check time equals snapshotNow, so a snapshot is brand new unless a test sets an older
    // observation on it.
    return ConnectionSnapshot(sidecar, universal, virtualReady, layoutReady, snapshotNow, std::nullopt, spareRequired);
}

TEST(ConnectionSnapshot, MacModeNeedsSidecarLayoutAndSpareDisplay) {
    using L = LinkState;
    struct Case {
        ConnectionSnapshot s;
        bool verified;
    };
    // The first three rows differ just in spareRequired: with no virtual display ready, absent and
    // true both fail and false passes. The sixth row shows that waiving the spare display does not
    // waive the layout.
    const std::vector<Case> cases{
        {snap(L::connected, L::unknown, false, true), false},
        {snap(L::connected, L::unknown, false, true, false), true},
        {snap(L::connected, L::unknown, false, true, true), false},
        {snap(L::connected, L::unknown, true, true), true},
        {snap(L::connected, L::unknown, true, false), false},
        {snap(L::connected, L::unknown, true, false, false), false},
        {snap(L::unknown, L::unknown, true, true), false},
    };
    for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(cases[i].s.verifies(DriftMode::mac, snapshotNow), cases[i].verified) << i;
}

TEST(ConnectionSnapshot, IpadModeNeedsFreshUniversalObservation) {
    using L = LinkState;
    EXPECT_FALSE(snap(L::unknown, L::connected, true, false).verifies(DriftMode::ipad, snapshotNow));
    // Sidecar has to be known as disconnected; unknown in the line above is not enough. Layout is
    // false in all these calls, including the one that passes, so this mode does not depend on it.
    EXPECT_FALSE(snap(L::disconnected, L::unknown, true, false).verifies(DriftMode::ipad, snapshotNow));
    EXPECT_FALSE(snap(L::disconnected, L::connected, false, false).verifies(DriftMode::ipad, snapshotNow));
    EXPECT_TRUE(snap(L::disconnected, L::connected, false, false, false).verifies(DriftMode::ipad, snapshotNow));

    struct Case {
        std::optional<double> observedAgo;
        bool verified;
    };
    // An absent time is accepted. Otherwise the age must be under 15 seconds, so 14.9 passes and
    // 15 fails, and a time slightly in the future is tolerated: one second ahead passes, two
    // seconds fail. NaN has to be refused explicitly or by the form of the comparison, as every
    // ordered comparison with it is false.
    for (const auto& c : std::vector<Case>{{std::nullopt, true},
                                           {20, false},
                                           {15, false},
                                           {14.9, true},
                                           {-0.5, true},
                                           {-1, true},
                                           {-2, false},
                                           {NAN, false}}) {
        auto s = snap(L::disconnected, L::connected, true, false);
        // The sign is flipped to turn an age into an instant: 20 gives 980, and -2 gives 1002,
        // which lies after now.
        if (c.observedAgo) s.universalObservedAt = snapshotNow.adding(-*c.observedAgo);
        EXPECT_EQ(s.verifies(DriftMode::ipad, snapshotNow), c.verified) << (c.observedAgo ? *c.observedAgo : -99);
    }
}

TEST(ConnectionSnapshot, StowedModeIsNeverVerified) {
    // Everything is connected and ready here, so the refusal comes from the mode itself and not
    // from a missing condition.
    auto s = snap(LinkState::connected, LinkState::connected, true, true, false);
    EXPECT_FALSE(s.verifies(DriftMode::sleep, snapshotNow));
    EXPECT_FALSE(snap(LinkState::disconnected, LinkState::disconnected, false, false).verifies(DriftMode::sleep, snapshotNow));
}

TEST(ConnectionSnapshot, UniversalForStatusTable) {
    using L = LinkState;
    struct Case {
        L live;
        std::optional<L> recorded;
        std::optional<double> recordedAgo;
        std::optional<L> expected;
    };
    // The recorded state leads, not the live one: without a record the result is absent, and a
    // recorded disconnect wins over a live connection. With the live state unknown, a recorded
    // connection gives unknown at 10 seconds and connected at 20. A missing, NaN or infinitely
    // distant time gives unknown; -INFINITY becomes an instant infinitely far ahead.
    const std::vector<Case> cases{
        {L::connected, std::nullopt, 1, std::nullopt},
        {L::connected, L::connected, std::nullopt, L::unknown},
        {L::unknown, L::connected, 10, L::unknown},
        {L::unknown, L::connected, 20, L::connected},
        {L::unknown, L::disconnected, 15, L::disconnected},
        {L::connected, L::disconnected, 1, L::disconnected},
        {L::connected, L::connected, -1, L::unknown},
        {L::connected, L::connected, NAN, L::unknown},
        {L::connected, L::connected, -INFINITY, L::unknown},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        auto s = snap(L::disconnected, cases[i].live, true, false);
        s.lastObservedUniversal = cases[i].recorded;
        if (cases[i].recordedAgo) s.universalObservedAt = snapshotNow.adding(-*cases[i].recordedAgo);
        EXPECT_EQ(s.universalForStatus(snapshotNow), cases[i].expected) << i;
    }
}

TEST(ConnectionSnapshot, JsonFormRequiredAndOptionalKeys) {
    const auto minimal = ConnectionSnapshot::fromJson(json::parse(
        R"({"sidecar":"connected","universal":"unknown","virtualReady":true,"layoutReady":false,"checkedAt":12.5})"));
    // These operands test presence, not value, so a spareDisplayRequired decoded as false would
    // fail here too.
    EXPECT_FALSE(minimal.universalBasics || minimal.lastObservedUniversal || minimal.universalObservedAt ||
                 minimal.spareDisplayRequired);
    EXPECT_TRUE(minimal.requiresSpareDisplay());
    EXPECT_EQ(minimal.toJson().size(), 5u);  // no null is written for the absent optionals

    EXPECT_THROW(ConnectionSnapshot::fromJson(json::parse(
                     R"({"sidecar":"connected","universal":"unknown","virtualReady":true,"layoutReady":false})")),
                 DecodeError);
    // State names are case-sensitive; the capital letter is the one thing wrong in this object.
    EXPECT_THROW(ConnectionSnapshot::fromJson(json::parse(
                     R"({"sidecar":"Connected","universal":"unknown","virtualReady":true,"layoutReady":false,"checkedAt":1})")),
                 DecodeError);

    auto full = snap(LinkState::disconnected, LinkState::connected, false, true, false);
    full.universalBasics = UniversalControlBasics(Date{3}, true, true);
    full.lastObservedUniversal = LinkState::connected;
    // A quarter second is exact in binary, so the equality below tests the round trip and not
    // rounding.
    full.universalObservedAt = Date{999.25};
    EXPECT_EQ(ConnectionSnapshot::fromJson(full.toJson()), full);
    EXPECT_NE(ConnectionSnapshot::fromJson(minimal.toJson()), full);
}

TEST(ConnectionSnapshot, UnknownSnapshotKnowsNothing) {
    const auto s = ConnectionSnapshot::unknownAt(snapshotNow);
    EXPECT_EQ(s.sidecar, LinkState::unknown);
    EXPECT_EQ(s.universal, LinkState::unknown);
    EXPECT_FALSE(s.virtualReady || s.layoutReady);
    EXPECT_EQ(s.checkedAt, snapshotNow);
    EXPECT_FALSE(s.universalBasics || s.lastObservedUniversal || s.universalObservedAt || s.spareDisplayRequired);
}

}  // namespace
}  // namespace zd::core
