/*
 * Tests a pool of connections that is limited per source and per stage, and briefly the plain
 * per-source count beside it. The eviction rules are written as short scripts of steps: run plays
 * a script on a fresh pool, numbers the newcomers in the order they come, and compares who was let
 * go with the numbers in the script. The scripts therefore never handle the pool's own ids, which
 * run keeps and translates. Two further tests drive the pool directly, for its counts and for its
 * default sizes under a long stream of addresses.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Shared/Pairing/PairingRegistry.hpp"
#include "Shared/Trust/KeylessPlaces.hpp"
#include "Shared/Trust/PerSourceBound.hpp"

namespace zd::shared::testing {
namespace {

using Stage = KeylessPlaces::Stage;
using WhenSourceFull = KeylessPlaces::WhenSourceFull;

// A pool's life told in steps: a newcomer from a source, or the n-th newcomer moving on. Each step
// says whom it let go, by the newcomers' numbers (from 0), and whether a newcomer got in.
struct Step {
    // Decides the kind of step: run looks at whether it is set, not at its text, and then reads
    // either admitted or the pair of moves and to.
    std::optional<std::string> source;  // a newcomer when set
    // Must name a newcomer from an earlier step, since run looks it up with at(), which throws for
    // a number not given out yet.
    int moves = -1;      // otherwise the newcomer that comes further
    Stage to = Stage::greeted;
    std::vector<int> letGo = {};
    bool admitted = true;
};

Step from(std::string source, std::vector<int> letGo = {}, bool admitted = true) {
    return Step{std::move(source), -1, Stage::connected, std::move(letGo), admitted};
}
Step moves(int who, Stage to, std::vector<int> letGo = {}) {
    return Step{std::nullopt, who, to, std::move(letGo), true};
}

// Returns void because ASSERT_TRUE needs that. A failed assertion leaves only this script, and the
// caller goes on with its next case.
void run(KeylessPlaces& places, const std::vector<Step>& steps) {
    std::vector<std::optional<KeylessPlaces::Id>> ids;
    // Turns evicted ids into newcomers' numbers and keeps the order in which the pool returned
    // them, so a letGo list with several numbers has to be in that order too.
    const auto numbers = [&](const std::vector<KeylessPlaces::Id>& evicted) {
        std::vector<int> out;
        for (const auto id : evicted)
            for (std::size_t i = 0; i < ids.size(); ++i)
                if (ids[i] == id) out.push_back(static_cast<int>(i));
        return out;
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        const auto& step = steps[i];
        if (step.source) {
            const auto placement = places.place(*step.source);
            EXPECT_EQ(placement.admitted.has_value(), step.admitted);
            EXPECT_EQ(numbers(placement.evicted), step.letGo);
            // A refused newcomer is stored as an empty entry. It still uses up a number, so the
            // numbers in a script follow its from steps whether or not each got in.
            ids.push_back(placement.admitted);
        } else {
            ASSERT_TRUE(ids.at(static_cast<std::size_t>(step.moves)));
            EXPECT_EQ(numbers(places.advance(*ids[static_cast<std::size_t>(step.moves)], step.to)), step.letGo);
        }
    }
}

KeylessPlaces::Limits limits(std::size_t perSource, std::size_t connected, std::size_t greeted,
                             std::size_t secured = 4) {
    // The inner list follows the order of the stages: connected, greeted, secured. The default of
    // 4 for the last is for scripts in which the secured stage plays no part.
    return {perSource, {connected, greeted, secured}};
}

TEST(KeylessPlaces, AFullStageLetsTheOldestOfTheSourceHoldingMostGoAndNeverTheNewcomer) {
    struct Case {
        const char* what;
        KeylessPlaces::Limits limits;
        WhenSourceFull whenSourceFull;
        std::vector<Step> steps;
    };
    const auto oldest = WhenSourceFull::oldestGoes;
    const auto refused = WhenSourceFull::newcomerRefused;
    // Trace of "one source holds more", with four connected places: newcomers 0 to 3 are a, b, b,
    // c and fill the stage. For d, b holds two, so its older one, 1, goes. Now four sources hold
    // one each, so for e the first to come, 0, goes. That case uses the refusing policy and still
    // evicts: the policy settles only what happens when the newcomer's own source is full, not
    // when a stage is.
    const Case cases[] = {
        {"room for all", limits(2, 4, 4), oldest, {from("a"), from("b"), from("a")}},
        {"its own source full: that source's oldest goes, whatever its stage",
         limits(2, 8, 8), oldest, {from("a"), from("a"), moves(0, Stage::greeted), from("a", {0})}},
        {"its own source full: the newcomer is refused", limits(2, 8, 8), refused,
         {from("a"), from("a"), from("a", {}, false), from("b")}},
        // The fault this mends: among sources of one connection each, the one that came last, the
        // iPad that had just connected, used to pay for the next.
        {"every source holds one: the one that came first pays", limits(8, 3, 3), oldest,
         {from("a"), from("b"), from("ipad"), from("c", {0}), from("d", {1}), from("e", {2})}},
        {"one source holds more: its oldest pays", limits(8, 4, 4), refused,
         {from("a"), from("b"), from("b"), from("c"), from("d", {1}), from("e", {0})}},
        {"two hold the most: the one whose connection came into the stage first", limits(8, 4, 4), oldest,
         {from("a"), from("b"), from("b"), from("a"), from("c", {0})}},
        {"a silent newcomer never costs a greeted connection", limits(8, 2, 4), oldest,
         {from("ipad"), moves(0, Stage::greeted), from("a"), from("b"), from("c", {1}), from("d", {2})}},
        {"moving into a full stage lets that stage's oldest go, never the one moving", limits(8, 8, 2), oldest,
         {from("a"), from("b"), from("ipad"), moves(0, Stage::greeted), moves(1, Stage::greeted),
          moves(2, Stage::greeted, {0}), from("c"), moves(3, Stage::greeted, {1})}},
        {"greeted ones never cost a secured one", limits(8, 8, 1, 1), refused,
         {from("ipad"), moves(0, Stage::greeted), moves(0, Stage::secured), from("a"), moves(1, Stage::greeted),
          from("b"), moves(2, Stage::greeted, {1})}},
        {"moving back or to where it is changes nothing", limits(8, 1, 1), oldest,
         {from("a"), moves(0, Stage::greeted), moves(0, Stage::connected), moves(0, Stage::greeted), from("b"),
          moves(1, Stage::greeted, {0})}},
        {"an unknown peer is a source of its own", limits(1, 8, 8), oldest, {from("a"), from(""), from("", {1})}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new pool for each case, as the numbering and the counts start from nothing.
        KeylessPlaces places(c.limits, c.whenSourceFull);
        run(places, c.steps);
    }
}

TEST(KeylessPlaces, CountsEachSourceAndStageAsConnectionsComeMoveAndGo) {
    KeylessPlaces places(limits(3, 4, 4), WhenSourceFull::oldestGoes);
    // Taking the value out at once relies on the limits leaving room: three places per source and
    // four connected are enough for these three.
    const auto a1 = *places.place("a").admitted;
    const auto a2 = *places.place("a").admitted;
    const auto b1 = *places.place("b").admitted;
    EXPECT_TRUE(places.advance(a2, Stage::greeted).empty());
    EXPECT_EQ(places.count("a"), 2u);
    EXPECT_EQ(places.size(), 3u);
    EXPECT_EQ(places.size(Stage::connected), 2u);
    EXPECT_EQ(places.size(Stage::greeted), 1u);
    places.remove(a2);
    places.remove(a2);  // gone already: nothing changes
    // Advancing an id that is gone neither evicts anyone nor brings it back, which the holds and
    // count checks below confirm.
    EXPECT_TRUE(places.advance(a2, Stage::secured).empty());
    EXPECT_FALSE(places.holds(a2));
    EXPECT_EQ(places.count("a"), 1u);
    EXPECT_EQ(places.size(Stage::greeted), 0u);
    places.remove(a1);
    places.remove(b1);
    EXPECT_EQ(places.size(), 0u);
    EXPECT_EQ(places.count("a"), 0u);
}

TEST(KeylessPlaces, EveryPoolHoldsAtMostItsStagesPlaces) {
    const auto defaults = KeylessPlaces::defaults(8);
    EXPECT_EQ(defaults.perSource, 8u);
    EXPECT_EQ(defaults.places[0], 128u);
    EXPECT_EQ(defaults.places[1], 256u);
    // The secured stage grows with the per-source share, with room for a full share from as many
    // sources as the registry has devices.
    EXPECT_EQ(defaults.places[2], 8 * PairingRegistry::maximumDevices);

    // A thousand addresses, one connection each, half of them moving on at once.
    KeylessPlaces places(defaults, WhenSourceFull::newcomerRefused);
    for (int i = 0; i < 1000; ++i) {
        const auto placed = places.place("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256));
        ASSERT_TRUE(placed.admitted);
        if (i % 2 == 0) places.advance(*placed.admitted, Stage::greeted);
        EXPECT_LE(places.size(Stage::connected), 128u);
        EXPECT_LE(places.size(Stage::greeted), 256u);
        EXPECT_TRUE(places.holds(*placed.admitted));
    }
    // Both stages end exactly full. Once connected is full, an even newcomer evicts one and then
    // moves on, leaving 127, and the odd one after it makes 128 again. The last, 999, is odd.
    EXPECT_EQ(places.size(), 128u + 256u);
}

TEST(PerSourceBound, GivesEachSourceItsShareAndAllTheirWholeAndTakesNoneBack) {
    PerSourceBound bound(2, 3);
    EXPECT_EQ(PerSourceBound::defaultOverall(4), 4 * PairingRegistry::maximumDevices);
    bound.add("a");
    bound.add("a");
    EXPECT_FALSE(bound.hasRoomFor("a"));
    EXPECT_TRUE(bound.hasRoomFor("b"));
    bound.add("b");
    // The source c holds nothing, but a, a and b already make up the three places for all.
    EXPECT_FALSE(bound.hasRoomFor("c"));
    bound.remove("a");
    bound.remove("c");  // holds nothing: nothing changes
    EXPECT_EQ(bound.count("a"), 1u);
    EXPECT_EQ(bound.total(), 2u);
    EXPECT_TRUE(bound.hasRoomFor("c"));
}

}  // namespace
}  // namespace zd::shared::testing
